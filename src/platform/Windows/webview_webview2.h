// The WebView2 web-view host, with the seams its tests use: where the environment comes from,
// where browser links go, and how long the runtime may take to start. CreateWebViewHost uses the
// installed runtime and the desktop's browser.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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
  EnvironmentFactory CreateEnvironment;  // empty: the installed runtime (InstalledRuntime)
  std::wstring UserDataFolder;           // empty: DefaultUserDataFolder()
  // Hands a web address to the desktop; empty: ShellExecuteW "open".
  std::function<core::Status(const std::wstring& url)> OpenUrl;
  // How long the environment and the controller may each take to arrive.
  std::chrono::milliseconds StartLimit{60000};
};

// Initialises COM on the calling thread (single-threaded apartment), creates the environment,
// then the window and the web view in it, and shows the window.
core::Result<std::unique_ptr<WebViewHost>> CreateHost(const WindowOptions& opts, HostSetup setup);

// The registry key under HKLM and HKCU naming the installed runtime's folder (value EBWebView).
inline constexpr const wchar_t* kRuntimeKey =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// A place in the registry (32-bit view) where an installed runtime's folder may be named.
struct RuntimeRegistration {
  HKEY Root;
  std::wstring Key;
  std::string Where;  // for messages: "machine-wide", "per-user"
};

// The stable runtime's machine-wide registration, then the per-user one.
std::vector<RuntimeRegistration> InstalledRuntimeRegistrations();

// Starts the first registered runtime that can start: one whose folder names a version new enough
// and holds a client DLL exporting the creation function. One that does not is logged and skipped.
// Fails with every reason when none can (or none is registered at all).
core::Status StartRuntime(const std::vector<RuntimeRegistration>& where, const std::wstring& userDataFolder,
                          wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done);

// StartRuntime with the installed runtime's registrations.
core::Status InstalledRuntime(const std::wstring& userDataFolder,
                              wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done);

// The client DLL of a runtime folder ("...\Application\<version>"), or an error when the folder's
// version is not one whose interfaces this host declares.
core::Result<std::wstring> ClientDllOf(const std::wstring& runtimeFolder);

// The web view's browser data (cache, cookies) under the user's local application data: a browser
// cache has no place in a roaming profile, and a folder of our own collides with no other program
// (one named after the executable file would be shared by every "launcher.exe").
inline constexpr const wchar_t* kUserDataFolderName = L"Morvenhal Launcher\\WebView2";

// %LOCALAPPDATA%\<kUserDataFolderName>; empty when the folder cannot be had (the runtime then
// picks its own).
std::wstring DefaultUserDataFolder();

}  // namespace platform::webview2
