#include "shell/bridge.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <exception>
#include <random>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/format.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"

namespace shell {

namespace {

namespace bj = boost::json;

// A web process that ends more often than this is not helped by reloading.
constexpr std::size_t kMaxReloadsPerWindow = 3;
constexpr std::chrono::seconds kReloadWindow{60};

// A text as a script string literal.
std::string JsString(std::string_view s) { return core::json::Compact(bj::value(bj::string_view(s.data(), s.size()))); }

bool IsWebURL(std::string_view uri) { return uri.starts_with("http://") || uri.starts_with("https://"); }

std::string RandomToken() {
  std::random_device rd;
  std::string t;
  for (int i = 0; i < 4; ++i) t += core::Sprintf("%x", static_cast<std::uint32_t>(rd()));
  return t;
}

}  // namespace

std::string OriginOf(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return {};
  const std::string scheme = core::AsciiLower(parsed->scheme());
  // Only hierarchical web schemes have an origin of their own; about:, data:, blob: and file:
  // pages get an opaque one, which never matches a trusted origin.
  if (scheme != "http" && scheme != "https") return {};
  if (!parsed->has_authority() || parsed->encoded_host().empty()) return {};
  std::string out = scheme + "://" + core::AsciiLower(parsed->encoded_host());
  if (parsed->has_port() && !parsed->port().empty()) {
    const std::string_view digits = parsed->port();
    unsigned long port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end != digits.data() + digits.size() || port > 65535) return {};
    const unsigned long defaultPort = scheme == "https" ? 443 : 80;
    if (port != defaultPort) out += core::Sprintf(":%d", port);
  }
  return out;
}

// Ids carry a prefix unique to the document, so a result that arrives after the page was
// reloaded never settles a call of the new page.
std::string BridgeScript(std::string_view postFunction, std::string_view token, const std::vector<std::string>& names) {
  std::string list;
  for (const auto& name : names) {
    if (!list.empty()) list += ",";
    list += JsString(name);
  }
  return R"JS((function () {
  'use strict';
  var post = )JS" +
         std::string(postFunction) + R"JS(;
  if (!post || window.__launcherSettle) return;
  var token = )JS" + JsString(token) +
         R"JS(;
  var prefix = Math.random().toString(36).slice(2) + Date.now().toString(36) + ':';
  var seq = 0;
  var pending = new Map();
  Object.defineProperty(window, '__launcherSettle', {
    value: function (id, ok, value) {
      var p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(value); else p.reject(new Error(value));
    }
  });
  [)JS" + list +
         R"JS(].forEach(function (name) {
    window[name] = function () {
      var args = Array.prototype.slice.call(arguments);
      return new Promise(function (resolve, reject) {
        var id = prefix + (++seq);
        pending.set(id, { resolve: resolve, reject: reject });
        try {
          post(JSON.stringify({ token: token, id: id, name: name, origin: location.origin, args: JSON.stringify(args) }));
        } catch (e) {
          pending.delete(id);
          reject(e);
        }
      });
    };
  });
})();)JS";
}

PageBridge::PageBridge(std::unique_ptr<platform::WebViewHost> host, std::string trustedOrigin)
    : host_(std::move(host)), trustedOrigin_(std::move(trustedOrigin)), token_(RandomToken()) {
  {
    std::lock_guard l(replies_->Mu);
    replies_->Bridge = this;
  }
  platform::HostEvents ev;
  ev.Message = [this](const std::string& text) { OnMessage(text); };
  ev.Navigation = [this](const platform::Navigation& nav) { return OnNavigation(nav); };
  ev.PageLost = [this](const platform::PageLoss& loss) { OnPageLoss(loss); };
  ev.Closed = [this] {
    closed_ = true;
    CloseQueue();
  };
  host_->SetEvents(std::move(ev));
}

PageBridge::~PageBridge() {
  {
    // Waits for an answer being queued from another thread; later ones reach nothing.
    std::lock_guard l(replies_->Mu);
    replies_->Bridge = nullptr;
  }
  Destroy();
  // The host outlives this object by a moment: nothing of it may call back in.
  host_->SetEvents({});
  CloseQueue();
}

void* PageBridge::NativeHandle() { return host_->NativeHandle(); }

