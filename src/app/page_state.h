// What the controller shows on the page, as typed values: the shell writes them for the page.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace app {

// One row of "servers" in the page state.
struct ServerDto {
  std::string ID;
  std::string Name;
  std::string Region;
  std::int64_t PlayersOnline = 0;
  std::string Status;
  friend bool operator==(const ServerDto&, const ServerDto&) = default;
};

// The page state, sent whole on every change.
struct UiState {
  std::string Mode;
  std::string GameTitle;
  std::string Version;
  std::string Status;
  bool Busy = false;
  std::int64_t BytesDone = 0;
  std::int64_t BytesTotal = 0;
  bool CanPlay = false;
  bool LoggedIn = false;
  std::string UserName;
  std::vector<ServerDto> Servers;
  std::string SelectedServer;
  std::string AuthError;
  bool RememberMe = false;
};

// The interface strings of one language: they change only with the language, so the page is sent
// them once per change and keeps them.
struct PageStrings {
  std::string Locale;
  std::map<std::string, std::string> I18N;
  std::vector<std::string> Months;
};

// The saved credentials, offered to the page once per run: it fills the form and signs in.
struct SavedSignIn {
  std::string Login;
  std::string Password;
};

// One state push: the state, the language it is shown in (the same object until the language
// changes) and, in one push only, the saved credentials.
struct PagePush {
  UiState State;
  std::shared_ptr<const PageStrings> Strings;
  std::optional<SavedSignIn> Once;
};

}  // namespace app
