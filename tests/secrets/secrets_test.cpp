#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "platform/protect.h"
#include "secrets/secrets.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// Points the key store at a fresh config directory for the test and restores the caller's after.
class Secrets : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* x = std::getenv("XDG_CONFIG_HOME")) saved_ = x;
    UseConfigDir(cfg_.path());
  }
  void TearDown() override {
    if (saved_) ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
  }
  static void UseConfigDir(const fs::path& p) { ::setenv("XDG_CONFIG_HOME", p.c_str(), 1); }

  fs::path File() const { return base_ / secrets::kCredentialsFileName; }
  fs::path Tmp() const { return base_ / (std::string(secrets::kCredentialsFileName) + ".tmp"); }
  std::string Blob(std::string_view plain) const {
    auto b = platform::Protect(plain);
    EXPECT_TRUE(b) << b.error().text();
    return b ? *b : std::string();
  }

  TempDir base_{"secrets"};
  TempDir cfg_{"secrets-cfg"};
  std::optional<std::string> saved_;
};

TEST_F(Secrets, MissingFileIsNotAnError) {
  auto l = secrets::Load(base_.path());
  ASSERT_TRUE(l) << l.error().text();
  EXPECT_FALSE(l->found);
  EXPECT_EQ(l->login, "");
  EXPECT_EQ(l->password, "");
  EXPECT_TRUE(secrets::Clear(base_.path()));
}

TEST_F(Secrets, RoundTripKeepsEveryCharacter) {
  struct Case {
    std::string login, password;
  } cases[] = {
      {"ivan", "hunter2"},
      {"Иван Петров", "пароль с пробелом"},
      {R"(say "hi")", R"(C:\Games\"x"\)"},
      {"\\", "\""},
      {"", ""},
      {"tab\tand\nnewline", "ёЁ\\u0041"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(secrets::Save(base_.path(), c.login, c.password)) << c.login;
    auto l = secrets::Load(base_.path());
    ASSERT_TRUE(l) << l.error().text();
    EXPECT_TRUE(l->found);
    EXPECT_EQ(l->login, c.login);
    EXPECT_EQ(l->password, c.password);

    std::string disk = base_.Read(secrets::kCredentialsFileName);
    EXPECT_FALSE(core::json::Parse(disk)) << "stored in the clear";
    // Short texts turn up in random bytes by chance; the longer ones must not be there.
    if (c.password.size() >= 6) EXPECT_EQ(disk.find(c.password), std::string::npos);
    EXPECT_FALSE(fs::exists(Tmp()));
    EXPECT_EQ(fs::status(File()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST_F(Secrets, KeyAndFolderAreOwnerOnly) {
  ASSERT_TRUE(secrets::Save(base_.path(), "a", "b"));
  fs::path dir = cfg_ / "morvenhal-launcher";
  fs::path key = dir / "credentials.key";
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::file_size(key), 32u);
  // Only the key is left in the folder: no temporary file of its creation.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  // A missing config directory is made with its parents.
  UseConfigDir(cfg_ / "deep" / "er");
  ASSERT_TRUE(secrets::Save(base_.path(), "a", "b"));
  EXPECT_TRUE(fs::exists(cfg_ / "deep" / "er" / "morvenhal-launcher" / "credentials.key"));
}

TEST_F(Secrets, ConcurrentFirstUseAgreesOnOneKey) {
  constexpr int kThreads = 8;
  std::vector<std::string> blobs(kThreads);
  std::barrier start(kThreads);
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i)
    ts.emplace_back([&, i] {
      start.arrive_and_wait();
      auto b = platform::Protect("payload " + std::to_string(i));
      if (b) blobs[i] = *b;
    });
  for (auto& t : ts) t.join();
  for (int i = 0; i < kThreads; ++i) {
    auto p = platform::Unprotect(blobs[i]);
    ASSERT_TRUE(p) << i << ": " << p.error().text();
    EXPECT_EQ(*p, "payload " + std::to_string(i));
  }
}

TEST_F(Secrets, DamagedKeyFileFailsSave) {
  base_.Write(cfg_ / "morvenhal-launcher" / "credentials.key", "short");
  auto s = secrets::Save(base_.path(), "a", "b");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text().rfind("CryptProtectData: key file ", 0), 0u) << s.error().text();
  EXPECT_FALSE(fs::exists(File()));
  EXPECT_EQ(base_.Read(cfg_ / "morvenhal-launcher" / "credentials.key"), "short");
}

TEST_F(Secrets, BlobsThatDoNotDecryptAreDeleted) {
  const std::string good = Blob(R"({"login":"a","password":"b"})");
  std::mt19937 rng(7);
  std::string random(200, '\0');
  for (auto& ch : random) ch = static_cast<char>(rng());
  auto flip = [&](size_t at) {
    std::string b = good;
    b[at] = static_cast<char>(b[at] ^ 0x01);
    return b;
  };
  struct Case {
    const char* name;
    std::string blob;
  } cases[] = {
      {"random bytes", random},
      {"random bytes with our version", "\x01" + random},
      {"empty", ""},
      {"shorter than nonce and tag", good.substr(0, 28)},
      {"other version", [&] { std::string b = good; b[0] = 2; return b; }()},
      {"nonce changed", flip(3)},
      {"ciphertext changed", flip(14)},
      {"tag changed", flip(good.size() - 1)},
      {"tag cut", good.substr(0, good.size() - 1)},
      {"byte appended", good + "x"},
  };
  for (const auto& c : cases) {
    base_.Write(secrets::kCredentialsFileName, c.blob);
    auto l = secrets::Load(base_.path());
    ASSERT_FALSE(l) << c.name;
    EXPECT_EQ(l.error().text(), "CryptUnprotectData: the data is invalid") << c.name;
    EXPECT_FALSE(fs::exists(File())) << c.name;
  }
  // The untouched blob still decrypts: the failures above are the damage, not the key.
  base_.Write(secrets::kCredentialsFileName, good);
  EXPECT_TRUE(secrets::Load(base_.path()));
}

TEST_F(Secrets, AnotherKeyFailsAndDeletes) {
  ASSERT_TRUE(secrets::Save(base_.path(), "ivan", "secret"));
  TempDir other("secrets-other");
  UseConfigDir(other.path());

  // No key at all for this user yet: nothing can be decrypted, and no key is made by trying.
  auto l = secrets::Load(base_.path());
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().text().rfind("CryptUnprotectData: open ", 0), 0u) << l.error().text();
  EXPECT_FALSE(fs::exists(File()));
  EXPECT_FALSE(fs::exists(other / "morvenhal-launcher" / "credentials.key"));

  // A key of its own that is not the writer's.
  UseConfigDir(cfg_.path());
  ASSERT_TRUE(secrets::Save(base_.path(), "ivan", "secret"));
  UseConfigDir(other.path());
  ASSERT_TRUE(platform::Protect("make a key"));
  l = secrets::Load(base_.path());
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().text(), "CryptUnprotectData: the data is invalid");
  EXPECT_FALSE(fs::exists(File()));
}

