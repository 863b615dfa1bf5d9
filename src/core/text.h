// Small text helpers shared by the modules. ASCII only: digests, file names of the manifest and
// JSON keys are compared without regard to the C library's locale.
#pragma once

#include <string>
#include <string_view>

namespace core {

constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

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

}  // namespace core
