// Power-cut safety, read from the system calls of real runs recorded by strace: every file that is
// renamed into place was flushed before its rename, every directory that gained an entry (a
// rename or a new directory) is flushed after it, and the record of an update is renamed only
// after the directories of its files were flushed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "fixture.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::HttpServer;
using testing_support::TempDir;
using updater_test::Release;
using updater_test::RunProgram;

struct Call {
  std::string Name;  // fsync, fdatasync, rename..., mkdir...
  std::string Path;  // fsync: the file or directory; mkdir: the new directory; rename: the source
  std::string To;    // rename: the destination
};

// Text of a string or fd path as strace -xx prints it: every byte as \xHH.
std::string Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 2, 2)), nullptr, 16)));
      i += 3;
    } else if (s[i] == '\\' && i + 1 < s.size()) {
      out.push_back(s[++i]);
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The quoted strings and fd paths ("3<...>", "AT_FDCWD<...>") of an argument list, in order; an
// fd path is marked with a leading '<'.
std::vector<std::string> Args(std::string_view args) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    char open = args[i];
    if (open != '"' && open != '<') continue;
    char close = open == '"' ? '"' : '>';
    std::size_t j = i + 1;
    while (j < args.size() && args[j] != close) j += args[j] == '\\' ? 2 : 1;
    out.push_back((open == '<' ? "<" : "") + Unescape(args.substr(i + 1, j - i - 1)));
    i = j;
  }
  return out;
}

// A path given as a directory fd and a name, the name possibly absolute.
std::string At(const std::string& dirfd, const std::string& name) {
  if (name.starts_with("/")) return name;
  return (fs::path(dirfd.substr(1)) / name).lexically_normal().string();
}

// The successful calls of an strace -f -y -xx log, in order; an interrupted call is joined with
// its resumption.
std::vector<Call> Calls(const std::string& log) {
  std::vector<Call> out;
  std::map<std::string, std::string> pending;  // pid -> start of an unfinished call
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    auto sp = line.find(' ');
    if (sp == std::string::npos) continue;
    std::string pid = line.substr(0, sp), rest = line.substr(line.find_first_not_of(' ', sp));
    if (auto u = rest.find(" <unfinished ...>"); u != std::string::npos) {
      pending[pid] = rest.substr(0, u);
      continue;
    }
    if (rest.starts_with("<... ")) {
      auto r = rest.find("resumed>");
      if (r == std::string::npos || !pending.contains(pid)) continue;
      rest = pending[pid] + rest.substr(r + 8);
      pending.erase(pid);
    }
    // name(args) = result, the result column padded with spaces where calls overlapped.
    auto paren = rest.find('(');
    auto eq = rest.rfind(" = ");
    auto close = eq == std::string::npos ? eq : rest.find_last_not_of(' ', eq);
    if (paren == std::string::npos || close == std::string::npos || rest[close] != ')') continue;
    if (std::string ret = rest.substr(eq + 3); ret != "0" && !ret.starts_with("0 ")) continue;
    Call c{rest.substr(0, paren), {}, {}};
    auto a = Args(std::string_view(rest).substr(paren + 1, close - paren - 1));
    if ((c.Name == "fsync" || c.Name == "fdatasync") && a.size() == 1) {
      c.Path = a[0].substr(1);
    } else if (c.Name == "rename" && a.size() == 2) {
      c.Path = a[0], c.To = a[1];
    } else if ((c.Name == "renameat" || c.Name == "renameat2") && a.size() == 4) {
      c.Path = At(a[0], a[1]), c.To = At(a[2], a[3]);
    } else if (c.Name == "mkdir" && !a.empty()) {
      c.Path = a[0];
    } else if (c.Name == "mkdirat" && a.size() >= 2) {
      c.Path = At(a[0], a[1]);
    } else {
      continue;
    }
    out.push_back(std::move(c));
  }
  return out;
}

bool IsFlush(const Call& c) { return c.Name == "fsync" || c.Name == "fdatasync"; }
bool IsRename(const Call& c) { return c.Name.starts_with("rename"); }

// Runs a program under strace and gives the recorded calls. A machine where strace is missing or
// may not trace fails the test: the order of the flushes cannot be shown otherwise.
std::vector<Call> Trace(const TempDir& dir, const std::vector<std::string>& command, const std::vector<std::string>& env,
                        updater_test::RunResult& rr) {
  std::optional<fs::path> strace;
  std::string pathVar = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  std::istringstream dirs(pathVar);
  for (std::string d; std::getline(dirs, d, ':');)
    if (!strace && !d.empty() && fs::exists(fs::path(d) / "strace")) strace = fs::path(d) / "strace";
  EXPECT_TRUE(strace) << "strace is not installed (scripts/install-deps.sh installs it)";
  if (!strace) return {};
  fs::path log = dir / "strace.log";
  std::vector<std::string> args{"-f", "-y", "-xx", "-qq", "-s", "4096", "-e", "signal=none", "-o", log.string(),
                                "-e", "trace=fsync,fdatasync,rename,renameat,renameat2,mkdir,mkdirat"};
  args.insert(args.end(), command.begin(), command.end());
  // LeakSanitizer stops the threads through ptrace at exit, which strace already holds.
  std::vector<std::string> fullEnv = env;
  const char* asan = std::getenv("ASAN_OPTIONS");
  fullEnv.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") + "detect_leaks=0");
  rr = RunProgram(*strace, args, fullEnv, std::chrono::seconds(60));
  auto text = core::ReadFile(log);
  EXPECT_TRUE(text && !text->empty()) << "strace recorded nothing (is ptrace refused here?): " << rr.Err;
  return text ? Calls(*text) : std::vector<Call>{};
}

