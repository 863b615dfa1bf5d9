// Several downloads at once. The workers only download; every report goes through a short queue
// to the calling thread, which hands it to the caller's callback without holding the lock, so the
// caller sees one report at a time on the thread it called from, as with a single stream.
#include "updater/streams.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "config/config.h"
#include "core/format.h"

namespace updater {

namespace fs = std::filesystem;

namespace {

// Reports waiting for the caller; a worker that finds the queue full waits, so a slow callback
// slows the downloads instead of piling up copies.
constexpr std::size_t kMaxQueued = 32;

class Downloads {
 public:
  Downloads(const Updater& u, const core::Context& ctx, const std::string& baseURL,
            const std::vector<FileEntry>& changed, const std::vector<fs::path>& dests, const DownloadOptions& opts,
            const Progress& base)
      : u_(u), ctx_(ctx.WithCancel()), baseURL_(baseURL), changed_(changed), dests_(dests), opts_(opts), base_(base) {}

  core::Status Run(int streams, const ProgressFn& progress) {
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::clamp(streams, 1, config::kMaxDownloadStreams)), changed_.size());
    inflight_.assign(n, 0);
    std::vector<std::jthread> workers;
    std::optional<core::Error> startError;
    {
      std::lock_guard l(mu_);
      running_ = static_cast<int>(n);
    }
    for (std::size_t w = 0; w < n; ++w) {
      try {
        workers.emplace_back([this, w] { Work(w); });
      } catch (const std::system_error& e) {
        // Fewer streams still finish the job; none at all is an error.
        std::lock_guard l(mu_);
        running_ -= static_cast<int>(n - w);
        if (w == 0) startError = core::Error(core::Sprintf("start a download: %s", e.what()));
        break;
      }
    }
    if (startError) return std::unexpected(*startError);

    std::unique_lock l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return !queue_.empty() || running_ == 0; });
      if (queue_.empty()) break;
      Progress r = std::move(queue_.front());
      queue_.pop_front();
      cv_.notify_all();
      l.unlock();
      if (progress) progress(r);
      l.lock();
    }
    l.unlock();
    workers.clear();  // joins (all have left their loops)
    if (error_) return std::unexpected(*error_);
    return {};
  }

 private:
  void Work(std::size_t w) {
    for (;;) {
      std::size_t i;
      {
        std::unique_lock l(mu_);
        if (error_ || next_ >= changed_.size()) break;
        i = next_++;
      }
      const FileEntry& e = changed_[i];
      if (auto err = ctx_.Err()) {
        Fail(*err);
        break;
      }
      Report(w, i, 0);
      auto st = u_.DownloadEntryTo(ctx_, baseURL_, dests_[i], [&](std::int64_t got) { Report(w, i, got); }, e, opts_);
      if (!st) {
        Fail(core::Wrap(core::Sprintf("download %s", e.Path), st.error()).error());
        break;
      }
      std::lock_guard l(mu_);
      inflightSum_ -= inflight_[w];
      inflight_[w] = 0;
      finished_ += e.Size;
      ++filesDone_;
    }
    std::lock_guard l(mu_);
    inflightSum_ -= inflight_[w];
    inflight_[w] = 0;
    --running_;
    cv_.notify_all();
  }

  // Queues the report for a read that brought entry i's count to got (0: the file starts).
  void Report(std::size_t w, std::size_t i, std::int64_t got) {
    const FileEntry& e = changed_[i];
    std::unique_lock l(mu_);
    // Room first, then the figures: a report counted before waiting could reach the caller
    // after one counted later.
    cv_.wait(l, [&] { return queue_.size() < kMaxQueued; });
    inflightSum_ += got - inflight_[w];
    inflight_[w] = got;
    Progress p = base_;
    p.CurrentFile = e.Path;
    p.FilesDone = filesDone_;
    // A body longer than its declared size is counted while it arrives and then replaced by the
    // declared size: the total shown never goes back.
    lastBytes_ = std::max(lastBytes_, finished_ + inflightSum_);
    p.BytesDone = lastBytes_;
    p.Message = core::Sprintf("Скачивание %s (%d/%d)", e.Path, static_cast<int>(i) + 1, static_cast<int>(changed_.size()));
    queue_.push_back(std::move(p));
    cv_.notify_all();
  }

  void Fail(core::Error err) {
    {
      std::lock_guard l(mu_);
      if (error_) return;
      error_ = std::move(err);
    }
    ctx_.Cancel();
  }

  const Updater& u_;
  const core::Context ctx_;
  const std::string& baseURL_;
  const std::vector<FileEntry>& changed_;
  const std::vector<fs::path>& dests_;
  const DownloadOptions& opts_;
  const Progress& base_;

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<Progress> queue_;
  std::size_t next_ = 0;
  int running_ = 0;
  int filesDone_ = 0;
  std::int64_t finished_ = 0;     // declared sizes of the files done
  std::vector<std::int64_t> inflight_;  // per worker: bytes of its current file
  std::int64_t inflightSum_ = 0;
  std::int64_t lastBytes_ = 0;
  std::optional<core::Error> error_;
};

}  // namespace

core::Status DownloadConcurrently(const Updater& u, const core::Context& ctx, const std::string& baseURL,
                                  const std::vector<FileEntry>& changed, const std::vector<fs::path>& dests,
                                  int streams, const DownloadOptions& opts, const Progress& base,
                                  const ProgressFn& progress) {
  Downloads d(u, ctx, baseURL, changed, dests, opts, base);
  return d.Run(streams, progress);
}

}  // namespace updater
