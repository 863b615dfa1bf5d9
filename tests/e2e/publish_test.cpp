// The publish tool as a release manager runs it: a real folder, the real binary, the manifest read
// back with the launcher's own decoder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/base64.h"
#include "core/fs.h"
#include "platform/sha256.h"
#include "platform/signature.h"
#include "services/http_server.h"
#include "support/tempdir.h"
#include "updater/updater.h"
#include "support/x_session.h"

namespace {

namespace fs = std::filesystem;
using namespace window_test;
using testing_support::HttpServer;
using testing_support::TempDir;

const fs::path kPublish = PUBLISH_EXE;

struct Run {
  int Code = -1;
  std::string Err;
  std::string Out;
};

Run Publish(const TempDir& dir, std::vector<std::string> args) {
  SpawnSpec launch;
  launch.Argv = {kPublish.string()};
  launch.Argv.insert(launch.Argv.end(), args.begin(), args.end());
  launch.StderrFile = (dir / "publish.err").string();
  launch.StdoutFile = (dir / "publish.out").string();
  auto c = Child::Start(launch);
  if (!c) return {};
  Run r;
  r.Code = (*c)->Wait(std::chrono::seconds(60)).value_or(-1);
  r.Err = dir.Read("publish.err");
  r.Out = dir.Read("publish.out");
  return r;
}

std::string Sha(const std::string& s) {
  platform::Sha256 h;
  h.Update(s);
  return h.FinishHex();
}

TEST(Publish, ListsEveryFileWithSizeAndDigestUnderForwardSlashPaths) {
  TempDir dir("publish");
  const std::string big(3 * 1024 * 1024 + 7, 'x');
  dir.Write("release/data/world.pak", big);
  dir.Write("release/maps/Old Town/север.map", "карта\n");
  dir.Write("release/empty.txt", "");
  dir.Write("release/manifest.json", "an older manifest, not part of the release");
  dir.Write("new-launcher", "launcher bytes");
  fs::create_symlink("/etc/hostname", dir / "release/link");

  auto r = Publish(dir, {"--dir", (dir / "release").string(), "--version", "1.2.0", "--out",
                         (dir / "release/manifest.json").string(), "--notes", "Осенний патч", "--base-url",
                         "http://127.0.0.1:9/files/", "--released-at", "2025-03-05T12:00:00+03:00", "--launcher",
                         (dir / "new-launcher").string(), "--jobs", "3"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_NE(r.Err.find("hashed 4/4 files"), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("skipping link"), std::string::npos) << r.Err;

  auto m = updater::LoadLocalManifest(dir / "release/manifest.json");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->Version, "1.2.0");
  EXPECT_EQ(m->Notes, "Осенний патч");
  EXPECT_EQ(m->BaseURL, "http://127.0.0.1:9/files/");
  ASSERT_TRUE(m->ReleasedAt);
  EXPECT_EQ(core::FormatRFC3339(*m->ReleasedAt), "2025-03-05T12:00:00+03:00");
  ASSERT_EQ(m->Entries().size(), 4u);
  const std::vector<updater::FileEntry> want = {
      {"data/world.pak", static_cast<std::int64_t>(big.size()), Sha(big), ""},
      {"empty.txt", 0, Sha(""), ""},
      {"launcher.exe", 14, Sha("launcher bytes"), ""},
      {"maps/Old Town/север.map", 11, Sha("карта\n"), ""},
  };
  EXPECT_EQ(m->Entries(), want);
  EXPECT_EQ(dir.Read("release/launcher.exe"), "launcher bytes");
}

TEST(Publish, RefusesBadInputWithoutWritingAManifest) {
  TempDir dir("publish-bad");
  dir.Write("release/a.txt", "a");
  const std::string out = (dir / "manifest.json").string();

  auto missing = Publish(dir, {"--dir", (dir / "nowhere").string(), "--version", "1", "--out", out});
  EXPECT_EQ(missing.Code, 2);
  EXPECT_NE(missing.Err.find("not a directory"), std::string::npos) << missing.Err;

  auto noVersion = Publish(dir, {"--dir", (dir / "release").string(), "--out", out});
  EXPECT_EQ(noVersion.Code, 2);

  auto badTime = Publish(dir, {"--dir", (dir / "release").string(), "--version", "1", "--out", out,
                               "--released-at", "yesterday"});
  EXPECT_EQ(badTime.Code, 1);
  EXPECT_NE(badTime.Err.find("--released-at"), std::string::npos) << badTime.Err;

  auto badLauncher = Publish(dir, {"--dir", (dir / "release").string(), "--version", "1", "--out", out,
                                   "--launcher", (dir / "no-such-launcher").string()});
  EXPECT_EQ(badLauncher.Code, 1);
  EXPECT_NE(badLauncher.Err.find("copy launcher"), std::string::npos) << badLauncher.Err;
  EXPECT_FALSE(fs::exists(out));

  // File permissions do not stop root, so the unreadable case needs an ordinary user.
  if (::geteuid() != 0) {
    dir.Write("release/secret.bin", "s");
    fs::permissions(dir / "release/secret.bin", fs::perms::none);
    auto unreadable = Publish(dir, {"--dir", (dir / "release").string(), "--version", "1", "--out", out});
    EXPECT_EQ(unreadable.Code, 1);
    EXPECT_NE(unreadable.Err.find("open " + (dir / "release/secret.bin").string()), std::string::npos)
        << unreadable.Err;
    EXPECT_FALSE(fs::exists(out));
  }
}

// What a launcher could not take is refused before anything is written: a name that downloads
// take beside their targets, and two files under one launcher name.
TEST(Publish, RefusesNamesALauncherCouldNotTake) {
  struct Case {
    std::vector<std::string> Files;
    std::string Says;  // empty: published
  } cases[] = {
      {{"data/a.new"}, "\"data/a.new\": a name ending in \".new\""},
      {{"b.NEW", "b"}, "\"b.NEW\": a name ending in \".new\""},
      {{"maps/c.New. "}, "a name ending in \".new\""},
      {{"bin/launcher.exe", "launcher.exe"}, "\"bin/launcher.exe\" and \"launcher.exe\": two files named launcher.exe"},
      {{"launcher", "tools/Launcher"}, "\"launcher\" and \"tools/Launcher\": two files named launcher"},
      {{"renewal.bin", "a.newer", "new", "bin/launcher.exe", "launcher"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Files.front());
    TempDir dir("publish-names");
    for (const auto& f : c.Files) dir.Write("release/" + f, f);
    const fs::path out = dir / "manifest.json";
    auto r = Publish(dir, {"--dir", (dir / "release").string(), "--version", "1", "--out", out.string()});
    if (c.Says.empty()) {
      EXPECT_EQ(r.Code, 0) << r.Err;
      continue;
    }
    EXPECT_EQ(r.Code, 1);
    EXPECT_NE(r.Err.find(c.Says), std::string::npos) << r.Err;
    EXPECT_FALSE(fs::exists(out));
  }
}

// --launcher puts each system's launcher under the name that system's launcher looks for.
TEST(Publish, EachLauncherGoesInUnderItsSystemsName) {
  TempDir dir("publish-launchers");
  dir.Write("release/readme.txt", "r");
  dir.Write("windows-build", "not really a Windows program");
  const std::string elf = core::ReadFile(kPublish).value();
  auto r = Publish(dir, {"--dir", (dir / "release").string(), "--version", "1", "--out",
                         (dir / "manifest.json").string(), "--launcher", kPublish.string(), "--launcher",
                         (dir / "windows-build").string()});
  ASSERT_EQ(r.Code, 0) << r.Err;
  auto m = updater::LoadLocalManifest(dir / "manifest.json");
  ASSERT_TRUE(m) << m.error().Text();
  const std::vector<updater::FileEntry> want = {
      {"launcher", static_cast<std::int64_t>(elf.size()), Sha(elf), ""},
      {"launcher.exe", 28, Sha("not really a Windows program"), ""},
      {"readme.txt", 1, Sha("r"), ""},
  };
  EXPECT_EQ(m->Entries(), want);
  EXPECT_NE(r.Err.find("warning: launcher.exe: not a Windows x86-64 program (PE image); launchers will refuse it"),
            std::string::npos)
      << r.Err;
  EXPECT_EQ(r.Err.find("warning: launcher:"), std::string::npos) << r.Err;

  // Two for one system: which one was meant?
  auto twice = Publish(dir, {"--dir", (dir / "release").string(), "--version", "1", "--out",
                             (dir / "manifest.json").string(), "--launcher", kPublish.string(), "--launcher",
                             kPublish.string()});
  EXPECT_EQ(twice.Code, 2);
  EXPECT_NE(twice.Err.find("both go in as launcher"), std::string::npos) << twice.Err;
}

// A release manager's whole round: a key pair, a signed release, and a launcher holding the public
// key that updates from the folder as a web server serves it.
TEST(Publish, KeygenAndSignedReleaseRoundTrip) {
  TempDir dir("publish-signed");
  const fs::path key = dir / "keys/release.pem";
  fs::create_directories(key.parent_path());
  auto gen = Publish(dir, {"--keygen", "--key-out", key.string()});
  ASSERT_EQ(gen.Code, 0) << gen.Err;
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(dir.Read("keys/release.pem").starts_with("-----BEGIN PRIVATE KEY-----\n"));
  const std::string pubText = dir.Read("keys/release.pem.pub");
  EXPECT_EQ(gen.Out, pubText);
  auto pub = core::Base64Decode(pubText.substr(0, pubText.size() - 1));
  ASSERT_TRUE(pub);
  ASSERT_EQ(pub->size(), 32u);

  // A second key over the first would orphan every installation that trusts it.
  auto again = Publish(dir, {"--keygen", "--key-out", key.string()});
  EXPECT_EQ(again.Code, 1);
  EXPECT_NE(again.Err.find("File exists"), std::string::npos) << again.Err;
  EXPECT_EQ(dir.Read("keys/release.pem.pub"), pubText);

  HttpServer srv;
  dir.Write("release/data/world.pak", "world 2");
  dir.Write("release/manifest.json.sig", "a stale signature, never a release file");
  const fs::path out = dir / "release/manifest.json";
  auto signedRun = Publish(dir, {"--dir", (dir / "release").string(), "--version", "2.0.0", "--out", out.string(),
                                 "--base-url", srv.URL("/launcher/v1/"), "--sign-key", key.string()});
  ASSERT_EQ(signedRun.Code, 0) << signedRun.Err;
  const std::string manifest = dir.Read("release/manifest.json");
  const std::string sigText = dir.Read("release/manifest.json.sig");
  ASSERT_TRUE(sigText.ends_with("\n"));
  auto sig = core::Base64Decode(sigText.substr(0, sigText.size() - 1));
  ASSERT_TRUE(sig);
  ASSERT_EQ(sig->size(), 64u);
  std::array<std::uint8_t, 32> k;
  std::array<std::uint8_t, 64> sg;
  std::copy(pub->begin(), pub->end(), k.begin());
  std::copy(sig->begin(), sig->end(), sg.begin());
  EXPECT_TRUE(platform::VerifyEd25519(k, manifest, sg));
  auto m = updater::DecodeManifest(manifest, true);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->Entries().size(), 1u);
  EXPECT_EQ(m->Entries()[0].Path, "data/world.pak");

  srv.ServeDir("/launcher/v1/", dir / "release");
  updater::Updater u;
  u.BaseDir = dir / "game";
  fs::create_directories(u.BaseDir);
  u.ManifestURL = srv.URL("/launcher/v1/manifest.json");
  u.VersionFile = "version.txt";
  u.ManifestFile = "manifest.local.json";
  u.PublicKey = *pub;
  auto res = u.Check(core::Context::Background(), nullptr);
  ASSERT_TRUE(res) << res.error().Text();
  ASSERT_TRUE(u.Apply(core::Context::Background(), *res, nullptr));
  EXPECT_EQ(dir.Read("game/data/world.pak"), "world 2");

  // Without --sign-key the manifest is written as before and the signature is left alone.
  auto unsignedRun = Publish(dir, {"--dir", (dir / "release").string(), "--version", "2.0.1", "--out", out.string()});
  ASSERT_EQ(unsignedRun.Code, 0) << unsignedRun.Err;
  EXPECT_EQ(dir.Read("release/manifest.json.sig"), sigText);
}

TEST(Publish, ABadSigningKeyWritesNothing) {
  TempDir dir("publish-badkey");
  dir.Write("release/a.txt", "a");
  dir.Write("not-a-key.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  const std::string out = (dir / "manifest.json").string();
  for (const fs::path key : {dir / "not-a-key.pem", dir / "missing.pem"}) {
    SCOPED_TRACE(key.string());
    auto r = Publish(dir, {"--dir", (dir / "release").string(), "--version", "1", "--out", out, "--sign-key",
                           key.string()});
    EXPECT_EQ(r.Code, 1);
    EXPECT_NE(r.Err.find("--sign-key: "), std::string::npos) << r.Err;
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(out + ".sig"));
  }
  EXPECT_EQ(Publish(dir, {"--keygen"}).Code, 2);
}

}  // namespace

namespace {

std::string TreeFile(const TempDir& dir, const std::string& rel) { return dir.Read(fs::path("www/launcher") / rel); }

TEST(PublishTree, LaysTheReleaseOutUnderTheDefaultPathsAndFollowsTheNextRelease) {
  TempDir dir("publish-tree");
  dir.Write("release/data/world.pak", "world v1");
  dir.Write("release/maps/Old Town/север.map", "карта");
  dir.Write("release/old/gone.bin", "leaves in the next release");
  dir.Write("news.json", R"({"items":[{"id":"n1","title":"Autumn"}]})");
  dir.Write("servers.json", R"({"items":[]})");
  dir.Write("images/news1.png", "png");
  // Written beside the manifest by an earlier step of the release (a signature): the tree
  // carries it beside its manifest.
  dir.Write("out/manifest.json.sig", "signature v1");

  auto r = Publish(dir, {"--dir", (dir / "release").string(), "--version", "1.0.0", "--out",
                         (dir / "out/manifest.json").string(), "--tree", (dir / "www").string(), "--news",
                         (dir / "news.json").string(), "--servers", (dir / "servers.json").string(), "--images",
                         (dir / "images").string()});
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(TreeFile(dir, "v1/manifest"), dir.Read("out/manifest.json"));
  EXPECT_EQ(TreeFile(dir, "v1/manifest.sig"), "signature v1");
  EXPECT_EQ(TreeFile(dir, "v1/news"), dir.Read("news.json"));
  EXPECT_EQ(TreeFile(dir, "v1/servers"), dir.Read("servers.json"));
  EXPECT_EQ(TreeFile(dir, "images/news1.png"), "png");
  EXPECT_EQ(TreeFile(dir, "v1/files/maps/Old Town/север.map"), "карта");
  // The same file system: links, not copies.
  EXPECT_TRUE(fs::equivalent(dir / "release/data/world.pak", dir / "www/launcher/v1/files/data/world.pak"));
  auto m = updater::LoadLocalManifest(dir / "www/launcher/v1/manifest");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->Version, "1.0.0");
  EXPECT_EQ(m->Entries().size(), 3u);

