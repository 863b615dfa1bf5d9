// Signed releases against the loopback server: the manifest's detached signature, checked with
// the installation's key before anything of the manifest is used, and no going back to an older
// release.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <memory>

#include "core/base64.h"
#include "fixture.h"
#include "support/tempdir.h"
#include "updater/release_signature.h"

namespace {

using namespace updater_test::names;

const std::string kSigPath = std::string(kManifestPath) + ".sig";

// A fresh Ed25519 key pair, as the publisher makes one.
class Signer {
 public:
  Signer() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                   EVP_PKEY_CTX_free);
    EVP_PKEY* k = nullptr;
    if (ctx && EVP_PKEY_keygen_init(ctx.get()) == 1 && EVP_PKEY_keygen(ctx.get(), &k) == 1) key_.reset(k);
  }
  std::string PublicKey() const {
    std::string raw(32, '\0');
    std::size_t n = raw.size();
    EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()), &n);
    return raw;
  }
  // The signature file's content: base64 of the 64 signature bytes and a line feed.
  std::string SignatureFile(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::string sig(64, '\0');
    std::size_t n = sig.size();
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    return core::Base64Encode(sig) + "\n";
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
};

// An installation that trusts one key, and the server that publishes to it.
struct Scene {
  TempDir Dir{"signed"};
  HttpServer Srv;
  fs::path Base = Dir / "game";
  Signer Studio;
  updater::Updater U = MakeUpdater(Base, Srv);
  Scene() {
    fs::create_directories(Base);
    U.PublicKey = Studio.PublicKey();
  }
  // Publishes the release, its manifest signed by signer; gives the manifest and signature served.
  std::pair<std::string, std::string> Publish(const Release& r, const Signer& signer) {
    r.Serve(Srv);
    const std::string manifest = updater::EncodeManifest(r.Manifest);
    const std::string sig = signer.SignatureFile(manifest);
    Srv.SetBody(kSigPath, sig);
    return {manifest, sig};
  }
  core::Status Update() {
    auto res = U.Check(core::Context::Background(), nullptr);
    if (!res) return std::unexpected(res.error());
    return U.Apply(core::Context::Background(), *res, nullptr);
  }
};

const Release kV110("1.1.0", {{"data/world.pak", "world 1.1"}, {"bin/game.bin", "game 1.1"}});
const Release kV120("1.2.0", {{"data/world.pak", "world 1.2"}, {"bin/game.bin", "game 1.2"}});
const Release kV130("1.3.0", {{"data/world.pak", "world 1.3"}, {"bin/game.bin", "game 1.3"}});

TEST(SignedRelease, ASignedReleaseUpdatesAndWithoutAKeyNoSignatureIsAsked) {
  {
    Scene s;
    s.Publish(kV120, s.Studio);
    ASSERT_TRUE(s.Update());
    EXPECT_EQ(s.Dir.Read("game/data/world.pak"), "world 1.2");
    EXPECT_EQ(s.Dir.Read("game/version.txt"), "1.2.0\n");
    EXPECT_EQ(s.Srv.Count(kSigPath), 1);

    // A signature file with other white space around the base64 text is the same signature.
    const auto [manifest, sig] = s.Publish(kV130, s.Studio);
    s.Srv.SetBody(kSigPath, "\r\n " + sig.substr(0, sig.size() - 1) + " \r\n");
    auto st = s.Update();
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(s.Dir.Read("game/version.txt"), "1.3.0\n");
  }
  {
    // Without the setting: today's behaviour, an unsigned manifest and no signature request,
    // and an older release is just another release.
    Scene s;
    s.U.PublicKey.reset();
    kV120.Install(s.Base);
    kV110.Serve(s.Srv);
    auto st = s.Update();
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(s.Dir.Read("game/data/world.pak"), "world 1.1");
    EXPECT_EQ(s.Srv.Count(kSigPath), 0);
  }
}

