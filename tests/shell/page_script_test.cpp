// The state and the strings as the page reads them, and the pushes as the window writes them.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <boost/json.hpp>

#include "core/json.h"
#include "shell/page_script.h"

namespace {

namespace bj = boost::json;

TEST(PageScript, StateJsonFullRowOrder) {
  app::UiState s;
  s.Mode = "upToDate";
  s.Version = "1.0";
  s.BytesDone = 1;
  s.BytesTotal = 2;
  s.LoggedIn = true;
  s.UserName = "u";
  s.Servers = {{"1", "A", "", 5, "online"}, {"2", "B", "EU", 0, "offline"}};
  s.AuthError = "e";
  const app::SavedSignIn once{"", ""};
  EXPECT_EQ(shell::StateJson(s, &once),
            R"({"mode":"upToDate","version":"1.0","busy":false,"bytesDone":1,"bytesTotal":2,"canPlay":false,)"
            R"("loggedIn":true,"userName":"u","servers":[{"id":"1","name":"A","playersOnline":5,"status":"online"},)"
            R"({"id":"2","name":"B","region":"EU","playersOnline":0,"status":"offline"}],"authError":"e",)"
            R"("rememberMe":false,"autoLoginPending":true})");
}

// The state is written member by member; strings must come out exactly as the JSON writer writes
// them (escapes, ill-formed UTF-8, line separators).
TEST(PageScript, JsonMatchesTheJsonWriter) {
  app::UiState s;
  s.Mode = "error";
  s.Status = "a\"b\\c\n\x01\xff \xe2\x80\xa8 Ошибка";
  s.Servers = {{"q\"", "\t", "\xc3", -1, "online"}};
  s.RememberMe = true;
  const app::SavedSignIn once{"l", "p"};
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
                  {"autoLoginPending", true}};
  EXPECT_EQ(shell::StateJson(s, &once), core::json::Compact(want));

  const app::PageStrings t{"En", {{"a\"", "x\ny"}, {"b", ""}}, {"JAN", "\xe2\x80\xa9"}};
  bj::object wantStrings{{"locale", "En"},
                         {"i18n", bj::object{{"a\"", "x\ny"}, {"b", ""}}},
                         {"months", bj::array{"JAN", "\xe2\x80\xa9"}}};
  EXPECT_EQ(shell::StringsJson(t), core::json::Compact(wantStrings));
}

// The strings go before a state only when the page does not hold them: at the first push, at a
// language switch and after the page was loaded again; a push without strings keeps the page's.
TEST(PageScript, TheStringsGoOncePerLanguage) {
  const auto ru = std::make_shared<const app::PageStrings>(app::PageStrings{"Ru", {{"a", "б'в"}}, {}});
  const auto en = std::make_shared<const app::PageStrings>(app::PageStrings{"En", {{"a", "b"}}, {}});
  app::PagePush p;
  p.State.Mode = "checking";
  const std::string state = R"(window.uiUpdate(JSON.parse('{"mode":"checking","busy":false,"canPlay":false,"loggedIn":false,"rememberMe":false}')))";
  const std::string ruScript = R"(window.uiStrings(JSON.parse('{"locale":"Ru","i18n":{"a":"б\'в"}}'));)" "\n";
  const std::string enScript = R"(window.uiStrings(JSON.parse('{"locale":"En","i18n":{"a":"b"}}'));)" "\n";
  struct Step {
    const char* Name;
    std::shared_ptr<const app::PageStrings> Strings;
    bool Reloaded;
    std::string Want;
  } steps[] = {
      {"the first push", ru, false, ruScript + state},
      {"the same language", ru, false, state},
      {"no strings", nullptr, false, state},
      {"a switch", en, false, enScript + state},
      {"a page loaded again", en, true, enScript + state},
      {"back", ru, false, ruScript + state},
  };
  shell::PageScript w;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.Name);
    if (s.Reloaded) w.PageReloaded();
    p.Strings = s.Strings;
    EXPECT_EQ(w.Push(p), s.Want);
  }
}

}  // namespace
