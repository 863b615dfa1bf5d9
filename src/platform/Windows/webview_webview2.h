// The WebView2 web-view host, with the seams its tests use: where the environment comes from,
// where browser links go, and how long the runtime may take to start. CreateWebViewHost uses the
// installed runtime and the desktop's browser.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/error.h"
#include "platform/Windows/webview2_abi.h"
#include "platform/webview.h"

namespace platform::webview2 {

// Starts creating a WebView2 environment with the given user-data folder; done receives the
// result, on this thread, now or while the thread pumps messages. A failure to start at all is
// returned instead.
using EnvironmentFactory = std::function<core::Status(
    const std::wstring& userDataFolder, wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done)>;

struct HostSetup {
  EnvironmentFactory createEnvironment;  // empty: the installed runtime (InstalledRuntime)
  std::wstring userDataFolder;           // empty: DefaultUserDataFolder()
  // Hands a web address to the desktop; empty: ShellExecuteW "open".
  std::function<core::Status(const std::wstring& url)> openUrl;
  // How long the environment and the controller may each take to arrive.
  std::chrono::milliseconds startLimit{60000};
};

// Initialises COM on the calling thread (single-threaded apartment), creates the environment,
// then the window and the web view in it, and shows the window.
core::Result<std::unique_ptr<WebViewHost>> CreateHost(const WindowOptions& opts, HostSetup setup);

// The installed evergreen runtime, found through the registry (per machine, then per user) and
// started through its client DLL; fails with the reason when there is none or it cannot start.
core::Status InstalledRuntime(const std::wstring& userDataFolder,
                              wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done);

// The registry key under HKLM and HKCU naming the installed runtime's folder (value EBWebView).
inline constexpr const wchar_t* kRuntimeKey =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// The client DLL of a runtime folder ("...\Application\<version>"), or an error when the folder's
// version is not one whose interfaces this host declares.
core::Result<std::wstring> ClientDllOf(const std::wstring& runtimeFolder);

// %APPDATA%\<name of the executable file>; empty when the folder cannot be had (the runtime then
// picks its own).
std::wstring DefaultUserDataFolder();

}  // namespace platform::webview2
