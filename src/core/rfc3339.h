// RFC 3339 time stamps that keep the zone offset they were read with.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace core {

struct Timestamp {
  // Nanoseconds since 1970-01-01T00:00:00Z; the zero Timestamp is 0001-01-01T00:00:00Z.
  std::int64_t UnixSeconds = kZeroUnixSeconds;
  std::int32_t Nanos = 0;
  std::int32_t OffsetSeconds = 0;  // zone offset east of UTC; 0 is written as "Z"

  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;  // 0001-01-01T00:00:00Z
  bool IsZero() const { return UnixSeconds == kZeroUnixSeconds && Nanos == 0; }
  std::chrono::system_clock::time_point TimePoint() const;
  static Timestamp FromTimePoint(std::chrono::system_clock::time_point t, int offsetSeconds);
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// Parses "2025-03-05T12:00:00Z", "2025-03-05T12:00:00.5+03:00" (the "T" and "Z" in any case).
Result<Timestamp> ParseRFC3339(std::string_view text);

// Seconds and zone only: 2025-03-05T12:00:00+03:00.
std::string FormatRFC3339(const Timestamp& t);
// With the fractional seconds when they are not zero, trailing zeros dropped.
std::string FormatRFC3339Nano(const Timestamp& t);

// The current local time with seconds and zone.
std::string NowLocalRFC3339();

}  // namespace core
