// Small text helpers shared by the modules. Digests, file names of the manifest and JSON keys are
// compared without regard to the C library's locale.
#pragma once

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

// Every character that has a simple upper-case form replaced by it (Unicode, Basic Multilingual
// Plane), which is how case-insensitive file systems compare names; bytes that are not UTF-8 are
// kept as they are.
std::string UpperFold(std::string_view utf8);

}  // namespace core
