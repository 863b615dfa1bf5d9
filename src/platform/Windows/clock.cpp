#include "core/os.h"

#include <time.h>

namespace core::os {

CivilTime ToLocal(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  __time64_t tt = static_cast<__time64_t>(secs.time_since_epoch().count());
  struct tm local {};
  _localtime64_s(&local, &tt);
  CivilTime c;
  c.Year = local.tm_year + 1900;
  c.Month = local.tm_mon + 1;
  c.Day = local.tm_mday;
  c.Hour = local.tm_hour;
  c.Minute = local.tm_min;
  c.Second = local.tm_sec;
  c.Nanos = static_cast<int>(duration_cast<nanoseconds>(t - secs).count());
  // The local broken-down time read as UTC is ahead of the instant by the zone's offset.
  c.OffsetSeconds = static_cast<int>(_mkgmtime64(&local) - tt);
  return c;
}

}  // namespace core::os
