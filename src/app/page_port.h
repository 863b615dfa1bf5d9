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
  // Queues a state push for the page from any thread, in order with Dispatch's actions; never
  // blocks. A window may replace a push not yet delivered by a newer one, since each carries the
  // whole state; by default it is delivered like any dispatched script.
  virtual void Push(std::string script) {
    Dispatch([this, script = std::move(script)] { Eval(script); });
  }
  // Ends the window loop (window thread).
  virtual void Terminate() = 0;
};

}  // namespace app
