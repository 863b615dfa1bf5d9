// What the progress pushes cost during a large game update: the same update runs once with the
// controller (one push request per network read, served as the launcher's window serves them: a
// request still waiting is replaced by the newer one, and the state is taken and written into page
// script when it is sent, to a window thread that evaluates nothing) and once with the updater alone, from the same
// loopback server.
//
//   progress_push_bench [SIZE_MIB]   (default 1024)
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "app/app.h"
#include "config/config.h"
#include "platform/sha256.h"
#include "services/http_server.h"
#include "shell/page_script.h"
#include "support/tempdir.h"

namespace {

// Generates one large file, serves it with its manifest, and installs it into a fresh directory
// twice, first through the updater directly and then through the app controller. The difference in
// CPU time and the ratio of wall times give the cost of the pushes. CPU time is counted for the
// whole process, so work on the window's own thread is included. That thread takes actions from a
// queue guarded by a mutex, and the counters it updates are read by main at the end of each run.
double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A window whose thread only counts what it is asked to evaluate.
class CountingWindow : public app::PagePort {
 public:
  CountingWindow() : thread_([this] { Loop(); }) {}
  ~CountingWindow() override {
    {
      // Setting the flag under the mutex keeps the wakeup from being lost between the loop's test
      // and its sleep. The join then waits for actions still queued.
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void Dispatch(std::function<void()> a) override {
    {
      std::lock_guard l(mu_);
      q_.push_back(std::move(a));
    }
    cv_.notify_one();
  }
  // A single slot holds the newest snapshot, and at most one queued action is due to collect it.
  // Three calls before the window thread gets there give Requests 3 but Pushes 1, made from the
  // third snapshot.
  void Push(std::function<app::PagePush()> snapshot) override {
    {
      std::lock_guard l(mu_);
      Requests++;
      const bool queued = static_cast<bool>(waiting_);
      waiting_ = std::move(snapshot);
      if (queued) return;
      q_.push_back([this] {
        std::function<app::PagePush()> e;
        {
          std::lock_guard l(mu_);
          // Emptying the slot under the lock makes the next Push queue a new action. The snapshot
          // itself runs after the lock is released, so callers of Push are not held up by it.
          e.swap(waiting_);
        }
        Count(script_.Push(e()));
      });
    }
    cv_.notify_one();
  }
  void Count(const std::string& s) {
    Pushes++;
    Bytes += s.size();
  }
  void Terminate() override {}
  // Atomic because the window thread writes some of these while main reads them without the mutex.
  std::atomic<long> Pushes{0};
  std::atomic<long> Requests{0};
  std::atomic<long long> Bytes{0};

 private:
  void Loop() {
    std::unique_lock l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return stop_ || !q_.empty(); });
      // An empty queue here means stop_ is set, so the loop leaves only after draining the queue.
      if (q_.empty()) return;
      auto a = std::move(q_.front());
      q_.pop_front();
      // Actions run unlocked: the one queued by Push takes mu_ itself and would deadlock
      // otherwise.
      l.unlock();
      a();
      l.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  std::function<app::PagePush()> waiting_;
  shell::PageScript script_;  // window thread
  bool stop_ = false;
  // Declared last so that the mutex, queue and flag are constructed before the thread starts using
  // them.
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  const long long mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  testing_support::TempDir release("bench-release");
  {
    std::FILE* f = std::fopen((release / "big.bin").c_str(), "wb");
    std::string block(1 << 20, '\0');
    // Keeps bits 24 to 31 of the product as the byte: index 0 gives 0x00, 1 gives 0x9E and 2 gives
    // 0x3C.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 24);
    for (long long i = 0; i < mib; ++i) {
      // Makes neighbouring blocks differ in their first byte; the value wraps after 256 blocks.
      block[0] = static_cast<char>(i);
      std::fwrite(block.data(), 1, block.size(), f);
    }
    std::fclose(f);
  }
  platform::Sha256 h;
  {
    std::FILE* f = std::fopen((release / "big.bin").c_str(), "rb");
    std::string buf(1 << 20, '\0');
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) h.Update(std::string_view(buf.data(), n));
    std::fclose(f);
  }
  const std::string digest = h.FinishHex();
  const long long size = mib << 20;

  testing_support::HttpServer http;
  http.ServeDir("/files/", release.Path());
  boost::json::object m{{"version", "2"},
                        {"files", boost::json::array{boost::json::object{{"path", "big.bin"}, {"size", size}, {"sha256", digest}}}}};
  http.SetBody("/manifest", boost::json::serialize(m), "application/json");

  auto run = [&](bool withController) {
    testing_support::TempDir install("bench-install");
    auto exe = install.Write("launcher.bin", "x");
    config::Config cfg = config::Default();
    cfg.UpdateURL = http.URL("/manifest");
    cfg.AuthURL.clear();
    cfg.NewsURL.clear();
    cfg.ServersURL.clear();
    auto app = app::App::New(install.Path(), exe, cfg);
    CountingWindow w;
    app->AttachWindow(&w);
    double cpu0 = CpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    // Counted only by the callback of the direct run, so the controller run prints 0.
    long reports = 0;
    if (withController) {
      app->Recheck();
      app->StartUpdate();
    } else {
      auto res = app->Updater().Check(core::Context::Background(), nullptr);
      auto st = app->Updater().Apply(core::Context::Background(), *res, [&](const updater::Progress&) { ++reports; });
      if (!st) std::fprintf(stderr, "apply: %s\n", st.error().Text().c_str());
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = CpuSeconds() - cpu0;
    std::printf("%-22s wall %.2f s, cpu %.2f s, push requests %ld, pushes written %ld, push bytes %.1f MiB, "
                "reports %ld\n",
                withController ? "update with pushes:" : "updater alone:", wall, cpu, w.Requests.load(),
                w.Pushes.load(), w.Bytes.load() / 1048576.0, reports);
    return std::tuple{wall, cpu, w.Pushes.load(), w.Bytes.load()};
  };
  auto [wallA, cpuA, pushesA, bytesA] = run(false);
  auto [wallB, cpuB, pushesB, bytesB] = run(true);
  std::printf("pushes per second: %.0f, script per push: %.0f bytes\n", pushesB / wallB,
              pushesB ? double(bytesB) / pushesB : 0.0);
  // The run without the controller is the baseline: 4.0 s of CPU against 5.0 s prints 1.00 s extra
  // and 25%.
  std::printf("extra cpu for pushes: %.2f s (%.0f%% of the update alone), wall ratio %.2f\n", cpuB - cpuA,
              100.0 * (cpuB - cpuA) / cpuA, wallB / wallA);
  return 0;
}
