// Publishes a release: walks the release folder, hashes every file in parallel and writes the
// update manifest that the launcher reads.
//
//   publish --dir RELEASE --version 1.2.0 --out RELEASE/manifest.json
//           [--base-url URL] [--notes TEXT] [--released-at RFC3339] [--launcher FILE]... [--jobs N]
//           [--tree ROOT [--news FILE] [--servers FILE] [--images DIR]]
//           [--sign-key KEY]
//   publish --keygen --key-out KEY
//
// --tree also writes the release as a static tree for a web server (publish_tree.h); --out may
// then be left out, and the manifest is written into the tree only.
// --launcher copies FILE into the release under the name that its system's launcher looks for: an
// ELF file as "launcher" (Linux), anything else as "launcher.exe" (Windows); given twice, one of
// each. The copy is written beside the release's file and renamed over it, never into it: the
// tree may serve that very file through a hard link. A release is refused when two of its files
// carry one launcher name (in any folders, any letter case), or when a file's name ends in ".new"
// (a download's name beside its target). --sign-key signs the manifest's bytes with the Ed25519 private key in KEY
// (PEM) and writes the signature beside the manifest as "<out>.sig" (base64 and a line feed), so
// that it is served at the manifest's URL plus ".sig". --keygen writes a new key pair: the
// private key to KEY (PEM, PKCS#8, mode 0600, never over an existing file) and the public key,
// base64 of its 32 bytes as the launcher's "update_public_key" setting takes it, to KEY.pub and
// to standard output. Progress goes to standard error; the exit code is 0 on success, 1 on a
// failure (an unreadable file, a bad option), 2 on wrong usage.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/base64.h"
#include "core/format.h"
#include "core/fs.h"
#include "core/parallel.h"
#include "core/rfc3339.h"
#include "core/text.h"
#include "platform/sha256.h"
#include "publish_index.h"
#include "publish_tree.h"
#include "updater/updater.h"

namespace fs = std::filesystem;

namespace {

struct Options {
  fs::path Dir, Out, SignKey, KeyOut;
  std::vector<fs::path> Launchers;
  bool Keygen = false;
  std::string Version, BaseUrl, Notes, ReleasedAt;
  unsigned Jobs = 0;
  publish::TreeOptions Tree;
};

int Usage(const std::string& why) {
  std::cerr << "publish: " << why << "\n"
            << "usage: publish --dir RELEASE --version V --out MANIFEST [--base-url URL] [--notes TEXT]\n"
            << "               [--released-at RFC3339] [--launcher FILE]... [--jobs N] [--sign-key KEY]\n"
            << "               [--tree ROOT [--news FILE] [--servers FILE] [--images DIR]] (--out optional with --tree)\n"
            << "       publish --keygen --key-out KEY\n";
  return 2;
}

// The release files and the indexes written beside them, which the tree keeps.
publish::ReleaseFiles WithIndexes(const publish::ReleaseFiles& files, const std::vector<updater::FileEntry>& entries) {
  publish::ReleaseFiles out = files;
  for (const auto& e : entries)
    if (e.Index) out.emplace_back(publish::IndexRel(e.Path), fs::path());
  return out;
}

struct Hashed {
  std::string Sha256;
  std::uint64_t Size = 0;
};

// Digest and size from one read of the file, so that both describe the same content.
// With index set, a large file's block index is built in the same read (publish_index.h).
core::Result<Hashed> HashFile(const fs::path& p, std::vector<char>& buf,
                              std::unique_ptr<publish::FileIndex>* index = nullptr) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Fail(core::PathError("open", p, core::LastErrno()));
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  if (struct stat st{}; index && ::fstat(fd, &st) == 0) *index = publish::FileIndex::For(static_cast<std::uint64_t>(st.st_size));
  platform::Sha256 h;
  Hashed out;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      auto ec = core::LastErrno();
      ::close(fd);
      return core::Fail(core::PathError("read", p, ec));
    }
    if (n == 0) break;
    h.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
    if (index && *index) (*index)->Update(std::string_view(buf.data(), static_cast<size_t>(n)));
    out.Size += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  out.Sha256 = h.FinishHex();
  return out;
}

