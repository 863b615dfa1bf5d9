#include <gtest/gtest.h>
#ifndef _WIN32
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <barrier>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/log.h"
#include "platform/protect.h"
#include "secrets/secrets.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

constexpr fs::perms kOwnerRW = fs::perms::owner_read | fs::perms::owner_write;

#ifndef _WIN32
// Sets an environment variable for the scope (nullptr: unset) and restores the caller's after.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* v = std::getenv(name)) saved_ = v;
    Set(value);
  }
  ~EnvVar() { Set(saved_ ? saved_->c_str() : nullptr); }
  void Set(const char* value) const {
    if (value) ::setenv(name_, value, 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

#endif

// Sends the debug log to a file for the scope.
class LogCapture {
 public:
  LogCapture() : f_(testing_support::OpenFile(dir_ / "debug.log", "w+")) { core::SetLogOutput(f_); }
  ~LogCapture() {
    core::SetLogOutput(nullptr);
    std::fclose(f_);
  }
  std::string Text() const {
    std::fflush(f_);
    return dir_.Read("debug.log");
  }

 private:
  TempDir dir_{"secrets-log"};
  std::FILE* f_;
};

#ifndef _WIN32
// A local account made for one test, its home a folder of the test; deleted at the end. Lets a
// test run code as another OS user whose home the password database knows, with nothing of the
// real accounts touched.
class Account {
 public:
  explicit Account(const fs::path& home) : name_("lsecrets" + std::to_string(::getpid())), home_(home) {
    if (::geteuid() != 0 || ::access("/usr/sbin/useradd", X_OK) != 0) return;
    std::system(("userdel " + name_ + " >/dev/null 2>&1").c_str());  // a leftover of a killed run
    std::string cmd = "useradd --no-create-home --home-dir '" + home.string() +
                      "' --gid 65534 --shell /usr/sbin/nologin " + name_ + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return;
    made_ = true;
    if (struct passwd* pw = ::getpwnam(name_.c_str())) uid_ = pw->pw_uid;
    fs::create_directories(home);
    Own(home);
    fs::permissions(home, fs::perms::owner_all);
  }
  ~Account() {
    if (made_) std::system(("userdel " + name_ + " >/dev/null 2>&1").c_str());
  }
  explicit operator bool() const { return made_ && uid_ != 0; }
  uid_t Uid() const { return uid_; }
  void Own(const fs::path& p) const { ASSERT_EQ(::chown(p.c_str(), uid_, 65534), 0) << p; }

  // Runs fn in a child process as this account and returns what fn returned (empty: all well).
  std::string Run(const std::function<std::string()>& fn) const {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      std::string out = ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(uid_) == 0
                            ? fn()
                            : std::string("could not become the account");
      if (!out.empty() && ::write(fds[1], out.data(), out.size()) < 0) ::_exit(3);
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += " (the child did not end normally)";
    return out;
  }

 private:
  std::string name_;
  fs::path home_;
  bool made_ = false;
  uid_t uid_ = 0;
};
#endif

// Where the system keeps the key (Windows), the key-file tests below do not apply and the fixture
// only gives each test its folders.

// Keeps the key under a fresh home for the test. HOME and XDG_CONFIG_HOME, where earlier builds
// looked for the key, point at an empty folder, so the real account's key is never read or made.
class Secrets : public ::testing::Test {
 protected:
  void SetUp() override { UseHome(home_.Path()); }
  void TearDown() override { platform::SetKeyHomeForTesting({}); }
  static void UseHome(const fs::path& p) { platform::SetKeyHomeForTesting(p); }
  static fs::path KeyPathIn(const fs::path& home) { return home / ".config" / "morvenhal-launcher" / "credentials.key"; }

  fs::path File() const { return base_ / secrets::kCredentialsFileName; }
  fs::path Tmp() const { return base_ / (std::string(secrets::kCredentialsFileName) + ".tmp"); }
  fs::path KeyPath() const { return KeyPathIn(home_.Path()); }
  std::string Blob(std::string_view plain) const {
    auto b = platform::Protect(plain);
    EXPECT_TRUE(b) << b.error().Text();
    return b ? *b : std::string();
  }

  TempDir base_{"secrets"};
  TempDir home_{"secrets-home"};
  TempDir env_{"secrets-env"};
#ifndef _WIN32
  EnvVar envHome_{"HOME", env_.Path().c_str()};
  EnvVar envXdg_{"XDG_CONFIG_HOME", (env_ / ".config").c_str()};
#endif
};

TEST_F(Secrets, MissingFileIsNotAnError) {
  auto l = secrets::Load(base_.Path());
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_FALSE(l->Found);
  EXPECT_EQ(l->Login, "");
  EXPECT_EQ(l->Password, "");
  EXPECT_TRUE(secrets::Clear(base_.Path()));
}

TEST_F(Secrets, RoundTripKeepsEveryCharacter) {
  struct Case {
    std::string Login, Password;
  } cases[] = {
      {"ivan", "hunter2"},
      {"Иван Петров", "пароль с пробелом"},
      {R"(say "hi")", R"(C:\Games\"x"\)"},
      {"\\", "\""},
      {"", ""},
      {"tab\tand\nnewline", "ёЁ\\u0041"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(secrets::Save(base_.Path(), c.Login, c.Password)) << c.Login;
    auto l = secrets::Load(base_.Path());
    ASSERT_TRUE(l) << l.error().Text();
    EXPECT_TRUE(l->Found);
    EXPECT_EQ(l->Login, c.Login);
    EXPECT_EQ(l->Password, c.Password);

    std::string disk = base_.Read(secrets::kCredentialsFileName);
    EXPECT_FALSE(core::json::Parse(disk)) << "stored in the clear";
    // Short texts turn up in random bytes by chance; the longer ones must not be there.
    if (c.Password.size() >= 6) EXPECT_EQ(disk.find(c.Password), std::string::npos);
    EXPECT_FALSE(fs::exists(Tmp()));
#ifndef _WIN32  // Windows files carry no permission bits
    EXPECT_EQ(fs::status(File()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
  }
}

#ifndef _WIN32
// The key file (Linux): where it lives, who may read it, and how launchers share and mend it.

TEST_F(Secrets, KeyAndFolderAreOwnerOnly) {
  ASSERT_TRUE(secrets::Save(base_.Path(), "a", "b"));
  fs::path dir = KeyPath().parent_path();
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(KeyPath()).permissions() & fs::perms::all, kOwnerRW);
  EXPECT_EQ(fs::file_size(KeyPath()), 32u);
  // Only the key is left in the folder: no temporary file of its creation.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(env_ / ".config")) << "a key where the environment points";

  // A missing config directory is made with its parents.
  UseHome(home_ / "deep" / "er");
  ASSERT_TRUE(secrets::Save(base_.Path(), "a", "b"));
  EXPECT_TRUE(fs::exists(KeyPathIn(home_ / "deep" / "er")));
}

// Launchers starting together agree on one key, whether none existed yet or a damaged one was
// there to replace: every blob made meanwhile decrypts under the key that is left.
TEST_F(Secrets, ConcurrentFirstUseAgreesOnOneKey) {
  for (bool damaged : {false, true}) {
    UseHome(home_ / (damaged ? "damaged" : "none"));
    if (damaged) home_.Write(KeyPathIn(home_ / "damaged"), "short");
    LogCapture log;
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
      ASSERT_TRUE(p) << damaged << " " << i << ": " << p.error().Text();
      EXPECT_EQ(*p, "payload " + std::to_string(i));
    }
    std::string text = log.Text();
    size_t first = text.find("credential key damaged");
    EXPECT_EQ(first != std::string::npos, damaged) << text;
    if (damaged) {
      EXPECT_EQ(text.find("credential key damaged", first + 1), std::string::npos) << "replaced twice";
    }
  }
}

// A key file that cannot be a key is replaced: the credentials saved under the lost key are
// deleted, the log says why, and remember-me works again at the next save.
TEST_F(Secrets, DamagedKeyIsReplaced) {
  const fs::path elsewhere = home_.Write("elsewhere.key", std::string(32, 'k'));
  struct Case {
    const char* Name;
    std::function<void(const fs::path&)> Damage;
    const char* Why;
  } cases[] = {
      {"empty", [&](const fs::path& k) { home_.Write(k, ""); }, " holds 0 bytes, not 32"},
      {"cut short", [&](const fs::path& k) { home_.Write(k, "short"); }, " holds 5 bytes, not 32"},
      {"one byte more", [&](const fs::path& k) { home_.Write(k, std::string(33, 'x')); }, " holds 33 bytes, not 32"},
      {"symbolic link", [&](const fs::path& k) { fs::create_symlink(elsewhere, k); }, " is a symbolic link"},
      {"pipe", [&](const fs::path& k) { ASSERT_EQ(::mkfifo(k.c_str(), 0600), 0); }, " is not a regular file"},
      {"empty directory", [&](const fs::path& k) { fs::create_directory(k); }, " is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_TRUE(secrets::Save(base_.Path(), "ivan", "p"));
    fs::remove(KeyPath());
    c.Damage(KeyPath());

    LogCapture log;
    auto l = secrets::Load(base_.Path());
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Text(), "CryptUnprotectData: the data is invalid");
    EXPECT_FALSE(fs::exists(File()));
    EXPECT_NE(log.Text().find("[secrets] credential key damaged, made a new one: " + KeyPath().string() + c.Why),
              std::string::npos)
        << log.Text();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(KeyPath())));
    EXPECT_EQ(fs::file_size(KeyPath()), 32u);
    EXPECT_EQ(fs::status(KeyPath()).permissions() & fs::perms::all, kOwnerRW);
    EXPECT_EQ(std::distance(fs::directory_iterator(KeyPath().parent_path()), fs::directory_iterator()), 1);
    EXPECT_EQ(home_.Read("elsewhere.key"), std::string(32, 'k')) << "a link's target is not ours";

    ASSERT_TRUE(secrets::Save(base_.Path(), "petr", "q"));
    l = secrets::Load(base_.Path());
    ASSERT_TRUE(l) << l.error().Text();
    EXPECT_TRUE(l->Found);
    EXPECT_EQ(l->Login, "petr");
  }
}

TEST_F(Secrets, DamagedKeyFoundBySave) {
  home_.Write(KeyPath(), "short");
  LogCapture log;
  ASSERT_TRUE(secrets::Save(base_.Path(), "ivan", "p"));
  EXPECT_NE(log.Text().find("[secrets] credential key damaged, made a new one: "), std::string::npos) << log.Text();
  auto l = secrets::Load(base_.Path());
  ASSERT_TRUE(l && l->Found);
  EXPECT_EQ(l->Login, "ivan");

  // A directory with something in it is not ours to empty: the save fails and nothing is lost.
  fs::remove(KeyPath());
  home_.Write(KeyPath() / "notes.txt", "mine");
  auto s = secrets::Save(base_.Path(), "petr", "q");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "CryptProtectData: remove " + KeyPath().string() + ": Directory not empty");
  EXPECT_EQ(home_.Read(KeyPath() / "notes.txt"), "mine");
}

