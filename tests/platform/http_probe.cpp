// One GET through the platform client under a deadline, for tests that must run it in a
// process of its own (a private mount namespace with another resolver configuration).
//
//   http_probe <url> <deadline-ms>
//     Prints "elapsed_ms=N" and then "status=CODE" (exit 0) or "error=TEXT" (exit 1).
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "core/context.h"
#include "platform/http.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: http_probe <url> <deadline-ms>\n");
    return 2;
  }
  auto ctx = core::Context::Background().WithTimeout(std::chrono::milliseconds(std::atol(argv[2])));
  auto start = std::chrono::steady_clock::now();
  auto res = platform::NewHttpClient()->Get(ctx, argv[1], platform::HttpHandlers{});
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("elapsed_ms=%lld\n", static_cast<long long>(ms.count()));
  if (!res) {
    std::printf("error=%s\n", res.error().Text().c_str());
    return 1;
  }
  std::printf("status=%d\n", res->Status);
  return 0;
}
