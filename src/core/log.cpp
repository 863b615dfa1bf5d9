#include "core/log.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <utility>

#include "core/fs.h"
#include "core/os.h"
#include "core/text.h"

namespace core {

namespace {
std::mutex g_mu;
std::FILE* g_out = nullptr;  // nullptr: standard error
// Kept beyond the end of main: a task still running at exit may log.
File* g_file = nullptr;  // when set, the destination instead of g_out

// Messages carry text from outside (server names and messages, error texts, paths, the player's
// login): each becomes valid UTF-8 with its control characters and line separators escaped, so no
// message can spoil the file's encoding or start a line of its own.
void AppendSafe(std::string& line, std::string_view m) {
  auto hex = [&](const char* prefix, unsigned v, int digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    line += prefix;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) line.push_back(kHex[(v >> shift) & 0xF]);
  };
  while (!m.empty()) {
    const auto c = static_cast<unsigned char>(m[0]);
    const UTF8Unit u = NextUTF8(m);
    if (!u.Valid) {
      line += kReplacementChar;
    } else if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
      hex("\\x", c, 2);
    } else if (u.Size == 2 && c == 0xC2 && static_cast<unsigned char>(m[1]) < 0xA0) {
      hex("\\u", static_cast<unsigned char>(m[1]), 4);  // C1 controls, NEL among them
    } else if (u.Size == 3 && c == 0xE2 && static_cast<unsigned char>(m[1]) == 0x80 &&
               (static_cast<unsigned char>(m[2]) == 0xA8 || static_cast<unsigned char>(m[2]) == 0xA9)) {
      hex("\\u", 0x2000u + static_cast<unsigned char>(m[2]) - 0x80u, 4);  // U+2028, U+2029
    } else {
      line.append(m.data(), u.Size);
    }
    m.remove_prefix(u.Size);
  }
}

}  // namespace

void SetLogOutput(std::FILE* f) {
  std::lock_guard l(g_mu);
  delete std::exchange(g_file, nullptr);
  g_out = f;
}

void SetLogOutput(File f) {
  auto owned = new File(std::move(f));
  std::lock_guard l(g_mu);
  delete std::exchange(g_file, owned);
}

std::string LogPrefix(std::chrono::system_clock::time_point t) {
  os::CivilTime c = os::ToLocal(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%06d ", c.Year, c.Month, c.Day, c.Hour, c.Minute,
                c.Second, c.Nanos / 1000);
  return buf;
}

void LogLine(std::string_view message) {
  std::string line = LogPrefix(std::chrono::system_clock::now());
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  AppendSafe(line, message);
  line.push_back('\n');
  std::lock_guard l(g_mu);
  if (g_file) {
    (void)g_file->Write(line);
    return;
  }
  std::FILE* f = g_out ? g_out : stderr;
  std::fwrite(line.data(), 1, line.size(), f);
  std::fflush(f);
}

}  // namespace core