#endif

#ifndef _WIN32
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
    const char* Name;
    std::string Blob;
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
    base_.Write(secrets::kCredentialsFileName, c.Blob);
    auto l = secrets::Load(base_.Path());
    ASSERT_FALSE(l) << c.Name;
    EXPECT_EQ(l.error().Text(), "CryptUnprotectData: the data is invalid") << c.Name;
    EXPECT_FALSE(fs::exists(File())) << c.Name;
  }
  // The untouched blob still decrypts: the failures above are the damage, not the key.
  base_.Write(secrets::kCredentialsFileName, good);
  EXPECT_TRUE(secrets::Load(base_.Path()));
}
#else
// The fields of a DPAPI blob, each length a 32-bit little-endian number before its bytes: version
// and provider, then master key version and id, flags, description, cipher algorithm and key
// length, salt, HMAC key, hash algorithm and length, second HMAC key, the encrypted data and the
// signature. Returns where the encrypted data and the signature are, or nothing for another shape.
struct DpapiFields {
  size_t data = 0, dataLen = 0, sign = 0, signLen = 0;
};
std::optional<DpapiFields> ParseDpapiBlob(std::string_view b) {
  size_t at = 0;
  auto skip = [&](size_t n) { return b.size() - at >= n ? (at += n, true) : false; };
  auto u32 = [&](std::uint32_t& v) {
    if (b.size() - at < 4) return false;
    v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    at += 4;
    return true;
  };
  auto field = [&](size_t& start, size_t& len) {
    std::uint32_t n = 0;
    if (!u32(n)) return false;
    start = at;
    len = n;
    return skip(n);
  };
  size_t s = 0, n = 0;
  DpapiFields f;
  if (!skip(4 + 16 + 4 + 16 + 4) || !field(s, n) || !skip(8) || !field(s, n) || !field(s, n) || !skip(8) ||
      !field(s, n) || !field(f.data, f.dataLen) || !field(f.sign, f.signLen) || at != b.size() || f.dataLen == 0 ||
      f.signLen == 0)
    return std::nullopt;
  return f;
}

