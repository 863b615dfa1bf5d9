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
  TempDir dir{"streams"};
  HttpServer srv;
  fs::path base = dir / "game";
  updater::Updater u = updater_test::MakeUpdater(base, srv);
  Release old{"1", {{"f00.bin", "old 0"}, {"f01.bin", "old 1"}}};
  Release next{"2", Files()};

  static std::map<std::string, std::string> Files() {
    std::map<std::string, std::string> m;
    for (int i = 0; i < 24; ++i) m[(i < 10 ? "f0" : "f") + std::to_string(i) + ".bin"] = RandomBytes(1000 + 997 * i, static_cast<unsigned>(i));
    m["sub/big.bin"] = RandomBytes(300 * 1024 + 5, 99);
    return m;
  }
  explicit Update(int streams) {
    fs::create_directories(base);
    old.Install(base);
    next.Serve(srv);
    u.Client = platform::NewHttpClient();
    u.Streams = streams;
  }
  std::string FileURL(const std::string& p) const { return srv.URL(std::string(kFilesPrefix) + p); }
  // Every file of the given release on disk and in the records.
  void ExpectInstalled(const Release& r) {
    for (const auto& [p, c] : r.content) EXPECT_TRUE(dir.Read(fs::path("game") / p) == c) << p;
    EXPECT_EQ(dir.Read("game/version.txt"), r.manifest.Version + "\n");
  }
};

// Calls to the progress callback: one at a time, all on the thread that called Apply.
struct Reports {
  std::vector<Progress> all;
  std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> inside{0};
  bool overlapped = false, foreignThread = false;
  std::function<void(const Progress&)> also;
  updater::ProgressFn fn() {
    return [this](const Progress& p) {
      if (inside.fetch_add(1) != 0) overlapped = true;
      if (std::this_thread::get_id() != caller) foreignThread = true;
      all.push_back(p);
      std::this_thread::sleep_for(std::chrono::microseconds(50));  // a slow page widens any race
      if (also) also(p);
      inside.fetch_sub(1);
    };
  }
  std::vector<Progress> Downloading() const {
    std::vector<Progress> out;
    for (std::size_t i = 1; i < all.size(); ++i)
      if (all[i].Stage == "downloading") out.push_back(all[i]);
    return out;
  }
};

TEST(Streams, OneStreamUsesOneConnectionForTheWholeUpdate) {
  Update s(1);
  auto res = s.u.Check(core::Context::Background(), nullptr);
  ASSERT_TRUE(res) << res.error().text();
  auto st = s.u.Apply(core::Context::Background(), *res, nullptr);
  ASSERT_TRUE(st) << st.error().text();
  s.ExpectInstalled(s.next);
  EXPECT_EQ(s.srv.Count(updater_test::kManifestPath), 1);
  EXPECT_EQ(s.srv.Connections(), 1);
}

TEST(Streams, SeveralStreamsFetchEverythingAndCommitWithOrderedProgress) {
  for (int streams : {2, 4, 16}) {
    SCOPED_TRACE(streams);
    Update s(streams);
    // Each file waits a little for its answer, so that the streams overlap.
    for (const auto& [p, c] : s.next.content)
      s.srv.SetReply(std::string(kFilesPrefix) + p, HttpReply().Body(c).Delay(20ms));
    auto res = s.u.Check(core::Context::Background(), nullptr);
    ASSERT_TRUE(res) << res.error().text();
    ASSERT_EQ(res->Changed.size(), 25u);

    Reports rep;
    auto st = s.u.Apply(core::Context::Background(), *res, rep.fn());
    ASSERT_TRUE(st) << st.error().text();
    s.ExpectInstalled(s.next);
    EXPECT_TRUE(updater_test::NewFiles(s.base).empty());
    for (const auto& [p, c] : s.next.content) EXPECT_EQ(s.srv.Count(std::string(kFilesPrefix) + p), 1) << p;
    // The manifest's connection is reused by one stream; the others open one each and keep it
    // (a stream whose thread starts late may find a connection already free).
    EXPECT_LE(s.srv.Connections(), streams);
    EXPECT_GE(s.srv.Connections(), 2);

    EXPECT_FALSE(rep.overlapped);
    EXPECT_FALSE(rep.foreignThread);
    ASSERT_GE(rep.all.size(), 3u);
    EXPECT_EQ(rep.all.front().Stage, "downloading");
    EXPECT_EQ(rep.all[rep.all.size() - 2].Stage, "applying");
    EXPECT_EQ(rep.all.back().Stage, "done");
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
      ASSERT_TRUE(s.next.content.contains(p.CurrentFile)) << p.CurrentFile;
      EXPECT_TRUE(p.Message.starts_with("Скачивание " + p.CurrentFile + " (")) << p.Message;
      EXPECT_TRUE(p.Message.ends_with("/25)")) << p.Message;
      if (p.BytesDone == lastBytes) ++startsPerFile[p.CurrentFile];
      lastBytes = p.BytesDone;
      lastFiles = p.FilesDone;
    }
    EXPECT_EQ(lastBytes, total);
    for (const auto& [p, c] : s.next.content) EXPECT_GE(startsPerFile[p], 1) << p;
  }
}