// The published form of a file's path: relative to the release folder, forward slashes, never
// climbing out of it. Names that the launcher could not map back are refused.
core::Result<std::string> PublishedPath(const fs::path& file, const fs::path& root) {
  fs::path rel = file.lexically_relative(root);
  std::string s = rel.generic_string();
  if (rel.empty() || rel.is_absolute() || s == "." || s.starts_with("../") || s == "..")
    return core::Failf("%s lies outside the release folder", file.string());
  for (const auto& part : rel)
    if (part == "..") return core::Failf("%s lies outside the release folder", file.string());
  if (s.find('\\') != std::string::npos)
    return core::Failf("%s: a backslash in a published name is ambiguous", core::Quote(s));
  return s;
}

// Regular files under root in a stable order (by published path), links, the manifest itself and
// its signature left out. An unreadable directory is an error, not a silently shorter release.
core::Result<std::vector<std::pair<std::string, fs::path>>> ListRelease(const fs::path& root, const fs::path& skip) {
  std::vector<std::pair<std::string, fs::path>> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    // Links are not followed: a published path must name a file inside the release folder.
    if (it->is_symlink(sec)) {
      std::cerr << "publish: skipping link " << it->path().string() << "\n";
      continue;
    }
    if (!it->is_regular_file(sec)) {
      if (sec) return core::Fail(core::PathError("stat", it->path(), sec));
      continue;
    }
    if (it->path() == skip || it->path() == core::WithSuffix(skip, ".tmp") ||
        it->path() == core::WithSuffix(skip, ".sig") || it->path() == core::WithSuffix(skip, ".sig.tmp"))
      continue;
    auto rel = PublishedPath(it->path(), root);
    if (!rel) return core::Fail(rel.error());
    files.emplace_back(std::move(*rel), it->path());
  }
  if (ec) return core::Fail(core::PathError("walk", root, ec));
  std::sort(files.begin(), files.end());
  return files;
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Writes a new key pair: KEY (private, PEM) and KEY.pub (the public key's base64 and a line feed).
// Gives the public key's base64.
core::Result<std::string> MakeKeyPair(const fs::path& keyOut) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                 EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
    return core::Fail("generate an Ed25519 key failed");
  Key key(raw, EVP_PKEY_free);
  std::string pub(32, '\0');
  std::size_t n = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &n) != 1 || n != 32)
    return core::Fail("read the public key failed");
  std::unique_ptr<BIO, decltype(&BIO_free)> mem(BIO_new(BIO_s_mem()), BIO_free);
  if (!mem || PEM_write_bio_PrivateKey(mem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return core::Fail("encode the private key failed");
  char* pem = nullptr;
  const long pemSize = BIO_get_mem_data(mem.get(), &pem);
  // Created private from the start and never over another file: a key lost to a slip of the
  // command line cannot be made again, and every installation trusts it.
  int fd = ::open(keyOut.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return core::Fail(core::PathError("create", keyOut, core::LastErrno()));
  bool ok = ::write(fd, pem, static_cast<std::size_t>(pemSize)) == pemSize;
  ok = ::fsync(fd) == 0 && ok;
  auto ec = core::LastErrno();
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(keyOut.c_str());
    return core::Fail(core::PathError("write", keyOut, ec));
  }
  const std::string pubText = core::Base64Encode(pub);
  const fs::path pubFile = core::WithSuffix(keyOut, ".pub");
  auto st = core::ReplaceFile(pubFile, pubText + "\n", fs::perms(0644));
  if (!st) return core::Wrap(core::Sprintf("write %s", pubFile.string()), st.error().Cause);
  return pubText;
}

core::Result<Key> LoadSigningKey(const fs::path& file) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(file.c_str(), "r"), BIO_free);
  if (!in) return core::Fail(core::PathError("open", file, core::LastErrno()));
  Key key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519)
    return core::Failf("%s: not an Ed25519 private key in PEM form", file.string());
  return key;
}

