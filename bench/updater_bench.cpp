// Updater benchmarks, each printed as a ratio against a reference tool measured in the same run:
//  (a) Check of an installation of 100,000 files that both manifests list, against
//      `find DIR -type f` over the same tree (goal: at most 3 times as long);
//  (b) Apply from the loopback test server of one 1 GiB file and of 2,000 files of 64 KiB,
//      against `curl -o` of the same files followed by `sha256sum` of them (goal: faster), with
//      the peak memory of each (it must not grow with the file size);
//  (c) Apply from the loopback test server of one 1 GiB file against `curl -o` of it alone (goal:
//      at most 1.1 times as long: writing and hashing overlap the network read), with the Apply's
//      peak memory (VmHWM) and where its time goes (download, flush and commit).
// Each Apply runs in a child process (this program with "apply-child") so that its peak memory is
// its own. Data lives under /tmp and is deleted at the end.
//
//   bench_updater [--files N] [--big-mib N] [--small N] [--pipeline-mib N] [--runs N]   (0 skips a part)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_data.h"
#include "bench_util.h"
#include "platform/sha256.h"
#include "services/http_server.h"
#include "updater/updater.h"


namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using bench::MakeUpdater;
using bench::Outcome;
using bench::Spawn;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string SelfPath() { return fs::read_symlink("/proc/self/exe").string(); }

// Peak resident memory of this process (VmHWM): a child started by posix_spawn inherits its
// parent's high-water mark in rusage, so each child reports its own.
long PeakKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Writes the peak memory, then the seconds until the last byte was reported and until the commit
// began (the downloads flushed), each counted from the start of the Apply.
int ApplyChild(const std::string& base, const std::string& url, const std::string& peakFile) {
  auto u = MakeUpdater(base, url);
  auto ctx = core::Context::Background();
  auto res = u.Check(ctx, nullptr);
  if (!res) {
    std::fprintf(stderr, "check: %s\n", res.error().Text().c_str());
    return 1;
  }
  const auto start = Clock::now();
  Clock::time_point lastByte = start, applying = start;
  auto progress = [&](const updater::Progress& p) {
    if (p.Stage == "downloading" && p.BytesDone > 0) lastByte = Clock::now();
    if (p.Stage == "applying") applying = Clock::now();
  };
  if (auto st = u.Apply(ctx, *res, progress); !st) {
    std::fprintf(stderr, "apply: %s\n", st.error().Text().c_str());
    return 1;
  }
  auto sec = [&](Clock::time_point t) { return std::chrono::duration<double>(t - start).count(); };
  std::ofstream(peakFile) << PeakKiB() << " " << sec(lastByte) << " " << sec(applying) << "\n";
  return 0;
}

