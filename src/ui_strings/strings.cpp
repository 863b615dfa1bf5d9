/*
 * Turns a locale and a key into interface text, and supplies whole tables and month names. Each
 * public lookup first reduces its locale with Normalize, then picks the English or Russian data.
 * The texts live in one constant list of rows, from which two maps are built on first use and then
 * shared by all callers. Formatted texts go through T first, so they follow the same fallbacks as
 * plain ones.
 */
#include "ui_strings/ui_strings.h"

namespace ui_strings {

namespace {

// One key with its text in both languages. All three pointers must be set: Table assigns them to
// std::string, which must not be given a null pointer.
struct Row {
  const char* Key;
  const char* Ru;
  const char* En;
};

// Both tables hold the same keys; they are read-only after start.
constexpr Row kRows[] = {
    {"window.minimize", "Свернуть", "Minimize"},
    {"window.close", "Закрыть", "Close"},
    {"brand.launcher", "LAUNCHER", "LAUNCHER"},
    {"locale.toggle.title", "Язык интерфейса и игры", "Interface and game language"},
    {"news.title", "НОВОСТИ", "NEWS"},
    {"news.more", "Показать все новости →", "Show all news →"},
    {"panel.gamepanel", "ИГРОВАЯ ПАНЕЛЬ", "GAME PANEL"},
    {"login.username", "Логин", "Username"},
    {"login.password", "Пароль", "Password"},
    {"login.signin", "ВОЙТИ", "SIGN IN"},
    {"login.remember", "Запомнить меня", "Remember me"},
    {"login.fill_both", "Заполните логин и пароль", "Fill in both username and password"},
    {"login.generic_error", "Ошибка входа", "Sign-in error"},
    {"profile.logout", "выйти", "log out"},
    {"server.online_suffix", "в сети", "online"},
    {"server.maintenance", "на профилактике", "maintenance"},
    {"server.offline", "недоступен", "unavailable"},
    {"button.update", "ОБНОВИТЬ", "UPDATE"},
    {"button.check", "ПРОВЕРИТЬ", "CHECK"},
    {"button.downloading", "СКАЧИВАНИЕ...", "DOWNLOADING..."},
    {"button.checking", "ПРОВЕРКА...", "CHECKING..."},
    {"button.retry", "ПОВТОРИТЬ", "RETRY"},
    {"button.play", "ИГРАТЬ", "PLAY"},
    {"status.starting", "Запуск...", "Starting..."},
    {"status.checking", "Проверка обновлений...", "Checking for updates..."},
    {"status.no_connection", "Не удалось установить соединение", "Connection failed"},
    {"status.up_to_date_fmt", "Клиент актуален · %s", "Client up to date · %s"},
    {"status.update_available_fmt", "Доступно обновление до %s · %d файл(ов), ~%s",
     "Update available to %s · %d file(s), ~%s"},
    {"status.downloading", "Скачивание...", "Downloading..."},
    {"status.update_error_fmt", "Ошибка обновления: %s", "Update error: %s"},
    {"status.no_space_fmt", "Недостаточно места на диске: нужно %s, свободно %s",
     "Not enough disk space: %s needed, %s free"},
    {"status.update_done_fmt", "Обновление установлено · %s", "Update installed · %s"},
    {"status.launcher_update_fmt", "Доступно обновление лаунчера · ~%s", "Launcher update available · ~%s"},
    {"status.launcher_updating", "Обновление лаунчера...", "Updating launcher..."},
    {"status.launcher_restart", "Лаунчер перезапускается для обновления...", "Launcher is restarting to update..."},
    {"status.launch_failed_fmt", "Не удалось запустить игру: %s", "Failed to launch game: %s"},
    {"status.game_launched_fmt", "Игра запущена (PID %d) · лаунчер закроется",
     "Game started (PID %d) · launcher will close"},
    {"status.servers_failed_fmt", "Не удалось получить список серверов: %s", "Failed to fetch server list: %s"},
    {"status.locale_swap_failed_fmt", "Не удалось переключить язык: %s", "Failed to switch language: %s"},
};

// The first call builds both maps, whichever language is asked for; initialisation of local
// statics is thread-safe. The maps are never freed, so the returned references stay valid until
// the process ends. If a key appeared twice in kRows, the later row would win.
const std::map<std::string, std::string>& Table(bool en) {
  static const auto* ru = [] {
    auto* m = new std::map<std::string, std::string>();
    for (const Row& r : kRows) (*m)[r.Key] = r.Ru;
    return m;
  }();
  static const auto* eng = [] {
    auto* m = new std::map<std::string, std::string>();
    for (const Row& r : kRows) (*m)[r.Key] = r.En;
    return m;
  }();
  return en ? *eng : *ru;
}

constexpr std::array<const char*, 12> kMonthsRu = {"ЯНВ", "ФЕВ", "МАР", "АПР", "МАЯ", "ИЮН",
                                                   "ИЮЛ", "АВГ", "СЕН", "ОКТ", "НОЯ", "ДЕК"};
constexpr std::array<const char*, 12> kMonthsEn = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                   "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

}  // namespace

std::string Normalize(std::string_view code) {
  // The comparison is exact, so "eN" and "en-US" both give "Ru". Normalising a result again leaves
  // it unchanged.
  return (code == "EN" || code == "En" || code == "en") ? "En" : "Ru";
}

std::string T(std::string_view locale, std::string_view key) {
  const auto& t = Table(Normalize(locale) == "En");
  // The map's default ordering compares std::string keys, so the view is copied into a string for
  // the lookup.
  if (auto it = t.find(std::string(key)); it != t.end()) return it->second;
  const auto& ru = Table(false);
  if (auto it = ru.find(std::string(key)); it != ru.end()) return it->second;
  // Both maps come from the same rows, so an unknown key misses twice and comes back as itself:
  // "no.such" gives "no.such".
  return std::string(key);
}

// Arguments are matched to the text of the chosen language, so both texts of a row need the same
// placeholders in the same order; status.update_available_fmt, for one, takes text, an integer,
// then text. With an unknown key, the key itself becomes the format.
std::string TfArgs(std::string_view locale, std::string_view key, const std::vector<core::FmtArg>& args) {
  return core::FormatArgs(T(locale, key), args);
}

std::map<std::string, std::string> Strings(std::string_view locale) { return Table(Normalize(locale) == "En"); }

std::vector<std::string> Months(std::string_view locale) {
  // Both arrays have the same type, so the conditional yields a reference to one of them and
  // nothing is copied until the vector is built.
  const auto& m = Normalize(locale) == "En" ? kMonthsEn : kMonthsRu;
  return std::vector<std::string>(m.begin(), m.end());
}

}  // namespace ui_strings