// Every refusal leaves the installation as it was and fetches no game file. Where the check let a
// manifest through, the test goes on to apply it, which shows the damage.
TEST(SignedRelease, RefusedManifestsTouchNothing) {
  const Signer intruder;
  struct Case {
    const char* Name;
    std::function<void(Scene&)> Serve;
    std::string Error;
  } cases[] = {
      {"tampered manifest",
       [](Scene& s) {
         auto [manifest, sig] = s.Publish(kV130, s.Studio);
         manifest[manifest.find("\"1.3.0\"") + 3] = '4';  // one byte: the version reads 1.4.0
         s.Srv.SetBody(kManifestPath, manifest, "application/json");
       },
       "fetch manifest: verify manifest signature: signature does not match"},
      {"signed with another key", [&](Scene& s) { s.Publish(kV130, intruder); },
       "fetch manifest: verify manifest signature: signature does not match"},
      {"no signature",
       [](Scene& s) {
         s.Publish(kV130, s.Studio);
         s.Srv.Remove(kSigPath);
       },
       "fetch manifest: verify manifest signature: fetch signature: HTTP 404: 404 Not Found"},
      {"signature server failing",
       [](Scene& s) {
         s.Publish(kV130, s.Studio);
         s.Srv.SetStatus(kSigPath, 503, "Service Unavailable");
       },
       "fetch manifest: verify manifest signature: fetch signature: HTTP 503: 503 Service Unavailable"},
      {"signature not base64",
       [](Scene& s) {
         s.Publish(kV130, s.Studio);
         s.Srv.SetBody(kSigPath, "<html>not here</html>\n");
       },
       "fetch manifest: verify manifest signature: malformed signature: want the base64 of 64 bytes"},
      {"signature of 63 bytes",
       [](Scene& s) {
         auto [manifest, sig] = s.Publish(kV130, s.Studio);
         s.Srv.SetBody(kSigPath, core::Base64Encode(core::Base64Decode(sig.substr(0, 88)).value().substr(0, 63)));
       },
       "fetch manifest: verify manifest signature: malformed signature: want the base64 of 64 bytes"},
      {"signature body too large",
       [](Scene& s) {
         auto [manifest, sig] = s.Publish(kV130, s.Studio);
         s.Srv.SetBody(kSigPath, sig + std::string(5000, '\n'));
       },
       "fetch manifest: verify manifest signature: fetch signature: response body larger than 4096 bytes"},
      {"older release, validly signed", [](Scene& s) { s.Publish(kV110, s.Studio); },
       "refuse manifest version \"1.1.0\": older than the installed version \"1.2.0\""},
      {"a pre-release of the installed version, validly signed",
       [](Scene& s) { s.Publish(Release("1.2.0-rc.1", {{"data/world.pak", "world rc"}}), s.Studio); },
       "refuse manifest version \"1.2.0-rc.1\": older than the installed version \"1.2.0\""},
      {"a version that has no order, validly signed",
       [](Scene& s) { s.Publish(Release("v1.3.0", {{"data/world.pak", "world v"}}), s.Studio); },
       "refuse manifest version \"v1.3.0\": not a version that can be ordered (like 1.2.0 or 1.2.0-rc.1)"},
      {"a key setting that is not a key",
       [](Scene& s) {
         s.U.PublicKey = std::string();
         s.Publish(kV130, s.Studio);
       },
       "fetch manifest: verify manifest signature: update_public_key is not a usable key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Scene s;
    kV120.Install(s.Base);
    const std::string record = s.Dir.Read("game/manifest.local.json");
    c.Serve(s);
    s.Srv.ClearLog();

    auto res = s.U.Check(core::Context::Background(), nullptr);
    if (res) (void)s.U.Apply(core::Context::Background(), *res, nullptr);
    ASSERT_FALSE(res) << "accepted";
    EXPECT_EQ(res.error().Text(), c.Error);
    EXPECT_EQ(s.Dir.Read("game/data/world.pak"), "world 1.2");
    EXPECT_EQ(s.Dir.Read("game/bin/game.bin"), "game 1.2");
    EXPECT_EQ(s.Dir.Read("game/manifest.local.json"), record);
    EXPECT_EQ(s.Dir.Read("game/version.txt"), "1.2.0\n");
    EXPECT_TRUE(updater_test::NewFiles(s.Base).empty());
    for (const auto& r : s.Srv.Requests())
      EXPECT_TRUE(r.Path == kManifestPath || r.Path == kSigPath) << "fetched " << r.Path;
  }
}

// An attacker who keeps an old manifest and its genuine signature serves them after a newer
// release is installed: the signature verifies, the version gives it away.
TEST(SignedRelease, AReplayedOldManifestWithItsSignatureIsRefused) {
  Scene s;
  const auto [oldManifest, oldSig] = s.Publish(kV110, s.Studio);
  ASSERT_TRUE(s.Update());
  s.Publish(kV120, s.Studio);
  ASSERT_TRUE(s.Update());
  EXPECT_EQ(s.Dir.Read("game/version.txt"), "1.2.0\n");

  kV110.Serve(s.Srv);  // the old files too, as a full mirror of the old release would
  s.Srv.SetBody(kManifestPath, oldManifest, "application/json");
  s.Srv.SetBody(kSigPath, oldSig);
  auto st = s.Update();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "refuse manifest version \"1.1.0\": older than the installed version \"1.2.0\"");
  EXPECT_EQ(s.Dir.Read("game/data/world.pak"), "world 1.2");
  EXPECT_EQ(s.Dir.Read("game/version.txt"), "1.2.0\n");

  // The same release again is no rollback: a check that finds everything current.
  s.Publish(kV120, s.Studio);
  auto res = s.U.Check(core::Context::Background(), nullptr);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_TRUE(res->UpToDate);
}

