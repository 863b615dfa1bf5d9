#include "updater/rate_limit.h"

#include <algorithm>

#include "config/config.h"

namespace updater {

namespace {
constexpr std::int64_t kMinBurst = 32 * 1024;
// A read of less than this costs more in calls than it saves in waiting; the biggest is the
// body piece the client hands over anyway.
constexpr std::int64_t kMinPiece = 1024, kMaxPiece = 32 * 1024;
}

RateLimiter::RateLimiter(std::int64_t bytesPerSecond, Now now)
    : rate_(std::max<std::int64_t>(bytesPerSecond, 0)),
      burst_(std::max(rate_ / 4, kMinBurst)),
      now_(std::move(now)),
      tokens_(static_cast<double>(burst_)),
      last_(now_()) {}

std::int64_t RateLimiter::Piece() const {
  if (rate_ <= 0) return 0;
  // Waits handed out add up: with every stream in debt, each waits for all of their pieces.
  return std::clamp<std::int64_t>(rate_ / config::kMaxDownloadStreams, kMinPiece, kMaxPiece);
}

RateLimiter::Clock::duration RateLimiter::Reserve(std::int64_t n) {
  if (rate_ <= 0 || n <= 0) return Clock::duration::zero();
  std::lock_guard l(mu_);
  const auto t = now_();
  if (t > last_) {
    const double elapsed = std::chrono::duration<double>(t - last_).count();
    tokens_ = std::min(static_cast<double>(burst_), tokens_ + elapsed * static_cast<double>(rate_));
    last_ = t;
  }
  tokens_ -= static_cast<double>(n);
  if (tokens_ >= 0) return Clock::duration::zero();
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(-tokens_ / static_cast<double>(rate_)));
}

core::Status RateLimiter::Take(const core::Context& ctx, std::int64_t n) {
  const auto wait = Reserve(n);
  if (wait > Clock::duration::zero() && ctx.WaitFor(wait)) return core::Fail(*ctx.Err());
  return {};
}

}  // namespace updater
