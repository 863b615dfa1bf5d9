// Serves the launcher's embedded page and files exactly as the launcher does, without a window.
// The first line of standard output is the URL; it then serves until the process is killed.
#include <chrono>
#include <iostream>
#include <thread>

#include "shell/asset_server.h"

int main() {
  auto url = shell::startAssetServer();
  if (!url) {
    std::cerr << "page_server: " << url.error().text() << "\n";
    return 1;
  }
  std::cout << *url << std::endl;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}
