/*
 * Checks the interface texts: language names are reduced to "En" or "Ru", keys are looked up,
 * placeholders are filled and whole tables are returned. Ru is the fallback language, and an
 * unknown key comes back as its own text.
 */
#include <gtest/gtest.h>

#include "ui_strings/ui_strings.h"

namespace {

TEST(I18n, Normalize) {
  for (const char* en : {"EN", "En", "en"}) EXPECT_EQ(ui_strings::Normalize(en), "En") << en;
  // "eN" and "EN " show that matching neither ignores case in general nor trims spaces.
  for (const char* ru : {"", "RU", "eN", "english", "EN ", "de", "Ru"}) EXPECT_EQ(ui_strings::Normalize(ru), "Ru") << ru;
}

TEST(I18n, LookupAndFallback) {
  EXPECT_EQ(ui_strings::T("En", "status.checking"), "Checking for updates...");
  EXPECT_EQ(ui_strings::T("en", "status.checking"), "Checking for updates...");
  EXPECT_EQ(ui_strings::T("fr", "status.checking"), "Проверка обновлений...");
  EXPECT_EQ(ui_strings::T("", "status.checking"), "Проверка обновлений...");
  EXPECT_EQ(ui_strings::T("En", "no.such.key"), "no.such.key");
  EXPECT_EQ(ui_strings::T("Ru", "no.such.key"), "no.such.key");
}

TEST(I18n, Formatting) {
  EXPECT_EQ(ui_strings::Tf("En", "status.update_available_fmt", "1.2.3", 5, "12.0 MiB"),
            "Update available to 1.2.3 · 5 file(s), ~12.0 MiB");
  EXPECT_EQ(ui_strings::Tf("Ru", "status.game_launched_fmt", 4242), "Игра запущена (PID 4242) · лаунчер закроется");
  EXPECT_EQ(ui_strings::Tf("Ru", "status.checking"), "Проверка обновлений...");
}

TEST(I18n, TablesAreCompleteCopies) {
  auto en = ui_strings::Strings("En");
  auto ru = ui_strings::Strings("Ru");
  // Adding or removing a string means changing this number.
  EXPECT_EQ(en.size(), 39u);
  ASSERT_EQ(ru.size(), en.size());
  // As the sizes are equal, finding every En key in Ru proves that the key sets match.
  for (const auto& [k, v] : en) {
    EXPECT_TRUE(ru.count(k)) << k;
    EXPECT_FALSE(v.empty()) << k;
  }
  // Editing the returned table must not alter what the next call returns.
  en["button.play"] = "changed";
  EXPECT_EQ(ui_strings::Strings("En")["button.play"], "PLAY");
  auto months = ui_strings::Months("Ru");
  ASSERT_EQ(months.size(), 12u);
  EXPECT_EQ(months[4], "МАЯ");
  EXPECT_EQ(ui_strings::Months("en")[11], "DEC");
}

}  // namespace
