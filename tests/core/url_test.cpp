#include <gtest/gtest.h>

#include "core/url.h"

namespace {

TEST(RedactURL, MasksOnlyThePassword) {
  struct Case {
    std::string In, Want;
  } cases[] = {
      {"https://ann:secret@example.com/launcher/v1/manifest", "https://ann:xxxxx@example.com/launcher/v1/manifest"},
      {"wss://ann:secret@127.0.0.1:9443/auth?x=1", "wss://ann:xxxxx@127.0.0.1:9443/auth?x=1"},
      {"http://ann:@host/", "http://ann:xxxxx@host/"},
      // The last "@" of the authority ends the user part; a ":" in the password is its own.
      {"http://ann:se@c:ret@host", "http://ann:xxxxx@host"},
      {"http://ann:p%40ss@[::1]:8080/a", "http://ann:xxxxx@[::1]:8080/a"},
      // A URL that no parser accepts is masked all the same.
      {"https://ann:secret@exa mple.com/a b", "https://ann:xxxxx@exa mple.com/a b"},
      // Nothing to mask.
      {"https://ann@example.com/x", "https://ann@example.com/x"},
      {"https://example.com/files/ann:secret@x", "https://example.com/files/ann:secret@x"},
      {"https://example.com/?u=ann:secret@x", "https://example.com/?u=ann:secret@x"},
      {"https://[::1]:8080/", "https://[::1]:8080/"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const auto& k : cases) EXPECT_EQ(core::RedactURL(k.In), k.Want) << k.In;
}

}  // namespace
