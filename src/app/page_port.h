// What the controller knows of the window: a queue onto the window thread, a script run in the
// launcher's page, and the end of the loop. The shell provides it; tests record it.
#pragma once

#include <functional>
#include <string>

namespace app {

class PagePort {
 public:
  virtual ~PagePort() = default;
  // Queues action for the window thread, in order, from any thread; never blocks.
  virtual void Dispatch(std::function<void()> action) = 0;
  // Runs script in the launcher's own page (window thread).
  virtual void Eval(const std::string& script) = 0;
  // Ends the window loop (window thread).
  virtual void Terminate() = 0;
};

}  // namespace app
