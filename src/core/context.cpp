/*
 * Implements cancellation as a tree of shared State objects. Cancel and expired deadlines both end
 * in State::Finish, which records the error, wakes waiters, runs the callbacks and then finishes
 * the children. Deadlines are fired from a single background thread that starts with the first
 * one. Each State has its own mutex, and callbacks run with it released, so they may use the
 * context themselves.
 */
#include "core/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace core {

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::mutex Mu;
  std::condition_variable Cv;
  std::optional<Error> Err;  // set once
  std::optional<TimePoint> Deadline;
  // Starts at 1 because 0 stands for "none" in RunningId and in an emptied Registration.
  unsigned long NextId = 1;
  std::map<unsigned long, std::function<void()>> Callbacks;
  // Weak, because each child holds its parent strongly; strong pointers both ways would never be
  // freed.
  std::vector<std::weak_ptr<State>> Children;
  std::shared_ptr<State> Parent;  // keeps the chain alive for children
  // Callback currently running (so that unregistering can wait for it).
  unsigned long RunningId = 0;
  std::thread::id RunningThread;
  std::condition_variable DoneRunning;

  void Finish(Error e);
};

namespace {

// One thread fires every deadline; contexts without a deadline cost nothing.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: contexts may outlive main
    return *t;
  }
  void Add(Context::TimePoint when, std::weak_ptr<Context::State> s) {
    std::lock_guard l(mu_);
    q_.emplace(when, std::move(s));
    if (!started_) {
      started_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    // The new deadline may be earlier than the one the thread is sleeping towards, so it has to
    // look again.
    cv_.notify_one();
  }

 private:
  using TimePoint = Context::TimePoint;
  void Loop() {
    std::unique_lock l(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto it = q_.begin();
      if (Context::Clock::now() < it->first) {
        cv_.wait_until(l, it->first);
        continue;
      }
      auto weak = std::move(it->second);
      q_.erase(it);
      // Released while finishing: a callback may create another deadline, and Add needs this
      // mutex. Callbacks run on this thread, so a slow one delays later deadlines.
      l.unlock();
      if (auto s = weak.lock()) s->Finish(Error("context deadline exceeded", Errc::DeadlineExceeded));
      l.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<TimePoint, std::weak_ptr<Context::State>> q_;
  bool started_ = false;
};

}  // namespace

void Context::State::Finish(Error e) {
  std::vector<std::weak_ptr<State>> kids;
  {
    std::lock_guard l(Mu);
    // The first error wins; a later Cancel or deadline changes nothing and runs no callback twice.
    if (Err) return;
    Err = std::move(e);
    // Children created after this point see Err in WithCancel and are not added to the list.
    kids.swap(Children);
    Cv.notify_all();
  }
  // Callbacks are taken one at a time under the lock so that a registration being
  // destroyed either removes its callback first or waits for it to finish.
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard l(Mu);
      if (Callbacks.empty()) break;
      auto it = Callbacks.begin();
      RunningId = it->first;
      RunningThread = std::this_thread::get_id();
      fn = std::move(it->second);
      Callbacks.erase(it);
    }
    fn();
    {
      std::lock_guard l(Mu);
      RunningId = 0;
      DoneRunning.notify_all();
    }
  }
  // Err can be read without the lock here, since it no longer changes once set.
  for (auto& k : kids)
    if (auto c = k.lock()) c->Finish(*Err);
}

Context Context::Background() {
  static auto* bg = new std::shared_ptr<State>(std::make_shared<State>());
  return Context(*bg);
}

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  child->Parent = s_;
  std::optional<Error> parentErr;
  {
    std::lock_guard l(s_->Mu);
    child->Deadline = s_->Deadline;
    if (s_->Err) parentErr = s_->Err;
    else s_->Children.push_back(child);
  }
  // Nobody else can see the child yet, so its error is set directly, without lock or Finish.
  if (parentErr) child->Err = parentErr;
  return Context(child);
}

Context Context::WithDeadline(TimePoint d) const {
  Context c = WithCancel();
  bool sooner;
  {
    std::lock_guard l(c.s_->Mu);
    sooner = !c.s_->Deadline || d < *c.s_->Deadline;
    if (sooner) c.s_->Deadline = d;
  }
  // A deadline can only be brought forward: under a parent with 5 seconds left, asking for 10
  // keeps 5. No timer entry is needed then, as the parent's Finish reaches the child.
  if (sooner) {
    if (Clock::now() >= d) c.s_->Finish(Error("context deadline exceeded", Errc::DeadlineExceeded));
    else DeadlineTimer::Get().Add(d, c.s_);
  }
  return c;
}

void Context::Cancel() const { s_->Finish(Error("context canceled", Errc::Canceled)); }

bool Context::Done() const {
  std::lock_guard l(s_->Mu);
  return s_->Err.has_value();
}

std::optional<Error> Context::Err() const {
  std::lock_guard l(s_->Mu);
  return s_->Err;
}

Status Context::Check() const {
  if (auto e = Err()) return Fail(*e);
  return {};
}

std::optional<Context::TimePoint> Context::Deadline() const {
  std::lock_guard l(s_->Mu);
  return s_->Deadline;
}

// Returns true as soon as the context ends, false if the whole duration passes first.
bool Context::WaitFor(Clock::duration d) const {
  std::unique_lock l(s_->Mu);
  return s_->Cv.wait_for(l, d, [&] { return s_->Err.has_value(); });
}

// Testing Err and storing fn under one lock means fn is either left for Finish or run here, never
// lost. In the second case it runs on the caller's thread before this returns, and the
// Registration is empty.
Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration r;
  {
    std::lock_guard l(s_->Mu);
    if (!s_->Err) {
      r.state_ = s_;
      r.id_ = s_->NextId++;
      s_->Callbacks.emplace(r.id_, std::move(fn));
      return r;
    }
  }
  fn();  // already done
  return r;
}

Context::Registration::Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }
Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}
Context::Registration::~Registration() { Reset(); }

// Once this returns on another thread, the callback is not running and will not start, so what it
// captured may be freed. A callback that drops its own registration skips the wait, which would
// otherwise never end.
void Context::Registration::Reset() {
  if (!state_) return;
  {
    std::unique_lock l(state_->Mu);
    state_->Callbacks.erase(id_);
    // Wait for the callback if another thread is running it right now.
    if (state_->RunningThread != std::this_thread::get_id())
      state_->DoneRunning.wait(l, [&] { return state_->RunningId != id_; });
  }
  state_.reset();
  id_ = 0;
}

}  // namespace core
