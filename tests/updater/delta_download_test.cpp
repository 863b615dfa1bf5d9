// Delta updates against a loopback server whose answers to ranges the test chooses, with real
// files on disk: whatever the old file, the index or the server does, the update ends with the
// release's bytes, after at most one whole download of the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "delta/delta.h"
#include "fixture.h"
#include "support/fault_proxy.h"
#include "support/random_bytes.h"
#include "updater/delta_download.h"

namespace {

namespace fs = std::filesystem;
using namespace updater_test;
using testing_support::HttpReply;
using testing_support::HttpRequestInfo;
using testing_support::HttpServer;
using testing_support::TempDir;

using testing_support::FastRandom;
using testing_support::Overwrite;

std::string IndexOf(const std::string& data) {
  delta::IndexBuilder b(static_cast<std::int64_t>(data.size()));
  b.Update(data);
  return b.Finish().value();
}

updater::IndexRef RefOf(const std::string& index, std::int64_t fileSize) {
  const auto l = delta::DefaultLayout(fileSize);
  return {static_cast<std::int64_t>(index.size()), static_cast<std::int64_t>(l.HeadSize()),
          Sha(std::string_view(index).substr(0, l.HeadSize())), ""};
}

// How the server answers a range of the pack.
enum class Ranges { Honoured, Whole, Refused416, Elsewhere, BrokenOff };

constexpr const char* kPack = "data/pack.bin";
constexpr std::size_t kSize = 6 << 20;

class DeltaDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    oldData_ = FastRandom(kSize, 1);
    newData_ = Overwrite(oldData_, 3000000, 200000, 2);
    index_ = IndexOf(newData_);
    ref_ = RefOf(index_, kSize);
  }

  // Serves data at path with ranges answered as mode says; counts what it sends.
  void Serve(const std::string& path, std::string data, Ranges mode) {
    srv_.SetHandler(path, [this, data = std::move(data), mode, path](const HttpRequestInfo& r) {
      const std::string range = r.Header("Range");
      std::size_t from = 0, to = data.size() - 1;
      bool ranged = false;
      if (range.starts_with("bytes=")) {
        ranged = true;
        const auto dash = range.find('-');
        from = std::stoull(range.substr(6, dash - 6));
        if (dash + 1 < range.size()) to = std::min<std::size_t>(std::stoull(range.substr(dash + 1)), data.size() - 1);
      }
      std::lock_guard l(mu_);
      if (!ranged || (mode == Ranges::Whole && path.ends_with(".bin"))) {
        ++whole_;
        sent_ += data.size();
        return HttpReply().WithBody(data);
      }
      if (mode == Ranges::Refused416 && path.ends_with(".bin"))
        return HttpReply().WithStatus(416).Header("Content-Range", "bytes */" + std::to_string(data.size()));
      const std::size_t shift = mode == Ranges::Elsewhere && path.ends_with(".bin") ? 1 : 0;
      std::string body = data.substr(from + shift, to - from + 1);
      sent_ += body.size();
      HttpReply reply = HttpReply().WithStatus(206).WithBody(body).Header(
          "Content-Range", "bytes " + std::to_string(from + shift) + "-" + std::to_string(to + shift) + "/" +
                               std::to_string(data.size()));
      if (mode == Ranges::BrokenOff && path.ends_with(".bin") && !brokeOnce_ && body.size() > 1000) {
        brokeOnce_ = true;
        reply.Body.resize(body.size() / 2);
        reply.DeclaredLength(body.size());
      }
      return reply;
    });
  }

  // Release 2 on the server (the pack and its index, as given), release 1 installed with old.
  void Publish(Ranges mode, std::optional<updater::IndexRef> ref, const std::string& index) {
    Release v2("2.0.0", {{kPack, newData_}});
    (*v2.Manifest.Files)[0].Index = ref;
    v2.Serve(srv_);
    Serve(std::string(kFilesPrefix) + kPack, newData_, mode);
    Serve(std::string(kFilesPrefix) + kPack + ".blocks", index, mode);
    Release v1("1.0.0", {{kPack, oldData_}});
    v1.Install(dir_.Path());
  }

  core::Status Update() {
    auto u = MakeUpdater(dir_.Path(), srv_);
    auto ctx = core::Context::Background().WithTimeout(std::chrono::seconds(60));
    auto res = u.Check(ctx, nullptr);
    if (!res) return std::unexpected(res.error());
    return u.Apply(ctx, *res, nullptr);
  }

  void ExpectNew() {
    auto got = core::ReadFile(dir_ / kPack);
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == newData_) << "the pack differs from the release";
    EXPECT_FALSE(fs::exists(dir_ / (std::string(kPack) + ".new")));
  }

  TempDir dir_{"delta"};
  HttpServer srv_;
  std::string oldData_, newData_, index_;
  updater::IndexRef ref_;
  std::mutex mu_;
  std::uint64_t sent_ = 0;
  int whole_ = 0;
  bool brokeOnce_ = false;
};

