// The Russian and English string tables, the month names and locale normalisation.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/format.h"

namespace ui_strings {

// "En" for exactly "EN", "En" or "en"; "Ru" for every other text.
std::string Normalize(std::string_view code);

// The key's text in the locale, else in the Russian table, else the key itself.
std::string T(std::string_view locale, std::string_view key);

// T, then formatted with the arguments ("%s" text, "%d" integer).
std::string TfArgs(std::string_view locale, std::string_view key, const std::vector<core::FmtArg>& args);
template <class... A>
std::string Tf(std::string_view locale, std::string_view key, A&&... args) {
  return TfArgs(locale, key, std::vector<core::FmtArg>{core::FmtArg(std::forward<A>(args))...});
}

// A fresh copy of the whole table of the normalised locale.
std::map<std::string, std::string> Strings(std::string_view locale);
// A fresh copy of the twelve month abbreviations, January first.
std::vector<std::string> Months(std::string_view locale);

}  // namespace ui_strings
