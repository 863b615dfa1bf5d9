// Check, Apply, MarkAsCurrent and ApplySelfUpdate against the loopback test server.
#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "core/format.h"
#include "fixture.h"
#include "support/tempdir.h"

namespace {

using namespace updater_test::names;
using updater::FileEntry;
using updater::Progress;
using updater_test::Entry;
using updater_test::Sha;

// The standard fixes mt19937's output, so a seed gives the same bytes on every run and a failure
// can be repeated. Each character keeps the low eight bits of one draw. Calls with the same seed
// share a common prefix, so files that must differ need different seeds.
std::string Bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Keeps a copy of each progress report in the order of arrival. There is no lock, so it suits
// callbacks that arrive one at a time.
struct Recorder {
  std::vector<Progress> Reports;
  updater::ProgressFn Fn() {
    // The callback holds a pointer to this Recorder, so the Recorder must stay in place and
    // outlive the call it is passed to.
    return [this](const Progress& p) { Reports.push_back(p); };
  }
  // Folds runs of equal stages into one entry, so five "downloading" reports followed by
  // "applying" and "done" give three entries. A stage that came back later would be listed again,
  // which is why comparing the result also checks that stages never go backwards.
  std::vector<std::string> Stages() const {
    std::vector<std::string> out;
    for (const auto& r : Reports)
      if (out.empty() || out.back() != r.Stage) out.push_back(r.Stage);
    return out;
  }
};

// A fresh installation directory and a server publishing release v2.
struct Installation {
  // Members are initialised in the order they are declared: Base is built from Dir, and U from
  // Base and Srv. Keep both below what they use.
  TempDir Dir{"upd"};
  HttpServer Srv;
  fs::path Base = Dir / "game";
  updater::Updater U = MakeUpdater(Base, Srv);
  // The directory starts empty, with no record and no version. What is installed and what the
  // server publishes is up to each test.
  Installation() { fs::create_directories(Base); }
};

// --- Check -------------------------------------------------------------------------------------

TEST(Check, FreshInstallationListsEverythingButTheLauncher) {
  Installation s;
  // The launcher sits in a sub-directory under mixed case, so leaving it out of the changed files
  // has to go by file name, without regard to directory or letter case.
  Release r("2.0", {{"a.txt", "alpha"}, {"data/b.bin", Bytes(1000, 1)}, {"bin/Launcher.EXE", "new launcher"}});
  r.Serve(s.Srv);
  s.Dir.Write("game/a.txt", "alpha");  // already right on disk, but nothing records it
  Recorder rec;
  auto res = s.U.Check(core::Context::Background(), rec.Fn());
  ASSERT_TRUE(res) << res.error().Text();
  std::vector<std::string> changed;
  for (const auto& e : res->Changed) changed.push_back(e.Path);
  // The launcher's entry is absent here even though it is not installed either: it is reported
  // through SelfUpdate and never through Changed.
  EXPECT_EQ(changed, (std::vector<std::string>{"a.txt", "data/b.bin"}));
  EXPECT_EQ(res->LocalVersion, "");
  EXPECT_EQ(res->Remote.Version, "2.0");
  EXPECT_FALSE(res->SelfUpdate);  // no executable path: nothing to compare
  EXPECT_FALSE(res->UpToDate);
  // A check makes exactly two reports, one for the manifest and one for the comparison. Neither
  // carries totals, because the amount to download is not known until the comparison is over.
  ASSERT_EQ(rec.Reports.size(), 2u);
  EXPECT_EQ(rec.Reports[0].Stage, "checking_manifest");
  EXPECT_EQ(rec.Reports[0].Message, "Проверка обновлений...");
  EXPECT_EQ(rec.Reports[1].Stage, "diff");
  EXPECT_EQ(rec.Reports[1].Message, "Сравнение файлов...");
  EXPECT_EQ(rec.Reports[1].FilesTotal, 0);
  EXPECT_EQ(rec.Reports[1].BytesTotal, 0);
}

TEST(Check, UpToDateNeedsNoChangesAndTheSameVersionText) {
  Installation s;
  Release r("2.0", {{"a.txt", "alpha"}, {"b.txt", "beta"}});
  r.Serve(s.Srv);
  // Install puts both the files and the local record in place, so the first check finds equal
  // digests, existing files and an equal version, which together make UpToDate.
  r.Install(s.Base);
  auto res = s.U.Check(core::Context::Background(), nullptr);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_TRUE(res->UpToDate);

  // Edited on disk while the record says current: still current (contents are not read).
  s.Dir.Write("game/a.txt", "tampered");
  EXPECT_TRUE(s.U.Check(core::Context::Background(), nullptr)->UpToDate);

  // Deleted: changed.
  fs::remove(s.Base / "b.txt");
  // The record still lists b.txt with the right digest, so it is the missing file on disk that
  // makes it changed. Existence is looked at even though contents are not.
  res = s.U.Check(core::Context::Background(), nullptr);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->Changed.size(), 1u);
  EXPECT_EQ(res->Changed[0].Path, "b.txt");
  // With b.txt back, no file differs any more, so the two cases below depend on the version text
  // alone.
  s.Dir.Write("game/b.txt", "beta");

