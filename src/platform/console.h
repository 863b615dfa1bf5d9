// The launcher's command-line modes: reaching the console it was started from, and Ctrl+C.
#pragma once

#include <ostream>

namespace platform {

// A windowed Windows program starts without standard streams of its own: this attaches to the
// console of the process that started it (when there is one) and points the standard output and
// error streams that were not redirected at it. Nothing to do elsewhere.
void AttachParentConsole();

// The commands' standard output and error, after AttachParentConsole, for UTF-8 text. On Windows
// a console gets it as characters (WriteConsoleW), whatever its code page, and a redirected
// stream (a file, a pipe) the UTF-8 bytes; elsewhere these are std::cout and std::cerr.
std::ostream& CommandOutput();
std::ostream& CommandError();

// From now on Ctrl+C (and a polite termination request) sets a flag instead of ending the
// process, so that whatever is under way can stop at a safe point.
void CatchInterrupt();
// True once an interrupt arrived after CatchInterrupt.
bool Interrupted();

}  // namespace platform