  // The next release, into the same tree and this time without --out: a file changes (replaced,
  // as an editor saves it), one leaves; the signature of the old manifest is not carried on, and
  // a leftover of an interrupted run goes.
  fs::remove(dir / "release/data/world.pak");
  dir.Write("release/data/world.pak", "world v2");
  fs::remove_all(dir / "release/old");
  dir.Write("www/launcher/v1/files/data/.~publish-world.pak", "interrupted");
  fs::remove(dir / "out/manifest.json.sig");
  r = Publish(dir, {"--dir", (dir / "release").string(), "--version", "1.1.0", "--tree", (dir / "www").string()});
  ASSERT_EQ(r.Code, 0) << r.Err;
  m = updater::LoadLocalManifest(dir / "www/launcher/v1/manifest");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->Version, "1.1.0");
  EXPECT_EQ(dir.Read("out/manifest.json").find("1.1.0"), std::string::npos) << "--out was not given";
  EXPECT_EQ(TreeFile(dir, "v1/files/data/world.pak"), "world v2");
  EXPECT_FALSE(fs::exists(dir / "www/launcher/v1/files/old")) << "a release's leftovers are removed, folders too";
  EXPECT_FALSE(fs::exists(dir / "www/launcher/v1/files/data/.~publish-world.pak"));
  // Written by neither run beside this manifest: publish writes no signature itself, so the old
  // one stays, as it would beside --out.
  EXPECT_EQ(TreeFile(dir, "v1/manifest.sig"), "signature v1");
  // Feeds and pictures not given this time stay as they were.
  EXPECT_EQ(TreeFile(dir, "v1/news"), dir.Read("news.json"));
  EXPECT_EQ(TreeFile(dir, "images/news1.png"), "png");

