// The launcher's window: serves the page, opens the web view, binds the eleven page functions to
// the controller and runs the message loop.
#pragma once

#include <functional>
#include <string>

#include "app/app.h"
#include "core/error.h"
#include "platform/instance_lock.h"

namespace shell {

class PageBridge;

// Runs until the window closes (on the thread that will own the window). opened, when given, is
// called with the window's bridge once the page functions are bound, before the page loads (tests
// read the page through it). A later start of the installation that finds claim taken brings
// this window forward.
core::Status RunWindow(app::App& app, const std::string& title,
                       const std::function<void(PageBridge&)>& opened = {}, platform::WindowClaim* claim = nullptr);

}  // namespace shell