// The signature file's content: base64 of the 64 signature bytes and a line feed.
core::Result<std::string> SignatureFile(EVP_PKEY* key, std::string_view message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string sig(64, '\0');
  std::size_t n = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      n != 64)
    return core::Fail("sign the manifest failed");
  return core::Base64Encode(sig) + "\n";
}

// The launcher name a file goes in under: "launcher" for an ELF file, else "launcher.exe".
std::string LauncherName(const fs::path& file) {
  auto head = core::ReadFile(file);  // a launcher is a few MiB at most
  const bool elf = head && head->starts_with("\x7F" "ELF");
  return elf ? updater::kLinuxLauncherEntry : updater::kWindowsLauncherEntry;
}

// Copies a launcher into the release under its system's name. Written beside the release's file
// and renamed over it: the tree may serve that very file through a hard link, and a failed run
// must leave what it serves matching what its manifest says.
core::Result<std::string> PlaceLauncher(const fs::path& file, const fs::path& releaseDir) {
  const std::string name = LauncherName(file);
  const fs::path target = releaseDir / name;
  std::error_code ec;
  if (fs::exists(target, ec) && fs::equivalent(file, target, ec)) return name;
  auto data = core::ReadFile(file);
  if (!data) return core::Wrap("copy launcher " + file.string(), data.error());
  const fs::perms bits = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                         fs::perms::others_read;
  if (auto st = core::ReplaceFile(target, *data, bits); !st)
    return core::Wrap("copy launcher " + file.string() + " to " + target.string(), st.error().Cause);
  return name;
}

std::string_view FileName(std::string_view published) {
  auto slash = published.rfind('/');
  return slash == std::string_view::npos ? published : published.substr(slash + 1);
}

// What a launcher could not take: a file named as downloads are named beside their targets, and
// two files carrying one launcher name (a launcher takes one of them for itself, and the other
// would never be updated, or be the wrong one).
core::Status CheckReleaseNames(const std::vector<std::pair<std::string, fs::path>>& files) {
  for (const auto& [rel, path] : files)
    if (updater::IsDownloadName(rel))
      return core::Failf("%q: a name ending in \".new\" is what a launcher calls a download beside its target; "
                         "rename the file",
                         rel);
  for (const char* name : {updater::kWindowsLauncherEntry, updater::kLinuxLauncherEntry}) {
    const std::string* first = nullptr;
    for (const auto& [rel, path] : files) {
      if (!core::EqualFold(FileName(rel), name)) continue;
      if (first)
        return core::Failf("%q and %q: two files named %s; a launcher would take one of them for itself", *first,
                           rel, name);
      first = &rel;
    }
  }
  return {};
}

