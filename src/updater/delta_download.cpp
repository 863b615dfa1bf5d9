// Delta downloads: a changed file rebuilt from the installation's own bytes plus ranges of its
// URL, checked whole against the entry's digest like any download.
#include "updater/delta_download.h"

#include <boost/json.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/format.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/path.h"
#include "core/text.h"
#include "core/url.h"
#include "delta/delta.h"
#include "platform/sha256.h"
#include "updater/download_pipeline.h"
#include "updater/rate_limit.h"

namespace updater {

namespace fs = std::filesystem;
namespace bj = boost::json;

void DecodeIndexRef(const bj::value& v, std::optional<IndexRef>& out) {
  out.reset();
  const bj::object* o = v.if_object();
  if (!o) return;
  IndexRef r;
  auto integer = [&](std::string_view key, std::int64_t& n) {
    const bj::value* x = o->if_contains(key);
    if (!x) return false;
    if (x->is_int64()) n = x->get_int64();
    else if (x->is_uint64() && x->get_uint64() <= INT64_MAX) n = static_cast<std::int64_t>(x->get_uint64());
    else return false;
    return true;
  };
  auto text = [&](std::string_view key, std::string& s, bool required) {
    const bj::value* x = o->if_contains(key);
    if (!x || x->is_null()) return !required;
    if (!x->is_string()) return false;
    s.assign(x->get_string().data(), x->get_string().size());
    return true;
  };
  if (!integer("size", r.Size) || !integer("head", r.Head) || !text("sha256", r.SHA256, true) ||
      !text("url", r.URL, false))
    return;
  if (r.Head <= 0 || r.Head > r.Size || r.SHA256.size() != 64) return;
  out = std::move(r);
}

bj::object EncodeIndexRef(const IndexRef& r) {
  bj::object o;
  o["size"] = r.Size;
  o["head"] = r.Head;
  o["sha256"] = r.SHA256;
  if (!r.URL.empty()) o["url"] = r.URL;
  return o;
}

std::string IndexURL(const std::string& fileURL, const IndexRef& r) {
  if (!r.URL.empty()) return r.URL;
  // Before any query or fragment, so that a signed or versioned URL keeps them.
  const auto cut = fileURL.find_first_of("?#");
  if (cut == std::string::npos) return fileURL + ".blocks";
  return fileURL.substr(0, cut) + ".blocks" + fileURL.substr(cut);
}

namespace {

constexpr std::size_t kCopyBuffer = 1 << 20;
// The fine level fetched at most (its records for 512 MiB of missing bytes): past it the coarse
// blocks not found are fetched whole, so that memory stays bounded whatever the file.
constexpr std::uint64_t kMaxFineBytes = 2 << 20;

// Why an attempt gives up for the whole file rather than failing: logged, never shown.
bool GiveUp(const FileEntry& e, std::string_view why) {
  core::Logf("delta %s: %s; downloading it whole", e.Path, why);
  return false;
}

class Delta {
 public:
  Delta(const Updater& u, platform::HttpClient& http, const core::Context& ctx, const std::string& url,
        const fs::path& dest, const ChunkFn& onChunk, const FileEntry& e, const DownloadOptions& opts)
      : u_(u), http_(http), ctx_(ctx), url_(url), dest_(dest), onChunk_(onChunk), e_(e), opts_(opts) {}

  core::Result<bool> Run();

 private:
  // A whole body of at most `want` bytes at [from, from+want) of url, by range; nullopt when the
  // server did not answer the range as asked (the caller gives up), an error when cancelled or
  // broken off.
  core::Result<std::optional<std::string>> FetchSmall(const std::string& url, std::int64_t from, std::int64_t want);
  core::Result<bool> CopyInstalled();
  core::Result<bool> Assemble(const std::vector<delta::Piece>& plan, std::int64_t kept,
                              std::unique_ptr<platform::Sha256> keptHash, delta::OldFile* old);
  void Report() {
    if (onChunk_) onChunk_(done_);
  }
  void Remove() {
    std::error_code ec;
    fs::remove(dest_, ec);
  }

