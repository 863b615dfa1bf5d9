/*
 * Converts between RFC 3339 text, UTC seconds with a zone offset, and calendar dates. Parsing
 * checks the fixed-width fields, then subtracts the offset to reach UTC; formatting adds it back
 * before splitting the count into a date and a time of day. The two day-count functions are
 * inverses working on years that start in March, so a leap day falls at the year's end.
 */
#include "core/rfc3339.h"

#include <cstdio>

#include "core/os.h"

namespace core {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // January and February belong to the previous March-based year: 1970-01-01 becomes year 1969,
  // era 4, yoe 369, doy 306, and the result is 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last term matters only on an era's final
  // day, 146096, where it keeps yoe at 399 instead of 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  // Checks its own bounds, so callers may pass a position past the end. Signs and spaces are
  // refused, and out is meaningful only on true.
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool IsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::string Format(const Timestamp& t, bool nano) {
  std::int64_t local = t.UnixSeconds + t.OffsetSeconds;
  // Rounds down, not towards zero, so the second of the day stays non-negative: local -1 gives day
  // -1 and sod 86399, which is 23:59:59.
  std::int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  std::int64_t sod = local - days * 86400;
  std::int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  char buf[80];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(y), m, d,
                        static_cast<int>(sod / 3600), static_cast<int>(sod / 60 % 60), static_cast<int>(sod % 60));
  std::string out(buf, static_cast<size_t>(n));
  if (nano && t.Nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", t.Nanos);
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (t.OffsetSeconds == 0) {
    out += "Z";
  } else {
    int off = t.OffsetSeconds;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, off / 60 % 60);
    out += buf;
  }
  return out;
}

}  // namespace

std::chrono::system_clock::time_point Timestamp::TimePoint() const {
  using namespace std::chrono;
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(UnixSeconds) + nanoseconds(Nanos)));
}

Timestamp Timestamp::FromTimePoint(std::chrono::system_clock::time_point tp, int offsetSeconds) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(tp.time_since_epoch()).count();
  Timestamp t;
  // Rounds down so that Nanos stays within 0..999999999: -1 ns becomes second -1 with 999999999
  // nanoseconds.
  t.UnixSeconds = ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000);
  t.Nanos = static_cast<std::int32_t>(ns - t.UnixSeconds * 1000000000);
  t.OffsetSeconds = offsetSeconds;
  return t;
}

Result<Timestamp> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail("parsing time " + std::string(1, '"') + std::string(s) + "\" as RFC 3339: invalid"); };
  int y, m, d, h, mi, sec;
  // The length test must come before the direct indexing of separators; Digits needs no such
  // guard.
  if (!Digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, m) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, sec))
    return bad();
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it indexes kDays. A leap second, 60, is refused.
  if (m < 1 || m > 12 || d < 1 || d > kDays[m - 1] + (m == 2 && IsLeap(y) ? 1 : 0) || h > 23 || mi > 59 || sec > 59)
    return bad();
  size_t pos = 19;
  std::int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    std::int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // ".5" gives 500000000. After nine digits scale is 0, so further digits are accepted but cut
      // off, not rounded.
      if (scale > 0) nanos += static_cast<std::int32_t>((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  // A time without a zone is refused.
  if (pos >= s.size()) return bad();
  int offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return bad();
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  Timestamp t;
  // The fields are local time, so the offset is subtracted: 12:00 at +03:00 is stored as 09:00
  // UTC.
  t.UnixSeconds = DaysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d)) * 86400 + h * 3600 +
                  mi * 60 + sec - offset;
  t.Nanos = nanos;
  t.OffsetSeconds = offset;
  return t;
}

std::string FormatRFC3339(const Timestamp& t) { return Format(t, false); }
std::string FormatRFC3339Nano(const Timestamp& t) { return Format(t, true); }

std::string NowLocalRFC3339() {
  auto now = std::chrono::system_clock::now();
  // The offset is looked up for the same moment that is formatted, so a zone change between two
  // clock readings cannot mismatch them.
  os::CivilTime c = os::ToLocal(now);
  return FormatRFC3339(Timestamp::FromTimePoint(now, c.OffsetSeconds));
}

}  // namespace core
