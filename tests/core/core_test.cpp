/*
 * Checks the small core helpers on which messages, paths, files, times and logs rest. Most tests
 * run a table of inputs through one function and compare the exact text, printing the input when a
 * case fails. The file tests work in a temporary directory of their own. The log tests redirect
 * the process-wide log output, so they must set it back before they close their file.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/format.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/path.h"
#include "core/rfc3339.h"
#include "core/text.h"
#include "support/tempdir.h"

namespace {

using testing_support::TempDir;

// A directive without an argument prints a marker such as %!s(MISSING) instead of failing. %q
// escapes quotes, backslashes and control bytes but leaves Cyrillic readable. The case with a zero
// byte gives its length, 6, because a plain literal would end at that byte.
TEST(Format, Directives) {
  struct Case {
    const char* Fmt;
    std::vector<core::FmtArg> Args;
    const char* Want;
  } cases[] = {
      {"read %s: %v", {"a.json", core::Error("boom")}, "read a.json: boom"},
      {"%d/%d", {3, 10}, "3/10"},
      {"код %q в %s", {"En", "/x"}, "код \"En\" в /x"},
      {"%q", {"a\"b\\c"}, "\"a\\\"b\\\\c\""},
      {"%q", {std::string("a\0b\x1f\x7f\n", 6)}, "\"a\\x00b\\x1f\\x7f\\n\""},
      {"100%% %s", {"ok"}, "100% ok"},
      {"%s and %s", {"one"}, "one and %!s(MISSING)"},
      {"no directives", {}, "no directives"},
      {"%d", {std::int64_t{-5}}, "-5"},
      {"PID %d", {4242u}, "PID 4242"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::FormatArgs(c.Fmt, c.Args), c.Want) << c.Fmt;
}

// The unit follows the quotient before rounding. 1024 * 1024 - 1 bytes hold 1023 whole KiB, so the
// unit stays KiB, and 1023.999 is then rounded to "1024.0 KiB" and not moved up to "1.0 MiB".
// Negative counts stay in bytes, and INT64_MAX, one byte short of 8 EiB, rounds to 8.0.
TEST(Format, BytesChooseTheUnitByTheWholeQuotient) {
  struct Case {
    std::int64_t N;
    const char* Want;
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
  for (const auto& c : cases) EXPECT_EQ(core::FormatBytes(c.N), c.Want) << c.N;
}

// Two names that differ only in case must fold to the same text, so both small sigmas become one
// capital. Broken UTF-8 (a lone lead byte, a cut sequence, an encoded surrogate) keeps its bytes,
// while the ASCII letters around it still fold.
TEST(Text, UpperFoldComparesAsACaseInsensitiveFileSystem) {
  struct Case {
    std::string In, Want;
  } cases[] = {
      {"data/Config.xml", "DATA/CONFIG.XML"},
      {"тексты/меню ёж.txt", "ТЕКСТЫ/МЕНЮ ЁЖ.TXT"},  // Cyrillic, Ё outside the basic block
      {"ÿ àß", "Ÿ Àß"},                              // Latin-1; ß has no single upper letter
      {"ǆ ωσς ԁ", "Ǆ ΩΣΣ Ԁ"},                        // title-case pairs, Greek final sigma, Cyrillic supplement
      {"ﬃ ａｂ", "ﬃ ＡＢ"},                          // ligature kept; full-width letters fold
      {"emoji 😀 x", "EMOJI 😀 X"},                   // four-byte sequences pass through
      {std::string("bad \xC3 \xE2\x82 \xED\xA0\x80 a"), std::string("BAD \xC3 \xE2\x82 \xED\xA0\x80 A")},
  };
  for (const auto& c : cases) EXPECT_EQ(core::UpperFold(c.In), c.Want) << c.In;
}

// Unicode trimming has to work on whole sequences, not on bytes. In "\xE2\x80\x80\x80" the first
// three bytes are U+2000 and go, and the fourth belongs to no character, so it stays and stops the
// trim from the end.
TEST(Text, TrimRemovesTheChosenSpacesAtBothEnds) {
  using core::Spaces;
  struct Case {
    std::string In, Ascii, Unicode;
  } cases[] = {
      {"", "", ""},
      {" \t\r\n\v\f", "", ""},
      {"  En\r\n", "En", "En"},
      {"a b\tc", "a b\tc", "a b\tc"},                                      // inner spaces stay
      {"\u00a0 \u3000\u2003\n\t", "\u00a0 \u3000\u2003", ""},             // wide spaces: Unicode only
      {"\u2028отказ\u00a0", "\u2028отказ\u00a0", "отказ"},
      {" \u3000 x \u205f\u0085", "\u3000 x \u205f\u0085", "x"},
      {"\u200bx\ufeff", "\u200bx\ufeff", "\u200bx\ufeff"},              // not White_Space
      {"\u180e x", "\u180e x", "\u180e x"},                               // no longer White_Space
      {"\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0"},                            // Latin-1 bytes are not UTF-8
      {"\xE3\x80 x \x80\x80", "\xE3\x80 x \x80\x80", "\xE3\x80 x \x80\x80"},  // cut or stray sequences stop it
      {"\xE2\x80\x80\x80", "\xE2\x80\x80\x80", "\x80"},                // a stray byte after a space stays
      {"\x80\xE2\x80\x80", "\x80\xE2\x80\x80", "\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::Trim(c.In, Spaces::Ascii), c.Ascii) << c.In;
    EXPECT_EQ(core::Trim(c.In, Spaces::Unicode), c.Unicode) << c.In;
  }
}

// Every White_Space character, written from its code point, is trimmed alone and at either end.
TEST(Text, TrimKnowsEveryUnicodeSpace) {
  // Encodes one to three bytes, enough for the highest code point used, U+3000. For example U+00A0
  // gives C2 A0 and U+2003 gives E2 80 83.
  auto utf8 = [](char32_t c) {
    std::string s;
    if (c < 0x80) s += static_cast<char>(c);
    else if (c < 0x800) s += {static_cast<char>(0xC0 | c >> 6), static_cast<char>(0x80 | (c & 0x3F))};
    else s += {static_cast<char>(0xE0 | c >> 12), static_cast<char>(0x80 | (c >> 6 & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    return s;
  };
  std::vector<char32_t> spaces = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // The run stops at U+200A because U+200B, the zero-width space, is not White_Space and must
  // survive a trim.
  for (char32_t c = 0x2000; c <= 0x200A; ++c) spaces.push_back(c);
  for (char32_t c : spaces) {
    const std::string w = utf8(c);
    EXPECT_EQ(core::Trim(w, core::Spaces::Unicode), "") << std::hex << static_cast<unsigned>(c);
    EXPECT_EQ(core::Trim(w + "a" + w + "b" + w, core::Spaces::Unicode), "a" + w + "b") << std::hex << static_cast<unsigned>(c);
    // ASCII mode removes just the six spaces below 0x80; a wider one comes back whole, with none
    // of its bytes cut off.
    EXPECT_EQ(core::Trim(w, core::Spaces::Ascii), c < 0x80 ? "" : w) << std::hex << static_cast<unsigned>(c);
  }
}

// A path with n separators gives n + 1 pieces, empty ones included: "/a//b/" has four and gives
// five. Nothing is cleaned or resolved, so a caller sees "", "." and ".." and can judge them
// itself.
TEST(Text, PathSegmentsGivesEveryPieceBetweenSeparators) {
  struct Case {
    std::string_view Path, Separators;
    std::vector<std::string_view> Want;
  } cases[] = {
      {"a/b/c", "/", {"a", "b", "c"}},
      {"", "/", {""}},
      {"/", "/", {"", ""}},
      {"/a//b/", "/", {"", "a", "", "b", ""}},
      {"./../x", "/", {".", "..", "x"}},
      {"a\\b/c", "/", {"a\\b", "c"}},      // a backslash is a name's own character here
      {"a\\b/c\\", "/\\", {"a", "b", "c", ""}},  // and a separator here
      {"тексты/меню.txt", "/", {"тексты", "меню.txt"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string_view> got;
    for (std::string_view seg : core::PathSegments(c.Path, c.Separators)) got.push_back(seg);
    EXPECT_EQ(got, c.Want) << c.Path;
  }
}

// Wrapping puts the step in front of the text and carries the kind along, so a caller can still
// tell a cancellation from a failure after several layers.
TEST(Error, WrapKeepsKindAndText) {
  core::Error root("context canceled", core::Errc::Canceled);
  core::Error e = core::Error::Wrap("fetch manifest", root);
  EXPECT_EQ(e.Text(), "fetch manifest: context canceled");
  EXPECT_TRUE(e.Is(core::Errc::Canceled));
  EXPECT_FALSE(e.Is(core::Errc::NotFound));
  auto w = core::Wrap(core::Sprintf("download %s", "a/b"), root);
  EXPECT_EQ(w.error().Text(), "download a/b: context canceled");
  EXPECT_TRUE(w.error().Is(core::Errc::Canceled));
}

TEST(Fs, ReadMissingIsNotFound) {
  TempDir d;
  auto r = core::ReadFile(d / "nope");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(core::Errc::NotFound));
  // Looks for the file name alone, as the temporary directory and the system's reason vary.
  EXPECT_NE(r.error().Text().find("nope"), std::string::npos);
}

TEST(Fs, ReplaceFileWritesBitsAndLeavesNoTemp) {
  TempDir d;
  auto target = d / "state.json";
  ASSERT_TRUE(core::ReplaceFile(target, "one", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write));
  // The second call meets an existing target, which must be replaced and not refused.
  ASSERT_TRUE(core::ReplaceFile(target, "two", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write));
  EXPECT_EQ(d.Read("state.json"), "two");
  EXPECT_FALSE(std::filesystem::exists(d / "state.json.tmp"));
#ifndef _WIN32  // Windows files carry no permission bits
  auto perms = std::filesystem::status(target).permissions() & std::filesystem::perms::all;
  EXPECT_EQ(perms, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
}

TEST(Fs, ReplaceFileFailingRenameKeepsTargetAndRemovesTemp) {
  TempDir d;
  // A non-empty directory where the file must go: the rename fails even for root.
  std::filesystem::create_directories(d / "target" / "inner");
  // The temporary file "target.tmp" can be written here, so the failure comes from the last step.
  // Renaming tells the caller so, and the temporary file must not be left behind.
  auto r = core::ReplaceFile(d / "target", "new", std::filesystem::perms::owner_all);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Renaming);
  EXPECT_TRUE(std::filesystem::is_directory(d / "target" / "inner"));
  EXPECT_FALSE(std::filesystem::exists(d / "target.tmp"));
}

// The counterpart of the failing rename: the temporary file cannot even be opened, so Renaming
// stays false and TmpPath names the file at fault.
TEST(Fs, ReplaceFileFailingWriteReportsTempPath) {
  TempDir d;
  std::filesystem::create_directories(d / "f.tmp");  // the temporary name is taken by a directory
  auto r = core::ReplaceFile(d / "f", "x", std::filesystem::perms::owner_all);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Renaming);
  EXPECT_EQ(r.error().TmpPath, d / "f.tmp");
}

// Cleaning works on the text alone, since nothing under /base needs to exist: "sub/.." cancels
// out. An absolute second path replaces the base.
TEST(Fs, JoinClean) {
  EXPECT_EQ(core::JoinClean("/base", "sub/../version.txt"), std::filesystem::path("/base/version.txt"));
  EXPECT_EQ(core::JoinClean("/base", "/abs/v.txt"), std::filesystem::path("/abs/v.txt"));
  EXPECT_EQ(core::JoinClean("/base", "a//b/./c"), std::filesystem::path("/base/a/b/c"));
}

// The offset is kept as written, except that +00:00 becomes Z. The seconds form drops the
// fraction; the nano form keeps it without trailing zeros, so .120 comes back as .12. Small t and
// z are accepted and written as capitals.
TEST(RFC3339, ParseAndFormat) {
  struct Case {
    const char* In;
    const char* Seconds;
    const char* Nano;
  } cases[] = {
      {"2025-03-05T12:00:00Z", "2025-03-05T12:00:00Z", "2025-03-05T12:00:00Z"},
      {"2025-03-05T12:00:00.120+03:00", "2025-03-05T12:00:00+03:00", "2025-03-05T12:00:00.12+03:00"},
      {"2025-03-05t12:00:00.000000001z", "2025-03-05T12:00:00Z", "2025-03-05T12:00:00.000000001Z"},
      {"1999-12-31T23:59:59-05:30", "1999-12-31T23:59:59-05:30", "1999-12-31T23:59:59-05:30"},
      {"2024-02-29T00:00:00+00:00", "2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto t = core::ParseRFC3339(c.In);
    ASSERT_TRUE(t) << c.In << ": " << t.error().Text();
    EXPECT_EQ(core::FormatRFC3339(*t), c.Seconds) << c.In;
    EXPECT_EQ(core::FormatRFC3339Nano(*t), c.Nano) << c.In;
  }
  // The same instant written in two zones.
  EXPECT_EQ(core::ParseRFC3339("2025-03-05T12:00:00+03:00")->UnixSeconds,
            core::ParseRFC3339("2025-03-05T09:00:00Z")->UnixSeconds);
}

// Near misses count as much as nonsense: 29 February outside a leap year, an offset without its
// colon, a space in place of the T, text after the zone, and a decimal point with no digits.
TEST(RFC3339, Rejects) {
  for (const char* bad : {"", "2025-03-05", "2025-03-05T12:00:00", "2025-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
                          "2025-03-05T12:00:00+0300", "2025-03-05 12:00:00Z", "2025-03-05T12:00:00Zjunk",
                          "2025-03-05T12:00:00.Z"})
    EXPECT_FALSE(core::ParseRFC3339(bad)) << bad;
}

// The unset time is the start of year 1, not the Unix epoch, so a real timestamp of 1970 is not
// mistaken for a missing one.
TEST(RFC3339, ZeroTime) {
  core::Timestamp z;
  EXPECT_TRUE(z.IsZero());
  EXPECT_EQ(core::FormatRFC3339(z), "0001-01-01T00:00:00Z");
}

TEST(Log, PrefixFormat) {
  std::string p = core::LogPrefix(std::chrono::system_clock::now());
  // Only the shape can be checked, as the time changes with each run. The space at the end is part
  // of the prefix and parts it from the message.
  EXPECT_TRUE(std::regex_match(p, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} )"))) << p;
}

TEST(Log, WritesLinesToFile) {
  TempDir d;
  std::FILE* f = testing_support::OpenFile(d / "log.txt", "w+b");
  ASSERT_TRUE(f);
  core::SetLogOutput(f);
  core::Logf("[x] one %d", 1);
  // LogLine's text already ends in a newline and Logf's does not, yet both must give exactly one
  // line.
  core::LogLine("two\n");
  // The log lets go of the file before fclose; otherwise a later log line would write to a closed
  // stream.
  core::SetLogOutput(nullptr);
  std::fclose(f);
  std::string s = d.Read("log.txt");
  EXPECT_TRUE(std::regex_match(s, std::regex(R"(\S+ \S+ \[x\] one 1\n\S+ \S+ two\n)"))) << s;
}

// Outside text in a message can neither break the log's encoding nor forge a line of its own.
TEST(Log, MessageStaysOneValidLine) {
  TempDir d;
  std::FILE* f = testing_support::OpenFile(d / "log.txt", "w+b");
  ASSERT_TRUE(f);
  core::SetLogOutput(f);
  // The invalid byte FF becomes U+FFFD. Newline, carriage return, escape, U+0085 and U+2028 turn
  // into visible escapes such as \n and \x1b, so the forged date stays inside the first line. A
  // tab is harmless to the line structure and passes unchanged.
  core::Logf("ui: auth.Login failed: %v",
             core::Error("bad \xFF name\n2025/03/01 14:05:09.123456 [main] forged\r\x1b[2K\xC2\x85\xE2\x80\xA8\tend"));
  core::LogLine("два\n");
  core::SetLogOutput(nullptr);
  std::fclose(f);
  std::string s = d.Read("log.txt");
  EXPECT_TRUE(core::IsValidUTF8(s));
  EXPECT_TRUE(std::regex_match(
      s, std::regex("\\S+ \\S+ ui: auth\\.Login failed: bad \xEF\xBF\xBD name\\\\n2025/03/01 14:05:09\\.123456 "
                    "\\[main\\] forged\\\\r\\\\x1b\\[2K\\\\u0085\\\\u2028\tend\n\\S+ \\S+ два\n")))
      << s;
}

}  // namespace

