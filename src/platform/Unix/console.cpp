#include "platform/console.h"

#include <signal.h>

#include <atomic>
#include <iostream>

namespace platform {

namespace {
// Set from the signal handler: only a lock-free atomic may be touched there.
std::atomic<bool> gInterrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void OnInterrupt(int) { gInterrupted.store(true); }
}  // namespace

void AttachParentConsole() {}

std::ostream& CommandOutput() { return std::cout; }
std::ostream& CommandError() { return std::cerr; }

void CatchInterrupt() {
  struct sigaction sa{};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

bool Interrupted() { return gInterrupted.load(); }

}  // namespace platform
