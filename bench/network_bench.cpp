// An update over a distant, rate-limited network, as a ratio against curl fetching the same files
// over the same path in the same run:
//  (a) one stream: Check and Apply of 2,000 files of 64 KiB and one of 256 MiB, against ONE curl
//      process given every URL with its output file (`curl -K list`), goal at most 1.1 times;
//  (b) the same with the updater's download streams at N, against
//      `curl --parallel --parallel-max N -K list`, goal at most 1.1 times.
// The files are served by the loopback test server and reach the client through the tests'
// delaying relay (half the round trip each way); the client side runs in a network namespace
// whose link is rate-limited. network_bench.sh makes the namespace, the link and the limit and
// starts this program with them; it removes them again when it ends.
//
//   bench_network --netns NAME --listen ADDR [--small N] [--small-kib N] [--big-mib N]
//                 [--rtt-ms N] [--streams N] [--runs N]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "platform/sha256.h"
#include "support/fault_proxy.h"
#include "services/http_server.h"
#include "updater/updater.h"


namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs args (looked up in PATH) with its standard output thrown away and its standard error in
// errFile; the wall time in seconds, negative when it could not start or did not exit with 0
// (its error output is then shown).
double Timed(const std::vector<std::string>& args, const fs::path& errFile) {
  bench::Outcome o = bench::Spawn(args, errFile);
  if (o.Status == 0) return o.Seconds;
  std::ifstream err(errFile);
  std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
  std::fprintf(stderr, "%s: %s\n", args.back().c_str(), text.substr(text.size() > 2000 ? text.size() - 2000 : 0).c_str());
  return -1;
}

// The child's side: Check and Apply of the manifest at url into base with the given streams.
int ApplyChild(const std::string& url, const std::string& base, int streams) {
  auto u = bench::MakeUpdater(base, url);
  u.Streams = streams;
  fs::create_directories(base);
  auto ctx = core::Context::Background();
  auto res = u.Check(ctx, nullptr);
  if (!res) {
    std::fprintf(stderr, "check: %s\n", res.error().Text().c_str());
    return 1;
  }
  // Every report goes to a callback, as the window's would.
  std::int64_t seen = 0;
  auto st = u.Apply(ctx, *res, [&](const updater::Progress& p) { seen = std::max(seen, p.BytesDone); });
  if (!st) {
    std::fprintf(stderr, "apply: %s\n", st.error().Text().c_str());
    return 1;
  }
  return 0;
}