// DPAPI authenticates the encrypted data with the signature, but not every byte of the blob: the
// header before the signed part is not covered on Windows either, and Wine checks still less (it
// took single-bit changes in the master key id, description, algorithm ids and salt, and a byte
// appended after the signature). So the damage goes where every implementation must notice it:
// the encrypted data and the signature, and a blob cut short.
TEST_F(Secrets, BlobsThatDoNotDecryptAreDeleted) {
  const std::string good = Blob(R"({"login":"a","password":"b"})");
  auto fields = ParseDpapiBlob(good);
  ASSERT_TRUE(fields) << "not a DPAPI blob of the known layout, " << good.size() << " bytes";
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
      {"random bytes after our header", good.substr(0, 20) + random},
      {"empty", ""},
      {"cut before the data", good.substr(0, fields->data)},
      {"encrypted data changed at its start", flip(fields->data)},
      {"encrypted data changed at its end", flip(fields->data + fields->dataLen - 1)},
      {"signature changed", flip(fields->sign)},
      {"signature changed at its end", flip(good.size() - 1)},
      {"signature cut", good.substr(0, good.size() - 1)},
  };
  for (const auto& c : cases) {
    base_.Write(secrets::kCredentialsFileName, c.blob);
    auto l = secrets::Load(base_.Path());
    ASSERT_FALSE(l) << c.name;
    EXPECT_EQ(l.error().Text(), "CryptUnprotectData: the data is invalid") << c.name;
    EXPECT_FALSE(fs::exists(File())) << c.name;
  }
  // The untouched blob still decrypts: the failures above are the damage, not the key.
  base_.Write(secrets::kCredentialsFileName, good);
  EXPECT_TRUE(secrets::Load(base_.Path()));
}

