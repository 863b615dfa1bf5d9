#include "platform/console.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ostream>

#include "core/text.h"
#include "platform/Windows/console_win32.h"
#include "platform/Windows/utf16.h"

namespace platform {

namespace win {

bool IsConsole(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode);
}

TextOutput::int_type TextOutput::overflow(int_type c) {
  if (!traits_type::eq_int_type(c, traits_type::eof())) pending_.push_back(traits_type::to_char_type(c));
  return traits_type::not_eof(c);
}

std::streamsize TextOutput::xsputn(const char* s, std::streamsize n) {
  pending_.append(s, static_cast<std::size_t>(n));
  return n;
}

bool TextOutput::Flush(bool all) {
  // The end of the text may be the start of a character whose other bytes come with the next write.
  std::size_t end = pending_.size();
  if (!all) {
    std::string_view rest(pending_);
    std::size_t at = 0;
    while (at < rest.size()) {
      const core::UTF8Unit u = core::NextUTF8(rest.substr(at));
      const auto lead = static_cast<unsigned char>(rest[at]);
      if (!u.Valid && at + u.Size == rest.size() && lead >= 0xC2 && lead <= 0xF4) {
        end = at;
        break;
      }
      at += u.Size;
    }
  }
  const std::string_view text(pending_.data(), end);
  bool ok = true;
  const bool open = h_ != nullptr && h_ != INVALID_HANDLE_VALUE;
  if (!open || text.empty()) {
    // Nowhere to write (no console and nothing redirected): the text is dropped.
  } else if (console_) {
    const std::wstring w = Wide(text);
    // In parts that older consoles take whole, never splitting a surrogate pair.
    std::size_t at = 0;
    while (ok && at < w.size()) {
      std::size_t n = std::min<std::size_t>(w.size() - at, 8192);
      if (at + n < w.size() && w[at + n - 1] >= 0xD800 && w[at + n - 1] <= 0xDBFF) --n;
      DWORD written = 0;
      ok = ::WriteConsoleW(h_, w.data() + at, static_cast<DWORD>(n), &written, nullptr) && written > 0;
      at += written;
    }
  } else {
    std::size_t at = 0;
    while (ok && at < text.size()) {
      DWORD written = 0;
      ok = ::WriteFile(h_, text.data() + at, static_cast<DWORD>(text.size() - at), &written, nullptr) && written > 0;
      at += written;
    }
  }
  pending_.erase(0, end);
  return ok;
}

}  // namespace win

namespace {
std::atomic<bool> gInterrupted{false};

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      gInterrupted.store(true);
      return TRUE;
    default:
      // Closing the console or logging off ends the process anyway once this returns.
      gInterrupted.store(true);
      return FALSE;
  }
}

// A stream the starting process redirected (a file, a pipe) already has a handle: it stays.
bool Redirected(DWORD which) {
  HANDLE h = ::GetStdHandle(which);
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetFileType(h) != FILE_TYPE_UNKNOWN;
}

// The handle a command's output stream writes to: the redirected one, or else the console.
HANDLE CommandHandle(DWORD which) {
  if (Redirected(which)) return ::GetStdHandle(which);
  // Read access too: GetConsoleMode needs it to tell a console. Kept open for the process's life.
  return ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
}
}  // namespace

void AttachParentConsole() {
  const bool out = Redirected(STD_OUTPUT_HANDLE);
  const bool err = Redirected(STD_ERROR_HANDLE);
  if (out && err) return;
  if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return;
  if (!out) (void)std::freopen("CONOUT$", "w", stdout);
  if (!err && std::freopen("CONOUT$", "w", stderr)) std::setvbuf(stderr, nullptr, _IONBF, 0);
}

std::ostream& CommandOutput() {
  static win::TextOutput buf(CommandHandle(STD_OUTPUT_HANDLE));
  static std::ostream out(&buf);
  return out;
}

std::ostream& CommandError() {
  static win::TextOutput buf(CommandHandle(STD_ERROR_HANDLE));
  static std::ostream err(&buf);
  return err;
}

void CatchInterrupt() { ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

bool Interrupted() { return gInterrupted.load(); }

}  // namespace platform