  const Updater& u_;
  platform::HttpClient& http_;
  const core::Context& ctx_;
  const std::string& url_;
  const fs::path& dest_;
  const ChunkFn& onChunk_;
  const FileEntry& e_;
  const DownloadOptions& opts_;
  std::int64_t done_ = 0;
};

core::Result<std::optional<std::string>> Delta::FetchSmall(const std::string& url, std::int64_t from,
                                                           std::int64_t want) {
  std::string body;
  bool refused = false;
  platform::HttpHandlers h;
  h.RangeFrom = from;
  h.RangeTo = from + want - 1;
  h.OnHead = [&](const platform::HttpHead& head) -> core::Status {
    // A server that ignores ranges sends the index whole from its start; its first bytes are
    // the same head.
    const bool whole = head.Status == 200 && from == 0;
    if (!whole && (head.Status != 206 || head.RangeStart != from)) {
      refused = true;
      return core::Failf("HTTP %s", head.StatusText);
    }
    body.reserve(static_cast<std::size_t>(want));
    return {};
  };
  h.OnData = [&](std::string_view piece) -> core::Status {
    const auto room = static_cast<std::size_t>(want) - body.size();
    body.append(piece.substr(0, room));
    if (piece.size() > room) return core::Fail("enough");  // a 200's rest is not needed
    return {};
  };
  auto res = http_.Get(ctx_, url, h);
  if (auto err = ctx_.Err()) return std::unexpected(*err);
  if (refused || static_cast<std::int64_t>(body.size()) != want) return std::optional<std::string>();
  (void)res;
  return std::optional<std::string>(std::move(body));
}

// A file of the same digest and size that the installation holds under another path: copied.
core::Result<bool> Delta::CopyInstalled() {
  if (!opts_.Installed) return false;
  for (const auto& l : *opts_.Installed) {
    if (l.Path == e_.Path || l.Size != e_.Size || !core::EqualFold(l.SHA256, e_.SHA256)) continue;
    auto src = EntryTarget(u_.BaseDir, l.Path);
    if (!src) continue;
    std::error_code ec;
    if (fs::symlink_status(*src, ec).type() != fs::file_type::regular ||
        static_cast<std::int64_t>(fs::file_size(*src, ec)) != e_.Size || ec)
      continue;
    fs::create_directories(dest_.parent_path(), ec);
    auto f = core::File::Create(dest_);
    if (!f) return std::unexpected(f.error());
    core::ScopedContext transfer(ctx_.WithCancel());
    auto pipe = DownloadPipeline::Start(*f, transfer.Get());
    if (!pipe) return std::unexpected(pipe.error());
    auto st = core::ForEachChunk(*src, kCopyBuffer, [&](std::string_view piece) -> core::Status {
      if (auto err = ctx_.Err()) return core::Fail(*err);
      return (*pipe)->Push(piece);
    });
    if (!st) {
      (void)(*pipe)->Abort();
      pipe->reset();
      (void)f->Close();
      Remove();
      if (auto err = ctx_.Err()) return std::unexpected(*err);
      continue;
    }
    auto got = (*pipe)->Finish();
    pipe->reset();
    auto closed = f->Close();
    if (got && closed && core::EqualFold(*got, e_.SHA256)) {
      core::Logf("delta %s: copied from %s", e_.Path, l.Path);
      done_ = e_.Size;
      Report();
      return true;
    }
    Remove();
  }
  return false;
}


// The fetched pieces of a plan, cut into parts and fetched by a few connections at once ahead of
// the writer, so that a patch of many scattered ranges costs about one round trip per few
// ranges, not one each. At most kAheadBytes wait in memory.
constexpr std::int64_t kPartBytes = 4 << 20;
constexpr std::int64_t kAheadBytes = 16 << 20;
constexpr std::size_t kFetchers = 4;
constexpr auto kArrivedEvery = std::chrono::milliseconds(100);

struct Part {
  std::int64_t Off = 0, Len = 0;
  std::string Body;
  enum class State { Pending, Ready, Refused, Failed } State = State::Pending;
  std::optional<core::Error> Error;
};

class Prefetch {
 public:
  Prefetch(platform::HttpClient& http, const core::Context& transfer, const std::string& url, std::int64_t fileSize,
           RateLimiter* limiter, std::vector<Part> parts)
      : http_(http), transfer_(transfer), url_(url), fileSize_(fileSize), limiter_(limiter), parts_(std::move(parts)) {
    const std::size_t n = std::min(kFetchers, parts_.size());
    try {
      for (std::size_t i = 0; i < n; ++i) workers_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      // Fewer fetchers; with none, Take fetches each part itself.
    }
  }
  ~Prefetch() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    transfer_.Cancel();
    workers_.clear();
  }
  std::size_t Size() const { return parts_.size(); }
  // Part i once fetched (in order: i is the part after the last one taken); its body is moved out.
  // While it waits, arrived (when set) is called now and then with the bytes received for parts
  // not yet taken, so that progress follows the network rather than the parts.
  Part Take(std::size_t i, const std::function<void(std::int64_t)>& arrived = {}) {
    if (workers_.empty()) {
      Fetch(parts_[i]);
      arrived_ -= static_cast<std::int64_t>(parts_[i].Body.size());
      return std::move(parts_[i]);
    }
    std::unique_lock l(mu_);
    while (!cv_.wait_for(l, kArrivedEvery, [&] { return parts_[i].State != Part::State::Pending; })) {
      if (!arrived) continue;
      l.unlock();
      arrived(arrived_.load());
      l.lock();
    }
    Part out = std::move(parts_[i]);
    held_ -= out.Len;
    taken_ = i + 1;
    arrived_ -= static_cast<std::int64_t>(out.Body.size());
    l.unlock();
    cv_.notify_all();
    return out;
  }

