// What the controller knows of the window: a queue onto the window thread, the state pushes to
// the launcher's page, and the end of the loop. The shell provides it; tests record it.
#pragma once

#include <functional>

#include "app/page_state.h"

namespace app {

class PagePort {
 public:
  virtual ~PagePort() = default;
  // Queues action for the window thread, in order, from any thread; never blocks.
  virtual void Dispatch(std::function<void()> action) = 0;
  // Asks for a state push from any thread, in order with Dispatch's actions; never blocks on the
  // page. snapshot takes the state as it is when called; the launcher's window calls it on its own
  // thread when the push goes out, so that a request still waiting when a newer one comes is
  // served by that one and never taken (each push carries the whole state). snapshot takes the
  // controller's state lock, which is not held while asking, so a window may also take it at once.
  virtual void Push(std::function<PagePush()> snapshot) = 0;
  // Ends the window loop (window thread).
  virtual void Terminate() = 0;
};

}  // namespace app
