// The controller's state pushes, "window.uiUpdate(" JSON ")", as they go to the page.
#pragma once

#include <string>
#include <string_view>

namespace shell {

// Writes each push as the same call with an equal object, in a form the engine does far less work
// with, since a download pushes thousands of states a second.
//  - The JSON goes to JSON.parse as a string: the engine reads a string and JSON many times faster
//    than it compiles an object literal.
//  - The members "locale", "i18n" and "months", which close every push and change only with the
//    language, go to the page once (again after a reload, and every so many pushes in case a page
//    missed them); the other pushes name the object the page keeps.
// Any other script is returned as it is. Used on the window thread only.
class PushWriter {
 public:
  // Whether script is a state push.
  static bool IsPush(std::string_view script);
  // A push still waiting for the page is dropped for a newer one (every push carries the whole
  // state), but the members the page takes once on arrival (the saved credentials and the
  // auto-login request, sent in one push only) must not be lost with it: they are copied from
  // older into newer where newer lacks them.
  static void CarryOnce(std::string_view older, std::string& newer);

  std::string Script(const std::string& script);
  // The page was loaded again and holds nothing yet.
  void PageReloaded();

 private:
  static constexpr int kLocaleEvery = 256;
  std::string localePart_;  // as the page holds it
  int sinceLocale_ = 0;
};

}  // namespace shell