// Index of the first flush of path after position from, or npos.
std::size_t FlushAfter(const std::vector<Call>& calls, const std::string& path, std::size_t from) {
  for (std::size_t i = from + 1; i < calls.size(); ++i)
    if (IsFlush(calls[i]) && calls[i].Path == path) return i;
  return std::string::npos;
}

bool FlushedBefore(const std::vector<Call>& calls, const std::string& path, std::size_t before) {
  for (std::size_t i = 0; i < before; ++i)
    if (IsFlush(calls[i]) && calls[i].Path == path) return true;
  return false;
}

std::string Parent(const std::string& p) { return fs::path(p).parent_path().string(); }

TEST(Flush, AnUpdateFlushesEachFileBeforeItsRenameAndEachDirectoryAfter) {
  TempDir dir("flush");
  fs::path base = dir / "game";
  const Release v1("1", {{"a.txt", "a one"}, {"sub/b.bin", std::string(70000, 'b')}, {"same.txt", "same"}});
  const Release v2("2", {{"a.txt", "a two"},
                         {"sub/b.bin", std::string(90000, 'B')},
                         {"same.txt", "same"},
                         {"new dir/deep/e.bin", std::string(50000, 'e')}});
  v1.Install(base);
  HttpServer srv;
  v2.Serve(srv);

  updater_test::RunResult rr;
  auto calls = Trace(dir, {UPDATER_HELPER, "apply", base.string(), srv.URL(updater_test::kManifestPath)}, {}, rr);
  ASSERT_TRUE(rr.Exited) << rr.Err;
  ASSERT_EQ(rr.Code, 0) << "strace or the update failed: " << rr.Err;
  for (const auto& [p, c] : v2.Content) ASSERT_EQ(dir.Read(fs::path("game") / p), c) << p;

  const std::string record = (base / "manifest.local.json").string();
  const std::string version = (base / "version.txt").string();
  std::set<std::string> renamed;
  std::size_t recordAt = std::string::npos;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Call& c = calls[i];
    if (!IsRename(c)) continue;
    SCOPED_TRACE(c.Path + " -> " + c.To);
    renamed.insert(c.To);
    if (c.To == record) recordAt = i;
    EXPECT_TRUE(FlushedBefore(calls, c.Path, i)) << "renamed before its content was flushed";
    EXPECT_NE(FlushAfter(calls, Parent(c.To), i), std::string::npos) << "directory not flushed after the rename";
  }
  // Every changed file and both records went through a rename; the unchanged file did not.
  for (const char* p : {"a.txt", "sub/b.bin", "new dir/deep/e.bin"}) EXPECT_TRUE(renamed.contains((base / p).string())) << p;
  EXPECT_TRUE(renamed.contains(record));
  EXPECT_TRUE(renamed.contains(version));
  EXPECT_FALSE(renamed.contains((base / "same.txt").string()));

  // The record names the new files only once their renames, and the directories created for
  // them, are on the device.
  ASSERT_NE(recordAt, std::string::npos);
  for (std::size_t i = 0; i < recordAt; ++i) {
    const Call& c = calls[i];
    bool gained = IsRename(c) ? c.To != version : c.Name.starts_with("mkdir") && c.Path.starts_with(base.string());
    if (!gained) continue;
    std::string entryOf = IsRename(c) ? c.To : c.Path;
    EXPECT_LT(FlushAfter(calls, Parent(entryOf), i), recordAt) << entryOf << " not flushed before the record";
  }
}

// The launcher's own replacement: its download is flushed before the script renames it over the
// launcher, and the script flushes the directory after the rename.
TEST(Flush, ALauncherUpdateFlushesTheNewLauncherAndItsRename) {
  TempDir dir("flushself");
  fs::path home = dir / "launcher home";
  fs::path exe = updater_test::InstallLauncher(home / "launcher");
  fs::path tmp = dir / "tmp";
  fs::create_directories(tmp);
  const std::string next = "#!/bin/sh\nexit 0\n";
  HttpServer srv;
  Release("5", {{"launcher.exe", next}}).Serve(srv);

  updater_test::RunResult rr;
  // strace follows the script too and ends when it has replaced and started the launcher.
  auto calls = Trace(dir, {exe.string(), "selfupdate", srv.URL(updater_test::kManifestPath), (dir / "log").string()},
                     {"TMPDIR=" + tmp.string()}, rr);
  ASSERT_TRUE(rr.Exited) << rr.Err;
  ASSERT_EQ(rr.Code, 0) << "strace or the update failed: " << rr.Err;
  ASSERT_EQ(dir.Read(exe.lexically_relative(dir.Path())), next);

  const std::string fresh = exe.string() + ".new";
  std::size_t renameAt = std::string::npos;
  for (std::size_t i = 0; i < calls.size(); ++i)
    if (IsRename(calls[i]) && calls[i].Path == fresh && calls[i].To == exe.string()) renameAt = i;
  ASSERT_NE(renameAt, std::string::npos) << "no rename of the new launcher recorded";
  EXPECT_TRUE(FlushedBefore(calls, fresh, renameAt));
  EXPECT_NE(FlushAfter(calls, home.string(), renameAt), std::string::npos);
}

}  // namespace
