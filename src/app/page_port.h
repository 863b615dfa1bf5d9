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
  // Asks for a state push from any thread, in order with Dispatch's actions; never blocks on the
  // page. encode writes the push script of the state as it is when called; the launcher's window
  // calls it on its own thread when the push goes out, so that a request still waiting when a
  // newer one comes is served by that one and never written (each push carries the whole state).
  // encode takes the controller's state lock, which is not held while asking, so a window may
  // also write at once.
  virtual void Push(std::function<std::string()> encode) = 0;
  // Ends the window loop (window thread).
  virtual void Terminate() = 0;
};

}  // namespace app
