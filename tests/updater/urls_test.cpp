// The release's URLs: the files' folder beside the manifest, and an entry's URL below it.
#include <gtest/gtest.h>

#include <string>

#include "updater/urls.h"

namespace {

// Two tables of inputs and expected URLs pin down how a release's addresses are formed: first the
// folder derived from the manifest's URL, then an entry's relative path joined to such a folder.
// Both functions return a result that holds either the URL or an error, so each row checks for
// success before comparing text.
TEST(Urls, DeriveBaseURL) {
  struct Case {
    // The last path segment gives way to files/ after dot segments are resolved:
    // /a/./b/../manifest becomes /a/manifest, then /a/files/. Query and fragment stay behind the
    // new path.
    std::string In, Want;
  } cases[] = {
      {"https://h.example/launcher/v1/manifest", "https://h.example/launcher/v1/files/"},
      {"https://h.example", "https://h.example/files/"},
      {"https://h.example/", "https://h.example/files/"},
      {"https://h.example/manifest.json?x=1#top", "https://h.example/files/?x=1#top"},
      {"http://u:p@h.example:8080/a/b/c", "http://u:p@h.example:8080/a/b/files/"},
      {"http://h.example/a%20b/manifest", "http://h.example/a%20b/files/"},
      {"http://h.example/a/./b/../manifest", "http://h.example/a/files/"},
  };
  for (const auto& c : cases) {
    auto r = updater::DeriveBaseUrl(c.In);
    // Must be an ASSERT: the next line dereferences r, which holds no URL on failure.
    ASSERT_TRUE(r) << c.In << ": " << r.error().Text();
    EXPECT_EQ(*r, c.Want) << c.In;
  }
  EXPECT_FALSE(updater::DeriveBaseUrl("not a url"));
  EXPECT_FALSE(updater::DeriveBaseUrl(""));
}

TEST(Urls, JoinURL) {
  struct Case {
    // Rel is a plain path, not URL text, so ? and # are escaped to %3F and %23. The base counts as
    // a folder even without a trailing slash, and its query moves to the end: files?token=1 plus
    // x/y gives files/x/y?token=1. A .. is resolved, not refused, so ../x climbs out of files/.
    std::string Base, Rel, Want;
  } cases[] = {
      {"https://h/launcher/v1/files/", "game/data.swf", "https://h/launcher/v1/files/game/data.swf"},
      {"https://h/files/", "a b.txt", "https://h/files/a%20b.txt"},
      {"https://h/files/", "данные/ü.pak", "https://h/files/%D0%B4%D0%B0%D0%BD%D0%BD%D1%8B%D0%B5/%C3%BC.pak"},
      {"https://h/files/", "what?#.txt", "https://h/files/what%3F%23.txt"},
      {"https://h/files?token=1", "x/y", "https://h/files/x/y?token=1"},
      {"https://h/launcher/v1/files/", "../x", "https://h/launcher/v1/x"},
      {"https://h/files/", "a//b/./c/", "https://h/files/a/b/c"},
      {"https://h", "a", "https://h/a"},
  };
  for (const auto& c : cases) {
    auto r = updater::JoinUrl(c.Base, c.Rel);
    ASSERT_TRUE(r) << c.Base << " + " << c.Rel << ": " << r.error().Text();
    EXPECT_EQ(*r, c.Want) << c.Base << " + " << c.Rel;
  }
  // An empty base is an error, even with a valid relative path.
  EXPECT_FALSE(updater::JoinUrl("", "a"));
}

}  // namespace
