// The one place that writes the controller's state as page script. The page has two entry points:
// window.uiStrings({"locale", "i18n", "months"}), the interface strings, which it keeps until the
// next such call, and window.uiUpdate(state), the whole state, drawn with the strings it keeps.
#pragma once

#include <memory>
#include <string>

#include "app/page_state.h"

namespace shell {

// The state as the page reads it: compact JSON, members in the state's order, empty optional
// members left out; the saved credentials, when given, as "savedLogin", "savedPassword" and
// "autoLoginPending".
std::string StateJson(const app::UiState& s, const app::SavedSignIn* once = nullptr);
// {"locale":...,"i18n":{...},"months":[...]}, empty members left out.
std::string StringsJson(const app::PageStrings& s);

// Writes each push for the page, on the window thread. The JSON goes to JSON.parse as a string: the
// engine reads a string and JSON many times faster than it compiles an object literal, and a
// download pushes up to sixty states a second. The strings go before the state only when they are
// not the ones the page holds (a language switch, a page loaded again).
class PageScript {
 public:
  std::string Push(const app::PagePush& p);
  // The page was loaded again and holds nothing yet.
  void PageReloaded() { sent_.reset(); }

 private:
  std::shared_ptr<const app::PageStrings> sent_;  // as the page holds them
};

}  // namespace shell