  // Published once more with --out: the companion that is gone beside --out leaves the tree.
  r = Publish(dir, {"--dir", (dir / "release").string(), "--version", "1.1.1", "--out",
                    (dir / "out/manifest.json").string(), "--tree", (dir / "www").string()});
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_FALSE(fs::exists(dir / "www/launcher/v1/manifest.sig"));
  EXPECT_EQ(TreeFile(dir, "v1/manifest"), dir.Read("out/manifest.json"));
}

// The tree serves the release's launcher through a hard link: a new one is written beside it and
// renamed, so a run that fails afterwards leaves the served launcher matching the served manifest.
TEST(PublishTree, ALauncherIsNeverWrittenIntoAServedFile) {
  TempDir dir("publish-tree-launcher");
  dir.Write("release/data/a.bin", "a");
  dir.Write("build-1", "launcher one");
  dir.Write("build-2", "launcher two");
  auto r = Publish(dir, {"--dir", (dir / "release").string(), "--version", "1", "--tree", (dir / "www").string(),
                         "--launcher", (dir / "build-1").string()});
  ASSERT_EQ(r.Code, 0) << r.Err;
  ASSERT_TRUE(fs::equivalent(dir / "release/launcher.exe", dir / "www/launcher/v1/files/launcher.exe"));

  // The next run fails once the launcher is in the release: a name it cannot publish.
  dir.Write("release/data/a\\b.bin", "b");
  r = Publish(dir, {"--dir", (dir / "release").string(), "--version", "2", "--tree", (dir / "www").string(),
                    "--launcher", (dir / "build-2").string()});
  ASSERT_EQ(r.Code, 1) << r.Err;
  EXPECT_EQ(TreeFile(dir, "v1/files/launcher.exe"), "launcher one");
  auto m = updater::LoadLocalManifest(dir / "www/launcher/v1/manifest");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->Version, "1");
  auto idx = updater::FindLauncherEntry(m->Entries(), "launcher.exe");
  ASSERT_TRUE(idx);
  EXPECT_EQ(m->Entries()[*idx].SHA256, Sha(TreeFile(dir, "v1/files/launcher.exe")));
  EXPECT_EQ(dir.Read("release/launcher.exe"), "launcher two");
}

