/*
 * Turns a push into script text for the page. PageScript::Push has the object writers build
 * compact JSON by appending to one string, then escapes that JSON into a single-quoted literal for
 * JSON.parse. StateJson and StringsJson expose the same writers without the script around them.
 * The only state kept between pushes is which strings object was last written, so call order
 * matters: a reload has to be reported before the next push, or the new page gets no strings.
 */
#include "shell/page_script.h"

#include <string_view>

#include "core/json.h"

namespace shell {

namespace {

// The text is what core::json::Compact gives for the same object: strings go through it, keys are
// plain ASCII.
void Str(std::string& out, std::string_view s) { core::json::AppendString(out, s); }

// Keeps the commas of one JSON object. The first Key writes "mode": and the next ,"busy": with its
// comma in front. Braces are the caller's, each Key must be followed by exactly one value, and
// keys go out unescaped.
class MemberWriter {
 public:
  explicit MemberWriter(std::string& out) : out_(out) {}
  MemberWriter& Key(std::string_view k) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_ += k;
    out_ += "\":";
    return *this;
  }
  void Text(std::string_view v) { Str(out_, v); }
  void Int(std::int64_t v) { out_ += std::to_string(v); }
  void Bool(bool v) { out_ += v ? "true" : "false"; }

 private:
  std::string& out_;
  bool first_ = true;
};

void WriteState(std::string& out, const app::UiState& s, const app::SavedSignIn* once) {
  out.push_back('{');
  MemberWriter m(out);
  m.Key("mode").Text(s.Mode);
  if (!s.GameTitle.empty()) m.Key("gameTitle").Text(s.GameTitle);
  if (!s.Version.empty()) m.Key("version").Text(s.Version);
  if (!s.Status.empty()) m.Key("status").Text(s.Status);
  m.Key("busy").Bool(s.Busy);
  // Zero counts are left out like empty texts: 0 of 500 bytes writes only "bytesTotal":500.
  if (s.BytesDone != 0) m.Key("bytesDone").Int(s.BytesDone);
  if (s.BytesTotal != 0) m.Key("bytesTotal").Int(s.BytesTotal);
  m.Key("canPlay").Bool(s.CanPlay);
  m.Key("loggedIn").Bool(s.LoggedIn);
  if (!s.UserName.empty()) m.Key("userName").Text(s.UserName);
  if (!s.Servers.empty()) {
    m.Key("servers");
    out.push_back('[');
    for (size_t i = 0; i < s.Servers.size(); ++i) {
      const app::ServerDto& r = s.Servers[i];
      if (i) out.push_back(',');
      out.push_back('{');
      // Each row needs its own writer, since the comma state belongs to one object.
      MemberWriter row(out);
      row.Key("id").Text(r.ID);
      row.Key("name").Text(r.Name);
      if (!r.Region.empty()) row.Key("region").Text(r.Region);
      row.Key("playersOnline").Int(r.PlayersOnline);
      row.Key("status").Text(r.Status);
      out.push_back('}');
    }
    out.push_back(']');
  }
  if (!s.SelectedServer.empty()) m.Key("selectedServer").Text(s.SelectedServer);
  if (!s.AuthError.empty()) m.Key("authError").Text(s.AuthError);
  if (once && !once->Login.empty()) m.Key("savedLogin").Text(once->Login);
  if (once && !once->Password.empty()) m.Key("savedPassword").Text(once->Password);
  m.Key("rememberMe").Bool(s.RememberMe);
  // Depends on once alone, so it is written even when both login and password are empty.
  if (once) m.Key("autoLoginPending").Bool(true);
  out.push_back('}');
}

void WriteStrings(std::string& out, const app::PageStrings& s) {
  out.push_back('{');
  MemberWriter m(out);
  if (!s.Locale.empty()) m.Key("locale").Text(s.Locale);
  if (!s.I18N.empty()) {
    m.Key("i18n");
    out.push_back('{');
    bool first = true;
    for (const auto& [k, v] : s.I18N) {
      if (!first) out.push_back(',');
      first = false;
      Str(out, k);  // keys of the table are texts of their own
      out.push_back(':');
      Str(out, v);
    }
    out.push_back('}');
  }
  if (!s.Months.empty()) {
    m.Key("months");
    out.push_back('[');
    for (size_t i = 0; i < s.Months.size(); ++i) {
      if (i) out.push_back(',');
      Str(out, s.Months[i]);
    }
    out.push_back(']');
  }
  out.push_back('}');
}

// Appends text as the body of a single-quoted script string.
void AppendQuoted(std::string& out, std::string_view text) {
  // The text is unescaped twice, by the script engine and then by JSON.parse, so JSON's own
  // backslashes are doubled: \" goes out as \\" and it's as it\'s.
  for (char c : text) {
    if (c == '\n' || c == '\r') {  // whitespace between JSON's tokens
      out += c == '\n' ? "\\n" : "\\r";
      continue;
    }
    if (c == '\\' || c == '\'') out.push_back('\\');
    out.push_back(c);
  }
}

}  // namespace

std::string StateJson(const app::UiState& s, const app::SavedSignIn* once) {
  std::string out;
  WriteState(out, s, once);
  return out;
}

std::string StringsJson(const app::PageStrings& s) {
  std::string out;
  WriteStrings(out, s);
  return out;
}

std::string PageScript::Push(const app::PagePush& p) {
  std::string json;
  std::string out;
  // Compares pointers, not contents: an equal table in a new object is sent again, and a push
  // without strings leaves the page's as they are. Holding the shared_ptr keeps the old address
  // from being reused by a different table.
  if (p.Strings && p.Strings != sent_) {
    WriteStrings(json, *p.Strings);
    out += "window.uiStrings(JSON.parse('";
    AppendQuoted(out, json);
    out += "'));\n";
    sent_ = p.Strings;
    // WriteState appends, so leftover strings JSON would end up in front of the state.
    json.clear();
  }
  WriteState(json, p.State, p.Once ? &*p.Once : nullptr);
  // The 40 covers the fixed call text, 31 characters; escapes may still make the string grow.
  out.reserve(out.size() + json.size() + 40);
  out += "window.uiUpdate(JSON.parse('";
  AppendQuoted(out, json);
  out += "'))";
  return out;
}

}  // namespace shell
