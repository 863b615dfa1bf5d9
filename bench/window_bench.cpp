// The real launcher in its real window under a private X server (Xvfb), against a loopback server:
//  (1) first frame: from the launcher's start (fork and exec here) to the first state drawn on the
//      page, the median of several runs with where the time goes (the launcher's debug log marks
//      each step), against the bare engine showing a one-line page; goals: at most 1.15 times the
//      engine's, and the window's own background drawn within 0.3 s;
//  (2) an update of one large file (1 GiB and a quarter of it) by the launcher with its window
//      open, from the click on the update button to the page showing the update's end (read from
//      the accessibility tree, as a screen reader reads it), against the updater alone on the same
//      data in a process of its own; goal: at most 1.1 times as long;
//  (3) the resident memory of the launcher and of its web-engine processes when idle and during the
//      update (it must not grow with the file's size).
// It runs itself again under a session bus of its own (dbus-run-session), which carries the
// accessibility tree. Data lives under /tmp and is deleted at the end.
//
//   bench_window [--runs N] [--mib N] [--launcher PATH] (--mib 0 skips the update)
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "bench_data.h"
#include "bench_util.h"
#include "platform/sha256.h"
#include "services/http_server.h"
#include "support/x_session.h"
#include "updater/updater.h"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace window_test;
using Clock = std::chrono::steady_clock;

// The launcher under test: this build's, or another build given with --launcher (to compare two
// builds under the same conditions).
fs::path launcherExe = LAUNCHER_EXE;
const fs::path kProbe = PAGE_PROBE;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double WallNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Seconds since the epoch of the first debug-log line containing marker.
std::optional<double> LogSeconds(const std::string& log, std::string_view marker) {
  if (auto t = LogTime(log, marker)) return *t / 1e6;
  return std::nullopt;
}

// A launcher installed in a directory of its own, started on display with its log in that folder.
struct Launch {
  fs::path Dir;
  std::unique_ptr<window_test::Child> Child;
  double StartedAt = 0;  // wall time just before the fork
  fs::path Log() const { return Dir / "launcher-debug.log"; }
};

std::optional<Launch> StartLauncher(const fs::path& dir, const bj::object& config, const std::string& display,
                                    const std::string& version) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy_file(launcherExe, dir / "launcher");
  std::ofstream(dir / "launcher.config.json") << bj::serialize(config);
  if (!version.empty()) std::ofstream(dir / "version.txt") << version << "\n";
  SpawnSpec s;
  s.Argv = {(dir / "launcher").string()};
  s.Cwd = dir.string();
  s.StderrFile = (dir / "stderr.txt").string();
  s.SetEnv = {"DISPLAY=" + display};
  s.UnsetEnv = {"WAYLAND_DISPLAY", "NO_AT_BRIDGE"};
  Launch l;
  l.Dir = dir;
  l.StartedAt = WallNow();
  auto c = Child::Start(s);
  if (!c) {
    std::printf("   cannot start the launcher: %s\n", c.error().Text().c_str());
    return std::nullopt;
  }
  l.Child = std::move(*c);
  return l;
}

// ---- memory ----

struct Mem {
  long RssKiB = 0, HwmKiB = 0;
};

