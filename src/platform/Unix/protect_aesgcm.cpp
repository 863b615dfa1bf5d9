// Protect/Unprotect on Linux: AES-256-GCM under a random key that only the current user can read.
//
// Key: 32 random bytes in "<home>/.config/morvenhal-launcher/credentials.key", where <home> is the
// home directory of the effective user's account in the password database. HOME and
// XDG_CONFIG_HOME are not consulted: a key found through them moves when they change, and every
// saved blob would then fail to decrypt and be deleted. The folder is 0700 and the key file 0600.
// The key is made on the first Protect: written to a private temporary file, flushed, and then
// hard-linked to its name, which fails when the name exists, so two processes racing here both end
// up with the one key that won. Unprotect makes no key where there is none: without one no blob
// can be ours.
//
// Earlier builds kept the key in $XDG_CONFIG_HOME (else $HOME/.config). When the account's key is
// missing and a key sits at that older place, it is copied to the account's place once, so that
// credentials saved by those builds still load. Only a regular 32-byte file owned by this user is
// taken, so the environment can hand us no key that someone else knows; once the account's key
// exists the environment plays no part again. The old file is left as it was.
//
// A key file that exists but cannot be a key (another length, a symbolic link, a directory, a
// pipe) would fail every Protect and Unprotect for ever. It is replaced by a fresh key and a line
// is logged; blobs made under the lost key then fail like another user's and are deleted by the
// caller. A key that could not be read for any other reason (no permission, an I/O error) is kept
// and the call fails: the key may be fine and readable next time, and other installations share it.
// Replacements hold a lock on the folder and re-read the key under it, and the new key is renamed
// into place, so launchers that find the damage at the same time agree on one new key.
//
// Blob layout (all lengths in bytes):
//   [0]        version, 0x01
//   [1, 13)    nonce, 12 random bytes, fresh for every blob
//   [13, n-16) ciphertext, as long as the plain text
//   [n-16, n)  GCM authentication tag
// The version byte is the additional authenticated data, so a blob whose version was changed
// fails authentication. Any blob that is too short, has another version or does not authenticate
// fails with the same text, as a refused decryption does on Windows.
#include "platform/protect.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "core/format.h"
#include "core/fs.h"
#include "core/log.h"

namespace platform {

namespace {

namespace fs = std::filesystem;

constexpr unsigned char kVersion = 0x01;
constexpr size_t kKeyLen = 32;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;
constexpr const char* kAppDir = "morvenhal-launcher";
constexpr const char* kKeyFile = "credentials.key";
constexpr const char* kInvalidData = "the data is invalid";

std::mutex homeForTestingMu;
fs::path homeForTesting;

// Wiped when it goes out of scope so the key does not linger in freed memory.
struct Key {
  std::array<unsigned char, kKeyLen> Bytes{};
  ~Key() { OPENSSL_cleanse(Bytes.data(), Bytes.size()); }
};

core::Result<fs::path> AccountHome() {
  {
    std::lock_guard lock(homeForTestingMu);
    if (!homeForTesting.empty()) return homeForTesting;
  }
  const uid_t uid = ::geteuid();
  std::vector<char> buf(16384);
  struct passwd pw{}, *res = nullptr;
  int rc;
  while ((rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &res)) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (rc != 0) return core::Failf("look up the account of user %d: %s", uid, std::strerror(rc));
  if (!res) return core::Failf("look up the account of user %d: no such account", uid);
  if (!res->pw_dir || res->pw_dir[0] != '/') return core::Failf("account of user %d has no home directory", uid);
  return fs::path(res->pw_dir);
}

// The config directory earlier builds used, from the environment; empty when it names none.
fs::path OldConfigDir() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return fs::path(x);
  if (const char* h = std::getenv("HOME"); h && *h == '/') return fs::path(h) / ".config";
  return {};
}

// What reading a key file found. why: the error (failed) or what is wrong with the file (damaged).
enum class Found { Key, Missing, Damaged, Failed };
struct KeyRead {
  Found What;
  std::string Why;
};

// Reads exactly one key. own: the file must also belong to this user to count as a key.
KeyRead ReadKey(const fs::path& path, Key& key, bool own = false) {
  // Non-blocking so that a pipe in the key's place cannot hang us.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    const auto ec = core::LastErrno();
    if (ec == std::errc::no_such_file_or_directory) return {Found::Missing, core::PathError("open", path, ec).Text()};
    // O_NOFOLLOW refuses a link, and a socket cannot be opened at all.
    struct stat st{};
    if ((ec == std::errc::too_many_symbolic_link_levels || ec == std::errc::no_such_device_or_address) &&
        ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      return {Found::Damaged,
              core::PathToUTF8(path) + (S_ISLNK(st.st_mode) ? " is a symbolic link" : " is not a regular file")};
    return {Found::Failed, core::PathError("open", path, ec).Text()};
  }
  core::File file = core::File::Adopt(fd, path);
  const std::string name = core::PathToUTF8(path);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return {Found::Failed, core::PathError("stat", path, core::LastErrno()).Text()};
  if (S_ISDIR(st.st_mode)) return {Found::Damaged, name + " is a directory"};
  if (!S_ISREG(st.st_mode)) return {Found::Damaged, name + " is not a regular file"};
  if (own && st.st_uid != ::geteuid()) return {Found::Damaged, name + " belongs to another user"};
  if (st.st_size != static_cast<off_t>(kKeyLen))
    return {Found::Damaged, core::Sprintf("%s holds %d bytes, not %d", name, static_cast<long long>(st.st_size),
                                          kKeyLen)};
  // Tighten a key file that someone loosened; it is only ever ours.
  if (!own && (st.st_mode & 077) != 0) ::fchmod(fd, 0600);
  // The key, then nothing more: a file that grew or shrank since fstat is no key.
  auto got = file.Read(std::span(reinterpret_cast<char*>(key.Bytes.data()), kKeyLen));
  char extra;
  auto more = got && *got == kKeyLen ? file.Read(std::span(&extra, 1)) : core::Result<std::size_t>(0);
  if (!got || !more) return {Found::Failed, (got ? more : got).error().Text()};
  if (*got != kKeyLen || *more != 0) return {Found::Damaged, core::Sprintf("%s changed length while being read", name)};
  return {Found::Key, {}};
}

core::Status MakeDir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return {};
  if (errno == ENOENT && dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto s = MakeDir(dir.parent_path()); !s) return s;
    if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return {};
  }
  return core::Fail(core::PathError("mkdir", dir, core::LastErrno()));
}

