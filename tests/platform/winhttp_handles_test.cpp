// The WinHTTP handle set of one exchange: a handle is closed only once no call uses it, so an
// abort from another thread never leaves a running call with a closed handle (WinHTTP forbids
// any use after the close), and no call starts after the abort.
#include <gtest/gtest.h>

#include "platform/Windows/winhttp_common.h"

namespace {

using platform::winhttp::Handles;

// True while h is an open WinHTTP handle.
bool Open(HINTERNET h) {
  DWORD type = 0, size = sizeof type;
  return WinHttpQueryOption(h, WINHTTP_OPTION_CONNECT_TIMEOUT, &type, &size) != FALSE;
}

TEST(WinHttpHandles, AnAbortDuringACallClosesWhenTheCallReturns) {
  Handles hs;
  HINTERNET s = WinHttpOpen(L"test", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(hs.Keep(hs.Session, s));
  {
    Handles::Use first(hs);
    ASSERT_TRUE(first);
    {
      Handles::Use second(hs);  // a send and a receive at once
      ASSERT_TRUE(second);
      hs.Abort();                 // another thread gives up meanwhile
      EXPECT_TRUE(Open(s));       // both calls still hold it
      EXPECT_TRUE(hs.Aborted());
      Handles::Use late(hs);
      EXPECT_FALSE(late);         // nothing new starts
    }
    EXPECT_TRUE(Open(s));  // the first call still runs
  }
  EXPECT_FALSE(Open(s));  // closed by the last call's return
  EXPECT_EQ(hs.Session, nullptr);
}

TEST(WinHttpHandles, AnAbortWithNoCallClosesAtOnceAndRefusesNewHandles) {
  Handles hs;
  HINTERNET s = WinHttpOpen(L"test", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  ASSERT_TRUE(hs.Keep(hs.Session, s));
  hs.Abort();
  EXPECT_FALSE(Open(s));
  HINTERNET t = WinHttpOpen(L"test", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  EXPECT_FALSE(hs.Keep(hs.Session, t));  // closed instead of kept
  EXPECT_FALSE(Open(t));
}

}  // namespace
