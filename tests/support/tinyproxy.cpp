/*
 * Runs a tinyproxy child process with a configuration written for it and waits until its port
 * accepts connections. The constructor repeats Start, each time on a new port, until one succeeds
 * or five have failed; the destructor ends the child through Stop. pid_ is positive only while
 * there is a child to be reaped.
 */
#include "support/tinyproxy.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <thread>
#include <vector>

extern char** environ;

namespace testing_support {

namespace {

using namespace std::chrono_literals;

// The acceptor closes on return, so the port is free but not reserved; another process may take it
// before tinyproxy does, hence the constructor's retries.
std::uint16_t FreePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

bool Listening(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

}  // namespace

TinyProxy::TinyProxy(const std::string& extra) {
  for (int attempt = 0; attempt < 5 && !ok_; ++attempt) Start(extra);
}

TinyProxy::~TinyProxy() { Stop(); }

int TinyProxy::Connects(const std::string& hostPort) const {
  // The trailing space ends the port number: a search for "host:80" does not count "host:8080".
  std::string log = Log(), needle = "CONNECT " + hostPort + " ";
  int n = 0;
  for (auto p = log.find(needle); p != std::string::npos; p = log.find(needle, p + 1)) ++n;
  return n;
}

void TinyProxy::Start(const std::string& extra) {
  port_ = FreePort();  // free now; taken by tinyproxy at once
  dir_.Write("tinyproxy.conf", "Port " + std::to_string(port_) +
                                   "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\nLogLevel Connect\n"
                                   "LogFile \"" + (dir_ / "log").string() + "\"\n" + extra + "\n");
  std::string conf = (dir_ / "tinyproxy.conf").string(), out = (dir_ / "out").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Sends stderr to the file just opened as stdout, so it has to follow that action.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // -d keeps tinyproxy in the foreground, so pid_ remains the proxy itself and not a parent that
  // exits at once.
  std::vector<std::string> args{"tinyproxy", "-d", "-c", conf};
  std::vector<char*> argv;
  // These pointers go into the strings of args, which must not change until the spawn is done.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawnp(&pid_, "tinyproxy", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    pid_ = -1;
    return;
  }
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms)) {
    // With WNOHANG this gives 0 while the child runs and its pid once it has exited and been
    // reaped.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;  // the port was taken meanwhile: try another
      return;
    }
    if (Listening(port_)) {
      ok_ = true;
      return;
    }
  }
  Stop();
}

void TinyProxy::Stop() {
  // kill() with 0 or -1 would signal a whole process group or every process it may reach.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace testing_support
