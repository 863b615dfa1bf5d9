#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process.h"

namespace {

bool Blank(char c) { return c == ' ' || c == '\t'; }

// Splits a command line the way CommandLineToArgvW does: the program name up to the next quote
// when it starts with one (else up to a blank), then arguments where 2n backslashes before a
// quote give n and open or close quoting, 2n+1 give n and a literal quote, backslashes elsewhere
// are literal, and "" inside quotes is a literal quote.
std::vector<std::string> ParseCommandLine(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0, n = s.size();
  std::string prog;
  if (i < n && s[i] == '"') {
    for (++i; i < n && s[i] != '"'; ++i) prog.push_back(s[i]);
    if (i < n) ++i;
  } else {
    for (; i < n && !Blank(s[i]); ++i) prog.push_back(s[i]);
  }
  out.push_back(prog);
  for (;;) {
    while (i < n && Blank(s[i])) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n && (quoted || !Blank(s[i]))) {
      if (s[i] == '\\') {
        size_t bs = 0;
        while (i < n && s[i] == '\\') ++bs, ++i;
        if (i < n && s[i] == '"') {
          arg.append(bs / 2, '\\');
          if (bs % 2) arg.push_back('"'), ++i;
        } else {
          arg.append(bs, '\\');
        }
      } else if (s[i] == '"') {
        if (quoted && i + 1 < n && s[i + 1] == '"') {
          arg.push_back('"');
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg.push_back(s[i++]);
      }
    }
    out.push_back(arg);
  }
  return out;
}

TEST(WindowsQuoting, ParserAgreesWithKnownLines) {
  // Examples with a known split, so that the round trip below rests on a parser that is right.
  struct Case {
    const char* Line;
    std::vector<std::string> Argv;
  } cases[] = {
      {R"(p "a b c" d e)", {"p", "a b c", "d", "e"}},
      {R"(p "ab\"c" "\\" d)", {"p", "ab\"c", "\\", "d"}},
      {R"(p a\\\b d"e f"g h)", {"p", "a\\\\\\b", "de fg", "h"}},
      {R"(p a\\\"b c d)", {"p", "a\\\"b", "c", "d"}},
      {R"(p a\\\\"b c" d e)", {"p", "a\\\\b c", "d", "e"}},
      {R"("C:\Program Files\x.exe" "")", {"C:\\Program Files\\x.exe", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseCommandLine(c.Line), c.Argv) << c.Line;
}

TEST(WindowsQuoting, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string Arg, Quoted;
  } cases[] = {
      {"plain", "plain"},
      {"--server=127.0.0.1:7777", "--server=127.0.0.1:7777"},
      {R"(C:\dir\)", R"(C:\dir\)"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"a\tb", "\"a\tb\""},
      {R"(a"b)", R"("a\"b")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(a b\)", R"("a b\\")"},
      {R"(a b\\)", R"("a b\\\\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::QuoteWindowsArg(c.Arg), c.Quoted) << c.Arg;
}

TEST(WindowsQuoting, CommandLineRoundTrips) {
  const std::vector<std::string> programs = {
      R"(C:\Games\X\Morvenhal.exe)",
      R"(C:\Program Files\Morvenhal\Morvenhal.exe)",
      R"(C:\Games\tab	dir\game.exe)",
  };
  const std::vector<std::vector<std::string>> argLists = {
      {},
      {""},
      {"", "", ""},
      {"--session=abc", "--username=Иван Петров", "--server-id=7", "--server=10.0.0.1:7777", "--lang=En"},
      {"a b", " ", "  leading", "trailing  ", "\t", "tab\there"},
      {R"(")", R"("")", R"("quoted")", R"(mid"dle)", R"(end")"},
      {R"(\)", R"(\\)", R"(trailing\)", R"(trailing space\ )", R"(two\\)", R"(C:\Program Files\)"},
      {R"(\")", R"(\\")", R"(\\\")", R"(a\"b)", R"(a\\"b)", R"(\"a b\")"},
      {R"(\\server\share\)", R"(\\server\share dir\)", R"(x\y\z)"},
      {"new\nline", "vertical\vtab", "\"", "\\", " \\ \" "},
  };
  for (const auto& prog : programs)
    for (const auto& args : argLists) {
      std::string line = platform::BuildWindowsCommandLine(prog, args);
      std::vector<std::string> want = {prog};
      want.insert(want.end(), args.begin(), args.end());
      EXPECT_EQ(ParseCommandLine(line), want) << line;
    }
}

}  // namespace
