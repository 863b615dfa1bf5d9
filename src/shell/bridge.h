// The page bridge: the launcher's protocol between its page and its functions, over any web-view
// host (platform/webview.h).
//
// Page to launcher: a script injected at document start defines each bound name as a function
// that returns a promise and posts {token, id, name, origin, args} through the host's channel.
// The bridge checks the message (the token, the page's origin), runs the function on the window
// thread and settles the promise through the dispatch queue, behind every action queued while
// the function ran. A deferred function (BindDeferred) returns at once and settles later, from
// whichever thread its work ends on, through the call's Reply: work that waits on the network
// must not hold the window thread, which would stop painting and answering the player.
//
// Launcher to page: Dispatch appends to a FIFO queue owned here, which one posted wake-up of the
// host drains in order; Eval runs script in the page of the trusted origin only.
//
// Scripts reach the page in order, one evaluation at a time: what comes while one is in flight
// waits and goes in the next, all together. A download pushes its state many thousand times a
// second, faster than a busy page runs them; since every push carries the whole state, a push
// still waiting when a newer one comes is replaced by it (which takes over the saved credentials
// the older one carried), so what waits stays small and the page ends on the latest state. A push
// is written into script (PageScript) only when it goes out. Every other script (promise
// settlements, anything not a push) waits its turn and is never dropped.
//
// Navigation: the host's own Navigate target and the trusted origin load; web links the user
// clicks open in the desktop's browser; everything else is dropped.
//
// Page loss: when the page's web process ends unexpectedly the view is left blank, so the bridge
// has the host load the page again and reports the finished reload, up to three times a minute.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/page_state.h"
#include "core/error.h"
#include "platform/webview.h"
#include "shell/page_script.h"

namespace shell {

// A bound function: receives the call's arguments as a JSON array text and returns the result as
// JSON text ("null" for none) or an error whose text rejects the page's promise. Runs on the
// window thread.
using BoundFunction = std::function<core::Result<std::string>(const std::string& argsJson)>;

// Settles one call's promise, from any thread: resolves it with the result's JSON text or rejects
// it with the error's text. Only the first answer counts; a call whose every Reply is dropped
// unanswered is rejected ("call NAME: no result"), so the page never waits forever. Answers that
// come after the window has gone reach nothing.
using Reply = std::function<void(core::Result<std::string> resultJson)>;
// A bound function whose result comes later: it receives the call's arguments and its Reply,
// starts its work and returns (window thread). The promise settles behind everything dispatched
// before the answer.
using DeferredFunction = std::function<void(const std::string& argsJson, Reply reply)>;

// "scheme://host[:port]" of a URL, as a browser names a page's origin: scheme and host in lower
// case, the port left out when it is the scheme's default. Empty for URLs without a host
// (about:blank, data:) and for text that is not a URL.
std::string OriginOf(std::string_view url);

// The page-side half of the bridge: defines each name, posting through the function that
// postFunction (a script expression, see WebViewHost::PostFunctionScript) yields.
std::string BridgeScript(std::string_view postFunction, std::string_view token, const std::vector<std::string>& names);

class PageBridge {
 public:
  // Only pages of trustedOrigin ("http://127.0.0.1:PORT") may call bound functions (other pages'
  // calls are rejected; empty: no page may) and only they see Eval's scripts.
  PageBridge(std::unique_ptr<platform::WebViewHost> host, std::string trustedOrigin);
  ~PageBridge();  // closes the window
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  // The native handle of the top-level window; null once it is gone.
  void* NativeHandle();
  // Makes name a global promise-returning function of every page loaded later, defined before
  // the page's own scripts run.
  core::Status Bind(const std::string& name, BoundFunction fn);
  // The same for a function that answers later.
  core::Status BindDeferred(const std::string& name, DeferredFunction fn);
  // Loads url, whatever its origin.
  void Navigate(const std::string& url);
  void Run();
  // From any thread: queues action for the window thread in FIFO order and returns at once.
  // Once the window is gone, queued and later actions are dropped.
  void Dispatch(std::function<void()> action);
  // Runs script in the current page if it is of the trusted origin; the outcome is not observed.
  void Eval(const std::string& script);
  // From any thread: asks for a state push, which snapshot takes on the window thread when its
  // turn comes (then as Show); in order with the actions dispatched before and after the request.
  // A request still waiting when a newer one comes is replaced by it (its snapshot is never
  // called), and a lone request wakes the window thread at most once per push interval.
  void Push(std::function<app::PagePush()> snapshot);
  // Sends a state to the page of the trusted origin (window thread), in order with Eval's scripts;
  // while it waits, a newer state replaces it.
  void Show(app::PagePush state);
  void Terminate();
  // Closes the window (idempotent).
  void Destroy();
  // Called on the window thread once a page that lost its web process has loaded again, so that
  // it can be sent again what the lost page had been sent; when the process keeps ending (a fourth
  // time within a minute), or the host reports the web view gone for good, the bridge stops
  // reloading, calls gaveUp with the reason and ends the loop.
  void OnPageLost(std::function<void()> reloaded, std::function<void(const core::Error&)> gaveUp);