 private:
  void Work() {
    for (;;) {
      std::size_t i;
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] {
          return stop_ || next_ >= parts_.size() || next_ == taken_ || held_ + parts_[next_].Len <= kAheadBytes;
        });
        if (stop_ || next_ >= parts_.size()) return;
        i = next_++;
        held_ += parts_[i].Len;
      }
      Part p;
      p.Off = parts_[i].Off;
      p.Len = parts_[i].Len;
      Fetch(p);
      {
        std::lock_guard l(mu_);
        parts_[i] = std::move(p);
      }
      cv_.notify_all();
    }
  }

  // Exactly the range asked of exactly this file, or nothing: a 200 (ranges ignored), a 416 or a
  // range elsewhere marks the part refused.
  void Fetch(Part& p) {
    bool refused = false;
    platform::HttpHandlers h;
    h.RangeFrom = p.Off;
    h.RangeTo = p.Off + p.Len - 1;
    h.OnHead = [&](const platform::HttpHead& head) -> core::Status {
      if (head.Status != 206 || head.RangeStart != p.Off || (head.RangeTotal >= 0 && head.RangeTotal != fileSize_) ||
          (head.ContentLength >= 0 && head.ContentLength != p.Len)) {
        refused = true;
        return core::Failf("range answered with %s", head.StatusText);
      }
      p.Body.reserve(static_cast<std::size_t>(p.Len));
      return {};
    };
    h.OnData = [&](std::string_view piece) -> core::Status {
      if (static_cast<std::int64_t>(p.Body.size() + piece.size()) > p.Len) {
        refused = true;
        return core::Fail("range longer than asked");
      }
      p.Body.append(piece);
      arrived_ += static_cast<std::int64_t>(piece.size());
      if (limiter_) return limiter_->Take(transfer_, static_cast<std::int64_t>(piece.size()));
      return {};
    };
    auto res = http_.Get(transfer_, url_, h);
    if (refused) {
      p.State = Part::State::Refused;
    } else if (!res) {
      p.State = Part::State::Failed;
      p.Error = res.error();
    } else if (static_cast<std::int64_t>(p.Body.size()) != p.Len) {
      p.State = Part::State::Failed;
      p.Error = core::Failf("Get %q: range ended after %d of %d bytes", core::RedactURL(url_), p.Body.size(), p.Len).error();
    } else {
      p.State = Part::State::Ready;
    }
  }

  platform::HttpClient& http_;
  const core::Context& transfer_;
  const std::string& url_;
  const std::int64_t fileSize_;
  RateLimiter* limiter_;
  std::vector<Part> parts_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t next_ = 0, taken_ = 0;
  std::int64_t held_ = 0;
  std::atomic<std::int64_t> arrived_ = 0;  // received for parts not yet taken
  bool stop_ = false;
  std::vector<std::jthread> workers_;  // last: joined first
};