core::Status PageBridge::Bind(const std::string& name, BoundFunction fn) {
  return BindDeferred(name, [fn = std::move(fn)](const std::string& args, const Reply& reply) { reply(fn(args)); });
}

core::Status PageBridge::BindDeferred(const std::string& name, DeferredFunction fn) {
  if (closed_) return core::Failf("bind %s: the window is closed", name);
  if (name.empty() || bound_.contains(name)) return core::Failf("bind %s: name empty or already bound", name);
  bound_[name] = std::move(fn);
  // One script defines every name; replace it with the longer list.
  std::vector<std::string> names;
  for (const auto& [n, f] : bound_) names.push_back(n);
  host_->SetStartScript(BridgeScript(host_->PostFunctionScript(), token_, names));
  return core::Ok();
}

void PageBridge::Navigate(const std::string& url) {
  if (closed_) return;
  navigateTo_ = url;
  DropOutbox();
  pushes_.PageReloaded();
  host_->Navigate(url);
}

void PageBridge::Run() { host_->Run(); }

void PageBridge::Dispatch(std::function<void()> action) {
  {
    std::lock_guard l(qmu_);
    if (queueClosed_) return;
    QueuePushLocked();
    queue_.push_back(std::move(action));
    if (wakePosted_) return;
    wakePosted_ = true;
  }
  // Outside the lock: the host's post is a window call. One wake-up drains everything queued
  // until it runs.
  host_->Post([this] { Drain(); });
}

void PageBridge::Push(std::function<app::PagePush()> snapshot) {
  std::chrono::milliseconds wait{0};
  {
    std::lock_guard l(qmu_);
    if (queueClosed_) return;
    waitingPush_ = std::move(snapshot);  // an older request, never taken, is served by this one
    if (wakePosted_ || pushWakePosted_) return;
    pushWakePosted_ = true;
    const auto due = lastPushSent_ + kPushInterval;
    const auto now = now_();
    if (due > now) wait = std::chrono::ceil<std::chrono::milliseconds>(due - now);
  }
  // Outside the lock: posting is a window call.
  auto wake = [this] {
    {
      std::lock_guard l(qmu_);
      pushWakePosted_ = false;
    }
    Drain();
  };
  if (wait.count() > 0)
    host_->PostAfter(wait, std::move(wake));
  else
    host_->Post(std::move(wake));
}

void PageBridge::QueuePushLocked() {
  if (!waitingPush_) return;
  // Taken when its turn comes, outside the queue's lock: the snapshot takes the controller's.
  queue_.push_back([this, snapshot = std::move(waitingPush_)] { Show(snapshot()); });
  waitingPush_ = nullptr;
}

void PageBridge::Eval(const std::string& script) { Send(Outgoing{script, std::nullopt, true}); }

void PageBridge::Show(app::PagePush state) { Send(Outgoing{{}, std::move(state), true}); }

void PageBridge::Send(Outgoing out) {
  if (closed_) return;
  if (out.Guarded && !firstEval_) {
    firstEval_ = true;
    core::Logf("[webview] first script evaluated in the page");
  }
  if (out.Push && !outbox_.empty() && outbox_.back().Push) {
    // The saved credentials are offered once: the push that replaces theirs takes them over.
    if (!out.Push->Once) out.Push->Once = std::move(outbox_.back().Push->Once);
    outbox_.back() = std::move(out);
  } else {
    outbox_.push_back(std::move(out));
  }
  Flush();
}

