// Downloads whose writing and hashing run behind the network read: bodies of many blocks, a
// wrong digest, a disk that fills up midway and a cancel while the writer is behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "fixture.h"
#include "support/tempdir.h"
#include "updater/download_pipeline.h"

namespace {

using namespace updater_test::names;
using Clock = std::chrono::steady_clock;
using updater_test::Entry;
using updater_test::Sha;

// Varied bytes, cheap enough for tens of MiB.
std::string Body(std::size_t n, std::uint64_t seed) {
  std::string s(n, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

// The byte counts reported while downloading e from srv into dest, and the outcome.
struct Download {
  core::Status Status;
  std::vector<std::int64_t> Reports;
};
Download Fetch(const updater::Updater& u, const core::Context& ctx, const fs::path& dest, const updater::FileEntry& e,
               const std::function<void(std::int64_t)>& also = {}) {
  Download d;
  d.Status = u.DownloadEntryTo(ctx, "", dest, [&](std::int64_t n) {
    d.Reports.push_back(n);
    if (also) also(n);
  }, e);
  return d;
}

// Each report follows one network read (at most 32 KiB) and the last one is the whole body.
void ExpectReportsOfEveryPiece(const std::vector<std::int64_t>& reports, std::size_t size) {
  std::int64_t last = 0;
  for (auto n : reports) {
    EXPECT_GT(n, last);
    EXPECT_LE(n - last, 32 * 1024);
    last = n;
  }
  EXPECT_EQ(last, static_cast<std::int64_t>(size));
}

TEST(DownloadPipeline, BodiesOfAnySizeArriveWholeWithOneReportPerPiece) {
  TempDir dir;
  HttpServer srv;
  auto u = MakeUpdater(dir / "game", srv);
  // Around the block sizes a writer might use, and many blocks with a part of one at the end.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{128 << 10} - 1, std::size_t{512 << 10},
                           std::size_t{(1 << 20) + 1}, std::size_t{(9 << 20) + 12345}}) {
    SCOPED_TRACE(size);
    std::string body = Body(size, size);
    srv.SetBody("/f.bin", body);
    fs::path dest = dir / "game" / "sub" / "f.bin.new";
    auto d = Fetch(u, core::Context::Background(), dest, Entry("f.bin", body, srv.URL("/f.bin")));
    ASSERT_TRUE(d.Status) << d.Status.error().Text();
    EXPECT_TRUE(dir.Read("game/sub/f.bin.new") == body);
    ExpectReportsOfEveryPiece(d.Reports, size);
  }
}

TEST(DownloadPipeline, AWrongDigestOfALargeBodyDeletesTheDownload) {
  TempDir dir;
  HttpServer srv;
  auto u = MakeUpdater(dir / "game", srv);
  std::string published = Body((6 << 20) + 7, 1);
  std::string served = published;
  served[served.size() / 2] ^= 1;  // one bit, deep inside a middle block
  srv.SetBody("/f.bin", served);
  fs::path dest = dir / "game" / "f.bin.new";
  auto d = Fetch(u, core::Context::Background(), dest, Entry("f.bin", published, srv.URL("/f.bin")));
  ASSERT_FALSE(d.Status);
  EXPECT_EQ(d.Status.error().Text(), "sha256 mismatch: got " + Sha(served) + ", want " + Sha(published));
  EXPECT_FALSE(fs::exists(dest));
  ExpectReportsOfEveryPiece(d.Reports, served.size());
}

TEST(DownloadPipeline, AFullDiskStopsTheTransferAtOnceWithTheWriteError) {
  // The disk holds one of the writer's blocks. A server that goes quiet once the second block is
  // complete leaves the read waiting for data when that block's write fails: only the writer can
  // end the transfer then.
  const std::size_t block = updater::DownloadPipeline::Options{}.BlockSize;
  struct Case {
    const char* Name;
    bool ServerGoesQuiet;
  };
  for (const Case c : {Case{"body still flowing", false}, Case{"server quiet", true}}) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    // Room for the whole file when the update starts; another program then takes all but one
    // block of it.
    updater_test::SmallDisk disk(dir / "game", 20 << 20);
    if (!disk.Error().empty()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << disk.Error();
    HttpServer srv;
    std::string body = Body(16 << 20, 2);
    auto reply = HttpReply().WithBody(body);
    if (c.ServerGoesQuiet) reply.Stalled(HttpReply::StallPoint::AfterBytes, 2 * block).DeclaredLength(body.size());
    srv.SetReply("/launcher/v1/files/big.bin", reply);
    auto u = MakeUpdater(dir / "game", srv);
    updater::CheckResult res;
    res.Remote.Version = "2";
    res.Changed = {Entry("big.bin", body)};

    auto start = Clock::now();
    auto st = u.Apply(core::Context::Background(), res, [&](const updater::Progress& p) {
      if (p.CurrentFile.empty() || p.BytesDone > 0 || fs::exists(dir / "game" / "filler")) return;
      const auto free = fs::space(dir / "game").available;
      (void)core::WriteFile(dir / "game" / "filler", std::string(free - block, 'f'), fs::perms(0644));
    });
    auto took = Clock::now() - start;
    ASSERT_FALSE(st);
    fs::path dest = dir / "game" / "big.bin.new";
    EXPECT_EQ(st.error().Text(),
              "download big.bin: " +
                  core::PathError("write", dest, std::make_error_code(std::errc::no_space_on_device)).Text());
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_FALSE(fs::exists(dir / "game" / "version.txt"));
    // Well below the client's 30 s stall period, which a quiet server would otherwise cost.
    EXPECT_LT(took, 20s);
  }
}

TEST(DownloadPipeline, CancellingWhileTheWriterIsBehindStopsBothSides) {
  TempDir dir;
  HttpServer srv;
  auto u = MakeUpdater(dir / "game", srv);
  std::string body = Body(64 << 20, 3);
  srv.SetBody("/big.bin", body);
  // A pipe in place of the download, drained at about 12 MB/s: the network read soon waits for
  // the writer, as it does on a slow disk.
  fs::create_directories(dir / "game");
  fs::path dest = dir / "game" / "big.bin.new";
  ASSERT_EQ(::mkfifo(dest.c_str(), 0600), 0) << std::strerror(errno);
  int rd = ::open(dest.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(rd, 0) << std::strerror(errno);
  std::atomic<bool> returned{false};
  std::atomic<std::size_t> drained{0};
  std::thread reader([&] {
    std::vector<char> buf(64 << 10);
    while (!returned) {
      ssize_t n = ::read(rd, buf.data(), buf.size());
      if (n > 0) drained += static_cast<std::size_t>(n);
      std::this_thread::sleep_for(5ms);
    }
    ::close(rd);
  });

  auto ctx = core::Context::Background().WithCancel();
  Clock::time_point cancelledAt{};
  std::thread canceller;
  auto d = Fetch(u, ctx, dest, Entry("big.bin", body, srv.URL("/big.bin")), [&](std::int64_t n) {
    if (n >= (4 << 20) && !canceller.joinable())
      canceller = std::thread([&] {
        std::this_thread::sleep_for(200ms);  // by then the read waits for the writer
        cancelledAt = Clock::now();
        ctx.Cancel();
      });
  });
  auto returnedAt = Clock::now();
  returned = true;
  if (canceller.joinable()) canceller.join();
  reader.join();

  ASSERT_FALSE(d.Status);
  EXPECT_TRUE(d.Status.error().Is(core::Errc::Canceled));
  EXPECT_EQ(d.Status.error().Text(), "Get \"" + srv.URL("/big.bin") + "\": context canceled");
  EXPECT_FALSE(fs::exists(dest));
  ASSERT_FALSE(d.Reports.empty());
  EXPECT_LT(d.Reports.back(), static_cast<std::int64_t>(body.size()));
  // The rest of the body would take over 4 s through the pipe.
  EXPECT_LT(returnedAt - cancelledAt, 3s);
  EXPECT_LT(drained.load(), body.size());
}

}  // namespace