core::Result<bool> Delta::Assemble(const std::vector<delta::Piece>& plan, std::int64_t kept,
                                   std::unique_ptr<platform::Sha256> keptHash, delta::OldFile* old) {
  std::error_code ec;
  fs::create_directories(dest_.parent_path(), ec);
  auto f = kept > 0 ? core::File::Append(dest_) : core::File::Create(dest_);
  if (!f) return std::unexpected(f.error());
  core::ScopedContext transfer(ctx_.WithCancel());
  auto started = DownloadPipeline::Start(*f, transfer.Get(), {}, kept > 0 ? std::move(keptHash) : nullptr);
  if (!started) return std::unexpected(started.error());
  std::unique_ptr<DownloadPipeline> pipe = std::move(*started);
  done_ = kept;
  Report();

  std::vector<Part> parts;
  for (const auto& p : plan)
    for (std::int64_t at = 0; p.Fetched() && at < p.Len; at += kPartBytes) {
      Part part;
      part.Off = p.NewOff + at;
      part.Len = std::min(kPartBytes, p.Len - at);
      parts.push_back(std::move(part));
    }
  const std::size_t requests = parts.size();
  core::ScopedContext fetching(transfer.Get().WithCancel());
  std::optional<Prefetch> ahead;
  ahead.emplace(http_, fetching.Get(), url_, e_.Size, opts_.Limiter, std::move(parts));

  std::int64_t copied = 0, fetched = 0;
  std::size_t nextPart = 0;
  bool giveUp = false;  // the server did not answer a range as asked
  std::optional<core::Error> failed;
  std::vector<char> buf;
  for (const auto& p : plan) {
    if (auto err = ctx_.Err()) {
      failed = *err;
      break;
    }
    if (!p.Fetched()) {
      // Copied blocks count as done as soon as they are written.
      buf.resize(static_cast<std::size_t>(std::min<std::int64_t>(p.Len, kCopyBuffer)));
      for (std::int64_t at = 0; at < p.Len && !failed;) {
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(p.Len - at, kCopyBuffer));
        if (auto st = old->ReadAt(p.OldOff + at, buf.data(), n); !st) failed = st.error();
        else if (auto pushed = pipe->Push(std::string_view(buf.data(), n)); !pushed) failed = pushed.error();
        at += static_cast<std::int64_t>(n);
      }
      if (failed) break;
      copied += p.Len;
      done_ += p.Len;
      Report();
      continue;
    }
    // Fetched bytes count as they arrive; done_ takes them over once written.
    for (std::int64_t at = 0; at < p.Len && !failed && !giveUp; ++nextPart) {
      Part part = ahead->Take(nextPart, [&](std::int64_t arrived) {
        if (onChunk_) onChunk_(done_ + arrived);
      });
      if (part.State == Part::State::Refused) {
        giveUp = true;
      } else if (part.State == Part::State::Failed) {
        // What arrived before the break is written too: the next run goes on after it.
        if (!part.Body.empty()) (void)pipe->Push(part.Body);
        failed = part.Error;
      } else if (auto pushed = pipe->Push(part.Body); !pushed) {
        failed = pushed.error();
      } else {
        at += part.Len;
        fetched += part.Len;
        done_ += part.Len;
        Report();
      }
    }
    if (failed || giveUp) break;
  }
  ahead.reset();

  if (giveUp) {
    (void)pipe->Abort();
    pipe.reset();
    (void)f->Close();
    Remove();
    return GiveUp(e_, "the server did not answer a range as asked");
  }
  if (failed) {
    // What was written is a prefix of the file: kept for the next run, which checks it block by
    // block before going on from it.
    auto drained = pipe->Finish();
    pipe.reset();
    auto closed = f->Close();
    if (!drained || !closed) Remove();
    if (!drained) return std::unexpected(drained.error());
    return std::unexpected(*failed);
  }
  auto digest = pipe->Finish();
  pipe.reset();
  if (!digest) {
    (void)f->Close();
    Remove();
    return std::unexpected(digest.error());
  }
  if (auto st = f->Close(); !st) {
    Remove();
    return std::unexpected(st.error());
  }
  if (!core::EqualFold(*digest, e_.SHA256)) {
    Remove();
    return GiveUp(e_, core::Sprintf("rebuilt file's sha256 %s, want %s", *digest, e_.SHA256));
  }
  core::Logf("delta %s: %d bytes kept, %d copied, %d fetched in %d ranges", e_.Path, kept, copied, fetched, requests);
  return true;
}

