#include "platform/selfupdate.h"

#include "platform/paths.h"
#include "platform/process.h"

namespace platform {

SelfUpdateHelper NativeSelfUpdateHelper() { return {"morvenhal-launcher-selfupdate.sh", false}; }

core::Status StartSelfUpdateHelper(const std::filesystem::path& script, const std::filesystem::path& exe,
                                   const std::filesystem::path& newFile) {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {script.string(), exe.string(), newFile.string(), std::to_string(CurrentProcessId())};
  o.newSession = true;
  auto r = Spawn(o);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace platform
