// The release's URLs, cleaned as paths are: ".", ".." and repeated slashes resolved.
#include "updater/urls.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <exception>
#include <string_view>
#include <vector>

#include "core/format.h"
#include "core/path.h"
#include "core/url.h"

namespace updater {

namespace {

// Slash-separated path cleaning: "." and ".." resolved, repeated slashes merged, no trailing
// slash; "." for nothing, "/" for the root.
std::string CleanSlashPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  const auto parts = core::ResolveSegments(p, "/", rooted);
  if (parts.empty()) return rooted ? "/" : ".";
  std::string out;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k || rooted) out += '/';
    out += parts[k];
  }
  return out;
}

core::Result<boost::urls::url> ParseURL(const std::string& s) {
  auto r = boost::urls::parse_uri(s);
  if (!r) return core::Failf("parse %q: %s", core::RedactURL(s), r.error().message());
  return boost::urls::url(*r);
}

// With an authority a path must start at the root; the library would otherwise adjust it.
void SetPath(boost::urls::url& u, std::string path) {
  if (u.has_authority() && !path.starts_with('/')) {
    if (path == ".") path.clear();
    path.insert(path.begin(), '/');
  }
  u.set_path(path);
}

}  // namespace

core::Result<std::string> DeriveBaseUrl(const std::string& manifestURL) {
  try {
    auto u = ParseURL(manifestURL);
    if (!u) return std::unexpected(u.error());
    std::string p = u->path();
    auto slash = p.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    SetPath(*u, CleanSlashPath(dir + "/files") + "/");
    return std::string(u->buffer());
  } catch (const std::exception& e) {
    return core::Failf("parse %q: %s", core::RedactURL(manifestURL), e.what());
  }
}

core::Result<std::string> JoinUrl(const std::string& baseURL, const std::string& relPath) {
  try {
    auto u = ParseURL(baseURL);
    if (!u) return std::unexpected(u.error());
    std::string base = u->path();
    std::string joined = base.empty() ? relPath : relPath.empty() ? base : base + "/" + relPath;
    SetPath(*u, joined.empty() ? std::string() : CleanSlashPath(joined));
    return std::string(u->buffer());
  } catch (const std::exception& e) {
    return core::Failf("parse %q: %s", core::RedactURL(baseURL), e.what());
  }
}

}  // namespace updater