  // Only the local side is trimmed: a remote version with a trailing space never matches.
  Release spaced = r;
  // version.txt holds "2.0" and a newline, which trims to "2.0". The remote "2.0 " keeps its
  // space, so the two differ although Changed is empty.
  spaced.Manifest.Version = "2.0 ";
  spaced.Serve(s.Srv);
  res = s.U.Check(core::Context::Background(), nullptr);
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->Changed.empty());
  EXPECT_FALSE(res->UpToDate);

  // A lower remote version is just another version.
  Release lower = r;
  // Versions are compared for equality and not for order, so going from 2.0 to 1.0 is an update
  // like any other and a release can be rolled back.
  lower.Manifest.Version = "1.0";
  lower.Serve(s.Srv);
  EXPECT_FALSE(s.U.Check(core::Context::Background(), nullptr)->UpToDate);
}

TEST(Check, DigestsMatchInAnyLetterCase) {
  Installation s;
  Release r("3", {{"a.txt", "alpha"}});
  r.Install(s.Base);
  // Runs after Install, so the record keeps the lower-case digests while the server publishes
  // upper-case ones; the other way round both sides would be equal and prove nothing. The cast to
  // unsigned char is needed because toupper is undefined for negative values.
  for (auto& c : (*r.Manifest.Files)[0].SHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  r.Serve(s.Srv);
  auto res = s.U.Check(core::Context::Background(), nullptr);
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->UpToDate);
}

TEST(Check, LauncherInASubDirectoryUnderAnotherCaseIsComparedWithTheRunningExecutable) {
  Installation s;
  // The running file has another name and directory than the manifest's launcher entry, so the two
  // can be matched only through LauncherManifestName and SelfExePath.
  auto exe = s.Dir.Write("game/my launcher", "launcher v1");
  s.U.SelfExePath = exe;
  s.U.SelfExeName = "my launcher";
  Release r("4", {{"a.txt", "alpha"}, {"tools/Launcher.EXE", "launcher v2"}});
  r.Install(s.Base);  // also installs tools/Launcher.EXE, which is not the running file
  r.Serve(s.Srv);
  auto res = s.U.Check(core::Context::Background(), nullptr);
  ASSERT_TRUE(res) << res.error().Text();
  // tools/Launcher.EXE on disk and in the record is already v2. The update is still offered,
  // because the digest that counts is that of the file at SelfExePath, which is v1.
  ASSERT_TRUE(res->SelfUpdateEntry());
  EXPECT_EQ(res->SelfUpdateEntry()->Path, "tools/Launcher.EXE");
  EXPECT_TRUE(res->Changed.empty());
  EXPECT_FALSE(res->UpToDate);

  // Once the running file has the published bytes the offer goes away, although its name still
  // differs from the entry's.
  s.Dir.Write("game/my launcher", "launcher v2");
  res = s.U.Check(core::Context::Background(), nullptr);
  ASSERT_TRUE(res);
  EXPECT_FALSE(res->SelfUpdate);
  EXPECT_TRUE(res->UpToDate);

  // An executable that cannot be read never blocks the check.
  s.U.SelfExePath = s.Base / "vanished";
  res = s.U.Check(core::Context::Background(), nullptr);
  ASSERT_TRUE(res) << res.error().Text();
  // A failure to hash the executable counts as "no launcher update" and not as a failed check, so
  // the game files can still be updated.
  EXPECT_FALSE(res->SelfUpdate);
}

TEST(Check, FailuresOfTheFetchAndOfTheLocalFiles) {
  Installation s;
  // Captures s by reference, so each call sees the server replies, files and ManifestURL as the
  // steps below have left them.
  auto check = [&] { return s.U.Check(core::Context::Background(), nullptr); };

  auto res = check();  // nothing published
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "fetch manifest: HTTP 404: 404 Not Found");

  // The reason phrase comes from the server's status line; the body "busy" stays out of the
  // message.
  s.Srv.SetStatus(updater_test::kManifestPath, 503, "Service Unavailable", "busy");
  EXPECT_EQ(check().error().Text(), "fetch manifest: HTTP 503: 503 Service Unavailable");

  // Valid JSON of the wrong type: a number where the version must be a string. It has to fail as a
  // decoding error and not pass as a manifest without a version.
  s.Srv.SetBody(updater_test::kManifestPath, "{\"version\": 1}");
  EXPECT_TRUE(check().error().Text().starts_with("fetch manifest: decode manifest: ")) << check().error().Text();

  // Redirects are followed; text after the manifest is not read.
  s.Srv.SetBody("/moved", "{\"version\":\"9\",\"files\":[]}\n<!-- served by a proxy -->", "text/html");
  s.Srv.SetRedirect(updater_test::kManifestPath, "/moved");
  res = check();
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->Remote.Version, "9");

  // The redirect to a good manifest is still in place, so the fetch succeeds and the failure comes
  // from the local record. A damaged record is an error, while a missing one means a fresh
  // installation.
  s.Dir.Write("game/manifest.local.json", "{broken");
  res = check();
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Text().starts_with("parse local manifest: ")) << res.error().Text();
  fs::remove(s.Base / "manifest.local.json");

  // A directory in place of version.txt makes reading fail for a reason other than absence. A
  // missing file would give an empty local version instead, as in a fresh installation. The broken
  // record was removed just above, so it cannot be the cause.
  fs::create_directories(s.Base / "version.txt");
  EXPECT_FALSE(check());
  fs::remove(s.Base / "version.txt");

  s.U.ManifestURL = "";
  res = check();
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Text().starts_with("fetch manifest: Get \"\": ")) << res.error().Text();
}

