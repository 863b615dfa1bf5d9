// Writing and hashing a download off the network thread: the pieces the network read hands over
// are gathered into a few fixed blocks that a writer thread writes to the file and hashes, so the
// read waits only when every block is still queued. Memory is fixed (blocks * blockSize) whatever
// the file's size. A third thread flushes the file now and then, so that the flush before the
// commit finds little left to do.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/fs.h"
#include "platform/sha256.h"

namespace updater {

class DownloadPipeline {
 public:
  struct Options {
    std::size_t BlockSize = 128 * 1024;
    std::size_t Blocks = 16;
    // A thread of its own flushes the file to the device each time this much more has been
    // written (0: never), so that the device works during the download rather than after it.
    std::size_t FlushEvery = 32 << 20;
  };

  // Starts the writer for file, which must stay open until Finish or Abort returns. A failed write
  // or flush cancels transfer (the network read's context), so that the read stops at once even while no
  // piece arrives; transfer's cancellation from elsewhere wakes a Push that waits for room.
  static core::Result<std::unique_ptr<DownloadPipeline>> Start(core::File& file, core::Context transfer,
                                                               Options opts);
  // The same for a file that already holds bytes (a resumed download): hash has taken them in,
  // and the digest Finish gives covers them and then every byte pushed.
  static core::Result<std::unique_ptr<DownloadPipeline>> Start(core::File& file, core::Context transfer,
                                                               Options opts, std::unique_ptr<platform::Sha256> hash);
  static core::Result<std::unique_ptr<DownloadPipeline>> Start(core::File& file, core::Context transfer) {
    return Start(file, std::move(transfer), Options{});
  }
  ~DownloadPipeline();
  DownloadPipeline(const DownloadPipeline&) = delete;
  DownloadPipeline& operator=(const DownloadPipeline&) = delete;

  // Queues a copy of piece (one producer thread). Waits only while every block is queued; fails with
  // the write's error once one has failed, or with transfer's error when it ends during the wait.
  core::Status Push(std::string_view piece);
  // Writes what is left and waits for it: the digest of every byte pushed (64 lower-case
  // hexadecimal characters), or the first failed write's or flush's error. Ignores transfer: a read that completed
  // is written out even when its context has ended since.
  core::Result<std::string> Finish();
  // Drops what is queued and waits for the writer's current block; the error of a failed write or
  // flush, if any.
  std::optional<core::Error> Abort();
  // True when a Push returned because transfer ended while it waited for room.
  bool Interrupted() const;

 private:
  struct Block {
    std::unique_ptr<char[]> Data;
    std::size_t Size = 0;
  };

  DownloadPipeline(core::File& file, core::Context transfer, Options opts, std::unique_ptr<platform::Sha256> hash);
  // Writes and hashes each block in turn until the queue is closed and empty, or stopped.
  void RunWriter();
  void RunFlusher();
  void FailLocked(core::Error e);
  bool StartLocked();  // waits for room for the next block; false when the producer must stop
  void PublishLocked();
  std::optional<core::Error> Stop(bool drain);

  core::File& file_;
  const core::Context transfer_;
  const Options opts_;
  std::vector<Block> blocks_;
  std::unique_ptr<platform::Sha256> hash_;
  Block* current_ = nullptr;  // the block the producer fills; it is no consumer's until published

  mutable std::mutex mu_;  // guards the counters and flags below
  std::condition_variable roomCv_;  // a block was consumed, or the pipeline failed or ended
  std::condition_variable dataCv_;  // a block was published, or the queue was closed
  std::size_t published_ = 0;  // blocks handed to the consumers, counted from the start
  std::size_t written_ = 0;
  bool closed_ = false;   // no more blocks: consumers finish what is queued
  bool stopped_ = false;  // consumers stop now
  bool cancelled_ = false;
  bool interrupted_ = false;
  bool flushWanted_ = false;
  bool writerDone_ = false;
  std::condition_variable flushCv_;
  std::optional<core::Error> error_;

  core::Context::Registration onCancel_;
  std::thread writer_;
  std::thread flusher_;  // started by the writer, joined after it
};

}  // namespace updater
