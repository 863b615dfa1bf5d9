#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "config/config.h"
#include "core/json.h"
#include "support/recording_window.h"
#include "support/tempdir.h"
#include "app/app.h"

namespace {

namespace bj = boost::json;
using testing_support::RecordingWindow;
using testing_support::TempDir;

std::vector<std::string> Keys(const std::string& json) {
  std::vector<std::string> keys;
  bj::value v = bj::parse(json);
  for (const auto& kv : v.as_object()) keys.push_back(std::string(kv.key()));
  return keys;
}

config::Config OfflineConfig() {
  config::Config c = config::Default();
  c.AuthURL.clear();
  return c;
}

TEST(HumanBytes, Boundaries) {
  struct Case {
    std::int64_t n;
    const char* want;
  } cases[] = {
      {-5, "-5 B"},
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1024 * 1024 - 1, "1024.0 KiB"},
      {1024 * 1024, "1.0 MiB"},
      {5LL * 1024 * 1024 * 1024, "5.0 GiB"},
      {INT64_MAX, "8.0 EiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(app::humanBytes(c.n), c.want) << c.n;
}

TEST(AppState, FreshStateFirstPushMembers) {
  TempDir d;
  d.Write("launcher.state.json", R"({"locale":"Ru","last_server_id":"durnask"})");
  auto app = app::App::New(d.path(), d / "Launcher.exe", OfflineConfig());
  RecordingWindow w;
  // Before a window exists a push delivers nothing and does not fail.
  app->setState([](app::uiState&) {});
  app->attachWindow(&w);
  EXPECT_EQ(w.Drain(), 0);
  app->setState([](app::uiState&) {});
  w.Drain();
  auto pushes = w.Pushes();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(Keys(pushes[0]), (std::vector<std::string>{"mode", "gameTitle", "status", "busy", "canPlay", "loggedIn",
                                                        "selectedServer", "rememberMe", "locale", "i18n", "months"}));
  auto o = bj::parse(pushes[0]).as_object();
  EXPECT_EQ(o["mode"], "checking");
  EXPECT_EQ(o["status"], "Запуск...");
  EXPECT_EQ(o["busy"], true);
  EXPECT_EQ(o["rememberMe"], false);
  EXPECT_EQ(o["i18n"].as_object().size(), 39u);
  EXPECT_EQ(o["months"].as_array().size(), 12u);
  // Compact: no blank between tokens outside strings.
  EXPECT_EQ(pushes[0].rfind(R"({"mode":"checking","gameTitle":"Morvenhal","status":)", 0), 0u);
}

TEST(AppState, EncodeFullRowOrder) {
  app::uiState s;
  s.Mode = "upToDate";
  s.Version = "1.0";
  s.BytesDone = 1;
  s.BytesTotal = 2;
  s.LoggedIn = true;
  s.UserName = "u";
  s.Servers = {{"1", "A", "", 5, "online"}, {"2", "B", "EU", 0, "offline"}};
  s.AuthError = "e";
  s.AutoLoginPending = true;
  EXPECT_EQ(app::EncodeState(s),
            R"({"mode":"upToDate","version":"1.0","busy":false,"bytesDone":1,"bytesTotal":2,"canPlay":false,)"
            R"("loggedIn":true,"userName":"u","servers":[{"id":"1","name":"A","playersOnline":5,"status":"online"},)"
            R"({"id":"2","name":"B","region":"EU","playersOnline":0,"status":"offline"}],"authError":"e",)"
            R"("rememberMe":false,"autoLoginPending":true})");
}

// The state is written member by member; strings must come out exactly as the JSON writer writes
// them (escapes, ill-formed UTF-8, line separators), the locale's members last.
TEST(AppState, EncodeMatchesJsonWriter) {
  app::uiState s;
  s.Mode = "error";
  s.Status = "a\"b\\c\n\x01\xff \xe2\x80\xa8 Ошибка";
  s.Servers = {{"q\"", "\t", "\xc3", -1, "online"}};
  s.SavedLogin = "l";
  s.SavedPassword = "p";
  s.RememberMe = true;
  s.Locale = "En";
  s.I18N = {{"a\"", "x\ny"}, {"b", ""}};
  s.Months = {"JAN", "\xe2\x80\xa9"};
  bj::object row{{"id", "q\""}, {"name", "\t"}, {"region", "\xc3"}, {"playersOnline", -1}, {"status", "online"}};
  bj::object want{{"mode", s.Mode},
                  {"status", s.Status},
                  {"busy", false},
                  {"canPlay", false},
                  {"loggedIn", false},
                  {"servers", bj::array{row}},
                  {"savedLogin", "l"},
                  {"savedPassword", "p"},
                  {"rememberMe", true},
                  {"locale", "En"},
                  {"i18n", bj::object{{"a\"", "x\ny"}, {"b", ""}}},
                  {"months", bj::array{"JAN", "\xe2\x80\xa9"}}};
  EXPECT_EQ(app::EncodeState(s), core::json::Compact(want));
}

// Each push reuses the locale's encoded table; after every switch it must still be exactly the
// encoding of the state at that moment.
TEST(AppState, CachedPushEqualsFreshEncoding) {
  TempDir d;
  auto app = app::App::New(d.path(), d / "launcher", OfflineConfig());
  RecordingWindow w;
  app->attachWindow(&w);
  std::vector<std::string> want;
  auto step = [&](const std::function<void()>& change) {
    change();
    w.Drain();
    want.push_back(app::EncodeState(app->snapshot()));
  };
  step([&] { app->setState([](app::uiState& s) { s.Mode = "offline"; }); });
  step([&] { app->onSetLocale("En"); });
  step([&] {
    app->setState([](app::uiState& s) {
      s.Mode = "updating";
      s.BytesDone = 10;
      s.BytesTotal = 20;
    });
  });
  step([&] { app->onSetLocale("Ru"); });
  step([&] { app->setState([](app::uiState& s) { s.BytesDone = 20; }); });
  EXPECT_EQ(w.Pushes(), want);
  auto last = bj::parse(w.Pushes().back()).as_object();
  EXPECT_EQ(last["locale"], "Ru");
  EXPECT_EQ(last["months"].as_array()[0], "ЯНВ");
  EXPECT_EQ(bj::parse(w.Pushes()[2]).as_object()["months"].as_array()[0], "JAN");
}

// A credentials source is needed for this; the store writes through secrets::Save.
TEST(AppState, LocaleSwitchRules) {
  TempDir d;
  auto app = app::App::New(d.path(), d / "launcher", OfflineConfig());
  RecordingWindow w;
  app->attachWindow(&w);

  app->onSetLocale("de");  // normalises to Ru: nothing happens
  app->onSetLocale("Ru");
  w.Drain();
  EXPECT_TRUE(w.Pushes().empty());
  EXPECT_FALSE(std::filesystem::exists(d / "launcher.state.json"));

  app->setState([](app::uiState& s) { s.Mode = "offline"; });
  app->onSetLocale("EN");
  w.Drain();
  auto pushes = w.Pushes();
  ASSERT_EQ(pushes.size(), 2u);
  auto o = bj::parse(pushes[1]).as_object();
  EXPECT_EQ(o["locale"], "En");
  EXPECT_EQ(o["status"], "Connection failed");
  EXPECT_EQ(o["months"].as_array()[0], "JAN");
  EXPECT_EQ(o["i18n"].as_object()["button.play"], "PLAY");
  EXPECT_EQ(d.Read("launcher.state.json"), "{\n  \"locale\": \"En\"\n}");

  app->onSetLocale("en");  // already En
  w.Drain();
  EXPECT_EQ(w.Pushes().size(), 2u);

  // An error status stays in the language it was produced in.
  app->setState([](app::uiState& s) {
    s.Mode = "error";
    s.Status = "Update error: x";
  });
  app->onSetLocale("Ru");
  w.Drain();
  EXPECT_EQ(bj::parse(w.Pushes().back()).as_object()["status"], "Update error: x");
}

TEST(AppState, StatusRecomputeWithLauncherUpdate) {
  TempDir d;
  auto app = app::App::New(d.path(), d / "launcher", OfflineConfig());
  app::uiState s;
  s.Mode = "updateAvailable";
  s.Status = "kept";
  EXPECT_EQ(app->recomputeStatusLocked(s), "kept");  // no check result yet
  s.Mode = "checking";
  EXPECT_EQ(app->recomputeStatusLocked(s), "Проверка обновлений...");
  s.Mode = "updating";
  EXPECT_EQ(app->recomputeStatusLocked(s), "Скачивание...");
}

TEST(AppState, CanPlayRule) {
  TempDir d;
  auto app = app::App::New(d.path(), d / "launcher", OfflineConfig());
  struct Case {
    const char* mode;
    bool loggedIn;
    const char* selected;
    const char* status;  // of the row "s1"
    bool want;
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
    app::uiState s;
    s.Mode = c.mode;
    s.LoggedIn = c.loggedIn;
    s.SelectedServer = c.selected;
    s.Servers = {{"s1", "One", "", 0, c.status}, {"s1", "Dup", "", 0, "offline"}};
    s.CanPlay = !c.want;
    app->computeCanPlayLocked(s);
    EXPECT_EQ(s.CanPlay, c.want) << c.mode << " " << c.selected << " " << c.status;
  }
}

}  // namespace