// A script alone goes as it is; several go in blocks of their own, so that one that throws stops
// none of the others.
void PageBridge::Flush(bool paced) {
  if (closed_ || outbox_.empty()) return;
  const bool hasPush =
      std::any_of(outbox_.begin(), outbox_.end(), [](const Outgoing& o) { return o.Push.has_value(); });
  if (evalsInFlight_ > 0 && (pushedToPage_ || !hasPush)) return;
  const auto now = now_();
  std::chrono::steady_clock::time_point lastSent;
  {
    std::lock_guard l(qmu_);
    lastSent = lastPushSent_;
  }
  if (!paced && outbox_.size() == 1 && outbox_[0].Push && now - lastSent < kPushInterval) {
    if (!pushTimerArmed_) {
      pushTimerArmed_ = true;
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(lastSent + kPushInterval - now);
      host_->PostAfter(wait, [this] {
        pushTimerArmed_ = false;
        Flush(true);
      });
    }
    return;
  }
  if (hasPush) {
    pushedToPage_ = true;
    std::lock_guard l(qmu_);
    lastPushSent_ = now;
  }
  std::vector<Outgoing> batch;
  batch.swap(outbox_);
  const bool alone = batch.size() == 1;
  std::string text;
  for (Outgoing& o : batch) {
    if (o.Push) o.Script = pushes_.Push(*o.Push);
    // The pushed state carries saved credentials: only the launcher's own page may see it.
    const bool guard = o.Guarded && !trustedOrigin_.empty();
    if (guard) text += "if (location.origin === " + JsString(trustedOrigin_) + ") {\n";
    if (!alone) text += "try {\n";
    text += o.Script;
    if (!alone) text += "\n} catch (e) { console.error(e); }";
    if (guard) text += "\n}";
    if (!alone) text += "\n";
  }
  ++evalsInFlight_;
  const std::uint64_t generation = evalGeneration_;
  host_->EvalThen(text, [this, generation, hasPush] {
    if (generation != evalGeneration_) return;
    --evalsInFlight_;
    if (hasPush && !firstStateReported_) {
      firstStateReported_ = true;
      host_->FirstStateRan();
    }
    Flush();
  });
}

// The scripts waiting were meant for the page being left, and an evaluation in flight there may
// never report back.
void PageBridge::DropOutbox() {
  outbox_.clear();
  {
    std::lock_guard l(qmu_);
    lastPushSent_ = {};  // a page loaded again gets its first push at once
  }
  evalsInFlight_ = 0;
  pushedToPage_ = false;
  ++evalGeneration_;
}

void PageBridge::Terminate() { host_->Terminate(); }

void PageBridge::Destroy() {
  host_->Destroy();  // the host reports closed, which drops the queue
  closed_ = true;
  CloseQueue();
}

void PageBridge::OnPageLost(std::function<void()> reloaded, std::function<void(const core::Error&)> gaveUp) {
  onReloaded_ = std::move(reloaded);
  onGaveUp_ = std::move(gaveUp);
}

void PageBridge::Settle(const std::string& id, bool ok, const std::string& valueScript) {
  std::string script = "window.__launcherSettle && window.__launcherSettle(" + JsString(id) + ", " +
                       (ok ? "true" : "false") + ", " + valueScript + ");";
  Dispatch([this, script = std::move(script)] { Send(Outgoing{script, std::nullopt, false}); });
}

Reply PageBridge::ReplyTo(std::string id, std::string name) {
  struct Call {
    Call(std::shared_ptr<Replies> t, std::string i, std::string n)
        : To(std::move(t)), Id(std::move(i)), Name(std::move(n)) {}
    std::shared_ptr<Replies> To;
    std::string Id, Name;
    std::atomic<bool> Answered{false};

    void Answer(core::Result<std::string> res) {
      if (Answered.exchange(true)) return;
      bool ok = false;
      std::string value;
      if (!res) {
        value = JsString(res.error().Text());
      } else if (auto v = core::json::Parse(*res); !v) {
        // Re-encoded so that a malformed result cannot break the settling script.
        value = JsString(core::Sprintf("%s: result is not JSON: %v", Name, v.error()));
      } else {
        ok = true;
        value = core::json::Compact(*v);
      }
      std::lock_guard l(To->Mu);
      if (To->Bridge) To->Bridge->Settle(Id, ok, value);
    }
    ~Call() {
      if (!Answered.load()) Answer(core::Failf("call %s: no result", Name));
    }
  };
  auto call = std::make_shared<Call>(replies_, std::move(id), std::move(name));
  return [call](core::Result<std::string> res) { call->Answer(std::move(res)); };
}