TEST_F(DeltaDownload, WhateverTheOldFileTheUpdateEndsWithTheRelease) {
  struct Case {
    const char* Name;
    std::function<void(const fs::path&, const std::string&)> Spoil;  // the installed pack, its old bytes
    std::uint64_t MaxSent;
    int WholeDownloads;
  };
  auto write = [](const fs::path& p, const std::string& s) { ASSERT_TRUE(core::WriteFile(p, s, fs::perms(0644))); };
  const std::uint64_t small = 200000 + 200 * 1024;
  const std::vector<Case> cases = {
      {"as installed", [](const fs::path&, const std::string&) {}, small, 0},
      {"modified by the player",
       [&](const fs::path& p, const std::string& s) { write(p, Overwrite(Overwrite(s, 100000, 5000, 8), 5000000, 5000, 9)); },
       small + 2 * 72 * 1024, 0},
      {"shorter", [&](const fs::path& p, const std::string& s) { write(p, s.substr(0, 2 << 20)); },
       kSize - (2 << 20) + 200 * 1024, 0},
      {"longer", [&](const fs::path& p, const std::string& s) { write(p, s + FastRandom(1 << 20, 5)); }, small, 0},
      {"empty", [&](const fs::path& p, const std::string&) { write(p, ""); }, kSize, 1},
      {"missing", [](const fs::path& p, const std::string&) { fs::remove(p); }, kSize, 1},
      {"a directory",
       [](const fs::path& p, const std::string&) {
         fs::remove(p);
         fs::create_directory(p);
       },
       kSize, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(dir_.Path());
    fs::create_directories(dir_.Path());
    sent_ = 0;
    whole_ = 0;
    Publish(Ranges::Honoured, ref_, index_);
    c.Spoil(dir_ / kPack, oldData_);
    auto st = Update();
    ASSERT_TRUE(st) << st.error().Text();
    ExpectNew();
    EXPECT_LE(sent_, c.MaxSent);
    EXPECT_EQ(whole_, c.WholeDownloads);
  }
}

TEST_F(DeltaDownload, ABadIndexOrBadRangesCostOneWholeDownload) {
  std::string tampered = index_;
  tampered[100] ^= 1;
  const std::string another = IndexOf(FastRandom(kSize, 77));
  auto hugeRef = ref_;
  hugeRef.Size = static_cast<std::int64_t>(delta::MaxIndexSize(kSize)) + 1;
  std::string fineDamaged = index_;
  fineDamaged[fineDamaged.size() - 10] ^= 1;
  // wholeAnswers: the pack's 200 answers. The server counts a 200 in full, though the launcher
  // drops a 200 given to a range as soon as its head arrives.
  struct Case {
    const char* Name;
    Ranges Mode;
    std::optional<updater::IndexRef> Ref;
    std::string Index;
    int WholeAnswers;
  };
  const std::vector<Case> cases = {
      {"no index", Ranges::Honoured, std::nullopt, index_, 1},
      {"head tampered", Ranges::Honoured, ref_, tampered, 1},
      {"truncated", Ranges::Honoured, ref_, index_.substr(0, 1000), 1},
      // Nothing matches, so everything is one range: no more than the file.
      {"of another file", Ranges::Honoured, RefOf(another, kSize), another, 0},
      {"larger than its file allows", Ranges::Honoured, hugeRef, index_, 1},
      {"ranges answered whole", Ranges::Whole, ref_, index_, 2},
      {"ranges answered 416", Ranges::Refused416, ref_, index_, 1},
      {"ranges answered elsewhere", Ranges::Elsewhere, ref_, index_, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(dir_.Path());
    fs::create_directories(dir_.Path());
    whole_ = 0;
    sent_ = 0;
    Publish(c.Mode, c.Ref, c.Index);
    auto st = Update();
    ASSERT_TRUE(st) << st.error().Text();
    ExpectNew();
    EXPECT_EQ(whole_, c.WholeAnswers);
    // One refused range may come before the whole file.
    EXPECT_LE(sent_, static_cast<std::uint64_t>(std::max(c.WholeAnswers, 1)) * kSize + index_.size() + 256 * 1024);
  }
  // A damaged block of the fine level is caught by its digest in the head: the other blocks and
  // the coarse matches still serve, so the file still comes as a delta.
  fs::remove_all(dir_.Path());
  fs::create_directories(dir_.Path());
  whole_ = 0;
  Publish(Ranges::Honoured, ref_, fineDamaged);
  ASSERT_TRUE(Update());
  ExpectNew();
  EXPECT_LE(whole_, 1);
}

TEST_F(DeltaDownload, ARangeBrokenOffIsContinuedByTheNextRun) {
  Publish(Ranges::BrokenOff, ref_, index_);
  EXPECT_FALSE(Update()) << "the first run ends with the broken range";
  const auto part = dir_ / (std::string(kPack) + ".new");
  ASSERT_TRUE(fs::exists(part)) << "what was assembled stays";
  EXPECT_GT(fs::file_size(part), 0u);
  auto st = Update();
  ASSERT_TRUE(st) << st.error().Text();
  ExpectNew();
  EXPECT_EQ(whole_, 0);
  EXPECT_LE(sent_, 2 * 200000 + 200 * 1024);
}

TEST_F(DeltaDownload, AConnectionCutInARangeThroughAProxyIsContinued) {
  Publish(Ranges::Honoured, ref_, index_);
  // Cut every connection once 100 KB of the server's bytes have passed: the head and blocks of
  // the index fit, the changed range does not.
  testing_support::FaultProxy proxy(srv_.Port(), {.Cut = testing_support::FaultCut::Close, .CutAfter = 100000});
  auto u = MakeUpdater(dir_.Path(), srv_);
  u.ManifestURL = proxy.URL("http", kManifestPath);
  auto ctx = core::Context::Background().WithTimeout(std::chrono::seconds(60));
  for (int run = 0; run < 10; ++run) {
    auto res = u.Check(ctx, nullptr);
    ASSERT_TRUE(res) << res.error().Text();
    if (u.Apply(ctx, *res, nullptr)) break;
  }
  ExpectNew();
  EXPECT_EQ(whole_, 0);
}

TEST_F(DeltaDownload, AFileMovedInTheReleaseIsCopiedNotDownloaded) {
  Release v1("1.0.0", {{"old/place.bin", newData_}});
  v1.Install(dir_.Path());
  Release v2("2.0.0", {{"new/place.bin", newData_}});
  v2.Serve(srv_);
  ASSERT_TRUE(Update());
  auto got = core::ReadFile(dir_ / "new/place.bin");
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == newData_);
  EXPECT_EQ(srv_.Count(std::string(kFilesPrefix) + "new/place.bin"), 0);
}

TEST_F(DeltaDownload, ProgressCountsCopiedBlocksAtOnceAndFetchedBytesAsTheyArrive) {
  Publish(Ranges::Honoured, ref_, index_);
  auto u = MakeUpdater(dir_.Path(), srv_);
  // Capped, so that the one fetched range (about 200 KB from 3,000,000) takes about half a second.
  u.RateLimit = 400 * 1024;
  auto ctx = core::Context::Background().WithTimeout(std::chrono::seconds(60));
  auto res = u.Check(ctx, nullptr);
  ASSERT_TRUE(res);
  std::vector<std::int64_t> done;
  ASSERT_TRUE(u.Apply(ctx, *res, [&](const updater::Progress& p) {
    if (p.Stage == "downloading") done.push_back(p.BytesDone);
  }));
  ASSERT_FALSE(done.empty());
  EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));
  EXPECT_EQ(done.back(), static_cast<std::int64_t>(kSize));
  // The first copy (about 3 MB up to the change) is reported in one step.
  bool bigStep = false;
  for (std::size_t i = 1; i < done.size(); ++i) bigStep |= done[i] - done[i - 1] >= 2900000;
  EXPECT_TRUE(bigStep);
  // The fetched range is one part: counted only once written, the bar would jump across it.
  EXPECT_TRUE(std::any_of(done.begin(), done.end(), [](std::int64_t d) { return d > 3010000 && d < 3190000; }))
      << "no progress while the changed range arrived";
}

}  // namespace