// The key's folder, made when missing and closed to others when someone opened it.
core::Status MakeKeyDir(const fs::path& dir) {
  if (auto m = MakeDir(dir); !m) return m;
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
    ::chmod(dir.c_str(), 0700);
  return {};
}

// Makes the names in dir durable; best effort, the key itself was flushed before it got a name.
void SyncDir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Writes key to a private, flushed temporary file in dir and returns its path.
core::Result<fs::path> WriteTempKey(const fs::path& dir, const Key& key) {
  std::string tmpl = (dir / ".credentials.key.XXXXXX").native();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return core::Fail(core::PathError("create", dir / ".credentials.key.*", core::LastErrno()));
  const fs::path tmp = tmpl;
  core::File file = core::File::Adopt(fd, tmp);
  // The key must be on disk before its name is: a crash must not leave a named empty key.
  core::Status st = file.Write(std::string_view(reinterpret_cast<const char*>(key.Bytes.data()), kKeyLen));
  if (st) st = file.Flush();
  if (st) st = file.Close();
  if (!st) {
    (void)file.Close();
    ::unlink(tmp.c_str());
    return core::Fail(st.error());
  }
  return tmp;
}

// Gives key the name path unless a file has it already; then key becomes what that file holds.
// mine: true when our key got the name.
core::Status LinkKey(const fs::path& dir, const fs::path& path, Key& key, bool& mine) {
  mine = false;
  auto tmp = WriteTempKey(dir, key);
  if (!tmp) return core::Fail(tmp.error());
  const int rc = ::link(tmp->c_str(), path.c_str());
  const auto ec = core::LastErrno();
  ::unlink(tmp->c_str());
  if (rc == 0) {
    mine = true;
    SyncDir(dir);
    return {};
  }
  if (ec != std::errc::file_exists) return core::Fail(core::PathError("link", path, ec));
  // Another process was first; use its key.
  auto r = ReadKey(path, key);
  if (r.What != Found::Key) return core::Fail(r.Why);
  return {};
}

core::Status NewKey(Key& key) {
  if (RAND_bytes(key.Bytes.data(), static_cast<int>(key.Bytes.size())) != 1)
    return core::Fail("generate key: random source failed");
  return {};
}

// Puts a fresh key in place of a damaged one. Holds a lock on the folder so that of several
// launchers finding the damage together only the first replaces it and the others read its key.
core::Status ReplaceDamagedKey(const fs::path& dir, const fs::path& path, Key& key) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return core::Fail(core::PathError("open", dir, core::LastErrno()));
  struct Closer {
    int Fd;
    ~Closer() { ::close(Fd); }  // also releases the lock
  } closer{dfd};
  while (::flock(dfd, LOCK_EX) != 0)
    if (errno != EINTR) return core::Fail(core::PathError("lock", dir, core::LastErrno()));

  auto again = ReadKey(path, key);
  if (again.What == Found::Key) return {};
  if (again.What == Found::Failed) return core::Fail(again.Why);
  if (auto s = NewKey(key); !s) return s;
  if (again.What == Found::Missing) {
    bool mine = false;
    return LinkKey(dir, path, key, mine);
  }
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    // Only an empty directory goes; whatever someone put inside one is not ours to delete.
    if (::rmdir(path.c_str()) != 0) return core::Fail(core::PathError("remove", path, core::LastErrno()));
    bool mine = false;
    if (auto s = LinkKey(dir, path, key, mine); !s) return s;
  } else {
    auto tmp = WriteTempKey(dir, key);
    if (!tmp) return core::Fail(tmp.error());
    if (::rename(tmp->c_str(), path.c_str()) != 0) {
      auto ec = core::LastErrno();
      ::unlink(tmp->c_str());
      return core::Fail(core::PathError("rename", path, ec));
    }
    SyncDir(dir);
  }
  core::Logf("[secrets] credential key damaged, made a new one: %s", again.Why);
  return {};
}

