// Small text helpers shared by the modules, independent of the C library's locale: ASCII case for
// digests, file names of the manifest and JSON keys; Unicode upper-case folding for names on
// case-insensitive file systems; UTF-8 checking for text from outside (servers, feeds, files)
// before it reaches the page or the log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace core {

constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = AsciiLower(c);
  return out;
}

// Equal ignoring the case of ASCII letters; equal texts (the usual case for digests) are settled
// by one comparison.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a == b) return true;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

// One UTF-8 unit at the start of a text: a well-formed sequence (Unicode's table of well-formed
// byte sequences: no overlong forms, no surrogates, nothing above U+10FFFF), or else the maximal
// ill-formed subpart (the longest start of some well-formed sequence, at least one byte), which
// one U+FFFD replaces, as browsers decode.
struct UTF8Unit {
  std::size_t Size = 0;
  bool Valid = false;
};

constexpr UTF8Unit NextUTF8(std::string_view s) {
  if (s.empty()) return {};
  const auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return {1, true};
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte; later ones are 80..BF
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c == 0xE0) need = 2, lo = 0xA0;
  else if (c == 0xED) need = 2, hi = 0x9F;
  else if (c >= 0xE1 && c <= 0xEF) need = 2;
  else if (c == 0xF0) need = 3, lo = 0x90;
  else if (c == 0xF4) need = 3, hi = 0x8F;
  else if (c >= 0xF1 && c <= 0xF3) need = 3;
  else return {1, false};
  for (std::size_t n = 1; n <= need; ++n) {
    if (n >= s.size()) return {n, false};
    const auto b = static_cast<unsigned char>(s[n]);
    if (b < lo || b > hi) return {n, false};
    lo = 0x80, hi = 0xBF;
  }
  return {need + 1, true};
}

inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";  // U+FFFD

constexpr bool IsValidUTF8(std::string_view s) {
  while (!s.empty()) {
    const UTF8Unit u = NextUTF8(s);
    if (!u.Valid) return false;
    s.remove_prefix(u.Size);
  }
  return true;
}

// The text with each ill-formed unit replaced by U+FFFD.
inline std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const UTF8Unit u = NextUTF8(s);
    if (u.Valid) out.append(s.data(), u.Size);
    else out.append(kReplacementChar);
    s.remove_prefix(u.Size);
  }
  return out;
}

// White space removed at both ends. Ascii: the six C-locale spaces (" \t\n\v\f\r"), for the
// launcher's own files and header values. Unicode: every White_Space character (those six, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000), for texts a person reads;
// bytes that are not UTF-8 stop the trimming like any other character.
enum class Spaces { Ascii, Unicode };
std::string_view Trim(std::string_view s, Spaces spaces);

// Every character that has a simple upper-case form replaced by it (Unicode, Basic Multilingual
// Plane), which is how case-insensitive file systems compare names; bytes that are not UTF-8 are
// kept as they are.
std::string UpperFold(std::string_view utf8);

}  // namespace core
