// The client interface: NewClient's choice and the offline client.
#include <gtest/gtest.h>

#include "auth/auth.h"
#include "auth/online_client.h"
#include "config/config.h"
#include "services/ws_server.h"

namespace {

// The choice rests on whether the text is empty and on nothing else: a single blank or a text that
// is no URL still gives a WSClient, which holds it unchanged. NewClient itself reports no bad
// address.
TEST(NewClient, PicksByURLWithoutTouchingTheNetwork) {
  EXPECT_NE(dynamic_cast<auth::OfflineClient*>(auth::NewClient("").get()), nullptr);

  // The first URL leads to a live server, so a connection made while constructing the client would
  // show in its counters.
  testing_support::WsServer srv;
  for (const std::string& url : {srv.URL("/auth"), std::string("not a url at all"), std::string(" ")}) {
    auto c = auth::NewClient(url);
    auto* ws = dynamic_cast<auth::WSClient*>(c.get());
    ASSERT_NE(ws, nullptr) << url;
    EXPECT_EQ(ws->AuthURL, url);
    EXPECT_EQ(ws->DialTimeout.count(), 0);
    EXPECT_EQ(ws->Timeout.count(), 0);
    EXPECT_TRUE(ws->ExtraCAFile.empty());
  }
  EXPECT_EQ(srv.Connections(), 0);
  EXPECT_TRUE(srv.Handshakes().empty());
}

TEST(OfflineClient, RefusesEmptyCredentialsWithTheSharedError) {
  auth::OfflineClient c;
  // One empty field is enough for a refusal, and the error does not tell which one it was.
  const std::pair<std::string, std::string> cases[] = {{"", "pw"}, {"user", ""}, {"", ""}};
  for (const auto& [user, password] : cases) {
    auto s = c.Login(core::Context::Background(), user, password);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "неверный логин или пароль");
    EXPECT_EQ(s.error().Text(), auth::ErrInvalidCredentials().Text());
    EXPECT_TRUE(s.error().Is(core::Errc::InvalidCredentials));
  }
}

TEST(OfflineClient, SignsInAnyoneAndListsTheFixedServers) {
  auth::OfflineClient c;
  // A cancelled context does not matter: nothing waits.
  auto ctx = core::Context::Background().WithCancel();
  ctx.Cancel();
  auto s = c.Login(ctx, "Игрок 1", "x");
  ASSERT_TRUE(s) << s.error().Text();
  // The name goes into the token unchanged, blank and Cyrillic letters included.
  EXPECT_EQ(s->Token, "mock-Игрок 1");
  EXPECT_EQ(s->UserName, "Игрок 1");

  const std::string host = config::kDefaultServiceHost;
  std::vector<auth::Server> want = {
      {"velmor-candrel", "VELMOR · Кандрел", "EU", host + ":30101", 1247, "online"},
      {"durnask", "ДУРНАСК · Запад", "EU", host + ":30102", 432, "online"},
      {"sandbox", "ПЕСОЧНИЦА", "DEV", "127.0.0.1:30101", 0, "maintenance"},
  };
  auto list = c.ListServers(ctx, "ignored");
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, want);
  // Each call hands out its own copy.
  (*list)[0].Name = "changed";
  // The token plays no part: "ignored" and "" give the same rows.
  EXPECT_EQ(*c.ListServers(ctx, ""), want);
}

}  // namespace