TEST_F(Secrets, BlobOfAnotherUserFailsAndDeletes) {
  GTEST_SKIP() << "Wine runs every program as the one user of its prefix: no blob of another Windows user can be "
                  "made here";
}
#endif

#ifndef _WIN32
TEST_F(Secrets, AnotherKeyFailsAndDeletes) {
  ASSERT_TRUE(secrets::Save(base_.Path(), "ivan", "secret"));
  TempDir other("secrets-other");
  UseHome(other.Path());

  // No key at all for this user yet: nothing can be decrypted, and no key is made by trying.
  auto l = secrets::Load(base_.Path());
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text().rfind("CryptUnprotectData: open ", 0), 0u) << l.error().Text();
  EXPECT_FALSE(fs::exists(File()));
  EXPECT_FALSE(fs::exists(KeyPathIn(other.Path())));

  // A key of its own that is not the writer's.
  UseHome(home_.Path());
  ASSERT_TRUE(secrets::Save(base_.Path(), "ivan", "secret"));
  UseHome(other.Path());
  ASSERT_TRUE(platform::Protect("make a key"));
  l = secrets::Load(base_.Path());
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), "CryptUnprotectData: the data is invalid");
  EXPECT_FALSE(fs::exists(File()));
}

TEST_F(Secrets, FileOfAnotherOSUserIsDeleted) {
  TempDir root("secrets-account");
  Account other(root / "home");
  if (!other) GTEST_SKIP() << "needs root and useradd";
  fs::permissions(base_.Path(), fs::perms::all);
  std::string r = other.Run([&]() -> std::string {
    platform::SetKeyHomeForTesting({});
    auto s = secrets::Save(base_.Path(), "other", "their password");
    return s ? "" : s.error().Text();
  });
  ASSERT_EQ(r, "");
  struct stat st{};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  ASSERT_EQ(st.st_uid, other.Uid()) << "written by the other user";

  ASSERT_TRUE(platform::Protect("own key"));
  auto l = secrets::Load(base_.Path());
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), "CryptUnprotectData: the data is invalid");
  EXPECT_FALSE(fs::exists(File()));
}