void PageBridge::OnMessage(const std::string& text) {
  auto parsed = core::json::Parse(text);
  if (!parsed) return;
  std::string token, id, name, origin, args;
  core::json::ObjectReader r(*parsed, "bridge message");
  r.Str("token", token).Str("id", id).Str("name", name).Str("origin", origin).Str("args", args);
  // Only our own script knows the token; anything else posting here is ignored.
  if (!r.Outcome() || token != token_ || id.empty()) return;

  // The page's own claim and the host's view of the page must both be the trusted origin.
  const std::string viewOrigin = OriginOf(host_->Url());
  if (trustedOrigin_.empty() || origin != trustedOrigin_ || viewOrigin != trustedOrigin_) {
    const std::string& shown = viewOrigin.empty() ? origin : viewOrigin;
    core::Logf("[webview] call %s refused: page origin %s", name, shown);
    Settle(id, false, JsString(core::Sprintf("call %s: refused: page origin %q is not the launcher's page", name, shown)));
    return;
  }
  core::Logf("[webview] page called %s", name);
  auto it = bound_.find(name);
  if (it == bound_.end()) {
    Settle(id, false, JsString(core::Sprintf("call %s: no such function", name)));
    return;
  }
  Reply reply = ReplyTo(id, name);
  try {
    it->second(args, reply);
  } catch (const std::exception& e) {
    reply(core::Failf("%s: %s", name, e.what()));
  } catch (...) {
    reply(core::Failf("%s: unknown exception", name));
  }
}

bool PageBridge::OnNavigation(const platform::Navigation& nav) {
  const bool allowed = !nav.NewWindow && !nav.Url.empty() &&
                       (nav.Url == navigateTo_ ||  // the host's own choice
                        (!trustedOrigin_.empty() && OriginOf(nav.Url) == trustedOrigin_));
  if (allowed) return true;
  // A link the player clicked opens in the desktop's browser; anything else is dropped.
  if (IsWebURL(nav.Url) && nav.UserGesture && !closed_) {
    if (auto st = host_->OpenInBrowser(nav.Url); !st)
      core::Logf("[webview] open %s in the browser failed: %s", nav.Url, st.error().Text());
  } else {
    core::Logf("[webview] navigation to %s ignored", nav.Url.empty() ? std::string("(none)") : nav.Url);
  }
  return false;
}

void PageBridge::OnPageLoss(const platform::PageLoss& loss) {
  // Asked for, or the window is closing: there is no page to bring back.
  if (closed_ || !loss.Unexpected) {
    core::Logf("[webview] web process ended (%s)", loss.Why);
    return;
  }
  if (!loss.Recoverable) {
    core::Logf("[webview] the web view is gone (%s); giving up", loss.Why);
    if (onGaveUp_) onGaveUp_(core::Error(loss.Why));
    Terminate();
    return;
  }
  const auto now = now_();
  while (!losses_.empty() && now - losses_.front() >= kReloadWindow) losses_.pop_front();
  losses_.push_back(now);
  if (losses_.size() > kMaxReloadsPerWindow) {
    core::Logf("[webview] web process ended %d times within a minute (%s); giving up", losses_.size(), loss.Why);
    core::Error err(
        core::Sprintf("the page's web process ended %d times within a minute (%s)", losses_.size(), loss.Why));
    if (onGaveUp_) onGaveUp_(err);
    Terminate();
    return;
  }
  core::Logf("[webview] web process ended (%s), loading the page again", loss.Why);
  // Outside the host's report; dropped with the queue if the window closes first.
  Dispatch([this] {
    if (closed_) return;
    DropOutbox();
    host_->Reload([this] {
      core::Logf("[webview] page loaded again");
      pushes_.PageReloaded();
      if (onReloaded_) onReloaded_();
    });
  });
}

void PageBridge::Drain() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard l(qmu_);
    QueuePushLocked();
    batch.swap(queue_);
    wakePosted_ = false;
  }
  for (auto& a : batch) {
    try {
      a();
    } catch (const std::exception& e) {
      core::Logf("[webview] dispatched action failed: %s", e.what());
    } catch (...) {
      core::Logf("[webview] dispatched action failed");
    }
  }
}

// Once the window is gone, queued and later actions are dropped: they would act on nothing, and
// a later loop on the same main context must not run them.
void PageBridge::CloseQueue() {
  std::deque<std::function<void()>> dropped;
  std::lock_guard l(qmu_);
  queueClosed_ = true;
  dropped.swap(queue_);
  waitingPush_ = nullptr;
}

}  // namespace shell
