// The launcher's window: serves the page, opens the web view, binds the eleven page functions to
// the controller and runs the message loop.
#pragma once

#include <string>

#include "app/app.h"
#include "core/error.h"
#include "platform/instance_lock.h"
#include "shell/push_writer.h"  // the pushes as the bridge writes them

namespace shell {

// Runs until the window closes (on the thread that will own the window). A later start of the
// installation that finds claim taken brings this window forward.
core::Status RunWindow(app::App& app, const std::string& title, platform::WindowClaim* claim = nullptr);

}  // namespace shell
