// The oldest system the launcher runs on.
#pragma once

namespace platform {

// False on a system the launcher cannot run on (Windows before 10: WinHTTP's WebSocket functions
// start with Windows 8, and the WebView2 runtime no longer supports 7, 8 or 8.1), after telling the
// player so in a message box. The launcher then ends before it does anything else. Always true
// elsewhere.
bool SupportedSystem();

}  // namespace platform
