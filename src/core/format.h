// printf-style formatting for messages, log lines and the string tables.
// Directives: %s (text, inserted unchanged), %d (integer), %v (an error's or value's text),
// %q (text in double quotes, with \" and \\ escaped, other control characters as \n or \x00), %c (a character), %x (lower-case hex), %%.
// A directive without an argument prints "%!s(MISSING)"; surplus arguments are ignored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/error.h"

namespace core {

class FmtArg {
 public:
  using Value = std::variant<std::string, std::int64_t, std::uint64_t, double>;
  FmtArg(std::string v) : v_(std::move(v)) {}
  FmtArg(std::string_view v) : v_(std::string(v)) {}
  FmtArg(const char* v) : v_(std::string(v ? v : "")) {}
  FmtArg(const Error& e) : v_(e.Text()) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && std::is_signed_v<I>, int> = 0>
  FmtArg(I v) : v_(static_cast<std::int64_t>(v)) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && std::is_unsigned_v<I> && !std::is_same_v<I, bool>, int> = 0>
  FmtArg(I v) : v_(static_cast<std::uint64_t>(v)) {}
  FmtArg(bool v) : v_(std::string(v ? "true" : "false")) {}
  FmtArg(double v) : v_(v) {}
  const Value& Get() const { return v_; }

 private:
  Value v_;
};

std::string FormatArgs(std::string_view format, const std::vector<FmtArg>& args);

template <class... A>
std::string Sprintf(std::string_view format, A&&... args) {
  return FormatArgs(format, std::vector<FmtArg>{FmtArg(std::forward<A>(args))...});
}

// Quotes a text as %q does.
std::string Quote(std::string_view s);

// A byte count for people: "512 B", "1.5 KiB", "20.0 MiB" (one decimal, binary units up to EiB,
// no locale), for the status line and the command line alike.
std::string FormatBytes(std::int64_t n);

// A new error whose text is formatted. An error from below is never formatted into a new one:
// core::Wrap(step, cause) adds the step and keeps the cause (and its kind).
template <class... A>
std::unexpected<Error> Failf(std::string_view format, A&&... args) {
  return Fail(Sprintf(format, std::forward<A>(args)...));
}

}  // namespace core
