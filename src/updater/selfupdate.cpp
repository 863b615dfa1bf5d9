// The launcher's own replacement: verified download beside the running executable, then a helper
// script that takes over once the launcher has ended.
#include <cstdint>
#include <cstdio>
#include <span>

#include "core/format.h"
#include "core/fs.h"
#include "core/text.h"
#include "platform/paths.h"
#include "platform/selfupdate.h"
#include "updater/install_lock.h"
#include "updater/rate_limit.h"
#include "updater/selfupdate.h"
#include "updater/updater.h"
#include "updater/urls.h"

namespace updater {

namespace fs = std::filesystem;

// Run by cmd (with command extensions, which %~1, set /a and setlocal need) with the launcher's
// path, the new file's path and the system folder as its three arguments: retries the move about
// once a second for about two minutes, starts the launcher after a successful move, deletes itself
// and its private directory. The pause is the system folder's ping.exe by its full path: a PATH
// without the system folder would make every try fail at once and leave no launcher running. The paths are never part of the text. They are
// expanded with %...% while ! expansion is off, and only inside quotes, so that an installation
// folder with &, ^, ! or % in its name reaches move and start whole (cmd expands a variable once,
// not again, and inside quotes & and ^ are plain text); the loop is a plain goto loop because a
// counter inside a ( ) block would need ! expansion. The text is ASCII: no code page is involved.
const std::string_view kWindowsSelfUpdateScript =
    "@echo off\n"
    "setlocal disabledelayedexpansion\n"
    "set \"SELF=%~1\"\n"
    "set \"NEW=%~2\"\n"
    "set \"PING=%~3\\ping.exe\"\n"
    "set /a TRIES=0\n"
    ":wait\n"
    "move /y \"%NEW%\" \"%SELF%\" >nul 2>&1\n"
    "if not exist \"%NEW%\" goto moved\n"
    "set /a TRIES+=1\n"
    "if %TRIES% GEQ 120 goto giveup\n"
    "\"%PING%\" -n 2 127.0.0.1 >nul\n"
    "goto wait\n"
    ":moved\n"
    "start \"\" \"%SELF%\"\n"
    "goto done\n"
    ":giveup\n"
    ":done\n"
    "del \"%~f0\" >nul 2>&1 & rd \"%~dp0\" >nul 2>&1\n";

// Run by /bin/sh. A running executable can be renamed over at once here, so waiting for the old
// process to end stands in for the retried move; the run bit is carried over from the old file
// because a download is written without it. The old process counts as ended once its id is gone,
// names a process that has ended but not been collected (a zombie), or names a process started at
// another time than the launcher (a reused id). The download itself was flushed by the launcher;
// the script flushes the rename and the bits.
const std::string_view kPosixSelfUpdateScript =
    "#!/bin/sh\n"
    "# Replaces the launcher once its old process has ended, then starts it.\n"
    "# Arguments: launcher path, new file path, launcher process id, its start time (field 22\n"
    "# of /proc/<pid>/stat; empty: the id alone), seconds to wait (120).\n"
    "self=$1\n"
    "new=$2\n"
    "pid=$3\n"
    "started=$4\n"
    "tries=${5:-120}\n"
    "running() {\n"
    "  if [ -z \"$started\" ]; then\n"
    "    kill -0 \"$pid\" 2>/dev/null\n"
    "    return\n"
    "  fi\n"
    "  stat=$(cat \"/proc/$pid/stat\" 2>/dev/null) || return 1\n"
    "  set -- ${stat##*\") \"}\n"
    "  [ \"$1\" != Z ] && [ \"$1\" != X ] && [ \"${20}\" = \"$started\" ]\n"
    "}\n"
    "finish() {\n"
    "  rm -f -- \"$0\"\n"
    "  rmdir -- \"${0%/*}\" 2>/dev/null\n"
    "}\n"
    "n=0\n"
    "while running; do\n"
    "  n=$((n + 1))\n"
    "  if [ \"$n\" -ge \"$tries\" ]; then\n"
    "    finish\n"
    "    exit 1\n"
    "  fi\n"
    "  sleep 1\n"
    "done\n"
    "chmod --reference=\"$self\" -- \"$new\" 2>/dev/null || chmod +x -- \"$new\"\n"
    "if ! mv -f -- \"$new\" \"$self\"; then\n"
    "  finish\n"
    "  exit 1\n"
    "fi\n"
    "# The move and the carried bits reach the disk before anything else happens.\n"
    "sync -- \"$self\" \"${self%/*}\" 2>/dev/null || sync\n"
    "finish\n"
    "exec \"$self\"\n";

core::Status SpawnSelfUpdate(const fs::path& exePath, const fs::path& newPath) {
  auto helper = platform::NativeSelfUpdateHelper();
  auto script =
      platform::WriteSelfUpdateScript(helper.ScriptName, helper.WindowsBatch ? kWindowsSelfUpdateScript : kPosixSelfUpdateScript);
  if (!script) return core::Wrap("write helper bat", script.error());
  if (auto st = platform::StartSelfUpdateHelper(*script, exePath, newPath); !st) {
    platform::RemoveSelfUpdateScript(*script);
    return core::Wrap("start helper", st.error());
  }
  return {};
}

namespace {

// The first kLauncherHeadSize bytes of a file (all of a shorter one).
core::Result<std::string> ReadHead(const fs::path& path) {
  auto f = core::File::OpenRead(path);
  if (!f) return std::unexpected(f.error());
  std::string head(kLauncherHeadSize, '\0');
  auto n = f->Read(std::span<char>(head.data(), head.size()));
  if (!n) return std::unexpected(n.error());
  head.resize(*n);
  return head;
}

std::uint32_t Little(std::string_view s, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

}  // namespace

LauncherSystem NativeLauncherSystem() {
  return platform::NativeSelfUpdateHelper().WindowsBatch ? LauncherSystem::Windows : LauncherSystem::Linux;
}

const char* LauncherEntryName(LauncherSystem system) {
  return system == LauncherSystem::Windows ? kWindowsLauncherEntry : kLinuxLauncherEntry;
}

core::Status CheckLauncherImage(std::string_view head, LauncherSystem system) {
  if (system == LauncherSystem::Windows) {
    // The DOS header's "MZ", at 0x3C the offset of "PE\0\0", then the machine: 0x8664 (AMD64).
    if (head.size() >= 0x40 && head.starts_with("MZ")) {
      const std::uint32_t pe = Little(head, 0x3C, 4);
      if (pe <= head.size() - 6 && head.substr(pe, 4) == std::string_view("PE\0\0", 4))
        if (Little(head, pe + 4, 2) == 0x8664) return {};
    }
    return core::Fail("not a Windows x86-64 program (PE image)");
  }
  // ELF, 64-bit, little-endian, e_machine 62 (x86-64); a script is run by its interpreter.
  if (head.starts_with("#!")) return {};
  if (head.size() >= 20 && head.starts_with("\x7F" "ELF") && head[4] == 2 && head[5] == 1 && Little(head, 18, 2) == 62)
    return {};
  return core::Fail("not a Linux x86-64 program (ELF executable)");
}

core::Result<std::optional<std::size_t>> DetectSelfUpdate(const std::vector<FileEntry>& files, const fs::path& exePath,
                                                          const std::string& launcherName) {
  auto idx = FindLauncherEntry(files, launcherName);
  if (!idx || exePath.empty()) return std::optional<std::size_t>();
  auto sum = FileShA256(exePath);
  if (!sum) return std::unexpected(sum.error());
  if (core::EqualFold(*sum, files[*idx].SHA256)) return std::optional<std::size_t>();
  return idx;
}

core::Status Updater::ApplySelfUpdate(const core::Context& ctx, const FileEntry* entry, const ProgressFn& progress) const {
  if (!entry) return core::Fail("self-update: entry is nil");
  if (SelfExePath.empty()) return core::Fail("self-update: SelfExePath is empty");
  fs::path dest = core::WithSuffix(SelfExePath, ".new");
  // Another launcher of this installation could be writing the same ".new".
  auto lock = LockInstallation(BaseDir);
  if (!lock) return core::Fail(lock.error());

  // Only the entry reaches here, so the manifest's base URL is not consulted.
  std::string base;
  if (entry->URL.empty()) {
    if (auto d = DeriveBaseUrl(ManifestURL)) base = std::move(*d);
  }

  Progress p;
  p.Stage = "downloading";
  p.Message = "Скачивание обновления лаунчера...";
  p.CurrentFile = entry->Path;
  p.FilesTotal = 1;
  p.BytesTotal = entry->Size;
  if (progress) progress(p);
  // The cap holds for the launcher's own download too; a broken one starts over next time.
  RateLimiter limiter(RateLimit);
  DownloadOptions opts;
  opts.Limiter = limiter.Limited() ? &limiter : nullptr;
  auto st = DownloadEntryTo(ctx, base, dest,
                            [&](std::int64_t n) {
                              Progress q = p;
                              q.CurrentFile.clear();
                              q.BytesDone = n;
                              if (progress) progress(q);
                            },
                            *entry, opts);
  if (!st) return core::Wrap("download launcher", st.error());
  // A launcher of another system (one release URL serving both) must not replace this one: the
  // helper would leave a file that cannot start where the running launcher was.
  if (auto head = ReadHead(dest); !head || !CheckLauncherImage(*head, NativeLauncherSystem())) {
    std::error_code ec;
    fs::remove(dest, ec);
    if (!head) return core::Wrap("download launcher", head.error());
    return core::Wrap(core::Sprintf("download launcher: refuse %s", entry->Path),
                      CheckLauncherImage(*head, NativeLauncherSystem()).error());
  }
  // On the device before the script renames it over the launcher.
  if (auto sy = core::SyncPath(dest); !sy) {
    std::error_code ec;
    fs::remove(dest, ec);
    return core::Wrap("download launcher", sy.error());
  }

  Progress restart;
  restart.Stage = "applying";
  restart.Message = "Перезапуск лаунчера для обновления...";
  if (progress) progress(restart);

  if (auto sp = SpawnSelfUpdate(SelfExePath, dest); !sp) {
    std::error_code ec;
    fs::remove(dest, ec);
    return core::Wrap("spawn self-update helper", sp.error());
  }
  return {};
}

}  // namespace updater
