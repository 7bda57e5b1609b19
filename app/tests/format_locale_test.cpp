// Formatting under the user's own locale, German or English, as the process
// environment sets it before QApplication starts: the C library's numbers
// then use the locale's decimal mark too, so a size written through it
// would show a comma. format_locales.sh runs this once per locale.
#include <clocale>
#include <cstdlib>

#include <gtest/gtest.h>

#include <QDateTime>
#include <QLocale>

#include "app/support/folder_access.h"
#include "app/support/format.h"
#include "app/tests/app_test_util.h"

namespace tdx::app {
namespace {

using test::localMs;

// Compares Format's sizes, counts, lists, paths and times with the text expected for the one
// locale named in TDX_TEST_LOCALE, and skips when it is unset. It first makes sure that both Qt
// and the C library took up that locale, since the results would otherwise say nothing about it.
// Fixed strings come from a table with an English and a German column; dates are built from
// today's date and Qt's own month names.
TEST(FormatUserLocale, Table) {
  const char* which = std::getenv("TDX_TEST_LOCALE");
  if (!which) GTEST_SKIP() << "run through format_locales.sh";
  // Any value other than de_DE selects the English column.
  const bool de = std::string(which) == "de_DE";
  ASSERT_EQ(QLocale().name().toStdString(), which);
  ASSERT_STREQ(std::localeconv()->decimal_point, de ? "," : ".");

  // `got` is computed once, under the running locale, and compared with one of the two columns.
  // Only the grouping mark in counts differs between them; sizes keep the point.
  struct Case {
    std::string got;
    const char* en;
    const char* de;
  } cases[] = {
      {Format::count(1, "file"), "1 file", "1 file"},
      {Format::count(0, "file"), "0 files", "0 files"},
      {Format::count(1234, "file"), "1,234 files", "1.234 files"},
      {Format::count(1234567, "byte"), "1,234,567 bytes", "1.234.567 bytes"},
      {Format::bytes(999), "999 bytes", "999 bytes"},
      {Format::bytes(1500), "1.5 KB", "1.5 KB"},
      {Format::bytes(99950), "100.0 KB", "100.0 KB"},
      {Format::bytes(100500), "100 KB", "100 KB"},
      {Format::bytes(1234567), "1.2 MB", "1.2 MB"},
      {Format::bytes(2500000000000), "2.5 TB", "2.5 TB"},
      {Format::bytes(2500000000000000), "2500 TB", "2500 TB"},
      {Format::join({"A", "B", "C"}), "A, B and C", "A, B and C"},
      {Format::path(FolderAccess::home() + "/Documents"), "~/Documents", "~/Documents"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, de ? c.de : c.en);

  // Times: relative words stay, the clock and the date follow the locale.
  const int64_t now = localMs(0, 12, 0), hour = 3'600'000, day = 24 * hour;
  EXPECT_EQ(Format::ago(now - 2 * hour, now), "2 hours ago");
  EXPECT_EQ(Format::ago(now - 3 * day, now), "3 days ago");
  // Derived from the same instant that ago() receives, so both land on the same calendar day.
  QDate old = QDateTime::fromMSecsSinceEpoch(now - 40 * day).date();
  QDate earlier = QDate::currentDate().addDays(-3);
  if (de) {
    // The month's short name is taken from QLocale because its spelling depends on Qt's locale
    // data.
    EXPECT_EQ(Format::ago(now - 40 * day, now),
              (QString::number(old.day()) + ". " + QLocale().toString(old, "MMM") + " " + QString::number(old.year()))
                  .toStdString());
    // The arguments are days back, hour and minute. The calendar day decides, not the hours
    // elapsed.
    EXPECT_EQ(Format::when(localMs(0, 0, 1), now), "today 00:01");
    EXPECT_EQ(Format::when(localMs(1, 22, 0), now), "yesterday 22:00");
    EXPECT_EQ(Format::when(localMs(3, 9, 5), now),
              (QString::number(earlier.day()) + ". " + QLocale().toString(earlier, "MMM") + ", 09:05").toStdString());
  } else {
    EXPECT_EQ(Format::ago(now - 40 * day, now), QLocale().toString(old, "MMM d, yyyy").toStdString());
    std::string today = Format::when(localMs(0, 0, 1), now);
    // Only the two ends are checked, because the space before AM may be a plain or a narrow
    // no-break one, depending on the locale data.
    EXPECT_TRUE(today.starts_with("today 12:01") && today.ends_with("AM")) << today;
    std::string yesterday = Format::when(localMs(1, 22, 0), now);
    EXPECT_TRUE(yesterday.starts_with("yesterday 10:00") && yesterday.ends_with("PM")) << yesterday;
    std::string earlierText = Format::when(localMs(3, 9, 5), now);
    // The suffix is left out here for the same reason.
    EXPECT_TRUE(earlierText.starts_with((QLocale().toString(earlier, "MMM d") + ", 9:05").toStdString()))
        << earlierText;
  }
}

}  // namespace
}  // namespace tdx::app