Mem ReadMem(pid_t pid) {
  Mem m;
  std::istringstream in(ReadText("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) m.RssKiB = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) m.HwmKiB = std::atol(line.c_str() + 6);
  }
  return m;
}

// The launcher and the engine's processes below it, by name.
std::map<std::string, std::vector<pid_t>> Processes(pid_t launcher) {
  return {{"launcher", {launcher}},
          {"WebKitWebProcess", DescendantsNamed(launcher, "WebKitWebProcess")},
          {"WebKitNetworkProcess", DescendantsNamed(launcher, "WebKitNetworkProcess")}};
}

std::map<std::string, Mem> MemoryOf(pid_t launcher) {
  std::map<std::string, Mem> out;
  for (const auto& [name, pids] : Processes(launcher))
    for (pid_t p : pids) {
      Mem m = ReadMem(p);
      out[name].RssKiB += m.RssKiB;
      out[name].HwmKiB += m.HwmKiB;
    }
  return out;
}

// Samples the largest resident size of each process until stopped.
class PeakSampler {
 public:
  explicit PeakSampler(pid_t launcher) : t_([this, launcher] {
      while (!stop_) {
        for (const auto& [name, m] : MemoryOf(launcher)) peak_[name] = std::max(peak_[name], m.RssKiB);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }) {}
  std::map<std::string, long> Stop() {
    stop_ = true;
    t_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::map<std::string, long> peak_;
  std::thread t_;
};

// ---- CPU ----

// User and system CPU seconds a process has used so far.
double CpuSecondsOf(pid_t pid) {
  const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');  // the command name may hold spaces
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && in >> field; ++i)
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::map<std::string, double> CpuOf(pid_t launcher) {
  std::map<std::string, double> out;
  for (const auto& [name, pids] : Processes(launcher))
    for (pid_t p : pids) out[name] += CpuSecondsOf(p);
  return out;
}

void PrintMemory(const char* when, const std::map<std::string, Mem>& m) {
  std::printf("   memory %-22s", when);
  for (const auto& [name, v] : m) std::printf("  %s RSS %ld KiB (peak %ld)", name.c_str(), v.RssKiB, v.HwmKiB);
  std::printf("\n");
}

// ---- (1) first frame ----

// The engine's own start-up to its first paint of a loaded one-line page: each of its steps (as
// the launcher's log names them) in seconds from the fork; empty if it failed.
std::map<std::string, double> FloorSteps(const fs::path& root, const std::string& display, const std::string& url) {
  SpawnSpec s;
  s.Argv = {WEBKIT_FLOOR_EXE, url};
  s.StdoutFile = (root / "floor.out").string();
  s.StderrFile = (root / "floor.err").string();
  s.SetEnv = {"DISPLAY=" + display};
  s.UnsetEnv = {"WAYLAND_DISPLAY", "NO_AT_BRIDGE"};
  const double started = WallNow();
  auto c = Child::Start(s);
  if (!c || (*c)->Wait(std::chrono::seconds(60)) != 0) return {};
  std::map<std::string, double> steps;
  std::istringstream in(ReadText(s.StdoutFile));
  double at = 0;
  std::string name;
  while (in >> at && std::getline(in >> std::ws, name))
    if (at > started) steps.emplace(name, at - started);
  return steps;
}

void BenchFirstFrame(const fs::path& root, const std::string& display, int runs) {
  std::printf("== First frame: process start to the first state drawn on the page (%d runs)\n", runs);
  testing_support::HttpServer srv;
  srv.SetBody("/manifest", R"({"version":"1.0.0","files":[]})", "application/json");
  // The page asks for the news as it loads, on the window thread: an answer from the loopback
  // server, as from a near one.
  srv.SetBody("/news", R"({"items":[]})", "application/json");
  const bj::object config{{"update_url", srv.URL("/manifest")}, {"auth_url", ""}, {"news_url", srv.URL("/news")},
                          {"servers_url", ""}};
  // Each step as the log names it, in the order they happen.
  const std::pair<const char*, const char*> steps[] = {
      {"main", "[main] launcher start"},
      {"toolkit ready", "[webview] toolkit ready"},
      {"web context created", "[webview] web context created"},
      {"web view created", "[webview] web view created"},
      {"window and web view created", "[webview] window and web view created"},
      {"web process starting", "[webview] web process starting"},
      // The window's own first frame: the page's background colour, before any of the page.
      {"window background drawn", "[webview] window drawn"},
      {"page committed", "[webview] page committed"},
      {"page loaded", "[webview] page loaded"},
      {"page called goRecheck", "page called goRecheck"},
      {"first push sent", "[webview] first script evaluated in the page"},
      // The first script to run is usually the answer to goRecheck; the push runs after it.
      {"first script ran in the page", "[webview] first script ran in the page"},
      {"first push ran in the page", "[webview] first state ran in the page"},
      {"first state painted", "[webview] first state painted in the page"},
      {"first frame drawn", "[webview] first frame drawn after the first state"},
  };
  const char* last = steps[std::size(steps) - 1].second;
  srv.SetBody("/floor", "<!doctype html><p>Morvenhal</p>", "text/html; charset=utf-8");
  std::vector<double> total, floor;
  std::map<std::string, std::vector<double>> at, floorAt;  // step -> seconds since the fork, per run
  for (int r = 0; r < runs + 1; ++r) {            // the first run warms the caches and is not counted
    auto l = StartLauncher(root / "first-frame", config, display, "1.0.0");
    if (!l) return;
    if (!WaitForLog(l->Log().string(), last, std::chrono::seconds(60), std::chrono::milliseconds(5))) {
      std::printf("   run %d: no first frame within 60 s\n%s\n", r, ReadText(l->Log().string()).c_str());
      return;
    }
    const std::string text = ReadText(l->Log().string());
    l->Child->Stop();
    if (r == 0) continue;
    const auto f = FloorSteps(root, display, srv.URL("/floor"));
    if (f.contains("first frame drawn")) {
      floor.push_back(f.at("first frame drawn"));
      for (const auto& [name, t] : f) floorAt[name].push_back(t);
    }
    for (const auto& [name, marker] : steps)
      if (auto t = LogSeconds(text, marker)) at[name].push_back(*t - l->StartedAt);
    total.push_back(*LogSeconds(text, last) - l->StartedAt);
  }
  // In the order they happened (the page's own load ends after its first frame).
  std::vector<std::pair<double, std::string>> medians;
  for (const auto& [name, marker] : steps)
    if (!at[name].empty()) medians.emplace_back(Median(at[name]), name);
  std::stable_sort(medians.begin(), medians.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // The engine alone passes the same steps (but has no page script): side by side, the gap at
  // each step shows which part of the launcher's start-up adds to the engine's own.
  std::printf("   median time since the fork, per step (ms):  launcher (+since its previous step)   engine alone\n");
  double prev = 0;
  for (const auto& [m, name] : medians) {
    std::printf("     %-28s %7.1f  (+%6.1f)", name.c_str(), m * 1e3, (m - prev) * 1e3);
    if (floorAt.contains(name)) std::printf("   %7.1f", Median(floorAt.at(name)) * 1e3);
    std::printf("\n");
    prev = m;
  }
  std::vector<double> sorted = total;
  std::sort(sorted.begin(), sorted.end());
  std::printf("   first frame: median %.0f ms (min %.0f, max %.0f)\n", Median(total) * 1e3, sorted.front() * 1e3,
              sorted.back() * 1e3);
  if (at.contains("window background drawn"))
    std::printf("   the window's background: median %.0f ms   (goal: <= 300 ms)\n",
                Median(at.at("window background drawn")) * 1e3);
  if (!floor.empty())
    std::printf("   the engine alone (a bare WebKitGTK window, the same view settings, a one-line page from the\n"
                "   same server): median %.0f ms; launcher / engine alone = %.2f   (goal: <= 1.15)\n",
                Median(floor) * 1e3, Median(total) / Median(floor));
}

// ---- (2) update with the window, (3) memory ----

// The updater alone in a process of its own: check, then the timed apply.
int ApplyChild(const std::string& base, const std::string& url, const std::string& out) {
  auto u = bench::MakeUpdater(base, url);
  auto ctx = core::Context::Background();
  auto res = u.Check(ctx, nullptr);
  if (!res) {
    std::fprintf(stderr, "check: %s\n", res.error().Text().c_str());
    return 1;
  }
  auto s = Clock::now();
  const double cpu0 = CpuSecondsOf(getpid());
  if (auto st = u.Apply(ctx, *res, nullptr); !st) {
    std::fprintf(stderr, "apply: %s\n", st.error().Text().c_str());
    return 1;
  }
  std::ofstream(out) << std::chrono::duration<double>(Clock::now() - s).count() << " " << ReadMem(getpid()).HwmKiB
                     << " " << CpuSecondsOf(getpid()) - cpu0;
  return 0;
}

std::map<std::string, std::string> ProbeLines(const std::string& out) {
  std::map<std::string, std::string> m;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) m.emplace(line.substr(0, line.find(' ')), line.substr(line.find(' ') + 1));
  return m;
}

void BenchUpdate(const fs::path& root, const std::string& display, int mib) {
  std::printf("== Update of one %d MiB file: launcher with its window and page vs the updater alone\n", mib);
  const fs::path src = root / "src";
  fs::remove_all(src);
  const std::uint64_t size = static_cast<std::uint64_t>(mib) << 20;
  updater::Manifest m;
  m.Version = "2.0.0";
  m.Files.emplace();
  m.Files->push_back({"data/big.bin", static_cast<std::int64_t>(size), bench::WriteData(src / "data/big.bin", size, 1), ""});
  testing_support::HttpServer srv;
  srv.ServeDir("/files/", src);
  m.BaseURL = srv.URL("/files/");
  srv.SetBody("/manifest", updater::EncodeManifest(m), "application/json");

  // (a) The updater alone.
  const fs::path alone = root / "alone";
  fs::remove_all(alone);
  fs::create_directories(alone);
  std::ofstream(alone / "version.txt") << "1.0.0\n";
  SpawnSpec a;
  a.Argv = {fs::read_symlink("/proc/self/exe").string(), "apply-child", alone.string(), srv.URL("/manifest"),
            (root / "alone.out").string()};
  double aloneSeconds = 0, aloneCpu = 0;
  long aloneHwm = 0;
  {
    auto c = Child::Start(a);
    if (!c || (*c)->Wait(std::chrono::minutes(10)) != 0) {
      std::printf("   the updater alone failed\n");
      return;
    }
    std::ifstream(root / "alone.out") >> aloneSeconds >> aloneHwm >> aloneCpu;
  }
  fs::remove_all(alone);

  // (b) The launcher: the page checks at start and offers the update; its button is pressed.
  const bj::object config{{"update_url", srv.URL("/manifest")}, {"auth_url", ""}, {"news_url", ""},
                          {"servers_url", ""}};
  auto l = StartLauncher(root / "launcher", config, display, "1.0.0");
  if (!l) return;
  if (!WaitForLog(l->Log().string(), "[webview] first frame drawn", std::chrono::seconds(60), std::chrono::milliseconds(5))) {
    std::printf("   the launcher drew nothing within 60 s\n");
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // settled: fonts, pictures, the check
  const pid_t pid = l->Child->Pid();
  const auto idle = MemoryOf(pid);

  SpawnSpec p;
  p.Argv = {"/usr/bin/python3", kProbe.string(), std::to_string(pid), "ОБНОВИТЬ", "ПРОВЕРИТЬ",
            "Обновление установлено", "600"};
  p.StdoutFile = (root / "probe.out").string();
  p.StderrFile = (root / "probe.err").string();
  PeakSampler sampler(pid);
  const auto cpuBefore = CpuOf(pid);
  auto probe = Child::Start(p);
  const bool probed = probe && (*probe)->Wait(std::chrono::minutes(10)) == 0;
  const auto cpuAfter = CpuOf(pid);
  const auto peak = sampler.Stop();
  const auto after = MemoryOf(pid);
  const auto lines = ProbeLines(ReadText((root / "probe.out").string()));
  const std::string logText = ReadText(l->Log().string());
  l->Child->Stop();
  if (!probed || !lines.contains("FINAL")) {
    std::printf("   the page did not show the update's end:\n%s%s\n",
                ReadText((root / "probe.out").string()).c_str(), ReadText((root / "probe.err").string()).c_str());
    return;
  }
  auto clicked = LogSeconds(logText, "page called goStartUpdate");
  const double final = std::atof(lines.at("FINAL").c_str());
  if (!clicked) {
    std::printf("   the launcher never received goStartUpdate\n");
    return;
  }
  const double withWindow = final - *clicked;
  // The update's last write is the installed version; the page shows the end after it.
  struct stat vs{};
  stat((l->Dir / "version.txt").c_str(), &vs);
  const double committedAt = static_cast<double>(vs.st_mtim.tv_sec) + vs.st_mtim.tv_nsec / 1e9;
  const bool good =
      updater::FileShA256(l->Dir / "data/big.bin").value_or("") == m.Files->front().SHA256;
  std::printf("   page at the end: %s\n", lines.at("FINAL").substr(lines.at("FINAL").find(' ') + 1).c_str());
  std::printf("   updater alone: %.2f s (peak RSS %ld KiB)   launcher with window, click to the end shown: %.2f s%s\n",
              aloneSeconds, aloneHwm, withWindow, good ? "" : "  FILE WRONG");
  std::printf("   (of which: click to the installed version written %.2f s, then to the end shown %.2f s)\n",
              committedAt - *clicked, final - committedAt);
  std::printf("   ratio window/alone = %.2f   (goal <= 1.1)\n", withWindow / aloneSeconds);
  // CPU is what the window's work takes from the download on a busy machine, and it is less
  // sensitive to other load than the wall time.
  double cpuAll = 0;
  std::printf("   CPU from the click to the end shown: updater alone %.2f s;", aloneCpu);
  for (const auto& [name, v] : cpuAfter) {
    const double used = v - (cpuBefore.contains(name) ? cpuBefore.at(name) : 0.0);
    cpuAll += used;
    std::printf(" %s %.2f s", name.c_str(), used);
  }
  std::printf("; ratio %.2f\n", aloneCpu > 0 ? cpuAll / aloneCpu : 0.0);
  PrintMemory("idle (before the update):", idle);
  std::printf("   memory during the update:   ");
  for (const auto& [name, v] : peak) std::printf("  %s peak RSS %ld KiB", name.c_str(), v);
  std::printf("\n");
  PrintMemory("after the update:", after);
  fs::remove_all(root / "launcher");
  fs::remove_all(src);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "apply-child") return ApplyChild(argv[2], argv[3], argv[4]);
  // A session bus of our own carries the accessibility tree that the probe reads.
  if (!std::getenv("BENCH_WINDOW_BUS")) {
    setenv("BENCH_WINDOW_BUS", "1", 1);
    std::vector<char*> args = {const_cast<char*>("dbus-run-session"), const_cast<char*>("--")};
    std::string self = fs::read_symlink("/proc/self/exe").string();
    args.push_back(self.data());
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("dbus-run-session", args.data());
    std::perror("dbus-run-session");
    return 1;
  }
  int runs = 7, mib = 1024;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (k == "--launcher") launcherExe = argv[i + 1];
    if (k == "--runs") runs = v;
    if (k == "--mib") mib = v;
  }
  if (!HaveProgram("Xvfb")) {
    std::printf("needs Xvfb\n");
    return 1;
  }
  auto x = XSession::Start(1200, 700, /*wm=*/false);
  if (!x) {
    std::printf("cannot start Xvfb: %s\n", x.error().Text().c_str());
    return 1;
  }
  const fs::path root = fs::path("/tmp") / ("launcher-winbench-" + std::to_string(getpid()));
  fs::create_directories(root);
  if (runs > 0) BenchFirstFrame(root, (*x)->Display(), runs);
  if (mib > 0) {
    BenchUpdate(root, (*x)->Display(), mib);
    BenchUpdate(root, (*x)->Display(), mib / 4);  // memory must not follow the size
  }
  fs::remove_all(root);
  return 0;
}
