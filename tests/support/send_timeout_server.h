// A loopback HTTP server that gives up on a slow reader the way production web servers do: a
// connection whose socket accepts nothing for the send time-out is dropped (nginx's send_timeout).
// Its socket buffers are small, so a client that stops reading is seen within a moment instead of
// after the kernel has queued a few hundred KiB. Serves fixed bodies with 200 (no ranges); runs on
// its own thread from construction to destruction.
//
//   testing_support::SendTimeoutServer srv(2s);
//   srv.SetBody("/big.bin", bytes);
//   ... GET srv.URL("/big.bin") ...
//   EXPECT_EQ(srv.Dropped(), 0);
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace testing_support {

class SendTimeoutServer {
 public:
  explicit SendTimeoutServer(std::chrono::milliseconds sendTimeout);
  ~SendTimeoutServer();
  SendTimeoutServer(const SendTimeoutServer&) = delete;
  SendTimeoutServer& operator=(const SendTimeoutServer&) = delete;

  void SetBody(const std::string& path, std::string body);
  std::string URL(const std::string& path) const;
  // Connections dropped because the client read nothing for the send time-out.
  int Dropped() const;
  // The longest time any write waited for the client, so far.
  std::chrono::milliseconds LongestWait() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support