// Says which launchers the release carries, and warns of one that its system cannot run.
void NoteLaunchers(const std::vector<updater::FileEntry>& entries,
                   const std::vector<std::pair<std::string, fs::path>>& files) {
  bool any = false;
  for (auto system : {updater::LauncherSystem::Windows, updater::LauncherSystem::Linux}) {
    const char* name = updater::LauncherEntryName(system);
    auto idx = updater::FindLauncherEntry(entries, name);
    if (!idx) continue;
    any = true;
    auto head = core::ReadFile(files[*idx].second);
    if (!head) continue;  // hashed a moment ago; a vanished file fails later
    head->resize(std::min(head->size(), updater::kLauncherHeadSize));
    if (auto st = updater::CheckLauncherImage(*head, system); !st)
      std::cerr << "publish: warning: " << files[*idx].first << ": " << st.error().Text()
                << "; launchers will refuse it\n";
  }
  if (!any)
    std::cerr << "publish: note: the release has neither " << updater::kWindowsLauncherEntry << " nor "
              << updater::kLinuxLauncherEntry << "; launchers will not update themselves\n";
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& dst) {
      if (i + 1 >= argc) return false;
      dst = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--dir" && value(v)) o.Dir = v;
    else if (a == "--out" && value(v)) o.Out = v;
    else if (a == "--launcher" && value(v)) o.Launchers.emplace_back(v);
    else if (a == "--sign-key" && value(v)) o.SignKey = v;
    else if (a == "--key-out" && value(v)) o.KeyOut = v;
    else if (a == "--keygen") o.Keygen = true;
    else if (a == "--version" && value(o.Version)) {
    } else if (a == "--base-url" && value(o.BaseUrl)) {
    } else if (a == "--notes" && value(o.Notes)) {
    } else if (a == "--released-at" && value(o.ReleasedAt)) {
    } else if (a == "--jobs" && value(v)) o.Jobs = static_cast<unsigned>(std::max(1, std::atoi(v.c_str())));
    else if (publish::TakeTreeOption(a, value, o.Tree)) {
    }
    else return Usage("unknown or incomplete option " + a);
  }
  if (o.Keygen) {
    if (o.KeyOut.empty()) return Usage("--keygen needs --key-out");
    auto pub = MakeKeyPair(o.KeyOut);
    if (!pub) {
      std::cerr << "publish: " << pub.error().Text() << "\n";
      return 1;
    }
    std::cout << *pub << "\n";
    std::cerr << "publish: wrote " << o.KeyOut.string() << " (private) and " << o.KeyOut.string()
              << ".pub; the launcher's setting: \"update_public_key\": \"" << *pub << "\"\n";
    return 0;
  }
  if (o.Dir.empty() || o.Version.empty() || (o.Out.empty() && o.Tree.Root.empty()))
    return Usage("--dir, --version and --out (or --tree) are required");
  // The key is read before any work, so that a wrong path costs no hashing and writes nothing.
  Key signKey(nullptr, EVP_PKEY_free);
  if (!o.SignKey.empty()) {
    auto k = LoadSigningKey(o.SignKey);
    if (!k) {
      std::cerr << "publish: --sign-key: " << k.error().Text() << "\n";
      return 1;
    }
    signKey = std::move(*k);
  }
  std::error_code ec;
  if (!fs::is_directory(o.Dir, ec)) return Usage("not a directory: " + o.Dir.string());
  o.Dir = fs::canonical(o.Dir);
  if (o.Jobs == 0) o.Jobs = std::max(2u, std::thread::hardware_concurrency());
  if (auto st = publish::CheckTree(o.Tree, o.Dir); !st) {
    std::cerr << "publish: " << st.error().Text() << "\n";
    return 1;
  }
  if (o.Out.empty()) o.Out = publish::TreeManifestPath(o.Tree.Root);

  updater::Manifest m;
  m.Version = o.Version;
  m.Notes = o.Notes;
  m.BaseURL = o.BaseUrl;
  if (!o.ReleasedAt.empty()) {
    auto t = core::ParseRFC3339(o.ReleasedAt);
    if (!t) {
      std::cerr << "publish: --released-at: " << t.error().Text() << "\n";
      return 1;
    }
    m.ReleasedAt = *t;
  } else {
    m.ReleasedAt = core::ParseRFC3339(core::NowLocalRFC3339()).value();
  }

  for (std::size_t i = 0; i < o.Launchers.size(); ++i) {
    auto placed = PlaceLauncher(o.Launchers[i], o.Dir);
    if (!placed) {
      std::cerr << "publish: " << placed.error().Text() << "\n";
      return 1;
    }
    for (std::size_t j = 0; j < i; ++j)
      if (LauncherName(o.Launchers[j]) == *placed)
        return Usage("--launcher " + o.Launchers[j].string() + " and " + o.Launchers[i].string() + " both go in as " +
                     *placed);
  }

  const fs::path outAbs = fs::weakly_canonical(fs::absolute(o.Out), ec);
  auto listed = ListRelease(o.Dir, outAbs);
  if (!listed) {
    std::cerr << "publish: " << listed.error().Text() << "\n";
    return 1;
  }
  const auto& files = *listed;
  if (auto st = CheckReleaseNames(files); !st) {
    std::cerr << "publish: " << st.error().Text() << "; nothing written\n";
    return 1;
  }

  std::vector<updater::FileEntry> entries(files.size());
  std::atomic<size_t> done{0};
  std::atomic<std::uint64_t> bytes{0};
  std::mutex errMu;
  std::vector<std::string> errors;
  const size_t jobs = std::min<size_t>(o.Jobs, std::max<size_t>(1, files.size()));
  std::vector<std::vector<char>> buffers(jobs);  // one a thread
  auto hash = [&](size_t i, size_t t) {
    std::vector<char>& buf = buffers[t];
    if (buf.empty()) buf.resize(1 << 20);
    const auto& [rel, path] = files[i];
    std::unique_ptr<publish::FileIndex> index;
    auto digest = HashFile(path, buf, o.Tree.Root.empty() ? nullptr : &index);
    std::optional<updater::IndexRef> ref;
    if (digest && index) {
      auto written = index->Write(publish::IndexPath(o.Tree.Root, rel));
      if (!written) digest = std::unexpected(written.error());
      else ref = std::move(*written);
    }
    if (!digest) {
      std::lock_guard l(errMu);
      errors.push_back(digest.error().Text());
    } else {
      entries[i] = updater::FileEntry{rel, static_cast<std::int64_t>(digest->Size), digest->Sha256, "", ref};
      bytes += digest->Size;
    }
    ++done;
    return true;
  };
  auto start = std::chrono::steady_clock::now();
  std::jthread pool([&] { core::ForEachIndex(files.size(), jobs, hash); });
  // On a terminal one line redrawn in place; elsewhere (logs, pipes) a line every two seconds.
  const bool tty = ::isatty(2) == 1;
  auto report = [&](bool last) {
    std::fprintf(stderr, "%spublish: hashed %zu/%zu files, %.1f MiB%s", tty ? "\r" : "", done.load(), files.size(),
                 static_cast<double>(bytes.load()) / (1024.0 * 1024.0), last ? " " : (tty ? "" : "\n"));
  };
  for (int tick = 0;; ++tick) {
    if (done.load() == files.size()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (tty ? tick % 2 == 1 : tick % 20 == 19) report(false);
  }
  pool.join();
  report(true);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "in %.2f s\n", secs);
  if (!errors.empty()) {
    for (const auto& e : errors) std::cerr << "publish: " << e << "\n";
    std::cerr << "publish: " << errors.size() << " of " << files.size() << " files could not be read; nothing written\n";
    return 1;
  }
  m.Files = std::move(entries);
  NoteLaunchers(*m.Files, files);

  // The tree's files go in place before its manifest names them.
  if (!o.Tree.Root.empty())
    if (auto placed = publish::PlaceTreeFiles(o.Tree, files, *m.Files); !placed) {
      std::cerr << "publish: " << placed.error().Text() << "\n";
      return 1;
    }

  const fs::perms published =
      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  const std::string manifest = updater::EncodeManifest(m);
  // Signed before anything is written: a failure leaves the previous release as it was.
  std::string sigFile;
  if (signKey) {
    auto sig = SignatureFile(signKey.get(), manifest);
    if (!sig) {
      std::cerr << "publish: " << sig.error().Text() << "\n";
      return 1;
    }
    sigFile = std::move(*sig);
  }
  auto st = core::ReplaceFile(o.Out, manifest, published);
  if (!st) {
    std::cerr << "publish: write " << o.Out.string() << ": " << st.error().Cause.Text() << "\n";
    return 1;
  }
  if (signKey) {
    const fs::path sigPath = core::WithSuffix(o.Out, ".sig");
    if (auto s2 = core::ReplaceFile(sigPath, sigFile, published); !s2) {
      std::cerr << "publish: write " << sigPath.string() << ": " << s2.error().Cause.Text() << "\n";
      return 1;
    }
    std::cerr << "publish: signed " << o.Out.string() << " into " << sigPath.string() << "\n";
  }
  std::cerr << "publish: wrote " << o.Out.string() << " (" << m.Files->size() << " files, version " << m.Version << ")\n";

  // Last, so that the tree also takes whatever was written beside the manifest.
  if (!o.Tree.Root.empty())
    if (auto finished = publish::FinishTree(o.Tree, o.Out, WithIndexes(files, *m.Files)); !finished) {
      std::cerr << "publish: " << finished.error().Text() << "\n";
      return 1;
    }
  return 0;
}
