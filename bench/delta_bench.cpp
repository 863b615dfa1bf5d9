// The launcher's side of bench/delta_bench.sh:
//   bench_delta update MANIFEST_URL BASE_DIR   one check and update; prints the time and the peak memory
//   bench_delta scan OLD NEW                    builds NEW's index and matches it against OLD in
//                                               memory-flat passes; prints each pass's rate
//   bench_delta relay LISTEN_ADDR PORT RTT_MS   a delaying relay to 127.0.0.1:PORT (half the round
//                                               trip each way) until standard input closes; prints
//                                               its port
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "bench_util.h"
#include "core/context.h"
#include "core/fs.h"
#include "delta/delta.h"
#include "support/fault_proxy.h"
#include "updater/updater.h"

namespace {

// Each subcommand runs inside one call from main, which returns 0 on success, 1 when a step fails
// and 2 for wrong arguments. Scan is a chain: chunks of NEW feed the index builder, the head of
// the finished index is parsed back, and that head drives the match over OLD. Results go to
// standard output for a caller to read, and error text to standard error.
double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// On Linux ru_maxrss is in KiB and is a high-water mark for the whole process, so reading it after
// Apply also covers Check.
long PeakKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

int Update(const std::string& url, const std::string& base) {
  updater::Updater u = bench::MakeUpdater(base, url);
  auto ctx = core::Context::Background().WithTimeout(std::chrono::minutes(30));
  const auto start = std::chrono::steady_clock::now();
  auto res = u.Check(ctx, nullptr);
  if (!res) {
    std::fprintf(stderr, "check: %s\n", res.error().Text().c_str());
    return 1;
  }
  if (auto st = u.Apply(ctx, *res, nullptr); !st) {
    std::fprintf(stderr, "apply: %s\n", st.error().Text().c_str());
    return 1;
  }
  std::printf("launcher_seconds %.3f\nlauncher_peak_kib %ld\n", Seconds(start), PeakKiB());
  return 0;
}

int Scan(const std::string& oldPath, const std::string& newPath) {
  auto size = std::filesystem::file_size(newPath);
  delta::IndexBuilder b(static_cast<std::int64_t>(size));
  auto start = std::chrono::steady_clock::now();
  auto st = core::ForEachChunk(std::filesystem::path(newPath), 1 << 20, [&](std::string_view piece) -> core::Status {
    b.Update(piece);
    return {};
  });
  auto index = b.Finish();
  if (!st || !index) return 1;
  // Taken before the head is parsed, and the clock restarts once OLD is open, so neither figure
  // includes that setup. The build time does include reading NEW.
  const double build = Seconds(start);
  const auto l = b.Layout();
  // The parser gets only the leading HeadSize() bytes; the full index size is passed as a number.
  auto head = delta::ParseHead(std::string_view(*index).substr(0, l.HeadSize()), static_cast<std::int64_t>(size),
                               l.HeadSize(), index->size());
  auto old = delta::OldFile::Open(oldPath);
  if (!head || !old) return 1;
  start = std::chrono::steady_clock::now();
  auto m = delta::MatchCoarse(*head, *old, nullptr);
  if (!m) return 1;
  const double scan = Seconds(start);
  // Rates are in millions of bytes: 500,000,000 bytes in 2 s prints 250. The scan rate uses the
  // matcher's own Scanned count.
  std::printf("index_build_mb_per_s %.0f\nscan_mb_per_s %.0f\nindex_head_bytes %llu\n", size / build / 1e6,
              m->Scanned / scan / 1e6, static_cast<unsigned long long>(l.HeadSize()));
  return 0;
}

int Relay(const std::string& listen, int port, int rttMs) {
  testing_support::NetworkFaults delay;
  // Integer division drops an odd millisecond: 25 gives 12 each way, so 24 for the round trip.
  delay.Delay = std::chrono::milliseconds(rttMs / 2);
  testing_support::FaultProxy proxy(static_cast<std::uint16_t>(port), delay, "127.0.0.1", listen);
  std::printf("%u\n", static_cast<unsigned>(proxy.Port()));
  // Standard output to a pipe is fully buffered and the loop below blocks, so without this flush a
  // script waiting for the port would not see it.
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "update" && argc == 4) return Update(argv[2], argv[3]);
  if (cmd == "scan" && argc == 4) return Scan(argv[2], argv[3]);
  if (cmd == "relay" && argc == 5) return Relay(argv[2], std::stoi(argv[3]), std::stoi(argv[4]));
  std::fprintf(stderr, "usage: bench_delta update MANIFEST_URL BASE_DIR | scan OLD NEW | relay ADDR PORT RTT_MS\n");
  return 2;
}
