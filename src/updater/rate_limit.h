// A cap on an update's download rate, shared by every file and stream of one apply, so that the
// sum stays under it. A token bucket: bytes that have arrived are paid for afterwards, and the
// body callback that paid more than the bucket held waits off the debt. While it waits the client
// reads nothing more from its socket, so the server is slowed by the connection's own flow control.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include "core/context.h"
#include "core/error.h"

namespace updater {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // bytesPerSecond <= 0: no limit. now: the clock (tests pass their own).
  explicit RateLimiter(std::int64_t bytesPerSecond, Now now = &Clock::now);

  bool Limited() const { return rate_ > 0; }
  // The bucket's size: bytes that may pass at once after a pause (a quarter second of the rate,
  // at least one body piece of 32 KiB).
  std::int64_t Burst() const { return burst_; }
  // The largest body piece a download should read at once under the cap (HttpHandlers::readPiece):
  // even with the most streams all waiting on the bucket, one piece's wait stays near a second,
  // so no connection is left unread long enough for a server to give up on it. 0 without a cap.
  std::int64_t Piece() const;

  // Pays for n bytes and says how long the caller must wait before it takes more (zero while the
  // bucket still holds enough). Waits handed out add up: callers that each wait their own share
  // together move no faster than the rate.
  Clock::duration Reserve(std::int64_t n);
  // Reserve, then the wait; the context's error when it ends during the wait.
  core::Status Take(const core::Context& ctx, std::int64_t n);

 private:
  const std::int64_t rate_;
  const std::int64_t burst_;
  const Now now_;
  std::mutex mu_;  // guards the bucket
  double tokens_;  // may go below zero: bytes taken ahead of the rate
  Clock::time_point last_;
};

}  // namespace updater
