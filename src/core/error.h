// Errors as values: every fallible operation returns Result<T>; nothing throws across a module boundary.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace core {

// A few error kinds that callers branch on. Everything else is just text.
enum class Errc {
  None = 0,
  NotFound,          // a file or directory does not exist
  Canceled,           // a context was cancelled
  DeadlineExceeded,  // a context's deadline passed
  InvalidCredentials,
  NoSpace,           // not enough room on a disk for what must be written
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, Errc kind = Errc::None) : text_(std::move(text)), kind_(kind) {}

  // "step: cause", keeping the cause so that its kind stays visible to is().
  static Error Wrap(std::string_view step, const Error& cause) {
    Error e(std::string(step) + ": " + cause.text_, Errc::None);
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
  }

  const std::string& Text() const { return text_; }
  Errc Kind() const { return kind_; }
  const Error* Cause() const { return cause_.get(); }

  // True when this error or any error it wraps has the kind.
  bool Is(Errc k) const {
    for (const Error* e = this; e; e = e->cause_.get())
      if (e->kind_ == k) return true;
    return false;
  }

 private:
  std::string text_;
  Errc kind_ = Errc::None;
  std::shared_ptr<const Error> cause_;
};

// A result that must be looked at: dropping one is a compile error (-Werror=unused-result), so a
// failure cannot pass unnoticed. Write (void) before a call whose outcome is deliberately ignored.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};
using Status = Result<void>;

// The two ways to fail: a new error (Fail, or Failf in format.h for a formatted text), or a step
// added to an error from below (Wrap: "step: cause").
inline std::unexpected<Error> Fail(std::string text, Errc kind = Errc::None) {
  return std::unexpected<Error>(Error(std::move(text), kind));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Wrap(std::string_view step, const Error& cause) {
  return std::unexpected<Error>(Error::Wrap(step, cause));
}
inline Status Ok() { return {}; }

}  // namespace core