  void SetClockForTest(std::function<std::chrono::steady_clock::time_point()> now) { now_ = std::move(now); }

 private:
  void OnMessage(const std::string& text);
  bool OnNavigation(const platform::Navigation& nav);
  void OnPageLoss(const platform::PageLoss& loss);
  void Settle(const std::string& id, bool ok, const std::string& valueScript);
  // The Reply of one call.
  Reply ReplyTo(std::string id, std::string name);
  void Drain();
  // Moves the waiting push into the queue, behind what was queued before it.
  void QueuePushLocked();
  void CloseQueue();
  // Scripts for the page (window thread).
  struct Outgoing {
    std::string Script;
    std::optional<app::PagePush> Push;  // a state push, which a newer one may replace
    bool Guarded = false;               // for the trusted origin only
  };
  void Send(Outgoing out);
  // Sends what waits unless an evaluation is in flight; a lone state push also waits for the
  // push interval (paced = the interval's timer fired).
  void Flush(bool paced = false);
  void DropOutbox();

  std::unique_ptr<platform::WebViewHost> host_;
  const std::string trustedOrigin_;
  const std::string token_;
  std::map<std::string, DeferredFunction> bound_;
  // What every Reply reaches the bridge through: a deferred answer may come from a controller's
  // task after the window, and this object, are gone.
  struct Replies {
    std::mutex Mu;
    PageBridge* Bridge = nullptr;  // guarded by mu; null once the bridge is gone
  };
  const std::shared_ptr<Replies> replies_ = std::make_shared<Replies>();
  std::string navigateTo_;
  bool closed_ = false;  // the window is gone (window thread)
  bool firstEval_ = false;
  std::function<void()> onReloaded_;
  std::function<void(const core::Error&)> onGaveUp_;
  std::function<std::chrono::steady_clock::time_point()> now_ = [] { return std::chrono::steady_clock::now(); };
  std::deque<std::chrono::steady_clock::time_point> losses_;  // ends of the web process in the last minute
  std::vector<Outgoing> outbox_;  // waiting for the evaluation in flight
  int evalsInFlight_ = 0;
  // The page has been sent a state push since it loaded. Its first one does not wait for the
  // evaluation in flight: at start-up that is the answer to the page's first call, and the page,
  // busy with its first layout and paint, would run the state only after one more paint.
  bool pushedToPage_ = false;
  // State pushes go to the page at most once per push interval: the page draws at most once per
  // frame anyway, and each evaluation costs it a parse and the window thread a round trip, which
  // at one push per network read took as much CPU as the download itself. A newer push replaces
  // the waiting one meanwhile; any other script takes the waiting push along at once.
  static constexpr std::chrono::milliseconds kPushInterval{16};
  bool pushTimerArmed_ = false;
  std::uint64_t evalGeneration_ = 0;  // a completion of an older page is not waited for
  bool firstStateReported_ = false;  // to the host, which times the first frame from it
  PageScript pushes_;

  std::mutex qmu_;  // guards the six below
  std::deque<std::function<void()>> queue_;
  bool wakePosted_ = false;
  bool queueClosed_ = false;
  // A download reports thousands of states a second from its own thread: each one waking the
  // window thread, or writing the state, cost more than the page's drawing. The newest request
  // waits here instead, and one timed wake-up per push interval takes it.
  std::function<app::PagePush()> waitingPush_;
  bool pushWakePosted_ = false;
  // When the window thread last sent a state push (paces Flush and Push's wake-ups).
  std::chrono::steady_clock::time_point lastPushSent_{};
};

}  // namespace shell
