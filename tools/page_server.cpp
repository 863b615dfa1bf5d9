// Serves the launcher's embedded page and files exactly as the launcher does, without a window.
// The first line of standard output is the URL; it then serves until the process is killed.
//
//   page_server --strings   prints the launcher's string tables and month names as JSON instead
//                           ({"Ru": {...}, "En": {...}, "months": {"Ru": [...], "En": [...]}}), so
//                           that the page tests push exactly the texts the launcher pushes
#include <chrono>
#include <iostream>
#include <string_view>
#include <thread>

#include "core/json.h"
#include "shell/asset_server.h"
#include "ui_strings/ui_strings.h"

namespace {

int PrintStrings() {
  namespace bj = boost::json;
  bj::object out, months;
  for (const char* locale : {"Ru", "En"}) {
    bj::object table;
    for (const auto& [key, text] : ui_strings::Strings(locale)) table[key] = text;
    out[locale] = std::move(table);
    bj::array names;
    for (const auto& m : ui_strings::Months(locale)) names.emplace_back(m);
    months[locale] = std::move(names);
  }
  out["months"] = std::move(months);
  std::cout << core::json::Indented(out) << "\n";
  return std::cout.good() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--strings") return PrintStrings();
  if (argc != 1) {
    std::cerr << "usage: page_server [--strings]\n";
    return 2;
  }
  auto url = shell::StartAssetServer();
  if (!url) {
    std::cerr << "page_server: " << url.error().Text() << "\n";
    return 1;
  }
  std::cout << *url << std::endl;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}