// Copies the key an earlier build kept under the environment's config directory to the account's
// place. False when there is no such key (or it is not fit to take); then nothing was done.
bool AdoptOldKey(const fs::path& dir, const fs::path& path, Key& key) {
  const fs::path oldBase = OldConfigDir();
  if (oldBase.empty()) return false;
  const fs::path oldPath = oldBase / kAppDir / kKeyFile;
  if (oldPath.lexically_normal() == path.lexically_normal()) return false;
  if (ReadKey(oldPath, key, /*own=*/true).What != Found::Key) return false;
  if (!MakeKeyDir(dir)) return false;
  bool mine = false;
  if (!LinkKey(dir, path, key, mine)) return false;
  if (mine)
    core::Logf("[secrets] credential key copied from %s to %s", core::PathToUTF8(oldPath), core::PathToUTF8(path));
  return true;
}

core::Status GetKey(bool create, Key& key) {
  auto home = AccountHome();
  if (!home) return core::Fail(home.error());
  const fs::path dir = *home / ".config" / kAppDir;
  const fs::path path = dir / kKeyFile;
  auto r = ReadKey(path, key);
  switch (r.What) {
    case Found::Key:
      return {};
    case Found::Failed:
      return core::Fail(r.Why);
    case Found::Damaged:
      return ReplaceDamagedKey(dir, path, key);
    case Found::Missing:
      break;
  }
  if (AdoptOldKey(dir, path, key)) return {};
  if (!create) return core::Fail(core::Error(r.Why, core::Errc::NotFound));
  if (auto m = MakeKeyDir(dir); !m) return m;
  if (auto s = NewKey(key); !s) return s;
  bool mine = false;
  return LinkKey(dir, path, key, mine);
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// An AES-256-GCM context for one blob (encrypt: 1 to seal, 0 to open) with its nonce set and the
// version byte taken in as associated data; null on any failure.
CipherCtx GcmContext(const Key& key, const unsigned char* nonce, const unsigned char* version, int encrypt) {
  CipherCtx c(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!c || EVP_CipherInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) != 1 ||
      EVP_CipherInit_ex(c.get(), nullptr, nullptr, key.Bytes.data(), nonce, encrypt) != 1 ||
      EVP_CipherUpdate(c.get(), nullptr, &len, version, 1) != 1)
    return nullptr;
  return c;
}

}  // namespace

core::Result<std::string> Protect(std::string_view plain) {
  if (plain.size() > static_cast<size_t>(INT_MAX) - 64) return core::Fail("protect: data too large");
  Key key;
  if (auto s = GetKey(true, key); !s) return core::Fail(s.error());

  std::string out(1 + kNonceLen + plain.size() + kTagLen, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  p[0] = kVersion;
  unsigned char* nonce = p + 1;
  unsigned char* ct = nonce + kNonceLen;
  unsigned char* tag = ct + plain.size();
  if (RAND_bytes(nonce, static_cast<int>(kNonceLen)) != 1) return core::Fail("protect: random source failed");

  CipherCtx c = GcmContext(key, nonce, p, 1);
  int len = 0, fin = 0;
  if (!c ||
      EVP_EncryptUpdate(c.get(), ct, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.get(), ct + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen), tag) != 1)
    return core::Fail("protect: encryption failed");
  return out;
}

core::Result<std::string> Unprotect(std::string_view blob) {
  if (blob.size() < 1 + kNonceLen + kTagLen || static_cast<unsigned char>(blob[0]) != kVersion ||
      blob.size() > static_cast<size_t>(INT_MAX))
    return core::Fail(kInvalidData);
  Key key;
  if (auto s = GetKey(false, key); !s) return core::Fail(s.error());

  const auto* p = reinterpret_cast<const unsigned char*>(blob.data());
  const unsigned char* nonce = p + 1;
  const unsigned char* ct = nonce + kNonceLen;
  const size_t ctLen = blob.size() - 1 - kNonceLen - kTagLen;
  const unsigned char* tag = ct + ctLen;

  std::string plain(ctLen, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  CipherCtx c = GcmContext(key, nonce, p, 0);
  int len = 0, fin = 0;
  if (!c || EVP_DecryptUpdate(c.get(), out, &len, ct, static_cast<int>(ctLen)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), const_cast<unsigned char*>(tag)) != 1 ||
      EVP_DecryptFinal_ex(c.get(), out + len, &fin) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return core::Fail(kInvalidData);
  }
  return plain;
}

void SetKeyHomeForTesting(const std::filesystem::path& home) {
  std::lock_guard lock(homeForTestingMu);
  homeForTesting = home;
}

}  // namespace platform