// A tree on another file system gets copies, readable by the web server's user even when the
// release's files are private to their owner.
TEST(PublishTree, CopiesAcrossFileSystemsReadableByEveryone) {
  TempDir dir("publish-tree-copy");
  struct stat a{}, b{};
  if (::stat("/dev/shm", &b) != 0 || ::stat(dir.Path().c_str(), &a) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "/dev/shm is not a file system of its own here";
  const fs::path tree = fs::path("/dev/shm") / dir.Path().filename();
  struct Cleanup {
    fs::path P;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(P, ec);
    }
  } cleanup{tree};
  dir.Write("release/data/secret.pak", "private bytes");
  fs::permissions(dir / "release/data/secret.pak", fs::perms::owner_read | fs::perms::owner_write);

  auto r = Publish(dir, {"--dir", (dir / "release").string(), "--version", "1", "--tree", tree.string()});
  ASSERT_EQ(r.Code, 0) << r.Err;
  const fs::path copy = tree / "launcher/v1/files/data/secret.pak";
  EXPECT_FALSE(fs::equivalent(dir / "release/data/secret.pak", copy));
  EXPECT_EQ(core::ReadFile(copy).value_or("<unreadable>"), "private bytes");
  EXPECT_NE(fs::status(copy).permissions() & fs::perms::others_read, fs::perms::none);
  EXPECT_NE(r.Err.find("1 copied"), std::string::npos) << r.Err;
}

