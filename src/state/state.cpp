/*
 * Keeps the interface language and last chosen server in a small JSON file under the base
 * directory. Both directions pass the locale through ui_strings::Normalize, so Load hands out "Ru"
 * or "En" whatever text the file held.
 */
#include "state/state.h"

#include "core/format.h"
#include "core/fs.h"
#include "core/json.h"
#include "ui_strings/ui_strings.h"

namespace state {

Loaded Load(const std::filesystem::path& baseDir) {
  Loaded out;
  std::string locale, server;
  auto found = core::json::DecodeFile(baseDir / kStateFileName, "State", [&](core::json::ObjectReader& r) {
    r.Str("locale", locale).Str("last_server_id", server);
  });
  if (!found) out.Err = found.error();
  // An error and a false result both return the defaults, but only the error fills Err; anything
  // already read into the locals is dropped.
  if (!found || !*found) return out;
  out.Locale = ui_strings::Normalize(locale);
  out.LastServerId = server;
  return out;
}

core::Status Save(const std::filesystem::path& baseDir, std::string_view locale, std::string_view lastServerID) {
  namespace bj = boost::json;
  bj::object o;
  o["locale"] = ui_strings::Normalize(locale);
  // The whole file is replaced, so saving an empty id also drops the one stored before.
  if (!lastServerID.empty()) o["last_server_id"] = std::string(lastServerID);
  std::string bytes = core::json::Indented(o);
  auto path = baseDir / kStateFileName;
  auto r = core::ReplaceFile(path, bytes, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  if (!r) {
    const std::string tmp = core::PathToUTF8(r.error().TmpPath), target = core::PathToUTF8(path);
    if (!r.error().Renaming) return core::Wrap(core::Sprintf("write %s", tmp), r.error().Cause);
    // Our rename error already names both paths; keep the "rename a -> b: cause" form.
    std::string cause = r.error().Cause.Text();
    const std::string prefix = "rename " + tmp + " " + target + ": ";
    // For example, "rename a b: denied" is cut to "denied" and reported as "rename a -> b:
    // denied".
    if (cause.rfind(prefix, 0) == 0) cause = cause.substr(prefix.size());
    return core::Failf("rename %s -> %s: %s", tmp, target, cause);
  }
  return {};
}

}  // namespace state