TEST(Check, TheCallersDeadlineEndsAStalledServer) {
  Installation s;
  // The headers arrive and the body never does, so the deadline has to cover reading the body as
  // well as waiting for the answer.
  s.Srv.SetReply(updater_test::kManifestPath, HttpReply().Stalled(HttpReply::StallPoint::AfterHeaders));
  auto start = std::chrono::steady_clock::now();
  auto res = s.U.Check(core::Context::Background().WithTimeout(300ms), nullptr);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(core::Errc::DeadlineExceeded));
  EXPECT_EQ(res.error().Text(),
            "fetch manifest: Get \"" + s.U.ManifestURL + "\": context deadline exceeded");
  // The bound is far above the 300 ms deadline to leave room for a slow machine, and still shows
  // that the call does not wait for the server.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// A manifest that would damage the installation is refused by the check, before anything is
// downloaded or recorded. Where the check let one through, the test goes on as the controller
// would (apply, or adopt when only the version differs), which shows the damage.
TEST(Check, MalformedManifestsAreRefusedAndTouchNothing) {
  // The second file has a Cyrillic name so that the cases below can show letter case being folded
  // beyond ASCII.
  const Release installed("1", {{"data/config.xml", "old config"}, {"тексты/меню.txt", "меню"}});
  const std::string fresh = "new config";
  // Builds the manifest with the updater's own encoder, so odd characters in a path reach the
  // server as properly encoded JSON and the refusal is due to the path itself.
  auto manifest = [&](std::vector<FileEntry> files) {
    updater::Manifest m;
    m.Version = "2";
    m.Files = std::move(files);
    return updater::EncodeManifest(m);
  };
  // Takes the entry by value, so changing the digest leaves the shared cfg entry as it was for the
  // other cases.
  auto withSha = [&](FileEntry e, std::string sha) {
    e.SHA256 = std::move(sha);
    return e;
  };
  const FileEntry cfg = Entry("data/config.xml", fresh);
  // Error is also the trace label, so a failed expectation tells which manifest it belongs to.
  struct Case {
    std::string Manifest;
    std::string Error;  // after "fetch manifest: "
  } cases[] = {
      {manifest({cfg, cfg}), "duplicate path \"data/config.xml\""},
      {manifest({cfg, Entry("Data/CONFIG.XML", fresh)}),
       "paths \"data/config.xml\" and \"Data/CONFIG.XML\" name the same file"},
      {manifest({Entry("data\\.\\config.xml", fresh), cfg}),
       "paths \"data\\\\.\\\\config.xml\" and \"data/config.xml\" name the same file"},
      {manifest({cfg, Entry("data//config.xml. ", fresh)}),
       "paths \"data/config.xml\" and \"data//config.xml. \" name the same file"},
      {manifest({Entry("тексты/меню.txt", "x"), Entry("ТЕКСТЫ/Меню.txt", "x")}),
       "paths \"тексты/меню.txt\" and \"ТЕКСТЫ/Меню.txt\" name the same file"},
      // The NUL would cut "data/config.xml\0.new" down to the installed file's name.
      {manifest({withSha(Entry(std::string("data/config.xml\0", 16), fresh), Sha("other"))}),
       "manifest path \"data/config.xml\\x00\" refused: control character"},
      {manifest({Entry("data/con\nfig.xml", fresh)}), "manifest path \"data/con\\nfig.xml\" refused: control character"},
      {manifest({Entry("data/\x7f", fresh)}), "manifest path \"data/\\x7f\" refused: control character"},
      {manifest({Entry("data/\xC2\x85x", fresh)}), "manifest path \"data/\xC2\x85x\" refused: control character"},
      {manifest({withSha(cfg, Sha(fresh) + "\r\n")}), "manifest path \"data/config.xml\": control character in sha256"},
      {manifest({Entry("data/config.xml", fresh, "http://127.0.0.1:1/x\r\nHost: elsewhere")}),
       "manifest path \"data/config.xml\": control character in url"},
      // No version: an absent, null, empty or blank one. Adopting it would wipe the record.
      {"{}", "manifest names no version"},
      {R"({"version": null, "files": []})", "manifest names no version"},
      {R"({"version": "", "files": []})", "manifest names no version"},
      {R"({"version": " \t", "files": [{"path": "data/config.xml", "size": 1, "sha256": "00"}]})",
       "manifest names no version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Error);
    // Each case gets its own installation, so damage done by one accepted manifest cannot hide or
    // cause a failure in the next.
    Installation s;
    installed.Install(s.Base);
    // Taken before the check and compared byte for byte afterwards, which also catches a record
    // rewritten with equivalent contents.
    const std::string record = s.Dir.Read("game/manifest.local.json");
    s.Srv.SetBody(updater_test::kManifestPath, c.Manifest, "application/json");
    // Every file the manifest could ask for is there, so only the refusal keeps it away.
    for (std::string p : {std::string("data/config.xml"), std::string("Data/CONFIG.XML"),
                          std::string("data/config.xml\0", 16), std::string("ТЕКСТЫ/Меню.txt")}) {
      // JoinUrl gives the address the updater itself would ask for, with the path encoded. SetBody
      // is keyed by the path on the server, so the base is cut off the front below.
      auto url = updater::JoinUrl(s.Srv.URL(kFilesPrefix), p);
      ASSERT_TRUE(url);
      // The bodies match the digests in the manifests: the Cyrillic entries were made from "x" and
      // the others from the new config. A wrong body would stop a bad manifest at the digest and
      // hide that the check had accepted it.
      s.Srv.SetBody(url->substr(s.Srv.BaseURL().size()), p.starts_with("Т") ? "x" : fresh);
    }

    auto res = s.U.Check(core::Context::Background(), nullptr);
    // Results are dropped on purpose, since the expectations below judge by what is on disk. They
    // are EXPECT and not ASSERT, so one run shows both the acceptance and the damage it did.
    if (res) {
      if (res->Changed.empty() && !res->SelfUpdate) (void)s.U.MarkAsCurrent(res->Remote);
      else (void)s.U.Apply(core::Context::Background(), *res, nullptr);
    }
    EXPECT_FALSE(res) << "accepted";
    if (!res) {
      EXPECT_EQ(res.error().Text(), "fetch manifest: " + c.Error);
    }
    EXPECT_EQ(s.Dir.Read("game/data/config.xml"), "old config");
    EXPECT_EQ(s.Dir.Read("game/тексты/меню.txt"), "меню");
    EXPECT_EQ(s.Dir.Read("game/manifest.local.json"), record);
    EXPECT_EQ(s.Dir.Read("game/version.txt"), "1\n");
    EXPECT_TRUE(updater_test::NewFiles(s.Base).empty());
    // One request in the log proves that refusal came before any file was asked for.
    EXPECT_EQ(s.Srv.Requests().size(), 1u);  // the manifest only

    // Once the server publishes a sound manifest, the update goes through.
    Release("2", {{"data/config.xml", fresh}, {"тексты/меню.txt", "меню"}}).Serve(s.Srv);
    // The same updater is used again, so this also shows that a refusal leaves nothing behind that
    // would block a later update.
    res = s.U.Check(core::Context::Background(), nullptr);
    ASSERT_TRUE(res) << res.error().Text();
    ASSERT_TRUE(s.U.Apply(core::Context::Background(), *res, nullptr));
    EXPECT_EQ(s.Dir.Read("game/data/config.xml"), fresh);
  }
}

// --- Apply -------------------------------------------------------------------------------------

TEST(Apply, InstallsEverythingAndReportsEveryPiece) {
  Installation s;
  Release old("1", {{"a.txt", "alpha 1"}, {"keep.txt", "unchanged"}});
  old.Install(s.Base);
  Release r("2", {{"a.txt", "alpha 2"},
                  {"keep.txt", "unchanged"},
                  {"deep/er/big.bin", Bytes(200 * 1024 + 3, 2)},
                  {"with space/ü.txt", "unicode name"}});
  r.Serve(s.Srv);
  auto res = s.U.Check(core::Context::Background(), nullptr);
  ASSERT_TRUE(res) << res.error().Text();
  // keep.txt has the same digest in the old record and the new manifest, so three of the four
  // files are to be fetched; its request count below must stay at zero.
  ASSERT_EQ(res->Changed.size(), 3u);

  Recorder rec;
  auto st = s.U.Apply(core::Context::Background(), *res, rec.Fn());
  ASSERT_TRUE(st) << st.error().Text();
  // Compared inside EXPECT_TRUE so that a mismatch prints the path and not 200 KiB of binary data.
  for (const auto& [p, c] : r.Content) EXPECT_TRUE(s.Dir.Read(fs::path("game") / p) == c) << p;
  EXPECT_EQ(s.Dir.Read("game/manifest.local.json"), updater::EncodeManifest(r.Manifest));
  EXPECT_EQ(s.Dir.Read("game/version.txt"), "2\n");
  EXPECT_TRUE(updater_test::NewFiles(s.Base).empty());
  EXPECT_EQ(s.Srv.Count(std::string(kFilesPrefix) + "keep.txt"), 0);

  EXPECT_EQ(rec.Stages(), (std::vector<std::string>{"downloading", "applying", "done"}));
  const auto& first = rec.Reports.front();
  EXPECT_EQ(first.Message, "Скачивание обновлений...");
  EXPECT_EQ(first.FilesTotal, 3);
  EXPECT_EQ(first.BytesTotal, updater::TotalSize(res->Changed));
  EXPECT_EQ(first.CurrentFile, "");
  // Each file: one report at its start, then one per piece of at most 32 KiB.
  std::int64_t last = 0;
  int starts = 0;
  // Skips the opening report and the last two, "applying" and "done". Writing i + 2 < size avoids
  // the unsigned wrap-around that size - 2 would have with fewer than two reports.
  for (std::size_t i = 1; i + 2 < rec.Reports.size(); ++i) {
    const auto& p = rec.Reports[i];
    EXPECT_EQ(p.Stage, "downloading");
    // FilesDone counts finished files, so the file in progress is one further: FilesDone 0 is
    // shown as (1/3).
    EXPECT_EQ(p.Message, "Скачивание " + p.CurrentFile + " (" + std::to_string(p.FilesDone + 1) + "/3)");
    // Holds because files are fetched one after another in the order of Changed, which makes the
    // number of finished files the index of the current one. With several streams it would not
    // hold.
    EXPECT_EQ(p.CurrentFile, res->Changed[static_cast<std::size_t>(p.FilesDone)].Path);
    EXPECT_GE(p.BytesDone, last);
    EXPECT_LE(p.BytesDone - last, 32 * 1024);
    // A start report adds no bytes, so it repeats the previous BytesDone, while each piece raises
    // it. The 204803 bytes of big.bin need at least seven pieces, yet the file counts as one
    // start.
    if (p.BytesDone == last) ++starts;
    last = p.BytesDone;
  }
  EXPECT_EQ(starts, 3);
  EXPECT_EQ(last, first.BytesTotal);
  EXPECT_EQ(rec.Reports[rec.Reports.size() - 2].Message, "Применение обновления...");
  const auto& done = rec.Reports.back();
  EXPECT_EQ(done.Message, "Обновление установлено");
  // The closing report has its counters back at zero, so a reader must take the totals from the
  // "downloading" reports.
  EXPECT_EQ(done.FilesTotal, 0);
  EXPECT_EQ(done.BytesDone, 0);

  res = s.U.Check(core::Context::Background(), nullptr);
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->UpToDate);
}

