// The loopback HTTP server that hands the embedded page and its files to the web view.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace shell {

// One file of the embedded "assets" tree; name is its path below assets/ ("bg.jpg",
// "fonts/inter-latin-400-normal.woff2").
struct EmbeddedFile {
  std::string_view Name;
  std::string_view Data;
};

// What the build compiled in from src/shell/page (generated source): the page and the asset files,
// sorted by name.
std::string_view EmbeddedPage();
std::span<const EmbeddedFile> EmbeddedAssets();

// The page's darkest background (page.css, --bg-0), 0xRRGGBB: the window shows it from its first
// frame, before the page paints.
inline constexpr std::uint32_t kPageBackground = 0x0a0510;

// A page and its files to serve; assets must be sorted by name and outlive the server.
struct AssetSet {
  std::string_view Page;
  std::span<const EmbeddedFile> Assets;
};

// Listens on 127.0.0.1 with a port chosen by the system and serves the embedded set from a thread
// of its own until the process ends. Returns "http://127.0.0.1:<port>/".
core::Result<std::string> StartAssetServer();
// The same for another set (tests serve pages of their own).
core::Result<std::string> StartAssetServer(AssetSet set);

// The Content-Type of an asset by its extension.
std::string_view AssetContentType(std::string_view name);

}  // namespace shell
