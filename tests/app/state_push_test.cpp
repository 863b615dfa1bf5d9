/*
 * Drives the controller with a recording window and checks what reaches the page: state pushes,
 * strings messages and the saved locale file. Most tests build an App on a temporary directory,
 * attach the window, change something through SetState or OnSetLocale, call Drain and then read
 * the recordings. The last two tests skip the window and pass a UiState of their own to
 * RecomputeStatusLocked and ComputeCanPlayLocked. The order matters: a push made before
 * AttachWindow is not recorded, and the recordings are read after Drain.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "config/config.h"
#include "support/recording_window.h"
#include "support/tempdir.h"
#include "app/app.h"
#include "shell/page_script.h"
#include "ui_strings/ui_strings.h"

namespace {

namespace bj = boost::json;
using testing_support::RecordingWindow;
using testing_support::TempDir;

// Boost.JSON objects iterate in insertion order, so the result follows the text, and comparing it
// with a vector checks the order of the members as well as their names.
std::vector<std::string> Keys(const std::string& json) {
  std::vector<std::string> keys;
  bj::value v = bj::parse(json);
  for (const auto& kv : v.as_object()) keys.push_back(std::string(kv.key()));
  return keys;
}

// With AuthURL empty the sign-in uses the offline client, so no test here needs a sign-in server.
config::Config OfflineConfig() {
  config::Config c = config::Default();
  c.AuthURL.clear();
  return c;
}

TEST(AppState, FreshStateFirstPushMembers) {
  TempDir d;
  // Written before App::New, so the saved state is already on disk when the App is built.
  d.Write("launcher.state.json", R"({"locale":"Ru","last_server_id":"durnask"})");
  auto app = app::App::New(d.Path(), d / "Launcher.exe", OfflineConfig());
  RecordingWindow w;
  // Before a window exists a push delivers nothing and does not fail.
  app->SetState([](app::UiState&) {});
  // Attaching queues nothing by itself and the earlier push is not replayed, hence the 0 from
  // Drain. The empty change that follows produces the single push.
  app->AttachWindow(&w);
  EXPECT_EQ(w.Drain(), 0);
  app->SetState([](app::UiState&) {});
  w.Drain();
  auto pushes = w.Pushes();
  ASSERT_EQ(pushes.size(), 1u);
  // An exact, ordered list: a member added, dropped or moved fails here. The version is absent
  // from a fresh state, although other pushes carry it.
  EXPECT_EQ(Keys(pushes[0]), (std::vector<std::string>{"mode", "gameTitle", "status", "busy", "canPlay", "loggedIn",
                                                        "selectedServer", "rememberMe"}));
  auto o = bj::parse(pushes[0]).as_object();
  EXPECT_EQ(o["mode"], "checking");
  // This start text is not what RecomputeStatusLocked gives for "checking", so it also shows that
  // an empty change leaves the status alone.
  EXPECT_EQ(o["status"], "Запуск...");
  EXPECT_EQ(o["busy"], true);
  EXPECT_EQ(o["rememberMe"], false);
  // Compact: no blank between tokens outside strings.
  EXPECT_EQ(pushes[0].rfind(R"({"mode":"checking","gameTitle":"Morvenhal","status":)", 0), 0u);
  // The language goes with the first push, as its own message.
  auto strings = w.Strings();
  ASSERT_EQ(strings.size(), 1u);
  EXPECT_EQ(Keys(strings[0]), (std::vector<std::string>{"locale", "i18n", "months"}));
  auto t = bj::parse(strings[0]).as_object();
  EXPECT_EQ(t["locale"], "Ru");
  // The count must move together with the string table.
  EXPECT_EQ(t["i18n"].as_object().size(), 39u);
  EXPECT_EQ(t["months"].as_array().size(), 12u);
}

// The strings are made once per language switch and handed over as the same object until the
// next; every push is the state at that moment, with the strings of the language at that moment.
TEST(AppState, StringsChangeWithTheLanguageOnly) {
  TempDir d;
  auto app = app::App::New(d.Path(), d / "launcher", OfflineConfig());
  RecordingWindow w;
  app->AttachWindow(&w);
  std::vector<std::string> want;
  // Takes the expected text from Snapshot straight after each change, so want ends up with one
  // entry per step, in the order the pushes are recorded.
  auto step = [&](const std::function<void()>& change) {
    change();
    w.Drain();
    want.push_back(shell::StateJson(app->Snapshot()));
  };
  step([&] { app->SetState([](app::UiState& s) { s.Mode = "offline"; }); });
  step([&] { app->OnSetLocale("En"); });
  step([&] {
    app->SetState([](app::UiState& s) {
      s.Mode = "updating";
      s.BytesDone = 10;
      s.BytesTotal = 20;
    });
  });
  step([&] { app->OnSetLocale("Ru"); });
  step([&] { app->SetState([](app::UiState& s) { s.BytesDone = 20; }); });
  EXPECT_EQ(w.Pushes(), want);
  auto states = w.States();
  ASSERT_EQ(states.size(), 5u);
  // States 1 and 2 are both En, 3 and 4 both Ru. Equality here is identity of the shared object,
  // not equal contents, so rebuilding the same strings for each push would fail.
  EXPECT_EQ(states[1].Strings, states[2].Strings) << "the same object until the language changes";
  EXPECT_EQ(states[3].Strings, states[4].Strings);
  auto strings = w.Strings();
  // Message 0 goes with the first push, 1 with the switch to En and 2 with the switch back, so En
  // is at index 1 alone. Returning to Ru sends its strings again.
  ASSERT_EQ(strings.size(), 3u) << "one message per language switch";
  for (size_t i = 0; i < strings.size(); ++i) {
    const std::string locale = i == 1 ? "En" : "Ru";
    const app::PageStrings fresh{locale, ui_strings::Strings(locale), ui_strings::Months(locale)};
    EXPECT_EQ(strings[i], shell::StringsJson(fresh)) << i;
  }
  auto last = bj::parse(strings.back()).as_object();
  EXPECT_EQ(last["locale"], "Ru");
  EXPECT_EQ(last["months"].as_array()[0], "ЯНВ");
  EXPECT_EQ(bj::parse(strings[1]).as_object()["months"].as_array()[0], "JAN");
}

// A credentials source is needed for this; the store writes through secrets::Save.
TEST(AppState, LocaleSwitchRules) {
  TempDir d;
  auto app = app::App::New(d.Path(), d / "launcher", OfflineConfig());
  RecordingWindow w;
  app->AttachWindow(&w);

  app->OnSetLocale("de");  // normalises to Ru: nothing happens
  app->OnSetLocale("Ru");
  w.Drain();
  EXPECT_TRUE(w.Pushes().empty());
  // A switch that changes nothing must not write the state file either.
  EXPECT_FALSE(std::filesystem::exists(d / "launcher.state.json"));

  // Gives the switch a status it can derive again from the mode. This is pushes[0]; the one from
  // OnSetLocale is pushes[1].
  app->SetState([](app::UiState& s) { s.Mode = "offline"; });
  app->OnSetLocale("EN");
  w.Drain();
  auto pushes = w.Pushes();
  ASSERT_EQ(pushes.size(), 2u);
  auto o = bj::parse(pushes[1]).as_object();
  EXPECT_EQ(o["status"], "Connection failed");
  auto t = bj::parse(shell::StringsJson(*w.States()[1].Strings)).as_object();
  EXPECT_EQ(t["locale"], "En");
  EXPECT_EQ(t["months"].as_array()[0], "JAN");
  EXPECT_EQ(t["i18n"].as_object()["button.play"], "PLAY");
  // The normalised "En" is stored, not the "EN" passed in, and no other member is written.
  EXPECT_EQ(d.Read("launcher.state.json"), "{\n  \"locale\": \"En\"\n}");

  app->OnSetLocale("en");  // already En
  w.Drain();
  EXPECT_EQ(w.Pushes().size(), 2u);

  // An error status stays in the language it was produced in.
  app->SetState([](app::UiState& s) {
    s.Mode = "error";
    s.Status = "Update error: x";
  });
  app->OnSetLocale("Ru");
  w.Drain();
  EXPECT_EQ(bj::parse(w.Pushes().back()).as_object()["status"], "Update error: x");
}

TEST(AppState, StatusRecomputeWithLauncherUpdate) {
  TempDir d;
  auto app = app::App::New(d.Path(), d / "launcher", OfflineConfig());
  // This state belongs to the test and nothing else can reach it, so the Locked methods are called
  // without taking a lock.
  app::UiState s;
  // The text for this mode needs the version, file count and size found by a check. Without them
  // the function returns s.Status as it stands.
  s.Mode = "updateAvailable";
  s.Status = "kept";
  EXPECT_EQ(app->RecomputeStatusLocked(s), "kept");  // no check result yet
  // s.Status still holds "kept", so the two texts below can come only from the mode.
  s.Mode = "checking";
  EXPECT_EQ(app->RecomputeStatusLocked(s), "Проверка обновлений...");
  s.Mode = "updating";
  EXPECT_EQ(app->RecomputeStatusLocked(s), "Скачивание...");
}

// Play needs a login, the mode "offline" or "upToDate", and a selected row that exists and is not
// "offline"; "maintenance" still allows it. Each refused case breaks just one of these conditions.
TEST(AppState, CanPlayRule) {
  TempDir d;
  auto app = app::App::New(d.Path(), d / "launcher", OfflineConfig());
  struct Case {
    const char* Mode;
    bool LoggedIn;
    const char* Selected;
    const char* Status;  // of the row "s1"
    bool Want;
  } cases[] = {
      {"offline", true, "s1", "maintenance", true},
      {"upToDate", true, "s1", "online", true},
      {"offline", true, "s1", "offline", false},
      {"offline", true, "missing", "online", false},
      {"updateAvailable", true, "s1", "online", false},
      {"checking", true, "s1", "online", false},
      {"upToDate", false, "s1", "online", false},
      {"upToDate", true, "", "online", false},
  };
  for (const auto& c : cases) {
    app::UiState s;
    s.Mode = c.Mode;
    s.LoggedIn = c.LoggedIn;
    s.SelectedServer = c.Selected;
    // The second row repeats the id with status "offline". The cases that expect true therefore
    // pass only if the first matching row decides.
    s.Servers = {{"s1", "One", "", 0, c.Status}, {"s1", "Dup", "", 0, "offline"}};
    // Starts from the opposite answer, so a method that leaves the flag untouched fails.
    s.CanPlay = !c.Want;
    app->ComputeCanPlayLocked(s);
    EXPECT_EQ(s.CanPlay, c.Want) << c.Mode << " " << c.Selected << " " << c.Status;
  }
}

}  // namespace