// A failure in one stream: the other streams stop, nothing installed changes, and the error is
// that stream's own.
TEST(Streams, AFailureInOneStreamStopsTheOthersAndChangesNothing) {
  struct Case {
    const char* name;
    HttpReply reply;  // what the server answers for f03.bin
  } cases[] = {
      {"404", HttpReply().Status(404)},
      {"wrong digest", HttpReply().Body("not the published bytes")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Update s(4);
    // The large file trickles, so it is still arriving when the failure comes.
    s.srv.SetReply(std::string(kFilesPrefix) + "sub/big.bin",
                   HttpReply().Body(s.next.content.at("sub/big.bin")).Paced(1024, 50ms));
    s.srv.SetReply(std::string(kFilesPrefix) + "f03.bin", c.reply.Delay(30ms));
    auto res = s.u.Check(core::Context::Background(), nullptr);
    ASSERT_TRUE(res) << res.error().text();
    auto started = std::chrono::steady_clock::now();
    Reports rep;
    auto st = s.u.Apply(core::Context::Background(), *res, rep.fn());
    ASSERT_FALSE(st);
    // The trickling file would take 15 s; the failure cut it short.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_TRUE(st.error().text().starts_with("download f03.bin: ")) << st.error().text();
    EXPECT_FALSE(st.error().is(core::Errc::canceled)) << st.error().text();
    if (std::string(c.name) == "404")
      EXPECT_EQ(st.error().text(), "download f03.bin: HTTP 404 for " + s.FileURL("f03.bin"));
    else
      EXPECT_TRUE(st.error().text().starts_with("download f03.bin: sha256 mismatch")) << st.error().text();
    s.ExpectInstalled(s.old);
    EXPECT_FALSE(fs::exists(s.base / "sub" / "big.bin"));
    // The stream cut off by the failure keeps what arrived, for the next update to continue.
    const std::string& big = s.next.content.at("sub/big.bin");
    const std::string kept = s.dir.Read("game/sub/big.bin.new");
    if (kept != "<missing>") {
      EXPECT_LT(kept.size(), big.size());
      EXPECT_TRUE(big.starts_with(kept));
    }
    EXPECT_FALSE(fs::exists(s.base / "f03.bin.new"));
    for (const auto& r : rep.all) EXPECT_NE(r.Stage, "applying");
  }
}

TEST(Streams, CancellingStopsEveryStream) {
  Update s(4);
  for (const auto& [p, c] : s.next.content)
    s.srv.SetReply(std::string(kFilesPrefix) + p, HttpReply().Body(c).Paced(1024, 50ms));
  auto res = s.u.Check(core::Context::Background(), nullptr);
  ASSERT_TRUE(res) << res.error().text();
  auto ctx = core::Context::Background().WithCancel();
  Reports rep;
  rep.also = [&](const Progress& p) {
    if (p.BytesDone > 20000) ctx.Cancel();
  };
  auto started = std::chrono::steady_clock::now();
  auto st = s.u.Apply(ctx, *res, rep.fn());
  ASSERT_FALSE(st);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // the large file alone takes 15 s
  EXPECT_TRUE(st.error().is(core::Errc::canceled)) << st.error().text();
  s.ExpectInstalled(s.old);
  // Files cut off mid-way keep a part of themselves at most; no file past the cancellation was
  // asked for.
  for (const auto& [p, c] : s.next.content) {
    const std::string kept = s.dir.Read(fs::path("game") / (p + ".new"));
    if (kept != "<missing>") EXPECT_TRUE(c.starts_with(kept)) << p;
  }
  int asked = 0;
  for (const auto& [p, c] : s.next.content) asked += s.srv.Count(std::string(kFilesPrefix) + p);
  EXPECT_LT(asked, 25);
  for (const auto& r : rep.all) EXPECT_NE(r.Stage, "applying");
}

}  // namespace