TEST(Apply, NothingChangedStillRecordsTheRelease) {
  Installation s;
  // A release without files has nothing to download, but its version must still be recorded, or
  // each later check would find it out of date.
  Release r("7", {});
  r.Serve(s.Srv);
  auto res = s.U.Check(core::Context::Background(), nullptr);
  ASSERT_TRUE(res);
  Recorder rec;
  ASSERT_TRUE(s.U.Apply(core::Context::Background(), *res, rec.Fn()));
  EXPECT_EQ(rec.Stages(), (std::vector<std::string>{"downloading", "applying", "done"}));
  EXPECT_EQ(rec.Reports.size(), 3u);
  EXPECT_EQ(rec.Reports[0].FilesTotal, 0);
  EXPECT_EQ(rec.Reports[0].BytesTotal, 0);
  EXPECT_EQ(s.Dir.Read("game/version.txt"), "7\n");
}

TEST(Apply, EachEntryComesFromItsURLElseTheBaseURLElseTheDerivedBase) {
  Installation s;
  s.Srv.SetBody("/cdn/exact?sig=1", "never used: the query is part of the URL");
  // The handler tells apart a request with its query from one without. Losing the query would
  // return "wrong", whose digest does not match, and Apply would fail.
  s.Srv.SetHandler("/cdn/exact", [](const testing_support::HttpRequestInfo& r) {
    return HttpReply().WithBody(r.Query == "sig=1" ? "own url" : "wrong");
  });
  s.Srv.SetBody("/mirror/m.txt", "from mirror");
  s.Srv.SetBody("/launcher/v1/files/d.txt", "derived");

  // The result is built by hand and Check is skipped, so the test decides which of the three
  // sources each entry has.
  updater::CheckResult res;
  res.Remote.Version = "1";
  // own.txt has a URL of its own while a base URL is set as well, which shows that the entry's URL
  // wins. m.txt has none and falls back to the base.
  res.Changed = {Entry("own.txt", "own url", s.Srv.URL("/cdn/exact?sig=1")), Entry("m.txt", "from mirror")};
  res.Remote.BaseURL = s.Srv.URL("/mirror/");
  ASSERT_TRUE(s.U.Apply(core::Context::Background(), res, nullptr));
  EXPECT_EQ(s.Dir.Read("game/own.txt"), "own url");
  EXPECT_EQ(s.Dir.Read("game/m.txt"), "from mirror");

  // With neither an entry URL nor a base URL, the address is derived from ManifestURL.
  res.Remote.BaseURL.clear();
  res.Changed = {Entry("d.txt", "derived")};
  ASSERT_TRUE(s.U.Apply(core::Context::Background(), res, nullptr));
  EXPECT_EQ(s.Dir.Read("game/d.txt"), "derived");
  EXPECT_EQ(s.Srv.Count("/launcher/v1/files/d.txt"), 1);
}

