// The command-line modes' text output on Windows, open to tests.
#pragma once

#include <windows.h>

#include <streambuf>
#include <string>

namespace platform::win {

// Whether h is a console, whose text goes through WriteConsoleW, rather than a file or a pipe,
// which get the UTF-8 bytes.
bool IsConsole(HANDLE h);

// UTF-8 text written to a handle: as characters to a console (its code page, CP866 on a Russian
// system, would show UTF-8 bytes as other letters), as the bytes themselves to anything else.
// Held until a flush; a character split across two flushes waits for its end.
class TextOutput : public std::streambuf {
 public:
  explicit TextOutput(HANDLE h) : h_(h), console_(IsConsole(h)) {}
  ~TextOutput() override { Flush(true); }
  bool Console() const { return console_; }

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override { return Flush(false) ? 0 : -1; }

 private:
  bool Flush(bool all);

  HANDLE h_;
  bool console_;
  std::string pending_;
};

}  // namespace platform::win
