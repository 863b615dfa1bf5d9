#include "shell/push_writer.h"

#include <array>

namespace shell {

namespace {

constexpr std::string_view kCall = "window.uiUpdate({";
constexpr std::string_view kLocale = ",\"locale\":";  // the head never has this key

// Members of the push found by their text: inside a JSON string every quote follows a backslash,
// so a quote after a comma or a brace opens a key. Rows (servers) never have these keys.
constexpr std::array<std::string_view, 3> kOnce = {"savedLogin", "savedPassword", "autoLoginPending"};

// Where the member key starts in json (at its comma or brace), or npos.
size_t FindMember(std::string_view json, std::string_view key) {
  for (size_t at = json.find(key); at != std::string_view::npos; at = json.find(key, at + 1)) {
    if (at < 2 || json[at - 1] != '"' || (json[at - 2] != ',' && json[at - 2] != '{')) continue;
    if (json.substr(at + key.size(), 2) != "\":") continue;
    return at - 2;
  }
  return std::string_view::npos;
}

// ",\"key\":value" of the member starting at `at` (as FindMember gives it, at a comma or brace).
std::string_view MemberText(std::string_view json, size_t at) {
  size_t i = json.find("\":", at + 2) + 2;
  if (i < json.size() && json[i] == '"') {
    for (++i; i < json.size() && json[i] != '"'; ++i)
      if (json[i] == '\\') ++i;
    ++i;  // the closing quote
  } else {
    while (i < json.size() && json[i] != ',' && json[i] != '}') ++i;
  }
  return json.substr(at, std::min(i, json.size()) - at);
}

// Appends text as the body of a single-quoted script string.
void AppendQuoted(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '\n' || c == '\r') {  // whitespace between JSON's tokens
      out += c == '\n' ? "\\n" : "\\r";
      continue;
    }
    if (c == '\\' || c == '\'') out.push_back('\\');
    out.push_back(c);
  }
}

// The members before the language's: the language's strings are most of a push, and none of the
// members carried once is among them.
std::string_view Head(std::string_view push) { return push.substr(0, push.find(kLocale)); }

}  // namespace

bool PushWriter::IsPush(std::string_view script) { return script.starts_with(kCall) && script.ends_with("})"); }

void PushWriter::CarryOnce(std::string_view older, std::string& newer) {
  if (!IsPush(older) || !IsPush(newer)) return;
  const std::string_view from = Head(older);
  for (std::string_view key : kOnce) {
    const size_t at = FindMember(from, key);
    if (at == std::string_view::npos || FindMember(Head(newer), key) != std::string_view::npos) continue;
    std::string member(MemberText(from, at));
    if (member.starts_with('{')) member[0] = ',';  // it was the first member
    // Into the head, before the language's members, which the writer sends apart.
    size_t into = newer.find(kLocale);
    if (into == std::string::npos) into = newer.size() - 2;  // before "})"
    newer.insert(into, member);
  }
}

std::string PushWriter::Script(const std::string& script) {
  if (!IsPush(script)) return script;
  const std::string_view json(script.data() + kCall.size() - 1, script.size() - kCall.size());  // {...}
  const size_t split = json.find(kLocale);
  std::string out;
  out.reserve(json.size() / 4 + 160);
  if (split == std::string_view::npos) {
    out += "window.uiUpdate(JSON.parse('";
    AppendQuoted(out, json);
    out += "'))";
    return out;
  }
  const std::string_view head = json.substr(0, split);                          // "{" members
  const std::string_view tail = json.substr(split + 1, json.size() - split - 2);  // members, no braces
  if (tail != localePart_ || ++sinceLocale_ >= kLocaleEvery) {
    out += "window.launcherLocalePart = JSON.parse('{";
    AppendQuoted(out, tail);
    out += "}');\n";
    localePart_ = tail;
    sinceLocale_ = 0;
  }
  out += "window.uiUpdate(Object.assign(JSON.parse('";
  AppendQuoted(out, head);
  out += "}'), window.launcherLocalePart))";
  return out;
}

void PushWriter::PageReloaded() { localePart_.clear(); }

}  // namespace shell