TEST(Apply, A404StopsTheUpdateBeforeAnyInstalledFileChanges) {
  Installation s;
  Release old("1", {{"a.txt", "a1"}, {"b.txt", "b1"}});
  old.Install(s.Base);
  Release r("2", {{"a.txt", "a2"}, {"b.txt", "b2"}});
  r.Serve(s.Srv);
  // Removed after Serve, so the manifest still lists b.txt and the failure appears during the
  // download and not in the check.
  s.Srv.Remove(std::string(kFilesPrefix) + "b.txt");
  auto res = s.U.Check(core::Context::Background(), nullptr);
  ASSERT_TRUE(res);
  auto st = s.U.Apply(core::Context::Background(), *res, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "download b.txt: HTTP 404 for " + s.Srv.URL("/launcher/v1/files/b.txt"));
  // a.txt was fetched completely before b.txt failed, and still the old one is in place: nothing
  // is renamed until every download has succeeded.
  EXPECT_EQ(s.Dir.Read("game/a.txt"), "a1");
  EXPECT_EQ(s.Dir.Read("game/b.txt"), "b1");
  EXPECT_EQ(s.Dir.Read("game/version.txt"), "1\n");
  EXPECT_EQ(updater_test::NewFiles(s.Base), std::vector<std::string>{"a.txt.new"});  // kept for the clean-up
  // Called without a list of changed files, the clean-up has no update to continue and removes
  // every leftover download.
  ASSERT_TRUE(s.U.EnsureCleanState());
  EXPECT_TRUE(updater_test::NewFiles(s.Base).empty());
}

TEST(Apply, AWrongDigestDeletesItsDownloadAndChangesNothing) {
  Installation s;
  Release old("1", {{"a.txt", "a1"}});
  old.Install(s.Base);
  Release r("2", {{"a.txt", "a2"}});
  r.Serve(s.Srv);
  // As long as the entry: a longer body never reaches its digest (nothing past the size is read).
  s.Srv.SetBody(std::string(kFilesPrefix) + "a.txt", "t!");
  auto res = s.U.Check(core::Context::Background(), nullptr);
  ASSERT_TRUE(res);
  auto st = s.U.Apply(core::Context::Background(), *res, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "download a.txt: sha256 mismatch: got " + Sha("t!") + ", want " + Sha("a2"));
  EXPECT_EQ(s.Dir.Read("game/a.txt"), "a1");
  // A file with the wrong digest is deleted, unlike one cut short: its bytes are not a beginning
  // that a later update could continue.
  EXPECT_TRUE(updater_test::NewFiles(s.Base).empty());
  EXPECT_EQ(s.Dir.Read("game/version.txt"), "1\n");
}

