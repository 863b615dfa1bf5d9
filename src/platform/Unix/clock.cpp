#include "core/os.h"

#include <time.h>

namespace core::os {

CivilTime ToLocal(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  time_t tt = static_cast<time_t>(secs.time_since_epoch().count());
  struct tm tm {};
  localtime_r(&tt, &tm);
  CivilTime c;
  c.year = tm.tm_year + 1900;
  c.month = tm.tm_mon + 1;
  c.day = tm.tm_mday;
  c.hour = tm.tm_hour;
  c.minute = tm.tm_min;
  c.second = tm.tm_sec;
  c.nanos = static_cast<int>(duration_cast<nanoseconds>(t - secs).count());
  c.offsetSeconds = static_cast<int>(tm.tm_gmtoff);
  return c;
}

}  // namespace core::os
