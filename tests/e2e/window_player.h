// Drives the launcher's real window under a private X server with xdotool, at the fixed
// 1200 × 700 layout's coordinates, and reads what the page did from the launcher's debug log.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "support/wait.h"
#include "support/x_session.h"

namespace window_test {

// Where the page puts its controls in the 1200 × 700 window (centres, in window pixels).
struct Point {
  int X, Y;
};
inline constexpr Point kUpdateButton{885, 648};
inline constexpr Point kPlayButton{1080, 648};
inline constexpr Point kLoginField{958, 180};
inline constexpr Point kPasswordField{958, 224};
inline constexpr Point kSignInButton{958, 299};
inline constexpr Point kEnglishButton{1059, 43};

inline bool Contains(const std::filesystem::path& file, std::string_view text) {
  return window_test::ReadText(file.string()).find(text) != std::string::npos;
}

class WindowPlayer {
 public:
  explicit WindowPlayer(std::string display) : display_(std::move(display)) {
    shots_ = std::filesystem::temp_directory_path() / ("launcher-e2e-shots-" + std::to_string(::getpid()));
    std::filesystem::create_directories(shots_);
  }
  void Click(Point p) {
    auto r = RunCommand({"xdotool", "mousemove", std::to_string(p.X), std::to_string(p.Y), "click", "1"}, display_);
    EXPECT_EQ(r.Code, 0) << "xdotool click at " << p.X << "," << p.Y;
  }
  void Type(const std::string& text) {
    auto r = RunCommand({"xdotool", "type", "--delay", "120", text}, display_);
    EXPECT_EQ(r.Code, 0) << "xdotool type";
    // The web view handles keys after xdotool has sent them; a click before then would move the
    // focus under the last ones.
    std::this_thread::sleep_for(700ms);
  }
  void Keys(const std::string& chord) {
    auto r = RunCommand({"xdotool", "key", chord}, display_);
    EXPECT_EQ(r.Code, 0) << "xdotool key " << chord;
  }
  // Clicks until the launcher's log shows that the page called the function: a button that is
  // still disabled ignores the click, so this also waits for it to become enabled.
  bool ClickUntilCalled(Point p, const std::filesystem::path& log, const std::string& fn, std::chrono::seconds limit) {
    const std::string marker = "page called " + fn;
    return testing_support::WaitFor(
        [&] {
          if (Contains(log, marker)) return true;
          Click(p);
          return testing_support::WaitFor([&] { return Contains(log, marker); }, 1s);
        },
        limit);
  }
  std::filesystem::path Shot(const std::string& name) {
    std::filesystem::path shot = shots_ / (name + ".png");
    auto r = RunCommand({"import", "-window", "root", shot.string()}, display_, 20s);
    EXPECT_EQ(r.Code, 0) << "screenshot " << shot;
    std::cout << "[ screenshot ] " << shot.string() << std::endl;
    return shot;
  }

 private:
  std::string display_;
  std::filesystem::path shots_;
};

}  // namespace window_test