TEST(Apply, ABodyLongerThanTheEntryIsRefusedEvenWhenTheDigestMatches) {
  // Nothing past the entry's size is written: a mirror cannot fill the disk.
  Installation s;
  std::string body = Bytes(100 * 1024, 3);
  s.Srv.SetBody("/launcher/v1/files/x.bin", body);
  updater::CheckResult res;
  FileEntry e = Entry("x.bin", body);
  // The digest is right for the whole 102400 bytes and only the size is wrong, so the refusal
  // cannot come from the digest.
  e.Size = 10;
  res.Changed = {e};
  Recorder rec;
  auto st = s.U.Apply(core::Context::Background(), res, rec.Fn());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "download x.bin: " + s.Srv.URL("/launcher/v1/files/x.bin") +
                                   " declares 102400 bytes, more than the entry's 10");
  std::int64_t most = 0;
  for (const auto& p : rec.Reports) most = std::max(most, p.BytesDone);
  // The declared length is enough to refuse, so no piece of the body is ever reported.
  EXPECT_EQ(most, 0);
  EXPECT_EQ(rec.Reports.front().BytesTotal, 10);
  EXPECT_TRUE(updater_test::NewFiles(s.Base).empty());
}

TEST(Apply, CancellingBetweenFilesStopsBeforeTheNext) {
  Installation s;
  Release r("2", {{"1.bin", Bytes(70000, 4)}, {"2.bin", Bytes(1000, 5)}});
  r.Serve(s.Srv);
  auto res = s.U.Check(core::Context::Background(), nullptr);
  ASSERT_TRUE(res);
  auto ctx = core::Context::Background().WithCancel();
  // The last piece of the first file cancels: that download completes, the second never starts.
  auto st = s.U.Apply(ctx, *res, [&](const Progress& p) {
    // Both conditions are needed: the start report of 2.bin also shows 70000 bytes done, but under
    // the other file name. Cancelling from the callback puts the cancellation exactly between the
    // two files.
    if (p.CurrentFile == "1.bin" && p.BytesDone == 70000) ctx.Cancel();
  });
  ASSERT_FALSE(st);
  // There is no "download ..." prefix, because the cancellation is noticed between files and
  // belongs to none of them.
  EXPECT_EQ(st.error().Text(), "context canceled");
  EXPECT_TRUE(st.error().Is(core::Errc::Canceled));
  EXPECT_EQ(s.Srv.Count(std::string(kFilesPrefix) + "2.bin"), 0);
  EXPECT_FALSE(fs::exists(s.Base / "1.bin"));
  EXPECT_TRUE(fs::exists(s.Base / "1.bin.new"));
}

