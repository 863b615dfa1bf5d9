// The launcher's window: serves the page, opens the web view, binds the eleven page functions to
// the controller and runs the message loop.
#pragma once

#include <string>

#include "app/app.h"
#include "core/error.h"
#include "shell/push_writer.h"  // the pushes as the bridge writes them

namespace shell {

// Runs until the window closes (on the thread that will own the window).
core::Status RunWindow(app::App& app, const std::string& title);

}  // namespace shell