void BenchCheck(const fs::path& root, int files, int runs) {
  std::printf("== Check of %d installed files vs find -type f\n", files);
  fs::path base = root / "check";
  auto t0 = Clock::now();
  updater::Manifest m;
  m.Version = "1";
  m.Files.emplace();
  m.Files->reserve(static_cast<std::size_t>(files));
  for (int i = 0; i < files; ++i) {
    char rel[64];
    std::snprintf(rel, sizeof rel, "d%03d/f%06d.dat", i / 100, i);
    std::string content = "file " + std::to_string(i) + "\n";
    fs::path p = base / rel;
    if (i % 100 == 0) fs::create_directories(p.parent_path());
    std::FILE* f = std::fopen(p.c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    platform::Sha256 h;
    h.Update(content);
    m.Files->push_back({rel, static_cast<std::int64_t>(content.size()), h.FinishHex(), ""});
  }
  (void)updater::SaveLocalManifest(base / "manifest.local.json", m);
  (void)updater::SaveLocalVersion(base / "version.txt", "1");
  testing_support::HttpServer srv;
  std::string body = updater::EncodeManifest(m);
  srv.SetBody("/manifest", body, "application/json");
  std::printf("   tree and manifests (%.1f MB each) made in %.1f s\n", body.size() / 1e6,
              std::chrono::duration<double>(Clock::now() - t0).count());

  auto u = MakeUpdater(base, srv.URL("/manifest"));
  {
    // Where a check's time goes (median of the runs, after a warm-up check).
    (void)u.Check(core::Context::Background(), nullptr);
    std::vector<double> fetch, localT, diff;
    std::size_t nChanged = 0;
    for (int r = 0; r < runs; ++r) {
      auto s = Clock::now();
      auto remote = u.FetchRemoteManifest(core::Context::Background());
      auto t1 = Clock::now();
      auto local = updater::LoadLocalManifest(base / "manifest.local.json");
      auto t2 = Clock::now();
      nChanged = updater::Diff(base, remote->Entries(), local->Entries()).size();
      auto t3 = Clock::now();
      auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
      fetch.push_back(ms(s, t1));
      localT.push_back(ms(t1, t2));
      diff.push_back(ms(t2, t3));
    }
    std::printf("   parts: fetch+decode %.0f ms, read+decode local %.0f ms, Diff %.0f ms (%zu changed)\n",
                Median(fetch), Median(localT), Median(diff), nChanged);
  }
  std::vector<double> check, clean, find;
  for (int r = 0; r < runs + 1; ++r) {  // the first round warms the caches and is not counted
    auto s = Clock::now();
    auto res = u.Check(core::Context::Background(), nullptr);
    double c = std::chrono::duration<double>(Clock::now() - s).count();
    if (!res || !res->UpToDate) {
      std::printf("   check failed: %s\n", res ? "not up to date" : res.error().Text().c_str());
      return;
    }
    s = Clock::now();
    if (auto st = u.EnsureCleanState(); !st) std::printf("   clean state failed: %s\n", st.error().Text().c_str());
    double e = std::chrono::duration<double>(Clock::now() - s).count();
    auto f = Spawn({"find", base.string(), "-type", "f"});
    if (r == 0) continue;
    check.push_back(c);
    clean.push_back(c + e);
    find.push_back(f.Seconds);
  }
  double mc = Median(check), me = Median(clean), mf = Median(find);
  std::printf("   Check: %.0f ms   Check+EnsureCleanState: %.0f ms   find: %.0f ms   (median of %d)\n", mc * 1e3,
              me * 1e3, mf * 1e3, runs);
  std::printf("   ratio Check/find = %.2f, (Check+EnsureCleanState)/find = %.2f   (goal <= 3)\n", mc / mf, me / mf);
}

struct Set {
  std::string Name;
  std::vector<std::pair<std::string, std::uint64_t>> Files;  // relative path, size
};

void BenchApply(const fs::path& root, const Set& set) {
  std::uint64_t total = 0;
  for (const auto& f : set.Files) total += f.second;
  std::printf("== Apply of %s (%.1f MiB) vs curl -o + sha256sum\n", set.Name.c_str(), total / 1048576.0);
  fs::path src = root / "src";
  fs::remove_all(src);
  updater::Manifest m;
  m.Version = "2";
  m.Files.emplace();
  std::uint64_t seed = 1;
  for (const auto& [rel, size] : set.Files)
    m.Files->push_back({rel, static_cast<std::int64_t>(size), bench::WriteData(src / rel, size, seed++), ""});
  testing_support::HttpServer srv;
  srv.ServeDir("/files/", src);
  m.BaseURL = srv.URL("/files/");
  srv.SetBody("/manifest", updater::EncodeManifest(m), "application/json");

  // Ours: a fresh process, a fresh installation directory.
  fs::path dst = root / "dst";
  fs::remove_all(dst);
  fs::create_directories(dst);
  Outcome ours = Spawn({SelfPath(), "apply-child", dst.string(), srv.URL("/manifest"), (root / "peak").string()});
  ours.MaxRssKiB = -1;
  std::ifstream(root / "peak") >> ours.MaxRssKiB;
  bool good = ours.Status == 0;
  for (const auto& e : m.Entries()) good = good && updater::FileShA256(dst / e.Path).value_or("") == e.SHA256;

  // Reference: one curl process for all files (connections reused), then sha256sum of them.
  fs::path ref = root / "ref";
  fs::remove_all(ref);
  fs::create_directories(ref);
  {
    std::ofstream cfg(root / "curl.cfg");
    std::ofstream list(root / "files.txt");
    for (const auto& [rel, size] : set.Files) {
      fs::create_directories((ref / rel).parent_path());
      cfg << "url = \"" << srv.URL("/files/" + rel) << "\"\noutput = \"" << (ref / rel).string() << "\"\n";
      list << (ref / rel).string() << "\n";
    }
  }
  auto s = Clock::now();
  Outcome curl = Spawn({"curl", "-sS", "--fail", "-K", (root / "curl.cfg").string()});
  Outcome sum = Spawn({"xargs", "-a", (root / "files.txt").string(), "sha256sum"});
  double refSeconds = std::chrono::duration<double>(Clock::now() - s).count();

  std::printf("   Apply: %.2f s (peak RSS %ld KiB)%s   curl: %.2f s + sha256sum: %.2f s = %.2f s\n", ours.Seconds,
              ours.MaxRssKiB, good ? "" : " FAILED", curl.Seconds, sum.Seconds, refSeconds);
  std::printf("   ratio Apply/(curl+sha256sum) = %.2f   (goal < 1)\n", ours.Seconds / refSeconds);
  fs::remove_all(src);
  fs::remove_all(dst);
  fs::remove_all(ref);
}

// One large file, Apply against `curl -o` alone: the network read sets the pace, and writing and
// hashing should hide behind it. Both runs alternate so that a busy machine slows both alike.
void BenchPipeline(const fs::path& root, std::uint64_t mib, int runs) {
  std::printf("== Apply of one file of %llu MiB vs curl -o alone\n", static_cast<unsigned long long>(mib));
  fs::path src = root / "src";
  fs::remove_all(src);
  updater::Manifest m;
  m.Version = "2";
  m.Files.emplace();
  m.Files->push_back({"big.bin", static_cast<std::int64_t>(mib << 20), bench::WriteData(src / "big.bin", mib << 20, 7), ""});
  testing_support::HttpServer srv;
  srv.ServeDir("/files/", src);
  m.BaseURL = srv.URL("/files/");
  srv.SetBody("/manifest", updater::EncodeManifest(m), "application/json");

  std::vector<double> ours, curl, download, flush, oursCpu, curlCpu;
  long peak = 0;
  bool good = true;
  fs::path dst = root / "dst", ref = root / "ref";
  for (int r = 0; r < runs + 1; ++r) {  // the first round warms the caches and is not counted
    fs::remove_all(dst);
    fs::create_directories(dst);
    Outcome o = Spawn({SelfPath(), "apply-child", dst.string(), srv.URL("/manifest"), (root / "peak").string()});
    long kib = -1;
    double lastByte = 0, applying = 0;
    std::ifstream(root / "peak") >> kib >> lastByte >> applying;
    good = good && o.Status == 0 && updater::FileShA256(dst / "big.bin").value_or("") == m.Entries()[0].SHA256;
    fs::remove_all(dst);  // its dirty pages must not slow the reference's writes
    fs::remove_all(ref);
    fs::create_directories(ref);
    Outcome c = Spawn({"curl", "-sS", "--fail", "-o", (ref / "big.bin").string(), srv.URL("/files/big.bin")});
    good = good && c.Status == 0;
    fs::remove_all(ref);
    if (r == 0) continue;
    ours.push_back(o.Seconds);
    curl.push_back(c.Seconds);
    oursCpu.push_back(o.CpuSeconds);
    curlCpu.push_back(c.CpuSeconds);
    download.push_back(lastByte);
    flush.push_back(applying - lastByte);
    peak = std::max(peak, kib);
  }
  double mo = Median(ours), mc = Median(curl);
  std::printf("   Apply: %.2f s (last byte at %.2f s, then %.2f s to the commit; CPU %.2f s; peak VmHWM %ld KiB)%s\n",
              mo, Median(download), Median(flush), Median(oursCpu), peak, good ? "" : " FAILED");
  std::printf("   curl -o: %.2f s (CPU %.2f s)   (median of %d)\n", mc, Median(curlCpu), runs);
  std::printf("   ratio Apply/(curl -o) = %.2f   (goal <= 1.1)\n", mo / mc);
  fs::remove_all(src);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "apply-child") return ApplyChild(argv[2], argv[3], argv[4]);
  int files = 100000, bigMiB = 1024, small = 2000, pipelineMiB = 1024, runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (k == "--files") files = v;
    if (k == "--big-mib") bigMiB = v;
    if (k == "--small") small = v;
    if (k == "--pipeline-mib") pipelineMiB = v;
    if (k == "--runs") runs = v;
  }
  fs::path root = fs::path("/tmp") / ("launcher-bench-" + std::to_string(getpid()));
  fs::create_directories(root);
  if (files > 0) BenchCheck(root, files, runs);
  fs::remove_all(root / "check");

  if (bigMiB > 0) {
    BenchApply(root, Set{"one file of " + std::to_string(bigMiB) + " MiB",
                         {{"big.bin", static_cast<std::uint64_t>(bigMiB) << 20}}});
    // The same single-file run at a sixteenth of the size shows whether memory follows size.
    BenchApply(root, Set{"one file of " + std::to_string(bigMiB / 16) + " MiB",
                         {{"big.bin", static_cast<std::uint64_t>(bigMiB / 16) << 20}}});
  }
  if (small > 0) {
    Set many{std::to_string(small) + " files of 64 KiB", {}};
    for (int i = 0; i < small; ++i) {
      char rel[32];
      std::snprintf(rel, sizeof rel, "d%d/f%d", i / 200, i);
      many.Files.push_back({rel, 65536});
    }
    BenchApply(root, many);
  }
  if (pipelineMiB > 0) BenchPipeline(root, static_cast<std::uint64_t>(pipelineMiB), std::max(1, runs));
  fs::remove_all(root);
  return 0;
}