TEST(PublishTree, RefusesABrokenTreeBeforeWritingAnything) {
  TempDir dir("publish-tree-bad");
  dir.Write("release/a.txt", "a");
  dir.Write("release/launcher/v1/b.txt", "b");
  dir.Write("bad.json", "{\"items\":");
  dir.Write("not-object.json", "[1,2]");
  dir.Write("items-object.json", R"({"items":{"id":"1"}})");
  // A release kept where the tree serves its files, and pictures kept in the tree's folder.
  dir.Write("www2/launcher/v1/files/c.txt", "c");
  const std::string www2 = (dir / "www2").string();
  const std::string release = (dir / "release").string();
  const std::string www = (dir / "www").string();
  struct Case {
    std::string Name;
    std::vector<std::string> Args;
    int Code;
    std::string Says;
  };
  const std::vector<Case> cases = {
      {"feeds without a tree", {"--out", (dir / "m.json").string(), "--news", (dir / "bad.json").string()}, 1,
       "give --tree"},
      {"release inside the tree", {"--dir", (dir / "www2/launcher/v1/files").string(), "--tree", www2}, 1,
       "overlap"},
      {"tree inside the release", {"--tree", release}, 1, "overlap"},
      {"news not JSON", {"--tree", www, "--news", (dir / "bad.json").string()}, 1, "parse"},
      {"servers not an object", {"--tree", www, "--servers", (dir / "not-object.json").string()}, 1,
       "not a JSON object"},
      {"items not an array", {"--tree", www, "--news", (dir / "items-object.json").string()}, 1,
       "\"items\" is not an array"},
      {"images not a folder", {"--tree", www, "--images", (dir / "bad.json").string()}, 1, "not a directory"},
      {"pictures holding the tree", {"--tree", www2, "--images", www2}, 1, "overlap"},
      {"neither --out nor --tree", {}, 2, "--out (or --tree)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string> args = {"--dir", release, "--version", "1"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    auto r = Publish(dir, args);
    EXPECT_EQ(r.Code, c.Code) << r.Err;
    EXPECT_NE(r.Err.find(c.Says), std::string::npos) << r.Err;
    EXPECT_FALSE(fs::exists(dir / "www")) << "nothing of the tree is written";
    EXPECT_FALSE(fs::exists(dir / "release/launcher/v1/manifest"));
    EXPECT_FALSE(fs::exists(dir / "www2/launcher/v1/manifest"));
    EXPECT_FALSE(fs::exists(dir / "m.json"));
  }
}

}  // namespace
