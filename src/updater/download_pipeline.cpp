/*
 * Passes downloaded bytes through a ring of blocks from the thread calling Push to a writer thread
 * that writes and hashes them, with a further thread for flushes. The running counts published_
 * and written_ give the queue's length and, modulo the ring's size, its slots. Block contents are
 * used without mu_, since a slot is the producer's until published_ passes it and the writer's
 * until written_ does. The first error ends all three sides, and Finish, Abort and the destructor
 * all join the threads through Stop.
 */
#include "updater/download_pipeline.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "core/format.h"

namespace updater {

DownloadPipeline::DownloadPipeline(core::File& file, core::Context transfer, Options opts,
                                   std::unique_ptr<platform::Sha256> hash)
    : file_(file), transfer_(std::move(transfer)), opts_(opts), blocks_(opts.Blocks), hash_(std::move(hash)) {}

core::Result<std::unique_ptr<DownloadPipeline>> DownloadPipeline::Start(core::File& file, core::Context transfer,
                                                                       Options opts) {
  return Start(file, std::move(transfer), opts, nullptr);
}

core::Result<std::unique_ptr<DownloadPipeline>> DownloadPipeline::Start(core::File& file, core::Context transfer,
                                                                       Options opts,
                                                                       std::unique_ptr<platform::Sha256> hash) {
  // With no blocks the slot modulo would divide by zero; with a block size of 0 Push would copy
  // nothing and never use up its piece.
  opts.BlockSize = std::max<std::size_t>(opts.BlockSize, 1);
  opts.Blocks = std::max<std::size_t>(opts.Blocks, 1);
  if (!hash) hash = std::make_unique<platform::Sha256>();
  std::unique_ptr<DownloadPipeline> p(new DownloadPipeline(file, std::move(transfer), opts, std::move(hash)));
  try {
    p->writer_ = std::thread([q = p.get()] { q->RunWriter(); });
  } catch (const std::system_error& e) {
    return core::Failf("start the download writer: %s", e.what());  // the destructor stops a started one
  }
  p->onCancel_ = p->transfer_.OnDone([q = p.get()] {
    {
      // Set under mu_, so that a Push between testing its condition and going to sleep cannot miss
      // the wake-up.
      std::lock_guard l(q->mu_);
      q->cancelled_ = true;
    }
    q->roomCv_.notify_all();
  });
  return p;
}

DownloadPipeline::~DownloadPipeline() { (void)Abort(); }

// The caller holds mu_. A later error does not replace the first.
void DownloadPipeline::FailLocked(core::Error e) {
  if (!error_) error_ = std::move(e);
  stopped_ = true;
  roomCv_.notify_all();
  dataCv_.notify_all();
  flushCv_.notify_all();
}

void DownloadPipeline::RunFlusher() {
  for (;;) {
    {
      std::unique_lock l(mu_);
      // Requests made while a flush runs merge into one, as flushWanted_ is only a flag.
      flushCv_.wait(l, [&] { return stopped_ || writerDone_ || flushWanted_; });
      if (stopped_ || writerDone_) return;
      flushWanted_ = false;
    }
    if (auto st = file_.Flush(); !st) {
      {
        std::lock_guard l(mu_);
        FailLocked(st.error());
      }
      // Called with mu_ released, because the callback registered in Start locks it.
      transfer_.Cancel();
      return;
    }
  }
}

void DownloadPipeline::RunWriter() {
  std::size_t unflushed = 0;
  for (;;) {
    const Block* b = nullptr;
    {
      std::unique_lock l(mu_);
      dataCv_.wait(l, [&] { return stopped_ || closed_ || written_ < published_; });
      // Closing alone does not end the loop: with 5 blocks published and 3 written, the last two
      // are still written first.
      if (stopped_ || written_ == published_) return;
      b = &blocks_[written_ % blocks_.size()];
    }
    const std::string_view bytes(b->Data.get(), b->Size);
    if (auto st = file_.Write(bytes); !st) {
      {
        std::lock_guard l(mu_);
        FailLocked(st.error());
      }
      // The network read may be waiting for data rather than for room: end it now.
      transfer_.Cancel();
      return;
    }
    unflushed += bytes.size();
    // Hashed while its bytes are still in the processor's cache.
    hash_->Update(bytes);
    bool flush = false;
    // With the default sizes this is reached after every 256 blocks (32 MiB / 128 KiB).
    if (opts_.FlushEvery && unflushed >= opts_.FlushEvery) {
      unflushed = 0;
      flush = true;
    }
    {
      std::lock_guard l(mu_);
      // Counted only after the write and the hash, since this frees the slot for the producer to
      // overwrite.
      ++written_;
      flushWanted_ = flushWanted_ || flush;
    }
    roomCv_.notify_all();
    if (flush && !flusher_.joinable()) {
      // Started by the first flush, so that a small file costs no thread for it.
      try {
        flusher_ = std::thread([this] { RunFlusher(); });
      } catch (const std::system_error&) {
        // No early flushes then: the commit's flush still puts everything on the device.
      }
    }
    if (flush) flushCv_.notify_all();
  }
}

core::Status DownloadPipeline::Push(std::string_view piece) {
  while (!piece.empty()) {
    if (!current_) {
      std::unique_lock l(mu_);
      auto room = [&] { return published_ - written_ < blocks_.size(); };
      roomCv_.wait(l, [&] { return error_ || stopped_ || cancelled_ || room(); });
      if (error_) return core::Fail(*error_);
      if (stopped_) return core::Fail("download writer stopped");
      // Without an error or a stop, no room here means cancellation woke the wait; if there is
      // room, Push goes on queueing even when cancelled.
      if (!room()) {
        interrupted_ = true;
        if (auto err = transfer_.Err()) return core::Fail(*err);
        return core::Fail("download writer stopped");
      }
      current_ = &blocks_[published_ % blocks_.size()];
      current_->Size = 0;
    }
    // Allocated on first use: a small file takes only the blocks it fills.
    if (!current_->Data) current_->Data = std::make_unique_for_overwrite<char[]>(opts_.BlockSize);
    // With 100000 of 131072 bytes filled, a piece of 50000 puts 31072 here and 18928 in the next
    // block.
    const std::size_t n = std::min(piece.size(), opts_.BlockSize - current_->Size);
    std::memcpy(current_->Data.get() + current_->Size, piece.data(), n);
    current_->Size += n;
    piece.remove_prefix(n);
    if (current_->Size == opts_.BlockSize) {
      {
        std::lock_guard l(mu_);
        ++published_;
      }
      current_ = nullptr;
      dataCv_.notify_all();
    }
  }
  return {};
}

std::optional<core::Error> DownloadPipeline::Stop(bool drain) {
  {
    std::lock_guard l(mu_);
    // The partly filled block needs no wait for room, as its slot was free when Push took it.
    if (drain && current_ && current_->Size > 0 && !stopped_) ++published_;
    current_ = nullptr;
    closed_ = true;
    if (!drain) stopped_ = true;
  }
  dataCv_.notify_all();
  roomCv_.notify_all();
  // The writer is joined first because it may still be starting flusher_. Joining both before
  // error_ is read lets a late flush failure reach Finish too.
  if (writer_.joinable()) writer_.join();
  {
    std::lock_guard l(mu_);
    writerDone_ = true;
  }
  flushCv_.notify_all();
  if (flusher_.joinable()) flusher_.join();
  onCancel_.Reset();
  return error_;
}

core::Result<std::string> DownloadPipeline::Finish() {
  if (auto err = Stop(true)) return core::Fail(*err);
  return hash_->FinishHex();
}

std::optional<core::Error> DownloadPipeline::Abort() { return Stop(false); }

bool DownloadPipeline::Interrupted() const {
  std::lock_guard l(mu_);
  return interrupted_;
}

}  // namespace updater
