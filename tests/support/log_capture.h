// The process-wide debug log, sent to a file of a temporary directory while this object lives
// (declare it before anything whose threads may still log).
#pragma once

#include <cstdio>
#include <string>

#include "core/log.h"
#include "support/tempdir.h"

namespace testing_support {

struct LogCapture {
  TempDir Dir{"log"};
  std::FILE* F = OpenFile(Dir / "debug.log", "w+");
  LogCapture() { core::SetLogOutput(F); }
  ~LogCapture() {
    core::SetLogOutput(nullptr);
    std::fclose(F);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string Text() const { return Dir.Read("debug.log"); }
};

}  // namespace testing_support
