// The verify and repair commands' output: findings on standard output, progress on standard error.
#include "main/verify_command.h"

#include <chrono>
#include <optional>
#include <ostream>

#include "core/format.h"
#include "updater/install_lock.h"
#include "updater/verify.h"

namespace commands {

namespace {

using Clock = std::chrono::steady_clock;
// A terminal, or a log that collects standard error, stays readable at this pace.
constexpr std::chrono::milliseconds kProgressEvery{250};

// Lets a line through when the last one is old enough, or always when forced.
class Pacer {
 public:
  bool Due(bool force) {
    auto now = Clock::now();
    if (!force && last_ && now - *last_ < kProgressEvery) return false;
    last_ = now;
    return true;
  }

 private:
  std::optional<Clock::time_point> last_;
};

void Line(std::ostream& s, const std::string& text) { s << text << '\n' << std::flush; }

}  // namespace

int RunVerifyCommand(const core::Context& ctx, const updater::Updater& u, bool repair, std::ostream& out, std::ostream& err) {
  const int stopped = repair ? 1 : 2;
  // From the manifest read to the repair's record: an update running meanwhile would make the
  // findings wrong, and a repair would put the old release back.
  auto lock = updater::LockInstallation(u.BaseDir);
  if (!lock) {
    Line(err, core::Sprintf("%s: %s", repair ? "repair" : "verify", lock.error().Text()));
    return stopped;
  }
  auto m = updater::LoadInstalledManifest(u);
  if (!m) {
    Line(err, core::Sprintf("verify: %s", m.error().Text()));
    return stopped;
  }

  Pacer pace;
  auto diffs = updater::VerifyInstall(ctx, u, *m, 0, [&](const updater::VerifyProgress& p) {
    if (!pace.Due(p.FilesDone == p.FilesTotal)) return;
    Line(err, core::Sprintf("verifying: %d/%d files, %s of %s", p.FilesDone, p.FilesTotal, core::FormatBytes(p.BytesDone),
                            core::FormatBytes(p.BytesTotal)));
  });
  if (!diffs) {
    Line(err, core::Sprintf("verify: %s", diffs.error().Text()));
    return stopped;
  }
  const int total = static_cast<int>(m->Entries().size());
  for (const auto& d : *diffs)
    Line(out, core::Sprintf("%s: %s%s", d.Entry.Path, d.Reason, d.Self ? " (the running launcher)" : ""));
  if (diffs->empty()) Line(out, core::Sprintf("all %d files match", total));
  else Line(out, core::Sprintf("%d of %d files differ", static_cast<int>(diffs->size()), total));
  if (!repair) return diffs->empty() ? 0 : 1;

  int repairable = 0;
  for (const auto& d : *diffs) {
    if (!d.Self) {
      ++repairable;
      continue;
    }
    Line(out, core::Sprintf("%s: not repaired: the launcher cannot replace itself here; the next update does",
                            d.Entry.Path));
  }
  if (repairable == 0) {
    Line(out, "nothing to repair");
    return 0;
  }
  std::string stage;
  auto st = updater::RepairInstall(ctx, u, *m, *diffs, [&](const updater::Progress& p) {
    const bool changed = p.Stage != stage;
    stage = p.Stage;
    if (!pace.Due(changed)) return;
    if (p.Stage == "downloading")
      Line(err, core::Sprintf("downloading: %d/%d files, %s of %s", p.FilesDone, p.FilesTotal, core::FormatBytes(p.BytesDone),
                              core::FormatBytes(p.BytesTotal)));
    else if (p.Stage == "applying")
      Line(err, "applying");
  });
  if (!st) {
    Line(err, core::Sprintf("repair failed: %s", st.error().Text()));
    return 1;
  }
  Line(out, core::Sprintf("repaired %d files", repairable));
  return 0;
}

}  // namespace commands
