// Numbers the launcher writes must not follow the C library's locale: the toolkit switches the
// process to the desktop's locale at start-up, and a Russian desktop writes "1,5" for one and a half.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/config.h"
#include "core/format.h"
#include "core/json.h"
#include "core/log.h"
#include "core/rfc3339.h"
#include "ui_strings/ui_strings.h"
#include "fixture.h"
#include "services/http_server.h"
#include "support/tempdir.h"
#include "app/app.h"

namespace {

namespace bj = boost::json;
using testing_support::HttpServer;
using testing_support::TempDir;

// Switches the process to ru_RU.UTF-8, as the toolkit does on a Russian desktop, and back at the
// end. A system without that locale gets it compiled once into a private directory (LOCPATH), so
// the test runs wherever the locale sources are installed instead of being skipped.
class RussianLocale {
 public:
  RussianLocale() {
    saved_ = std::setlocale(LC_ALL, nullptr);
    if (std::setlocale(LC_ALL, "ru_RU.UTF-8")) return;
    static TempDir dir("locale");
    static const int rc = std::system(
        ("localedef -c -i ru_RU -f UTF-8 '" + (dir / "ru_RU.UTF-8").string() + "' 2>&1").c_str());
    ::setenv("LOCPATH", dir.Path().c_str(), 1);
    setLocpath_ = true;
    if (!std::setlocale(LC_ALL, "ru_RU.UTF-8")) error_ = "localedef exited with " + std::to_string(rc);
  }
  ~RussianLocale() {
    std::setlocale(LC_ALL, saved_.c_str());
    if (setLocpath_) ::unsetenv("LOCPATH");
  }
  // Empty when the locale is in effect and writes a decimal comma through the C library.
  std::string Problem() const {
    if (!error_.empty()) return "ru_RU.UTF-8 unavailable: " + error_;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.1f", 1.5);
    if (std::string(buf) != "1,5") return std::string("ru_RU.UTF-8 writes ") + buf;
    return {};
  }

 private:
  std::string saved_;
  bool setLocpath_ = false;
  std::string error_;
};

// Everything the launcher formats, one text per formatter.
std::vector<std::string> Formatted() {
  return {
      core::FormatBytes(206336),
      core::FormatBytes(5LL * 1024 * 1024 * 1024 + 1),
      core::Sprintf("%v %s %d", 2.5, 0.000125, 3.0),
      ui_strings::Tf("En", "status.update_available_fmt", "1.2", 3, core::FormatBytes(1536)),
      core::json::Compact(bj::array{1.5, -0.25, 1e300, std::int64_t{-7}, std::uint64_t{18446744073709551615u}}),
      core::json::Indented(bj::object{{"x", 0.5}}),
      core::FormatRFC3339Nano(*core::ParseRFC3339("2025-03-05T12:00:00.5+03:00")),
      core::LogPrefix(std::chrono::system_clock::time_point(std::chrono::microseconds(1741176000123456))),
  };
}

TEST(LocaleIndependence, NumbersUnderRussianLocale) {
  const std::vector<std::string> inC = Formatted();
  EXPECT_EQ(inC[0], "201.5 KiB");
  EXPECT_EQ(inC[1], "5.0 GiB");
  EXPECT_EQ(inC[2], "2.5 0.000125 3");
  EXPECT_EQ(inC[3], "Update available to 1.2 · 3 file(s), ~1.5 KiB");

  RussianLocale ru;
  ASSERT_EQ(ru.Problem(), "");
  const std::vector<std::string> inRu = Formatted();
  ASSERT_EQ(inRu.size(), inC.size());
  for (size_t i = 0; i < inC.size(); ++i) EXPECT_EQ(inRu[i], inC[i]) << "formatter " << i;
  // Reading numbers back does not depend on it either.
  auto v = core::json::Parse("[1.5, 2e-3]");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_array()[0].as_double(), 1.5);
  EXPECT_EQ(v->as_array()[1].as_double(), 0.002);
}

// The status line of a found update, as the player saw it on a Russian desktop.
TEST(LocaleIndependence, UpdateStatusLineUnderRussianLocale) {
  RussianLocale ru;
  ASSERT_EQ(ru.Problem(), "");
  TempDir dir("flows");
  HttpServer http;
  const std::string content(206336, 'x');
  http.SetBody("/launcher/v1/files/data/big.bin", content);
  http.SetBody("/launcher/v1/manifest", app_test::ManifestJSON("2.0", {{"data/big.bin", content}}), "application/json");
  auto app = app::App::New(dir.Path(), dir.Write("launcher.bin", "launcher v1"),
                           app_test::OfflineConfig(http.URL("/launcher/v1/manifest")));
  app->Recheck();
  EXPECT_EQ(app->Snapshot().Status, "Доступно обновление до 2.0 · 1 файл(ов), ~201.5 KiB");
}

}  // namespace