// The key belongs to the account: HOME and XDG_CONFIG_HOME may change between a save and a load
// (another desktop session, a sandbox, a shell that sets them) and the credentials still load.
// Runs as a fresh account so that the real lookup in the password database is what finds the key.
TEST(SecretsAccount, KeyFollowsTheAccountNotTheEnvironment) {
  TempDir root("secrets-account");
  fs::permissions(root.Path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  Account acct(root / "home");
  if (!acct) GTEST_SKIP() << "needs root and useradd";
  const fs::path base = root / "install";
  const fs::path env = root / "env";
  for (const fs::path& d : {base, env}) {
    fs::create_directories(d);
    acct.Own(d);
  }
  std::string r = acct.Run([&]() -> std::string {
    platform::SetKeyHomeForTesting({});
    const std::string a = (env / "a").string(), aCfg = (env / "a" / "cfg").string(), b = (env / "b").string();
    struct Env {
      const char *Home, *Xdg;
    } envs[] = {
        {a.c_str(), aCfg.c_str()}, {b.c_str(), nullptr}, {nullptr, nullptr}, {"/", "relative/cfg"}, {a.c_str(), aCfg.c_str()},
    };
    std::string out;
    for (size_t i = 0; i < std::size(envs); ++i) {
      EnvVar home("HOME", envs[i].Home), xdg("XDG_CONFIG_HOME", envs[i].Xdg);
      if (i == 0) {
        if (auto s = secrets::Save(base, "ivan", "secret"); !s) return "save: " + s.error().Text();
        continue;
      }
      auto l = secrets::Load(base);
      if (!l) out += core::Sprintf("environment %d: %s\n", i, l.error().Text());
      else if (!l->Found || l->Login != "ivan") out += core::Sprintf("environment %d: not found\n", i);
    }
    return out;
  });
  EXPECT_EQ(r, "");
  const fs::path key = root / "home" / ".config" / "morvenhal-launcher" / "credentials.key";
  EXPECT_EQ(fs::file_size(key), 32u);
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, kOwnerRW);
  EXPECT_EQ(fs::status(key.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(env / "a" / "cfg")) << "a key where the environment pointed";

  // A key that cannot be read for want of permission may be fine: it is kept, not replaced.
  fs::permissions(key, fs::perms::none);
  const std::string before = root.Read(key);
  r = acct.Run([&]() -> std::string {
    platform::SetKeyHomeForTesting({});
    auto s = secrets::Save(base, "ivan", "secret");
    return s ? "saved" : s.error().Text();
  });
  EXPECT_EQ(r, "CryptProtectData: open " + key.string() + ": Permission denied");
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::none);
  EXPECT_EQ(root.Read(key), before);
}

