// Writing and removing the self-update helper script: the same on every system once the private
// directory exists.
#include "platform/selfupdate.h"

#include "core/fs.h"
#include "core/path.h"

namespace platform {

namespace fs = std::filesystem;

core::Result<fs::path> WriteSelfUpdateScript(const std::string& scriptName, std::string_view text) {
  auto dir = MakePrivateTempDirectory();
  if (!dir) return std::unexpected(dir.error());
  const fs::path script = *dir / core::PathFromUTF8(scriptName);
  auto fail = [&](core::Error e) -> core::Result<fs::path> {
    std::error_code ec;
    fs::remove(script, ec);
    fs::remove(*dir, ec);
    return core::Fail(std::move(e));
  };
  // Created exclusively: nothing can have been placed under the name before us.
  auto f = core::File::CreateNew(script, fs::perms::owner_all);
  if (!f) return fail(f.error());
  if (auto st = f->Write(text); !st) return fail(st.error());
  if (auto st = f->Close(); !st) return fail(st.error());
  return script;
}

void RemoveSelfUpdateScript(const fs::path& script) {
  std::error_code ec;
  fs::remove(script, ec);
  fs::remove(script.parent_path(), ec);
}

}  // namespace platform
