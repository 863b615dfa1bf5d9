// A cancellable context with an optional deadline, shared by every network operation.
// Children inherit cancellation from their parent and may carry a shorter deadline.
// Blocking code either polls done()/err(), waits on it, or registers a callback that fires
// once on cancellation or when the deadline passes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.h"

namespace core {

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;
  struct State;

  // A context that is never cancelled and has no deadline.
  static Context Background();

  // A child that can be cancelled on its own; the parent's cancel reaches it too.
  Context WithCancel() const;
  // A child whose deadline is the earlier of the parent's and the given one.
  Context WithDeadline(TimePoint deadline) const;
  Context WithTimeout(Clock::duration d) const { return WithDeadline(Clock::now() + d); }

  // Cancels this context and all its children. Safe from any thread, any number of times.
  void Cancel() const;

  bool Done() const;
  // "context canceled" or "context deadline exceeded" once done, else nothing.
  std::optional<Error> Err() const;
  // Ok() while live, the context's error once done.
  Status Check() const;
  std::optional<TimePoint> Deadline() const;

  // Sleeps until the context is done or d has passed; true when the context is done.
  bool WaitFor(Clock::duration d) const;

  // Callback registration. The callback runs once, on the thread that cancels or on the
  // deadline timer thread, or at once when the context is already done. Destroying the
  // registration unregisters it and waits for a running callback to finish.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    void Reset();

   private:
    friend class Context;
    std::shared_ptr<State> state_;
    unsigned long id_ = 0;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// A context that cancels itself when it goes out of scope ("release the context").
class ScopedContext {
 public:
  explicit ScopedContext(Context c) : c_(std::move(c)) {}
  ~ScopedContext() { c_.Cancel(); }
  ScopedContext(const ScopedContext&) = delete;
  ScopedContext& operator=(const ScopedContext&) = delete;
  const Context& Get() const { return c_; }
  operator const Context&() const { return c_; }

 private:
  Context c_;
};

}  // namespace core
