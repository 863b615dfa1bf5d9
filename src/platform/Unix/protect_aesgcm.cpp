// Protect/Unprotect on Linux: AES-256-GCM under a random key that only the current user can read.
//
// Key: 32 random bytes in "<config dir>/morvenhal-launcher/credentials.key", where the config dir
// is $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config (the password database's home
// when HOME is unset). The folder is 0700 and the key file 0600. The key is made on the first
// Protect: written to a private temporary file and then hard-linked to its name, which fails when
// the name exists, so two processes racing here both end up with the one key that won.
// Unprotect never makes a key: without one no blob can be ours.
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
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/format.h"
#include "core/fs.h"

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

// Wiped when it goes out of scope so the key does not linger in freed memory.
struct Key {
  std::array<unsigned char, kKeyLen> bytes{};
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

core::Result<fs::path> ConfigDir() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return fs::path(x);
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h) / ".config";
  std::vector<char> buf(16384);
  struct passwd pw{}, *res = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir && *res->pw_dir)
    return fs::path(res->pw_dir) / ".config";
  return core::Fail("no home directory for the current user");
}

// Reads exactly one key from an open descriptor.
core::Status ReadKey(int fd, const fs::path& path, Key& key) {
  size_t got = 0;
  for (;;) {
    unsigned char extra;
    unsigned char* dst = got < kKeyLen ? key.bytes.data() + got : &extra;
    size_t want = got < kKeyLen ? kKeyLen - got : 1;
    ssize_t n = ::read(fd, dst, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Fail(core::PathError("read", path, core::LastErrno()));
    if (n == 0) break;
    got += static_cast<size_t>(n);
    if (got > kKeyLen) break;
  }
  if (got != kKeyLen) return core::Failf("key file %s is damaged", path.string());
  return {};
}

core::Status OpenAndReadKey(const fs::path& path, Key& key) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return core::Fail(core::PathError("open", path, core::LastErrno()));
  // Tighten a key file that someone loosened; it is only ever ours.
  struct stat st{};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) ::fchmod(fd, 0600);
  auto s = ReadKey(fd, path, key);
  ::close(fd);
  return s;
}

core::Status MakeDir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return {};
  if (errno == ENOENT && dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto s = MakeDir(dir.parent_path()); !s) return s;
    if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return {};
  }
  return core::Fail(core::PathError("mkdir", dir, core::LastErrno()));
}

// Writes a fresh key under a private name and links it into place; the first link wins.
core::Status CreateKey(const fs::path& dir, const fs::path& path, Key& key) {
  if (RAND_bytes(key.bytes.data(), static_cast<int>(key.bytes.size())) != 1)
    return core::Fail("generate key: random source failed");
  std::string tmpl = (dir / ".credentials.key.XXXXXX").string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return core::Fail(core::PathError("create", dir / ".credentials.key.*", core::LastErrno()));
  const fs::path tmp = tmpl;
  auto drop = [&] { ::unlink(tmp.c_str()); };
  size_t done = 0;
  while (done < kKeyLen) {
    ssize_t n = ::write(fd, key.bytes.data() + done, kKeyLen - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto ec = core::LastErrno();
      ::close(fd);
      drop();
      return core::Fail(core::PathError("write", tmp, ec));
    }
    done += static_cast<size_t>(n);
  }
  // The key must be on disk before its name is: a crash must not leave a named empty key.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    auto ec = core::LastErrno();
    drop();
    return core::Fail(core::PathError("write", tmp, ec));
  }
  if (::link(tmp.c_str(), path.c_str()) == 0) {
    drop();
    return {};
  }
  auto ec = core::LastErrno();
  drop();
  if (ec != std::errc::file_exists) return core::Fail(core::PathError("link", path, ec));
  // Another process was first; use its key.
  return OpenAndReadKey(path, key);
}

core::Status GetKey(bool create, Key& key) {
  auto base = ConfigDir();
  if (!base) return core::Fail(base.error());
  const fs::path dir = *base / kAppDir;
  const fs::path path = dir / kKeyFile;
  auto s = OpenAndReadKey(path, key);
  if (s || !create || !s.error().is(core::Errc::not_found)) return s;
  if (auto m = MakeDir(dir); !m) return m;
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0 && st.st_uid == ::getuid() && (st.st_mode & 077) != 0)
    ::chmod(dir.c_str(), 0700);
  return CreateKey(dir, path, key);
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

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

  CipherCtx c(EVP_CIPHER_CTX_new());
  int len = 0, fin = 0;
  if (!c || EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) != 1 ||
      EVP_EncryptInit_ex(c.get(), nullptr, nullptr, key.bytes.data(), nonce) != 1 ||
      EVP_EncryptUpdate(c.get(), nullptr, &len, p, 1) != 1 ||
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
  CipherCtx c(EVP_CIPHER_CTX_new());
  int len = 0, fin = 0;
  if (!c || EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) != 1 ||
      EVP_DecryptInit_ex(c.get(), nullptr, nullptr, key.bytes.data(), nonce) != 1 ||
      EVP_DecryptUpdate(c.get(), nullptr, &len, p, 1) != 1 ||
      EVP_DecryptUpdate(c.get(), out, &len, ct, static_cast<int>(ctLen)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), const_cast<unsigned char*>(tag)) != 1 ||
      EVP_DecryptFinal_ex(c.get(), out + len, &fin) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return core::Fail(kInvalidData);
  }
  return plain;
}

}  // namespace platform
