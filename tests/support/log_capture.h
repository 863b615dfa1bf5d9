// The process-wide debug log, sent to a file of a temporary directory while this object lives
// (declare it before anything whose threads may still log).
#pragma once

#include <cstdio>
#include <string>

#include "core/log.h"
#include "support/tempdir.h"

namespace testing_support {

struct LogCapture {
  TempDir dir{"log"};
  std::FILE* f = OpenFile(dir / "debug.log", "w+");
  LogCapture() { core::SetLogOutput(f); }
  ~LogCapture() {
    core::SetLogOutput(nullptr);
    std::fclose(f);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string Text() const { return dir.Read("debug.log"); }
};

}  // namespace testing_support
