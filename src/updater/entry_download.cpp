// One entry's download: a GET into the file beside its target, written and hashed by the
// pipeline's writer while the network read goes on, continued with a range from a kept part.
#include "updater/entry_download.h"

#include <memory>
#include <optional>
#include <system_error>

#include "core/format.h"
#include "core/fs.h"
#include "core/text.h"
#include "core/url.h"
#include "platform/http.h"
#include "updater/delta_download.h"
#include "updater/download_pipeline.h"
#include "updater/rate_limit.h"
#include "updater/updater.h"
#include "updater/urls.h"

namespace updater {

namespace fs = std::filesystem;

namespace {

using core::EqualFold;

constexpr std::size_t kReadBuffer = 256 * 1024;

// Counts the bytes of a body as its pieces arrive and reports the running total after each
// piece that holds bytes.
struct ProgressReader {
  std::function<void(std::int64_t)> OnChunk;
  std::int64_t Total = 0;
  void Read(std::string_view piece) {
    if (piece.empty()) return;
    Total += static_cast<std::int64_t>(piece.size());
    if (OnChunk) OnChunk(Total);
  }
};

}  // namespace

core::Result<std::int64_t> HashFile(const fs::path& path, platform::Sha256& h, const core::Context* ctx) {
  std::int64_t n = 0;
  // Only a regular file: a FIFO put at the name would hold the read for ever.
  auto f = core::File::OpenRegular(path);
  if (!f) return std::unexpected(f.error());
  auto st = core::ForEachChunk(*f, kReadBuffer, [&](std::string_view piece) -> core::Status {
    if (ctx)
      if (auto err = ctx->Err()) return core::Fail(*err);
    h.Update(piece);
    n += static_cast<std::int64_t>(piece.size());
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return n;
}

bool IsPartial(const fs::path& p, std::int64_t entrySize) {
  std::error_code ec;
  if (fs::symlink_status(p, ec).type() != fs::file_type::regular) return false;
  const auto size = fs::file_size(p, ec);
  return !ec && size > 0 && static_cast<std::int64_t>(size) < entrySize;
}

core::Result<std::string> FileShA256(const fs::path& path) {
  platform::Sha256 h;
  if (auto n = HashFile(path, h, nullptr); !n) return std::unexpected(n.error());
  return h.FinishHex();
}

namespace {

// One entry's download into its destination, in one transfer or, when a kept part cannot be
// continued, two.
class EntryDownload {
 public:
  EntryDownload(platform::HttpClient& client, const core::Context& ctx, std::string url, const fs::path& dest,
                std::int64_t size, const ChunkFn& onChunk, const DownloadOptions& opts)
      : client_(client), ctx_(ctx), url_(std::move(url)), dest_(dest), size_(size), onChunk_(onChunk), opts_(opts) {}

  // Set by the last transfer: the server's answer could not continue the kept part (a 206 that
  // starts elsewhere, or 416), so nothing was written and the file must come whole.
  bool Restart = false;
  // Set by the last transfer: its body continued the kept part.
  bool Appended = false;

  // One GET into dest; the digest of dest's whole content. With from > 0 it asks for the bytes
  // after dest's first from, whose digest so far is kept; a 200 answer replaces them instead.
  core::Result<std::string> Transfer(std::int64_t from, std::unique_ptr<platform::Sha256> kept) {
    Restart = Appended = false;
    const std::string shown = core::RedactURL(url_);
    // The network read hands its pieces to a writer thread that writes and hashes them, and
    // waits only when the writer is a few blocks behind. A failed write or flush ends the
    // transfer through its own context.
    core::ScopedContext transfer(ctx_.WithCancel());
    std::optional<core::File> f;
    std::unique_ptr<DownloadPipeline> pipe;  // stopped before the file closes
    ProgressReader counter{onChunk_};
    bool refused = false;  // an error status: what was kept goes too
    bool throttled = false;  // the context ended while the rate cap held the read

    platform::HttpHandlers h;
    h.RangeFrom = from;
    if (opts_.Limiter) h.ReadPiece = static_cast<std::size_t>(opts_.Limiter->Piece());
    h.OnHead = [&](const platform::HttpHead& head) -> core::Status {
      // The rest continues the kept part only when it is the rest of a file of the entry's size.
      const bool append = from > 0 && head.Status == 206 && head.RangeStart == from && head.RangeTotal == size_;
      if (from > 0 && !append && (head.Status == 206 || head.Status == 416)) {
        Restart = true;
        if (head.Status == 206 && head.RangeStart == from)
          return core::Failf("range answered for %d bytes in all, the entry has %d", head.RangeTotal, size_);
        return core::Failf("range answered with %s", head.StatusText);
      }
      if (head.Status != 200 && !append) {
        refused = true;
        return core::Failf("HTTP %d for %s", head.Status, shown);
      }
      if (head.ContentLength > size_ - (append ? from : 0)) {
        refused = true;
        return core::Failf("%s declares %d bytes, more than the entry's %d", shown, head.ContentLength, size_);
      }
      std::error_code ec;
      fs::create_directories(dest_.parent_path(), ec);
      if (ec) return core::Fail(core::PathError("mkdir", dest_.parent_path(), ec));
      auto opened = append ? core::File::Append(dest_) : core::File::Create(dest_);
      if (!opened) return std::unexpected(opened.error());
      f = std::move(*opened);
      auto started = DownloadPipeline::Start(*f, transfer.Get(), {}, append ? std::move(kept) : nullptr);
      if (!started) return std::unexpected(started.error());
      pipe = std::move(*started);
      if (append) {
        // The kept bytes count as done at once.
        Appended = true;
        counter.Total = from;
        if (onChunk_) onChunk_(from);
      }
      return {};
    };
    h.OnData = [&](std::string_view piece) -> core::Status {
      // Nothing past the entry's size reaches the disk: a mirror that sends more cannot fill it.
      if (counter.Total + static_cast<std::int64_t>(piece.size()) > size_) {
        refused = true;
        return core::Failf("%s sent more than the entry's %d bytes", shown, size_);
      }
      if (auto st = pipe->Push(piece); !st) return st;
      counter.Read(piece);
      if (opts_.Limiter) {
        if (auto st = opts_.Limiter->Take(transfer, static_cast<std::int64_t>(piece.size())); !st) {
          throttled = true;
          return st;
        }
      }
      return {};
    };

    auto res = client_.Get(transfer, url_, h);
    auto remove = [&] {
      std::error_code ec;
      fs::remove(dest_, ec);
    };
    if (!res) {
      if (!f) {
        if (refused) remove();
        return std::unexpected(res.error());
      }
      std::optional<core::Error> writeError;
      bool keep = opts_.Resume && !refused;
      if (keep) {
        // What arrived is written out and kept for the next try.
        if (auto drained = pipe->Finish(); !drained) writeError = drained.error();
      } else {
        writeError = pipe->Abort();
      }
      const bool interrupted = pipe->Interrupted() || throttled;
      pipe.reset();
      auto closed = f->Close();
      f.reset();
      if (writeError || !closed) keep = false;
      std::error_code ec;
      if (keep && fs::file_size(dest_, ec) == 0) keep = false;
      if (!keep) remove();
      // A failed write or flush is the cause, whatever the cancelled transfer reported.
      if (writeError) return core::Fail(*writeError);
      if (refused) return std::unexpected(res.error());
      // Cancelled while the read waited for the writer or the rate cap: worded as the client
      // words a cancellation.
      if (interrupted) return core::Wrap(core::Sprintf("Get %q", shown), res.error());
      return std::unexpected(res.error());
    }
    if (!f) return core::Failf("no response for %s", shown);  // the client always reports the head
    auto got = pipe->Finish();
    pipe.reset();
    if (!got) {
      f.reset();
      remove();
      return std::unexpected(got.error());
    }
    if (auto st = f->Close(); !st) return std::unexpected(st.error());
    return got;
  }

 private:
  platform::HttpClient& client_;
  const core::Context& ctx_;
  const std::string url_;
  const fs::path& dest_;
  const std::int64_t size_;  // the entry's: the most that dest may hold
  const ChunkFn& onChunk_;
  const DownloadOptions& opts_;
};

}  // namespace

core::Status Updater::DownloadEntryTo(const core::Context& ctx, const std::string& baseURL, const fs::path& dest,
                                      const ChunkFn& onChunk, const FileEntry& e, const DownloadOptions& opts) const {
  std::string url = e.URL;
  if (url.empty()) {
    auto j = JoinUrl(baseURL, e.Path);
    if (!j) return std::unexpected(j.error());
    url = std::move(*j);
  }
  auto c = ClientOrDefault();
  if (opts.Delta) {
    auto built = DeltaDownload(*this, *c, ctx, url, dest, onChunk, e, opts);
    if (!built) return std::unexpected(built.error());
    if (*built) return {};
  }
  EntryDownload d(*c, ctx, url, dest, e.Size, onChunk, opts);

  // A kept part is hashed first, in one pass, so that only the rest crosses the network; a file
  // that cannot be a part of this entry (as long as it or longer) is fetched whole.
  std::int64_t from = 0;
  std::unique_ptr<platform::Sha256> kept;
  if (opts.Resume && IsPartial(dest, e.Size)) {
    kept = std::make_unique<platform::Sha256>();
    auto hashed = HashFile(dest, *kept, &ctx);
    if (!hashed && ctx.Err()) return std::unexpected(hashed.error());  // the part stays for later
    if (hashed) from = *hashed;
    if (from <= 0) kept.reset();
  }
  auto got = d.Transfer(from, std::move(kept));
  if (!got && d.Restart) got = d.Transfer(0, nullptr);
  if (!got) return std::unexpected(got.error());
  if (!EqualFold(*got, e.SHA256) && d.Appended) {
    // The kept part may have been spoiled on the disk: the whole file, once.
    std::error_code ec;
    fs::remove(dest, ec);
    got = d.Transfer(0, nullptr);
    if (!got) return std::unexpected(got.error());
  }
  if (!EqualFold(*got, e.SHA256)) {
    std::error_code ec;
    fs::remove(dest, ec);
    return core::Failf("sha256 mismatch: got %s, want %s", *got, e.SHA256);
  }
  // A body shorter than the entry whose digest still matches: the manifest contradicts itself.
  std::error_code ec;
  const auto held = fs::file_size(dest, ec);
  if (ec) return core::Fail(core::PathError("stat", dest, ec));
  if (static_cast<std::int64_t>(held) != e.Size) {
    fs::remove(dest, ec);
    return core::Failf("size mismatch: got %d bytes, want %d", static_cast<std::int64_t>(held), e.Size);
  }
  return {};
}

}  // namespace updater
