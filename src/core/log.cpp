#include "core/log.h"

#include <chrono>
#include <cstdio>
#include <mutex>

#include "platform/clock.h"

namespace core {

namespace {
std::mutex g_mu;
std::FILE* g_out = nullptr;  // nullptr: standard error
}  // namespace

void SetLogOutput(std::FILE* f) {
  std::lock_guard l(g_mu);
  g_out = f;
}

std::string LogPrefix(std::chrono::system_clock::time_point t) {
  platform::CivilTime c = platform::ToLocal(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%06d ", c.year, c.month, c.day, c.hour, c.minute,
                c.second, c.nanos / 1000);
  return buf;
}

void LogLine(std::string_view message) {
  std::string line = LogPrefix(std::chrono::system_clock::now());
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard l(g_mu);
  std::FILE* f = g_out ? g_out : stderr;
  std::fwrite(line.data(), 1, line.size(), f);
  std::fflush(f);
}

}  // namespace core
