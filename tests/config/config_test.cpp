#include <gtest/gtest.h>

#include "config/config.h"
#include "core/base64.h"
#include "support/tempdir.h"

namespace {

using testing_support::TempDir;

TEST(Config, DefaultsShareOneHost) {
  config::Config d = config::Default();
  const std::string host = config::kDefaultServiceHost;
  EXPECT_EQ(d.UpdateURL, "https://" + host + "/launcher/v1/manifest");
  EXPECT_EQ(d.AuthURL, "wss://" + host + "/auth");
  EXPECT_EQ(d.NewsURL, "https://" + host + "/launcher/v1/news");
  EXPECT_EQ(d.ServersURL, "https://" + host + "/launcher/v1/servers");
  EXPECT_EQ(d.ImageBase, "https://" + host + "/launcher/images/");
  EXPECT_EQ(d.GameExe, "Morvenhal.exe");
  EXPECT_EQ(d.VersionFile, "version.txt");
  EXPECT_EQ(d.ManifestFile, "manifest.local.json");
  EXPECT_EQ(d.GameTitle, "Morvenhal");
  EXPECT_EQ(d.DownloadStreams, 1);
}

TEST(Config, MissingFileGivesDefaultsWithoutError) {
  TempDir d;
  auto l = config::Load(d.Path());
  EXPECT_FALSE(l.Err);
  EXPECT_EQ(l.Cfg, config::Default());
}

TEST(Config, ValuesAndEmptyValues) {
  TempDir d;
  d.Write("launcher.config.json",
          R"({"game_title":"Other","news_url":"","AUTH_URL":"ws://127.0.0.1:1/auth","servers_url":null,"extra":5})");
  auto l = config::Load(d.Path());
  ASSERT_FALSE(l.Err) << l.Err->Text();
  config::Config want = config::Default();
  want.GameTitle = "Other";
  want.AuthURL = "ws://127.0.0.1:1/auth";
  EXPECT_EQ(l.Cfg, want);
}

TEST(Config, MalformedFilesGiveDefaultsAndParseError) {
  const char* bad[] = {
      R"({"game_title":"X","update_url":5})",
      "\xEF\xBB\xBF{\"game_title\":\"X\"}",
      "",
      R"({"game_title":"X"} trailing)",
      "[]",
  };
  for (const char* doc : bad) {
    TempDir d;
    d.Write("launcher.config.json", doc);
    auto l = config::Load(d.Path());
    EXPECT_EQ(l.Cfg, config::Default()) << doc;
    ASSERT_TRUE(l.Err) << doc;
    EXPECT_EQ(l.Err->Text().rfind("parse " + (d / "launcher.config.json").string() + ": ", 0), 0u) << l.Err->Text();
  }
}

// The number of download streams is a text like every other setting; a value that is not a
// whole number in range spoils the file as a value of the wrong type does.
TEST(Config, DownloadStreams) {
  struct Case {
    const char* Value;  // the JSON value of "download_streams"
    int Want;           // 0: the file is malformed
  } cases[] = {
      {R"("4")", 4}, {R"("1")", 1}, {R"("16")", 16}, {R"("")", 1}, {"null", 1},
      {R"("0")", 0}, {R"("17")", 0}, {R"("four")", 0}, {R"(" 4")", 0}, {R"("-2")", 0}, {R"("0004")", 0},
      {"4", 0},
  };
  for (const auto& c : cases) {
    TempDir d;
    d.Write("launcher.config.json", std::string(R"({"game_title":"X","download_streams":)") + c.Value + "}");
    auto l = config::Load(d.Path());
    config::Config want = config::Default();
    if (c.Want) {
      ASSERT_FALSE(l.Err) << c.Value << ": " << l.Err->Text();
      want.GameTitle = "X";
      want.DownloadStreams = c.Want;
    } else {
      ASSERT_TRUE(l.Err) << c.Value;
      EXPECT_EQ(l.Err->Text().rfind("parse " + (d / "launcher.config.json").string() + ": ", 0), 0u) << l.Err->Text();
    }
    EXPECT_EQ(l.Cfg, want) << c.Value;
  }
}

// The release signing key: the base64 of exactly 32 bytes. A value that is not one spoils the file
// like a bad number, yet the record still asks for signed updates (an empty key refuses every
// manifest): a typo must not turn signature checks off.
TEST(Config, UpdatePublicKey) {
  const std::string key32(32, '\x5a');
  const std::string b64 = core::Base64Encode(key32);
  struct Case {
    std::string Value;                // the JSON value of "update_public_key"
    std::optional<std::string> Want;  // the key in the record
    bool Malformed;
  } cases[] = {
      {"\"" + b64 + "\"", key32, false},
      {R"("")", std::nullopt, false},
      {"null", std::nullopt, false},
      {"\"" + core::Base64Encode(std::string(31, 'k')) + "\"", std::string(), true},  // 31 bytes
      {"\"" + core::Base64Encode(std::string(33, 'k')) + "\"", std::string(), true},  // 33 bytes
      {"\"" + b64.substr(0, b64.size() - 1) + "\"", std::string(), true},             // padding cut
      {"\" " + b64 + "\"", std::string(), true},                                      // white space
      {"\"" + std::string(44, '*') + "\"", std::string(), true},                       // not base64
      {"\"" + b64.substr(0, 42) + "B=\"", std::string(), true},                        // padding bits set
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Value);
    TempDir d;
    d.Write("launcher.config.json", R"({"game_title":"X","update_public_key":)" + c.Value + "}");
    auto l = config::Load(d.Path());
    config::Config want = config::Default();
    if (c.Malformed) {
      ASSERT_TRUE(l.Err);
      EXPECT_EQ(l.Err->Text(), "parse " + (d / "launcher.config.json").string() +
                                   ": update_public_key: want the base64 of a 32-byte Ed25519 public key, got " +
                                   c.Value.substr(c.Value.find('"')));
    } else {
      ASSERT_FALSE(l.Err) << l.Err->Text();
      want.GameTitle = "X";
    }
    want.UpdatePublicKey = c.Want;
    EXPECT_EQ(l.Cfg, want);
  }

  // Another bad value spoils the file, but the key it names still holds.
  TempDir d;
  d.Write("launcher.config.json", R"({"download_streams":"99","update_public_key":")" + b64 + R"("})");
  auto l = config::Load(d.Path());
  ASSERT_TRUE(l.Err);
  config::Config want = config::Default();
  want.UpdatePublicKey = key32;
  EXPECT_EQ(l.Cfg, want);
}

// The key is read on its own: whatever else the file gets wrong, the key it names holds; a key
// built in holds whatever the file says; a weak key is no key. The record's other settings fall
// back to their defaults in every malformed case, as before.
TEST(Config, TheSigningKeyHoldsWhateverElseTheFileGetsWrong) {
  const std::string key = std::string(31, '\x5a') + '\x01';
  const std::string b64 = core::Base64Encode(key);
  const std::string builtIn = std::string(32, '\x33');
  const std::string builtIn64 = core::Base64Encode(builtIn);
  const std::string zero64 = core::Base64Encode(std::string(32, '\0'));
  const std::string identity64 = core::Base64Encode(std::string(1, '\x01') + std::string(31, '\0'));
  struct Case {
    const char* Name;
    std::string File;                 // the file's content; empty: no file
    std::string BuiltInKey;           // base64
    std::optional<std::string> Want;  // the key in the record
    const char* Signing;              // the start of the log line
  } cases[] = {
      {"a number for another setting", R"({"download_streams": 4, "update_public_key": ")" + b64 + R"("})", "", key,
       "update signing: the key of "},
      {"an array for another setting, the key first",
       R"({"update_public_key": ")" + b64 + R"(", "game_title": ["x"]})", "", key, "update signing: the key of "},
      {"not JSON at all", "update_public_key=" + b64, "", std::nullopt,
       "update signing: off: "},
      {"a number for the key", R"({"update_public_key": 5})", "", std::string(),
       "update signing: update_public_key is not a text"},
      {"the all-zero key", R"({"update_public_key": ")" + zero64 + R"("})", "", std::string(),
       "update signing: update_public_key is not a usable key"},
      {"the neutral point as the key", R"({"update_public_key": ")" + identity64 + R"("})", "", std::string(),
       "update signing: update_public_key is not a usable key"},
      {"no key", R"({"game_title": "X"})", "", std::nullopt, "update signing: off (no update_public_key)"},
      {"built in, no file", "", builtIn64, builtIn, "update signing: the built-in key"},
      {"built in, another key in the file", R"({"update_public_key": ")" + b64 + R"("})", builtIn64, builtIn,
       "update signing: the built-in key"},
      {"built in, a bad key in the file", R"({"update_public_key": "off"})", builtIn64, builtIn,
       "update signing: the built-in key"},
      {"built in, a file that is not JSON", "{", builtIn64, builtIn, "update signing: the built-in key"},
      {"built in, but weak", "", zero64, std::string(), "update signing: the built-in key is not one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir d;
    if (!c.File.empty()) d.Write("launcher.config.json", c.File);
    auto l = config::Load(d.Path(), c.BuiltInKey);
    EXPECT_EQ(l.Cfg.UpdatePublicKey, c.Want);
    EXPECT_TRUE(l.Signing.starts_with(c.Signing)) << l.Signing;
  }

  // A weak key spoils the file like any key that is not one, and says why.
  TempDir d;
  d.Write("launcher.config.json", R"({"update_public_key": ")" + zero64 + R"("})");
  auto l = config::Load(d.Path());
  ASSERT_TRUE(l.Err);
  EXPECT_NE(l.Err->Text().find("is a weak key (a point of small order)"), std::string::npos) << l.Err->Text();
}

// The rate cap is a text too: a whole number of KiB per second, "0" or empty for none.
TEST(Config, DownloadRateLimit) {
  struct Case {
    const char* Value;  // the JSON value of "download_rate_limit"
    std::int64_t Want;  // -1: the file is malformed
  } cases[] = {
      {R"("2048")", 2048}, {R"("0")", 0}, {R"("")", 0}, {"null", 0}, {R"("999999999")", 999999999},
      {R"("1000000000")", -1}, {R"("-5")", -1}, {R"("2 MiB")", -1}, {R"(" 64")", -1}, {R"("1.5")", -1}, {"2048", -1},
  };
  for (const auto& c : cases) {
    TempDir d;
    d.Write("launcher.config.json", std::string(R"({"game_title":"X","download_rate_limit":)") + c.Value + "}");
    auto l = config::Load(d.Path());
    config::Config want = config::Default();
    if (c.Want >= 0) {
      ASSERT_FALSE(l.Err) << c.Value << ": " << l.Err->Text();
      want.GameTitle = "X";
      want.DownloadRateLimitKiB = c.Want;
    } else {
      ASSERT_TRUE(l.Err) << c.Value;
      EXPECT_EQ(l.Err->Text().rfind("parse " + (d / "launcher.config.json").string() + ": ", 0), 0u) << l.Err->Text();
    }
    EXPECT_EQ(l.Cfg, want) << c.Value;
  }
}

TEST(Config, UnreadableFileGivesReadError) {
  TempDir d;
  std::filesystem::create_directories(d / "launcher.config.json");  // a directory cannot be read as a file
  auto l = config::Load(d.Path());
  EXPECT_EQ(l.Cfg, config::Default());
  ASSERT_TRUE(l.Err);
  EXPECT_EQ(l.Err->Text().rfind("read ", 0), 0u) << l.Err->Text();
}

}  // namespace