// The part that arrived is kept for the next update to continue, and is never committed.
TEST(Apply, CancellingDuringAFileKeepsWhatArrived) {
  Installation s;
  Release r("2", {{"slow.bin", Bytes(300 * 1024, 6)}});
  r.Serve(s.Srv);
  // 300 KiB in pieces of 4096 bytes, 20 ms apart, makes 75 pieces and about a second and a half,
  // so a cancellation soon after the first bytes falls in the middle of the file.
  s.Srv.SetReply(std::string(kFilesPrefix) + "slow.bin", HttpReply().WithBody(r.Content.at("slow.bin")).Paced(4096, 20ms));
  auto res = s.U.Check(core::Context::Background(), nullptr);
  ASSERT_TRUE(res);
  auto ctx = core::Context::Background().WithCancel();
  std::atomic<bool> started{false};
  // Cancels from another thread, so the download has to be interrupted while it waits for data. It
  // starts counting at the first byte received, which makes sure there is something to keep.
  std::thread canceller([&] {
    while (!started) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  auto st = s.U.Apply(ctx, *res, [&](const Progress& p) {
    if (p.BytesDone > 0) started = true;
  });
  // Joined before the first ASSERT: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(core::Errc::Canceled));
  EXPECT_EQ(st.error().Text(),
            "download slow.bin: Get \"" + s.Srv.URL("/launcher/v1/files/slow.bin") + "\": context canceled");
  EXPECT_EQ(updater_test::NewFiles(s.Base), std::vector<std::string>{"slow.bin.new"});
  const std::string kept = s.Dir.Read("game/slow.bin.new");
  EXPECT_FALSE(kept.empty());
  EXPECT_LT(kept.size(), r.Content.at("slow.bin").size());
  // What is kept must be an exact beginning of the file, otherwise continuing from its length
  // would produce a wrong digest.
  EXPECT_TRUE(r.Content.at("slow.bin").starts_with(kept));
  EXPECT_FALSE(fs::exists(s.Base / "slow.bin"));
}

TEST(Apply, UnsafePathsAreRefusedBeforeAnyDownload) {
  using namespace std::string_literals;
  Installation s;
  s.Dir.Write("game/a.txt", "installed");
  for (std::string bad : {"../escape.txt"s, "a/../../escape.txt"s, "/tmp/abs.txt"s, "C:\\x.dll"s, ""s, "..\\win.txt"s,
                          "a.txt\0"s, "a\x1b.txt"s}) {
    updater::CheckResult res;
    // The good entry comes first, so an empty request log shows that all paths are examined before
    // the first download and not each one as its turn comes.
    res.Changed = {Entry("fine.txt", "fine"), Entry(bad, "evil")};
    s.Srv.ClearLog();
    auto st = s.U.Apply(core::Context::Background(), res, nullptr);
    ASSERT_FALSE(st) << bad;
    // The message quotes the path, so a NUL or an escape character shows up in escaped form.
    EXPECT_NE(st.error().Text().find(core::Quote(bad)), std::string::npos) << st.error().Text();
    EXPECT_TRUE(s.Srv.Requests().empty()) << bad;
  }
  // Two entries for one file: the second would find its download already used by the first.
  for (auto [first, second] : {std::pair{"a.txt", "a.txt"}, std::pair{"a.txt", "A.TXT"}, std::pair{"a.txt", "./a.txt"}}) {
    updater::CheckResult res;
    // The second path is the one reported, since the clash is found when it meets an earlier
    // entry. "A.TXT" and "./a.txt" count as the same file as "a.txt".
    res.Changed = {Entry(first, "one"), Entry(second, "two")};
    s.Srv.ClearLog();
    auto st = s.U.Apply(core::Context::Background(), res, nullptr);
    ASSERT_FALSE(st) << second;
    EXPECT_NE(st.error().Text().find(core::Quote(second)), std::string::npos) << st.error().Text();
    EXPECT_TRUE(s.Srv.Requests().empty()) << second;
  }
  EXPECT_EQ(s.Dir.Read("game/a.txt"), "installed");
  // This is where "../escape.txt" would land, one level above the installation.
  EXPECT_FALSE(fs::exists(s.Dir / "escape.txt"));
  EXPECT_FALSE(fs::exists(s.Base / "fine.txt.new"));
}

// A download that has gone (another launcher's clean-up, say) is a failed commit; the installed
// file it was meant to replace stays.
TEST(Apply, AVanishedDownloadNeverCostsTheInstalledFile) {
  Installation s;
  Release old("1", {{"a.txt", "a1"}});
  old.Install(s.Base);
  Release r("2", {{"a.txt", "a2"}});
  r.Serve(s.Srv);
  auto res = s.U.Check(core::Context::Background(), nullptr);
  ASSERT_TRUE(res);
  int reports = 0;
  auto st = s.U.Apply(core::Context::Background(), *res, [&](const Progress& p) {
    // "applying" is reported after all downloads are complete and before the first rename, so
    // removing the file here leaves the commit with nothing to rename.
    if (p.Stage == "applying" && ++reports == 1) fs::remove(s.Base / "a.txt.new");
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("commit " + (s.Base / "a.txt").string() + ": ")) << st.error().Text();
  // The old file must not be removed ahead of the rename, or this failure would leave neither
  // version on disk.
  EXPECT_EQ(s.Dir.Read("game/a.txt"), "a1");
  EXPECT_EQ(s.Dir.Read("game/version.txt"), "1\n");
}

TEST(Apply, AFailedCommitKeepsTheEarlierReplacementsAndNoRecord) {
  Installation s;
  Release old("1", {{"a.txt", "a1"}, {"b.txt", "b1"}, {"c.txt", "c1"}});
  old.Install(s.Base);
  Release r("2", {{"a.txt", "a2"}, {"b.txt", "b2"}, {"c.txt", "c2"}});
  r.Serve(s.Srv);
  auto res = s.U.Check(core::Context::Background(), nullptr);
  ASSERT_TRUE(res);
  // A non-empty directory where b.txt should go cannot be replaced.
  fs::remove(s.Base / "b.txt");
  // Placed after the check and before Apply, so the downloads all succeed and the obstacle is met
  // during the commit.
  s.Dir.Write("game/b.txt/held.txt", "x");
  auto st = s.U.Apply(core::Context::Background(), *res, nullptr);
  ASSERT_FALSE(st);
  std::string target = (s.Base / "b.txt").string();
  EXPECT_TRUE(st.error().Text().starts_with("commit " + target + ": rename ")) << st.error().Text();
  // Files are committed in order: a.txt is replaced, b.txt fails, and c.txt is never reached, so
  // its download stays beside the old file.
  EXPECT_EQ(s.Dir.Read("game/a.txt"), "a2");
  EXPECT_EQ(s.Dir.Read("game/c.txt"), "c1");
  EXPECT_TRUE(fs::exists(s.Base / "c.txt.new"));
  EXPECT_EQ(s.Dir.Read("game/version.txt"), "1\n");

  // The next run sees the old record and fetches all three again.
  fs::remove_all(s.Base / "b.txt");
  ASSERT_TRUE(s.U.EnsureCleanState());
  res = s.U.Check(core::Context::Background(), nullptr);
  ASSERT_TRUE(res);
  // a.txt already holds the new bytes but is listed again, because the comparison uses the record,
  // which still has the old digest. Writing the record last is what makes an interrupted commit
  // repeatable.
  EXPECT_EQ(res->Changed.size(), 3u);
  ASSERT_TRUE(s.U.Apply(core::Context::Background(), *res, nullptr));
  EXPECT_EQ(s.Dir.Read("game/b.txt"), "b2");
}

TEST(Apply, AnEmptyDirectoryInTheWayIsReplaced) {
  Installation s;
  // POSIX rename does not put a file over a directory, even an empty one, so the directory has to
  // be removed first. A directory with something in it is left alone, as the failed commit above
  // shows.
  fs::create_directories(s.Base / "x.txt");
  updater::CheckResult res;
  res.Changed = {Entry("x.txt", "file now")};
  s.Srv.SetBody("/launcher/v1/files/x.txt", "file now");
  ASSERT_TRUE(s.U.Apply(core::Context::Background(), res, nullptr));
  EXPECT_EQ(s.Dir.Read("game/x.txt"), "file now");
}

TEST(Apply, OverTlsWithTheUpdatersOwnClient) {
  if (!testing_support::kServersHaveTls) GTEST_SKIP() << testing_support::kNoTls;
  TempDir dir;
  HttpServer srv(HttpServer::kTls);
  Release r("2", {{"a.txt", "secure alpha"}});
  r.Serve(srv);
  auto u = MakeUpdater(dir / "game", srv);
  auto res = u.Check(core::Context::Background(), nullptr);
  ASSERT_FALSE(res);  // the shared client does not trust the test certificate
  // A client that is given the server's certificate file replaces the shared one for this updater
  // alone. The success that follows shows that Check and Apply both go through Client.
  u.Client = platform::NewHttpClient(srv.CaFile().string());
  res = u.Check(core::Context::Background(), nullptr);
  ASSERT_TRUE(res) << res.error().Text();
  ASSERT_TRUE(u.Apply(core::Context::Background(), *res, nullptr));
  EXPECT_EQ(dir.Read("game/a.txt"), "secure alpha");
}

TEST(MarkAsCurrent, WritesManifestThenVersion) {
  Installation s;
  Release r("8", {{"a.txt", "a"}});
  ASSERT_TRUE(s.U.MarkAsCurrent(r.Manifest));
  EXPECT_EQ(s.Dir.Read("game/manifest.local.json"), updater::EncodeManifest(r.Manifest));
  EXPECT_EQ(s.Dir.Read("game/version.txt"), "8\n");

  // The manifest cannot be written, so the version must stay at 8. Were the version written first,
  // it would read 9 beside the manifest of release 8.
  s.U.ManifestFile = "blocked/manifest.local.json";
  s.Dir.Write("game/blocked/manifest.local.json/x", "");  // a non-empty directory in the way
  Release r9("9", {});
  EXPECT_FALSE(s.U.MarkAsCurrent(r9.Manifest));
  EXPECT_EQ(s.Dir.Read("game/version.txt"), "8\n");
}

// --- Launcher update (failures; the success path runs in a separate process, see selfupdate) --

TEST(ApplySelfUpdate, RefusesWithoutEntryOrPathAndStartsNothingOnABadDownload) {
  Installation s;
  TempDir tmp("selftmp");
  // Points temporary files at an empty directory of the test's own, so a replacement script
  // written there would be seen by the emptiness check below.
  setenv("TMPDIR", tmp.Path().c_str(), 1);
  // Both the entry and the executable path are missing at this point; the entry is the one
  // reported, so it is examined first.
  EXPECT_EQ(s.U.ApplySelfUpdate(core::Context::Background(), nullptr, nullptr).error().Text(),
            "self-update: entry is nil");
  FileEntry e = Entry("bin/Launcher.EXE", "launcher v2");
  EXPECT_EQ(s.U.ApplySelfUpdate(core::Context::Background(), &e, nullptr).error().Text(),
            "self-update: SelfExePath is empty");

  auto exe = s.Dir.Write("game/run me", "launcher v1");
  s.U.SelfExePath = exe;
  // The manifest's base URL is not used for the launcher: it comes from the derived base.
  s.Srv.SetBody("/launcher/v1/files/bin/Launcher.EXE", "launcher v3");
  Recorder rec;
  auto st = s.U.ApplySelfUpdate(core::Context::Background(), &e, rec.Fn());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "download launcher: sha256 mismatch: got " + Sha("launcher v3") + ", want " + Sha("launcher v2"));
  EXPECT_EQ(s.Srv.Count("/launcher/v1/files/bin/Launcher.EXE"), 1);
  // The download goes beside the running executable under its own name plus ".new", and a wrong
  // digest must leave neither that file nor a changed executable.
  EXPECT_FALSE(fs::exists(s.Base / "run me.new"));
  EXPECT_EQ(s.Dir.Read("game/run me"), "launcher v1");
  EXPECT_TRUE(fs::is_empty(tmp.Path()));  // no script written
  ASSERT_GE(rec.Reports.size(), 2u);
  EXPECT_EQ(rec.Reports[0].Message, "Скачивание обновления лаунчера...");
  EXPECT_EQ(rec.Reports[0].CurrentFile, "bin/Launcher.EXE");
  EXPECT_EQ(rec.Reports[0].FilesTotal, 1);
  EXPECT_EQ(rec.Reports[0].BytesTotal, e.Size);
  // Reports of the launcher's pieces carry no file name, unlike the opening one. The whole body of
  // 11 bytes arrives in a single piece here.
  EXPECT_EQ(rec.Reports[1].CurrentFile, "");
  EXPECT_EQ(rec.Reports[1].BytesDone, static_cast<std::int64_t>(std::string("launcher v3").size()));

  // An entry with its own URL is fetched from there.
  e.URL = s.Srv.URL("/elsewhere/l.exe");
  st = s.U.ApplySelfUpdate(core::Context::Background(), &e, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "download launcher: HTTP 404 for " + e.URL);
  unsetenv("TMPDIR");
}

}  // namespace
