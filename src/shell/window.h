// The launcher's window: serves the page, opens the web view, binds the eleven page functions to
// the controller and runs the message loop.
#pragma once

#include <string>

#include "app/app.h"
#include "core/error.h"

namespace shell {

// The controller's state pushes, "window.uiUpdate(" JSON ")", as they go to the page: the same call
// with an equal object, written so that the engine does far less work, since a download pushes
// thousands of states a second.
//  - The JSON goes to JSON.parse as a string: the engine reads a string and JSON many times faster
//    than it compiles an object literal.
//  - The members "locale", "i18n" and "months", which close every push and change only with the
//    language, go to the page once (again after a reload, and every so many pushes in case a page
//    missed them); the other pushes name the object the page keeps.
// Any other script is returned as it is. Used on the window thread only.
class PushWriter {
 public:
  std::string Script(const std::string& script);
  // The page was loaded again and holds nothing yet.
  void PageReloaded();

 private:
  static constexpr int kLocaleEvery = 256;
  std::string localePart_;  // as the page holds it
  int sinceLocale_ = 0;
};

// Runs until the window closes (on the thread that will own the window).
core::Status RunWindow(app::App& app, const std::string& title);

}  // namespace shell