void WriteRandomFile(const fs::path& p, std::size_t size, std::mt19937_64& rng, updater::FileEntry& e) {
  std::ofstream out(p, std::ios::binary);
  platform::Sha256 h;
  std::vector<std::uint64_t> block(1 << 14);  // 128 KiB
  for (std::size_t left = size; left > 0;) {
    for (auto& w : block) w = rng();
    std::size_t n = std::min(left, block.size() * sizeof(block[0]));
    std::string_view piece(reinterpret_cast<const char*>(block.data()), n);
    out.write(piece.data(), static_cast<std::streamsize>(n));
    h.Update(piece);
    left -= n;
  }
  e.Size = static_cast<std::int64_t>(size);
  e.SHA256 = h.FinishHex();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "apply-child") == 0) return ApplyChild(argv[2], argv[3], std::atoi(argv[4]));

  std::string netns, listen;
  int small = 2000, smallKiB = 64, bigMiB = 256, rttMs = 50, streams = 4, runs = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--netns") netns = argv[i + 1];
    else if (a == "--listen") listen = argv[i + 1];
    else if (a == "--small") small = std::atoi(argv[i + 1]);
    else if (a == "--small-kib") smallKiB = std::atoi(argv[i + 1]);
    else if (a == "--big-mib") bigMiB = std::atoi(argv[i + 1]);
    else if (a == "--rtt-ms") rttMs = std::atoi(argv[i + 1]);
    else if (a == "--streams") streams = std::atoi(argv[i + 1]);
    else if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  if (netns.empty() || listen.empty()) {
    std::fprintf(stderr, "usage: %s --netns NAME --listen ADDR [options] (start it with network_bench.sh)\n", argv[0]);
    return 2;
  }
  const std::string self = fs::canonical("/proc/self/exe").string();

  char tmpl[] = "/tmp/bench-network-XXXXXX";
  if (!mkdtemp(tmpl)) return 2;
  const fs::path work = tmpl;
  const fs::path served = work / "served";
  fs::create_directories(served / "small");

  // The release: the large file first, so that with several streams the small ones share the
  // link with it.
  updater::Manifest m;
  m.Version = "2";
  m.Files.emplace();
  std::mt19937_64 rng(42);
  if (bigMiB > 0) {
    updater::FileEntry e;
    e.Path = "big.bin";
    WriteRandomFile(served / e.Path, static_cast<std::size_t>(bigMiB) << 20, rng, e);
    m.Files->push_back(e);
  }
  for (int i = 0; i < small; ++i) {
    updater::FileEntry e;
    e.Path = "small/s" + std::to_string(10000 + i).substr(1) + ".bin";
    WriteRandomFile(served / e.Path, static_cast<std::size_t>(smallKiB) << 10, rng, e);
    m.Files->push_back(e);
  }

  testing_support::HttpServer srv;
  srv.ServeDir("/files/", served);
  srv.SetBody("/manifest", updater::EncodeManifest(m), "application/json");
  testing_support::NetworkFaults delay;
  delay.Delay = std::chrono::milliseconds(rttMs / 2);
  testing_support::FaultProxy proxy(srv.Port(), delay, "127.0.0.1", listen);
  const std::string manifestURL = proxy.URL("http", "/manifest");

  // curl's list: every file's URL and where it goes, in manifest order.
  const fs::path curlOut = work / "curl";
  const fs::path list = work / "curl.list";
  {
    std::ofstream out(list);
    for (const auto& e : *m.Files) {
      out << "url = \"" << proxy.URL("http", "/files/" + e.Path) << "\"\n";
      out << "output = \"" << (curlOut / e.Path).string() << "\"\n";
    }
  }

  const std::vector<std::string> inNs{"ip", "netns", "exec", netns};
  auto withNs = [&](std::vector<std::string> args) {
    args.insert(args.begin(), inNs.begin(), inNs.end());
    return args;
  };
  auto runUpdater = [&](int n) {
    fs::remove_all(work / "install");
    return Timed(withNs({self, "apply-child", manifestURL, (work / "install").string(), std::to_string(n)}), work / "updater.err");
  };
  auto runCurl = [&](int n) {
    fs::remove_all(curlOut);
    fs::create_directories(curlOut / "small");
    std::vector<std::string> args{"curl", "-sS", "--fail"};
    if (n > 1) args.insert(args.end(), {"--parallel", "--parallel-max", std::to_string(n)});
    args.insert(args.end(), {"-K", list.string()});
    return Timed(withNs(args), work / "curl.err");
  };

  std::printf("update of %d files of %d KiB and one of %d MiB, %d ms round trip (relay), link limited in "
              "namespace %s, %d run(s), median\n",
              small, smallKiB, bigMiB, rttMs, netns.c_str(), runs);
  int failures = 0;
  for (int n : {1, streams}) {
    std::vector<double> upd, ref;
    int curlConns = 0, updConns = 0;  // connections through the relay in the last run
    for (int r = 0; r < runs; ++r) {
      int before = proxy.Connections();
      double c = runCurl(n);
      int mid = proxy.Connections();
      double u = runUpdater(n);
      curlConns = mid - before;
      updConns = proxy.Connections() - mid;
      if (c < 0 || u < 0) {
        std::printf("  streams %d: a run failed (curl %s, updater %s)\n", n, c < 0 ? "failed" : "ok",
                    u < 0 ? "failed" : "ok");
        ++failures;
        break;
      }
      ref.push_back(c);
      upd.push_back(u);
    }
    if (ref.empty()) continue;
    double c = Median(ref), u = Median(upd);
    std::string what = n == 1 ? "curl -K list" : "curl --parallel --parallel-max " + std::to_string(n) + " -K list";
    std::printf("  streams %-2d updater %7.2f s (%d conn.)   %-38s %7.2f s (%d conn.)   ratio %.2f (goal <= 1.10)%s\n", n,
                u, updConns, what.c_str(), c, curlConns, u / c, u / c <= 1.10 ? "" : "  MISSED");
    std::fflush(stdout);
    if (n == streams) break;
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return failures ? 1 : 0;
}
