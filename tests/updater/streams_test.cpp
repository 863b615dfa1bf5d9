// Apply over real connections: one connection per stream for a whole update, several files at
// once with the progress and the all-or-nothing commit of a single stream.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "fixture.h"
#include "support/tempdir.h"

namespace {

using namespace updater_test::names;
using updater::Progress;

// Version 1 installed, version 2 (many files, one of them large) on the server; the updater has
// a client of its own so that the server's connection count is this update's alone.
struct Update {
  TempDir Dir{"streams"};
  HttpServer Srv;
  fs::path Base = Dir / "game";
  updater::Updater U = updater_test::MakeUpdater(Base, Srv);
  Release Old{"1", {{"f00.bin", "old 0"}, {"f01.bin", "old 1"}}};
  Release Next{"2", Files()};

  static std::map<std::string, std::string> Files() {
    std::map<std::string, std::string> m;
    for (int i = 0; i < 24; ++i) m[(i < 10 ? "f0" : "f") + std::to_string(i) + ".bin"] = RandomBytes(1000 + 997 * i, static_cast<unsigned>(i));
    m["sub/big.bin"] = RandomBytes(300 * 1024 + 5, 99);
    return m;
  }
  explicit Update(int streams) {
    fs::create_directories(Base);
    Old.Install(Base);
    Next.Serve(Srv);
    U.Client = platform::NewHttpClient();
    U.Streams = streams;
  }
  std::string FileURL(const std::string& p) const { return Srv.URL(std::string(kFilesPrefix) + p); }
  // Every file of the given release on disk and in the records.
  void ExpectInstalled(const Release& r) {
    for (const auto& [p, c] : r.Content) EXPECT_TRUE(Dir.Read(fs::path("game") / p) == c) << p;
    EXPECT_EQ(Dir.Read("game/version.txt"), r.Manifest.Version + "\n");
  }
};

// Calls to the progress callback: one at a time, all on the thread that called Apply.
struct Reports {
  std::vector<Progress> All;
  std::thread::id Caller = std::this_thread::get_id();
  std::atomic<int> Inside{0};
  bool Overlapped = false, ForeignThread = false;
  std::function<void(const Progress&)> Also;
  updater::ProgressFn Fn() {
    return [this](const Progress& p) {
      if (Inside.fetch_add(1) != 0) Overlapped = true;
      if (std::this_thread::get_id() != Caller) ForeignThread = true;
      All.push_back(p);
      std::this_thread::sleep_for(std::chrono::microseconds(50));  // a slow page widens any race
      if (Also) Also(p);
      Inside.fetch_sub(1);
    };
  }
  std::vector<Progress> Downloading() const {
    std::vector<Progress> out;
    for (std::size_t i = 1; i < All.size(); ++i)
      if (All[i].Stage == "downloading") out.push_back(All[i]);
    return out;
  }
};

TEST(Streams, OneStreamUsesOneConnectionForTheWholeUpdate) {
  Update s(1);
  auto res = s.U.Check(core::Context::Background(), nullptr);
  ASSERT_TRUE(res) << res.error().Text();
  auto st = s.U.Apply(core::Context::Background(), *res, nullptr);
  ASSERT_TRUE(st) << st.error().Text();
  s.ExpectInstalled(s.Next);
  EXPECT_EQ(s.Srv.Count(updater_test::kManifestPath), 1);
  EXPECT_EQ(s.Srv.Connections(), 1);
}

TEST(Streams, SeveralStreamsFetchEverythingAndCommitWithOrderedProgress) {
  for (int streams : {2, 4, 16}) {
    SCOPED_TRACE(streams);
    Update s(streams);
    // Each file waits a little for its answer, so that the streams overlap.
    for (const auto& [p, c] : s.Next.Content)
      s.Srv.SetReply(std::string(kFilesPrefix) + p, HttpReply().WithBody(c).Delay(20ms));
    auto res = s.U.Check(core::Context::Background(), nullptr);
    ASSERT_TRUE(res) << res.error().Text();
    ASSERT_EQ(res->Changed.size(), 25u);

    Reports rep;
    auto st = s.U.Apply(core::Context::Background(), *res, rep.Fn());
    ASSERT_TRUE(st) << st.error().Text();
    s.ExpectInstalled(s.Next);
    EXPECT_TRUE(updater_test::NewFiles(s.Base).empty());
    for (const auto& [p, c] : s.Next.Content) EXPECT_EQ(s.Srv.Count(std::string(kFilesPrefix) + p), 1) << p;
    // The manifest's connection is reused by one stream; the others open one each and keep it
    // (a stream whose thread starts late may find a connection already free).
    EXPECT_LE(s.Srv.Connections(), streams);
    EXPECT_GE(s.Srv.Connections(), 2);

    EXPECT_FALSE(rep.Overlapped);
    EXPECT_FALSE(rep.ForeignThread);
    ASSERT_GE(rep.All.size(), 3u);
    EXPECT_EQ(rep.All.front().Stage, "downloading");
    EXPECT_EQ(rep.All[rep.All.size() - 2].Stage, "applying");
    EXPECT_EQ(rep.All.back().Stage, "done");
    const std::int64_t total = updater::TotalSize(res->Changed);
    std::int64_t lastBytes = 0;
    int lastFiles = 0;
    std::map<std::string, int> startsPerFile;
    for (const auto& p : rep.Downloading()) {
      EXPECT_EQ(p.FilesTotal, 25);
      EXPECT_EQ(p.BytesTotal, total);
      EXPECT_GE(p.FilesDone, lastFiles);
      EXPECT_LT(p.FilesDone, 25);
      EXPECT_GE(p.BytesDone, lastBytes);
      EXPECT_LE(p.BytesDone - lastBytes, 32 * 1024);  // one report per piece
      ASSERT_TRUE(s.Next.Content.contains(p.CurrentFile)) << p.CurrentFile;
      EXPECT_TRUE(p.Message.starts_with("Скачивание " + p.CurrentFile + " (")) << p.Message;
      EXPECT_TRUE(p.Message.ends_with("/25)")) << p.Message;
      if (p.BytesDone == lastBytes) ++startsPerFile[p.CurrentFile];
      lastBytes = p.BytesDone;
      lastFiles = p.FilesDone;
    }
    EXPECT_EQ(lastBytes, total);
    for (const auto& [p, c] : s.Next.Content) EXPECT_GE(startsPerFile[p], 1) << p;
  }
}

// A failure in one stream: the other streams stop, nothing installed changes, and the error is
// that stream's own.
TEST(Streams, AFailureInOneStreamStopsTheOthersAndChangesNothing) {
  struct Case {
    const char* Name;
    HttpReply Reply;  // what the server answers for f03.bin
  } cases[] = {
      {"404", HttpReply().WithStatus(404)},
      {"wrong digest", HttpReply().WithBody("not the published bytes")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Update s(4);
    // The large file trickles, so it is still arriving when the failure comes.
    s.Srv.SetReply(std::string(kFilesPrefix) + "sub/big.bin",
                   HttpReply().WithBody(s.Next.Content.at("sub/big.bin")).Paced(1024, 50ms));
    s.Srv.SetReply(std::string(kFilesPrefix) + "f03.bin", c.Reply.Delay(30ms));
    auto res = s.U.Check(core::Context::Background(), nullptr);
    ASSERT_TRUE(res) << res.error().Text();
    auto started = std::chrono::steady_clock::now();
    Reports rep;
    auto st = s.U.Apply(core::Context::Background(), *res, rep.Fn());
    ASSERT_FALSE(st);
    // The trickling file would take 15 s; the failure cut it short.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_TRUE(st.error().Text().starts_with("download f03.bin: ")) << st.error().Text();
    EXPECT_FALSE(st.error().Is(core::Errc::Canceled)) << st.error().Text();
    if (std::string(c.Name) == "404")
      EXPECT_EQ(st.error().Text(), "download f03.bin: HTTP 404 for " + s.FileURL("f03.bin"));
    else
      EXPECT_TRUE(st.error().Text().starts_with("download f03.bin: sha256 mismatch")) << st.error().Text();
    s.ExpectInstalled(s.Old);
    EXPECT_FALSE(fs::exists(s.Base / "sub" / "big.bin"));
    // The stream cut off by the failure keeps what arrived, for the next update to continue.
    const std::string& big = s.Next.Content.at("sub/big.bin");
    const std::string kept = s.Dir.Read("game/sub/big.bin.new");
    if (kept != "<missing>") {
      EXPECT_LT(kept.size(), big.size());
      EXPECT_TRUE(big.starts_with(kept));
    }
    EXPECT_FALSE(fs::exists(s.Base / "f03.bin.new"));
    for (const auto& r : rep.All) EXPECT_NE(r.Stage, "applying");
  }
}

TEST(Streams, CancellingStopsEveryStream) {
  Update s(4);
  for (const auto& [p, c] : s.Next.Content)
    s.Srv.SetReply(std::string(kFilesPrefix) + p, HttpReply().WithBody(c).Paced(1024, 50ms));
  auto res = s.U.Check(core::Context::Background(), nullptr);
  ASSERT_TRUE(res) << res.error().Text();
  auto ctx = core::Context::Background().WithCancel();
  Reports rep;
  rep.Also = [&](const Progress& p) {
    if (p.BytesDone > 20000) ctx.Cancel();
  };
  auto started = std::chrono::steady_clock::now();
  auto st = s.U.Apply(ctx, *res, rep.Fn());
  ASSERT_FALSE(st);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // the large file alone takes 15 s
  EXPECT_TRUE(st.error().Is(core::Errc::Canceled)) << st.error().Text();
  s.ExpectInstalled(s.Old);
  // Files cut off mid-way keep a part of themselves at most; no file past the cancellation was
  // asked for.
  for (const auto& [p, c] : s.Next.Content) {
    const std::string kept = s.Dir.Read(fs::path("game") / (p + ".new"));
    if (kept != "<missing>") EXPECT_TRUE(c.starts_with(kept)) << p;
  }
  int asked = 0;
  for (const auto& [p, c] : s.Next.Content) asked += s.Srv.Count(std::string(kFilesPrefix) + p);
  EXPECT_LT(asked, 25);
  for (const auto& r : rep.All) EXPECT_NE(r.Stage, "applying");
}

}  // namespace