TEST(SignedRelease, TheSignatureFetchKeepsTheChecksDeadline) {
  Scene s;
  s.Publish(kV120, s.Studio);
  s.Srv.SetReply(kSigPath, HttpReply().Stalled(HttpReply::StallPoint::AfterHeaders));
  const auto start = std::chrono::steady_clock::now();
  auto res = s.U.Check(core::Context::Background().WithTimeout(400ms), nullptr);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(core::Errc::DeadlineExceeded));
  EXPECT_TRUE(res.error().Text().starts_with("fetch manifest: verify manifest signature: fetch signature: "))
      << res.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(SignedRelease, SignatureURLAddsToThePathAndKeepsTheQuery) {
  struct Case {
    const char* Manifest;
    const char* Sig;
  } cases[] = {
      {"https://cdn.example/launcher/v1/manifest", "https://cdn.example/launcher/v1/manifest.sig"},
      {"https://cdn.example/releases/manifest.json?channel=beta", "https://cdn.example/releases/manifest.json.sig?channel=beta"},
      {"http://127.0.0.1:8080/m%20x", "http://127.0.0.1:8080/m%20x.sig"},
  };
  for (const auto& c : cases) {
    auto got = updater::SignatureUrl(c.Manifest);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.Sig);
  }
}

// Semantic Versioning precedence, with the short forms ("1.2" is "1.2.0") and white space on
// either side; what is not a version has no order.
TEST(CompareVersions, SemanticVersioningPrecedence) {
  struct Case {
    const char* A;
    const char* B;
    int Want;  // sign of CompareVersions(a, b); 2: no order
  } cases[] = {
      {"1.2.0", "1.2.0", 0},        {"1.2.0", "1.10.0", -1},         {"1.9", "1.10", -1},
      {"2", "1.99.99", 1},          {"1.2", "1.2.0", 0},             {"1.2.0.1", "1.2", 1},
      {"01.2", "1.2", 0},           {"1.2.0", "1.2.00", 0},          {"1.2.3-hotfix", "1.2.10", -1},
      {"1.9", "1.10-beta", -1},     {"1.2.0-rc1", "1.2.0", -1},      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1}, {"1.0.0-alpha.beta", "1.0.0-beta", -1},
      {"1.0.0-beta", "1.0.0-beta.2", -1},        {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-beta.11", "1.0.0-rc.1", -1},       {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0+build.7", "1.0.0+build.8", 0},      {"1.0.0-rc.1+x", "1.0.0-rc.1", 0},
      {" 2.0", "1.2.0", 1},         {"1.2.0\n", " 1.2\t", 0},       {"\xC2\xA0" "2.0", "1.9", 1},
      {"99999999999999999999.1", "99999999999999999999.0", 1},
      {"123456789012345678901", "99999999999999999999", 1},
      {"v1.0", "2.0", 2},           {"beta", "2.0", 2},              {"", "1", 2},
      {"1..2", "1", 2},             {"1.2-", "1.2", 2},              {"1.2.0-rc.01", "1.2.0", 2},
      {"1.2.0+", "1.2.0", 2},       {"1.2.a", "1.2.b", 2},           {"1.2.0-rc_1", "1.2.0", 2},
  };
  for (const auto& c : cases) {
    const auto got = updater::CompareVersions(c.A, c.B);
    const auto back = updater::CompareVersions(c.B, c.A);
    if (c.Want == 2) {
      EXPECT_FALSE(got) << c.A << " vs " << c.B;
      EXPECT_FALSE(back) << c.B << " vs " << c.A;
      continue;
    }
    ASSERT_TRUE(got && back) << c.A << " vs " << c.B;
    EXPECT_EQ((*got > 0) - (*got < 0), c.Want) << c.A << " vs " << c.B;
    EXPECT_EQ((*back > 0) - (*back < 0), -c.Want) << c.B << " vs " << c.A;
  }
}

TEST(RefuseRollback, OlderOrUnorderedReleasesAreRefused) {
  struct Case {
    const char* Remote;
    const char* Installed;
    bool Refused;
  } cases[] = {
      {"1.2.3-hotfix", "1.2.10", true}, {"1.9", "1.10-beta", true}, {"v1.0", "2.0", true},
      {"beta", "2.0", true},            {"1.2.0-rc.1", "1.2.0", true}, {"1.1", "1.2.0", true},
      {" 2.0", "1.2.0", false},         {"2.0", " 1.2.0\n", false},  {"1.2.0", "1.2", false},
      {"1.2.0", "1.2.0-rc.1", false},   {"1.0", "", false},
      // An installed version that is not one (from before releases were signed) orders nothing.
      {"1.0", "v7", false},
      // A fresh installation too records only a version that orders the next release.
      {"latest", "", true},
  };
  for (const auto& c : cases) {
    auto st = updater::RefuseRollback(c.Remote, c.Installed);
    EXPECT_EQ(!st, c.Refused) << "\"" << c.Remote << "\" over \"" << c.Installed << "\"";
  }
}

}  // namespace