// Runs only as the child of FileOfAnotherOSUserIsDeleted, as another OS user.
TEST(SecretsChild, SaveAsOtherUser) {
  const char* base = std::getenv("SECRETS_CHILD_BASE");
  if (!base) GTEST_SKIP() << "runs only as a child of another test";
  auto s = secrets::Save(base, "other", "their password");
  ASSERT_TRUE(s) << s.error().text();
}

TEST_F(Secrets, FileOfAnotherOSUserIsDeleted) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  TempDir childCfg("secrets-nobody");
  fs::permissions(childCfg.path(), fs::perms::all);
  fs::permissions(base_.path(), fs::perms::all);
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec);
  std::string cmd = "setpriv --reuid=65534 --regid=65534 --clear-groups env ASAN_OPTIONS=detect_leaks=0 XDG_CONFIG_HOME='" +
                    childCfg.path().string() + "' SECRETS_CHILD_BASE='" + base_.path().string() + "' '" +
                    exe.string() + "' --gtest_filter=SecretsChild.SaveAsOtherUser >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  struct stat st{};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  ASSERT_EQ(st.st_uid, 65534u) << "written by the other user";

  ASSERT_TRUE(platform::Protect("own key"));
  auto l = secrets::Load(base_.path());
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().text(), "CryptUnprotectData: the data is invalid");
  EXPECT_FALSE(fs::exists(File()));
}

