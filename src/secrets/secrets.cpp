/*
 * Keeps one login and password as an encrypted JSON object in a single file under baseDir. Save
 * encodes, encrypts and replaces the file; Load runs the same steps backwards and deletes what it
 * cannot use; Clear removes the file. Nothing is cached between calls, so the file is the only
 * state they share.
 */
#include "secrets/secrets.h"

#include <algorithm>
#include <system_error>

#include "core/format.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/text.h"
#include "platform/protect.h"

namespace secrets {

namespace {

namespace fs = std::filesystem;

// The reason of a rename error; its text already names both paths ("rename a b: reason").
std::string RenameReason(const core::Error& e) {
  const std::string& t = e.Text();
  // Searched from the end because the paths before the reason may contain ": " themselves.
  auto pos = t.rfind(": ");
  return pos == std::string::npos ? t : t.substr(pos + 2);
}

// A credentials file we cannot use would fail every start; drop it so the next start is clean.
void Discard(const fs::path& path) {
  // A failed removal is ignored, so the caller still reports the decrypt or parse error that led
  // here.
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

core::Status Save(const fs::path& baseDir, const std::string& login, const std::string& password) {
  // The JSON writer turns bytes that are not UTF-8 into U+FFFD: another password would be saved.
  if (!core::IsValidUTF8(login) || !core::IsValidUTF8(password))
    return core::Fail("marshal credentials: login or password is not valid UTF-8");
  boost::json::object o;
  o["login"] = login;
  o["password"] = password;
  std::string plain = core::json::Compact(o);

  auto blob = platform::Protect(plain);
  // Overwritten before the result is checked, so the error return passes through here too.
  std::fill(plain.begin(), plain.end(), '\0');
  if (!blob) return core::Wrap("CryptProtectData", blob.error());

  const fs::path path = baseDir / kCredentialsFileName;
  auto r = core::ReplaceFile(path, *blob, fs::perms::owner_read | fs::perms::owner_write);
  if (!r) {
    // The replacement goes through a temporary file; Renaming tells whether the write or the final
    // rename failed, and only the latter names both paths.
    if (!r.error().Renaming)
      return core::Wrap(core::Sprintf("write %s", core::PathToUTF8(r.error().TmpPath)), r.error().Cause);
    return core::Failf("rename %s -> %s: %s", core::PathToUTF8(r.error().TmpPath), core::PathToUTF8(path),
                       RenameReason(r.error().Cause));
  }
  return {};
}

core::Result<Credentials> Load(const fs::path& baseDir) {
  const fs::path path = baseDir / kCredentialsFileName;
  auto data = core::ReadFile(path);
  if (!data) {
    if (data.error().Is(core::Errc::NotFound)) return Credentials{};
    // Other read errors leave the file in place, since its content has not been shown to be bad.
    return core::Wrap(core::Sprintf("read %s", core::PathToUTF8(path)), data.error());
  }
  auto plain = platform::Unprotect(*data);
  if (!plain) {
    Discard(path);
    return core::Wrap("CryptUnprotectData", plain.error());
  }
  Credentials c;
  auto doc = core::json::Parse(*plain);
  // Only Parse needs the text; the fields are read from doc below.
  std::fill(plain->begin(), plain->end(), '\0');
  core::Status st = doc ? core::Status{} : core::Status(core::Fail(doc.error()));
  if (st) {
    core::json::ObjectReader rd(*doc, "secrets.stored");
    rd.Str("login", c.Login).Str("password", c.Password);
    st = rd.Outcome();
  }
  if (!st) {
    Discard(path);
    return core::Wrap("parse credentials", st.error());
  }
  // Set only once both decryption and decoding succeeded, so callers can test Found rather than an
  // empty login.
  c.Found = true;
  return c;
}

core::Status Clear(const fs::path& baseDir) {
  const fs::path path = baseDir / kCredentialsFileName;
  std::error_code ec;
  fs::remove(path, ec);
  // A file already gone counts as cleared, so repeated calls succeed.
  if (ec && ec != std::errc::no_such_file_or_directory)
    return core::Fail(core::PathError("remove", path, ec));
  return {};
}

}  // namespace secrets