core::Result<bool> Delta::Run() {
  if (auto copied = CopyInstalled(); !copied || *copied) return copied;
  if (!e_.Index || e_.Size <= 0) return false;
  const IndexRef& ref = *e_.Index;
  if (static_cast<std::uint64_t>(ref.Size) > delta::MaxIndexSize(e_.Size) || ref.Head > (64 << 20))
    return GiveUp(e_, "index larger than its file allows");

  auto target = EntryTarget(u_.BaseDir, e_.Path);
  if (!target) return std::unexpected(target.error());
  std::optional<delta::OldFile> old;
  if (auto o = delta::OldFile::Open(*target); o && o->Size() > 0) old = std::move(*o);
  std::error_code ec;
  std::int64_t partSize = 0;
  if (fs::symlink_status(dest_, ec).type() == fs::file_type::regular) {
    const auto n = static_cast<std::int64_t>(fs::file_size(dest_, ec));
    if (!ec && n < e_.Size) partSize = n;
  }
  // Nothing on disk to take blocks from: the whole file, as without an index.
  if (!old && partSize == 0) return false;

  const std::string indexURL = IndexURL(url_, ref);
  auto headBytes = FetchSmall(indexURL, 0, ref.Head);
  if (!headBytes) return std::unexpected(headBytes.error());
  if (!*headBytes) return GiveUp(e_, "index not served");
  {
    platform::Sha256 sum;
    sum.Update(**headBytes);
    if (!core::EqualFold(sum.FinishHex(), ref.SHA256)) return GiveUp(e_, "index digest differs from the manifest's");
  }
  auto head = delta::ParseHead(**headBytes, e_.Size, static_cast<std::uint64_t>(ref.Head),
                               static_cast<std::uint64_t>(ref.Size));
  if (!head) return GiveUp(e_, head.error().Text());
  headBytes->reset();
  const delta::Layout& l = head->Layout;
  auto cancel = [&]() -> core::Status {
    if (auto err = ctx_.Err()) return core::Fail(*err);
    return {};
  };

  // A kept part is a prefix of an earlier assembly or download: its whole coarse blocks that
  // still match the index stay, the rest goes.
  std::uint64_t keptBlocks = 0;
  auto keptHash = std::make_unique<platform::Sha256>();
  if (partSize > 0) {
    auto part = delta::OldFile::Open(dest_);
    std::vector<char> buf(l.Coarse);
    while (part && static_cast<std::int64_t>((keptBlocks + 1) * l.Coarse) <= partSize &&
           keptBlocks < l.CoarseCount && l.CoarseLen(keptBlocks) == l.Coarse) {
      if (auto err = ctx_.Err()) return std::unexpected(*err);
      if (!part->ReadAt(static_cast<std::int64_t>(keptBlocks * l.Coarse), buf.data(), buf.size())) break;
      if (delta::Hash64(buf.data(), buf.size()) != head->Coarse[keptBlocks].Strong) break;
      keptHash->Update(std::string_view(buf.data(), buf.size()));
      ++keptBlocks;
    }
    fs::resize_file(dest_, keptBlocks * l.Coarse, ec);
    if (ec) return std::unexpected(core::Fail(core::PathError("truncate", dest_, ec)).error());
    if (keptBlocks == 0) Remove();
  }
  const std::int64_t kept = static_cast<std::int64_t>(keptBlocks * l.Coarse);

  delta::CoarseMatch coarse;
  if (old) {
    auto m = delta::MatchCoarse(*head, *old, cancel);
    if (!m) {
      if (auto err = ctx_.Err()) return std::unexpected(*err);
      return GiveUp(e_, m.error().Text());
    }
    coarse = std::move(*m);
  } else {
    coarse.OldOff.assign(l.CoarseCount, -1);
  }

  // The fine level of the coarse blocks not found: adjacent segments in one range each, the
  // ranges fetched a few at once.
  std::vector<std::pair<std::uint64_t, std::vector<delta::FineBlock>>> fine;
  if (old) {
    auto needed = delta::SegmentsNeeded(*head, coarse, keptBlocks);
    std::vector<std::pair<std::size_t, std::size_t>> runs;  // [i, j) of needed
    std::vector<Part> parts;
    std::uint64_t budget = kMaxFineBytes;
    for (std::size_t i = 0; i < needed.size();) {
      std::size_t j = i + 1;
      while (j < needed.size() && needed[j] == needed[j - 1] + 1) ++j;
      const std::uint64_t from = l.SegmentBytes(needed[i]).first, to = l.SegmentBytes(needed[j - 1]).second;
      if (to - from > budget) break;
      budget -= to - from;
      Part part;
      part.Off = static_cast<std::int64_t>(from);
      part.Len = static_cast<std::int64_t>(to - from);
      parts.push_back(std::move(part));
      runs.emplace_back(i, j);
      i = j;
    }
    core::ScopedContext fetching(ctx_.WithCancel());
    Prefetch ahead(http_, fetching.Get(), indexURL, ref.Size, opts_.Limiter, std::move(parts));
    for (std::size_t r = 0; r < runs.size(); ++r) {
      Part part = ahead.Take(r);
      if (auto err = ctx_.Err()) return std::unexpected(*err);
      if (part.State != Part::State::Ready) return GiveUp(e_, "index's blocks not served");
      const auto [i, j] = runs[r];
      const auto from = static_cast<std::uint64_t>(part.Off);
      for (std::size_t k = i; k < j; ++k) {
        auto [sf, st] = l.SegmentBytes(needed[k]);
        auto blocks = delta::ParseSegment(*head, needed[k], std::string_view(part.Body).substr(sf - from, st - sf));
        if (!blocks) return GiveUp(e_, blocks.error().Text());
        fine.emplace_back(needed[k], std::move(*blocks));
      }
    }
  }
  std::vector<delta::Piece> plan;
  if (old) {
    auto p = delta::Plan(*head, coarse, *old, fine, keptBlocks, cancel);
    if (!p) {
      if (auto err = ctx_.Err()) return std::unexpected(*err);
      return GiveUp(e_, p.error().Text());
    }
    plan = std::move(*p);
  } else if (kept < e_.Size) {
    plan.push_back({kept, e_.Size - kept, -1});
  }
  return Assemble(plan, kept, std::move(keptHash), old ? &*old : nullptr);
}

}  // namespace

core::Result<bool> DeltaDownload(const Updater& u, platform::HttpClient& http, const core::Context& ctx,
                                 const std::string& url, const fs::path& dest, const ChunkFn& onChunk,
                                 const FileEntry& e, const DownloadOptions& opts) {
  Delta d(u, http, ctx, url, dest, onChunk, e, opts);
  return d.Run();
}

}  // namespace updater