// Earlier builds kept the key where HOME or XDG_CONFIG_HOME pointed. When the account has no key
// yet, such a key is copied to the account's place once, so credentials saved then still load;
// a file there that is not plainly this user's key is not taken.
TEST_F(Secrets, KeyOfEarlierBuildsIsTakenOnce) {
  struct Case {
    const char* Name;
    bool ViaXdg;  // else through HOME with XDG_CONFIG_HOME unset
    std::function<void(const fs::path&)> Spoil;
    bool Taken;
  } cases[] = {
      {"under XDG_CONFIG_HOME", true, nullptr, true},
      {"under HOME", false, nullptr, true},
      {"of another user", true, [](const fs::path& k) { ASSERT_EQ(::chown(k.c_str(), 65534, 65534), 0); }, false},
      {"of another length", true, [](const fs::path& k) { fs::resize_file(k, 31); }, false},
      {"a symbolic link", true,
       [](const fs::path& k) {
         fs::rename(k, k.parent_path() / "real.key");
         fs::create_symlink("real.key", k);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir old("secrets-old"), home("secrets-newhome");
    // What an earlier build left: a key under the environment's config folder and a blob made with it.
    UseHome(old.Path());
    ASSERT_TRUE(secrets::Save(base_.Path(), "ivan", "secret"));
    const fs::path oldKey = KeyPathIn(old.Path());
    const std::string oldBytes = old.Read(oldKey);
    if (c.Spoil) c.Spoil(oldKey);

    EnvVar xdg("XDG_CONFIG_HOME", c.ViaXdg ? (old / ".config").c_str() : nullptr);
    EnvVar envHome("HOME", c.ViaXdg ? env_.Path().c_str() : old.Path().c_str());
    UseHome(home.Path());
    LogCapture log;
    auto l = secrets::Load(base_.Path());
    if (!c.Taken) {
      ASSERT_FALSE(l);
      EXPECT_EQ(l.error().Text().rfind("CryptUnprotectData: open ", 0), 0u) << l.error().Text();
      EXPECT_FALSE(fs::exists(KeyPathIn(home.Path())));
      continue;
    }
    ASSERT_TRUE(l) << l.error().Text();
    EXPECT_TRUE(l->Found);
    EXPECT_EQ(l->Login, "ivan");
    EXPECT_EQ(home.Read(KeyPathIn(home.Path())), oldBytes);
    EXPECT_EQ(fs::status(KeyPathIn(home.Path())).permissions() & fs::perms::all, kOwnerRW);
    EXPECT_EQ(old.Read(oldKey), oldBytes) << "the old key stays for the build that made it";
    EXPECT_NE(log.Text().find("[secrets] credential key copied from " + oldKey.string()), std::string::npos)
        << log.Text();

    // Taken once: from now on the environment plays no part, whatever key it points at.
    TempDir third("secrets-third");
    UseHome(third.Path());
    ASSERT_TRUE(platform::Protect("a key of another place"));
    UseHome(home.Path());
    EnvVar xdg2("XDG_CONFIG_HOME", (third / ".config").c_str());
    ASSERT_TRUE(secrets::Save(base_.Path(), "petr", "q"));
    l = secrets::Load(base_.Path());
    ASSERT_TRUE(l && l->Found);
    EXPECT_EQ(l->Login, "petr");
    EXPECT_EQ(home.Read(KeyPathIn(home.Path())), oldBytes);
  }
}
#endif

TEST_F(Secrets, DecryptedContentRules) {
  struct Case {
    const char* Plain;
    bool Ok;
    const char* Login;
    const char* Password;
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
    base_.Write(secrets::kCredentialsFileName, Blob(c.Plain));
    auto l = secrets::Load(base_.Path());
    if (c.Ok) {
      ASSERT_TRUE(l) << c.Plain << ": " << l.error().Text();
      EXPECT_TRUE(l->Found) << c.Plain;
      EXPECT_EQ(l->Login, c.Login) << c.Plain;
      EXPECT_EQ(l->Password, c.Password) << c.Plain;
      EXPECT_TRUE(fs::exists(File())) << c.Plain;
    } else {
      ASSERT_FALSE(l) << c.Plain;
      EXPECT_EQ(l.error().Text().rfind("parse credentials: ", 0), 0u) << l.error().Text();
      EXPECT_EQ(l.error().Text().find("\"p\""), std::string::npos) << "a secret in the error";
      EXPECT_FALSE(fs::exists(File())) << c.Plain;
    }
  }
}

TEST_F(Secrets, TextThatIsNotUTF8IsRefusedBySave) {
  auto s = secrets::Save(base_.Path(), "ivan", std::string("bad \xff byte"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text().rfind("marshal credentials: ", 0), 0u) << s.error().Text();
  EXPECT_FALSE(fs::exists(File()));
}

TEST_F(Secrets, LeftoverTemporaryFile) {
  base_.Write(Tmp().filename(), "interrupted save");
  auto l = secrets::Load(base_.Path());
  ASSERT_TRUE(l);
  EXPECT_FALSE(l->Found);
  EXPECT_EQ(base_.Read(Tmp().filename()), "interrupted save");

  ASSERT_TRUE(secrets::Save(base_.Path(), "ivan", "p"));
  base_.Write(Tmp().filename(), "interrupted again");
  l = secrets::Load(base_.Path());
  ASSERT_TRUE(l && l->Found);
  EXPECT_EQ(l->Login, "ivan");

  ASSERT_TRUE(secrets::Save(base_.Path(), "petr", "q"));
  EXPECT_FALSE(fs::exists(Tmp()));
  l = secrets::Load(base_.Path());
  ASSERT_TRUE(l && l->Found);
  EXPECT_EQ(l->Login, "petr");
}

TEST_F(Secrets, FailedWritesKeepTheOldFile) {
  ASSERT_TRUE(secrets::Save(base_.Path(), "ivan", "p"));
  const std::string before = base_.Read(secrets::kCredentialsFileName);

  // The temporary file cannot be created.
  fs::create_directory(Tmp());
  auto s = secrets::Save(base_.Path(), "petr", "q");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text().rfind("write " + Tmp().string() + ": ", 0), 0u) << s.error().Text();
  EXPECT_EQ(base_.Read(secrets::kCredentialsFileName), before);
  fs::remove(Tmp());

  // The rename cannot replace the target: the temporary file goes, nothing else changes.
  fs::remove(File());
  base_.Write(fs::path(secrets::kCredentialsFileName) / "keep", "x");
  s = secrets::Save(base_.Path(), "petr", "q");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text().rfind("rename " + Tmp().string() + " -> " + File().string() + ": ", 0), 0u)
      << s.error().Text();
  EXPECT_FALSE(fs::exists(Tmp()));
  EXPECT_EQ(base_.Read(fs::path(secrets::kCredentialsFileName) / "keep"), "x");
}

TEST_F(Secrets, Clear) {
  ASSERT_TRUE(secrets::Save(base_.Path(), "ivan", "p"));
  ASSERT_TRUE(secrets::Clear(base_.Path()));
  EXPECT_FALSE(fs::exists(File()));
  EXPECT_TRUE(secrets::Clear(base_.Path()));
  auto l = secrets::Load(base_.Path());
  ASSERT_TRUE(l);
  EXPECT_FALSE(l->Found);

  base_.Write(fs::path(secrets::kCredentialsFileName) / "keep", "x");
  auto s = secrets::Clear(base_.Path());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text().rfind("remove " + File().string() + ": ", 0), 0u) << s.error().Text();
}

}  // namespace