TEST_F(Secrets, DecryptedContentRules) {
  struct Case {
    const char* plain;
    bool ok;
    const char* login;
    const char* password;
  } cases[] = {
      {R"({"login":"ivan"})", true, "ivan", ""},
      {R"({"login":"","password":""})", true, "", ""},
      {R"({"LOGIN":"x","Password":"y","extra":1})", true, "x", "y"},
      {R"(null)", true, "", ""},
      {R"(not json)", false, "", ""},
      {R"({"login":5,"password":"p"})", false, "", ""},
      {R"(["ivan","p"])", false, "", ""},
      {R"({"login":"a"} trailing)", false, "", ""},
  };
  for (const auto& c : cases) {
    base_.Write(secrets::kCredentialsFileName, Blob(c.plain));
    auto l = secrets::Load(base_.path());
    if (c.ok) {
      ASSERT_TRUE(l) << c.plain << ": " << l.error().text();
      EXPECT_TRUE(l->found) << c.plain;
      EXPECT_EQ(l->login, c.login) << c.plain;
      EXPECT_EQ(l->password, c.password) << c.plain;
      EXPECT_TRUE(fs::exists(File())) << c.plain;
    } else {
      ASSERT_FALSE(l) << c.plain;
      EXPECT_EQ(l.error().text().rfind("parse credentials: ", 0), 0u) << l.error().text();
      EXPECT_EQ(l.error().text().find("\"p\""), std::string::npos) << "a secret in the error";
      EXPECT_FALSE(fs::exists(File())) << c.plain;
    }
  }
}

TEST_F(Secrets, TextThatIsNotUTF8IsRefusedBySave) {
  auto s = secrets::Save(base_.path(), "ivan", std::string("bad \xff byte"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text().rfind("marshal credentials: ", 0), 0u) << s.error().text();
  EXPECT_FALSE(fs::exists(File()));
}

TEST_F(Secrets, LeftoverTemporaryFile) {
  base_.Write(Tmp().filename(), "interrupted save");
  auto l = secrets::Load(base_.path());
  ASSERT_TRUE(l);
  EXPECT_FALSE(l->found);
  EXPECT_EQ(base_.Read(Tmp().filename()), "interrupted save");

  ASSERT_TRUE(secrets::Save(base_.path(), "ivan", "p"));
  base_.Write(Tmp().filename(), "interrupted again");
  l = secrets::Load(base_.path());
  ASSERT_TRUE(l && l->found);
  EXPECT_EQ(l->login, "ivan");

  ASSERT_TRUE(secrets::Save(base_.path(), "petr", "q"));
  EXPECT_FALSE(fs::exists(Tmp()));
  l = secrets::Load(base_.path());
  ASSERT_TRUE(l && l->found);
  EXPECT_EQ(l->login, "petr");
}

TEST_F(Secrets, FailedWritesKeepTheOldFile) {
  ASSERT_TRUE(secrets::Save(base_.path(), "ivan", "p"));
  const std::string before = base_.Read(secrets::kCredentialsFileName);

  // The temporary file cannot be created.
  fs::create_directory(Tmp());
  auto s = secrets::Save(base_.path(), "petr", "q");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text().rfind("write " + Tmp().string() + ": ", 0), 0u) << s.error().text();
  EXPECT_EQ(base_.Read(secrets::kCredentialsFileName), before);
  fs::remove(Tmp());

  // The rename cannot replace the target: the temporary file goes, nothing else changes.
  fs::remove(File());
  base_.Write(fs::path(secrets::kCredentialsFileName) / "keep", "x");
  s = secrets::Save(base_.path(), "petr", "q");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text().rfind("rename " + Tmp().string() + " -> " + File().string() + ": ", 0), 0u)
      << s.error().text();
  EXPECT_FALSE(fs::exists(Tmp()));
  EXPECT_EQ(base_.Read(fs::path(secrets::kCredentialsFileName) / "keep"), "x");
}

TEST_F(Secrets, Clear) {
  ASSERT_TRUE(secrets::Save(base_.path(), "ivan", "p"));
  ASSERT_TRUE(secrets::Clear(base_.path()));
  EXPECT_FALSE(fs::exists(File()));
  EXPECT_TRUE(secrets::Clear(base_.path()));
  auto l = secrets::Load(base_.path());
  ASSERT_TRUE(l);
  EXPECT_FALSE(l->found);

  base_.Write(fs::path(secrets::kCredentialsFileName) / "keep", "x");
  auto s = secrets::Clear(base_.path());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text().rfind("remove " + File().string() + ": ", 0), 0u) << s.error().text();
}

}  // namespace
