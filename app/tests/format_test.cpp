// Formatting under a German and an English locale, with the application
// already running (so the C locale of the process is the user's).
#include <gtest/gtest.h>

#include <QDateTime>
#include <QLocale>

#include "app/support/folder_access.h"
#include "app/support/format.h"
#include "app/tests/app_test_util.h"

namespace tdx::app {
namespace {

using test::localMs;

// Checks Format's text while switching Qt's default locale between US English and German inside
// one process. Format is passed no locale, so each call has to happen while the wanted LocaleScope
// is alive. A scope's end sets the C locale, not the one before it, so scopes do not nest: an
// inner one would leave the outer one without effect. The time tests pass their own `now`, noon
// today, which keeps hour offsets predictable.
struct LocaleScope {
  explicit LocaleScope(const char* name) { QLocale::setDefault(QLocale(name)); }
  ~LocaleScope() { QLocale::setDefault(QLocale::c()); }
};

// 12:00 local time today, 00:01 today and 22:00 yesterday.
TEST(Format, SizesUseAPointInEveryLocale) {
  // The unit is picked from the raw count before rounding, so 999999 stays in KB and reads 1000
  // KB. Below 100 of a unit one decimal is shown unless the value is exact: 1000 gives 1 KB, 1049
  // gives 1.0 KB, and 99950 is 99.95, which rounds to 100.0 KB. From 100 on there are no decimals.
  // TB is the largest unit, so 5000 TB is not converted further.
  struct Case {
    int64_t n;
    const char* en;
    const char* de;
  } cases[] = {
      {0, "0 bytes", "0 bytes"},
      {1, "1 byte", "1 byte"},
      {-1, "-1 bytes", "-1 bytes"},
      {999, "999 bytes", "999 bytes"},
      {1000, "1 KB", "1 KB"},
      {1049, "1.0 KB", "1.0 KB"},
      {1500, "1.5 KB", "1.5 KB"},
      {99400, "99.4 KB", "99.4 KB"},
      {99950, "100.0 KB", "100.0 KB"},
      {100000, "100 KB", "100 KB"},
      {100500, "100 KB", "100 KB"},
      {150400, "150 KB", "150 KB"},
      {999999, "1000 KB", "1000 KB"},
      {1000000, "1 MB", "1 MB"},
      {1234567, "1.2 MB", "1.2 MB"},
      {1999999, "2.0 MB", "2.0 MB"},
      {2500000000000, "2.5 TB", "2.5 TB"},
      {2500000000000000, "2500 TB", "2500 TB"},
      {5000000000000000, "5000 TB", "5000 TB"},
  };
  for (const Case& c : cases) {
    {
      LocaleScope en("en_US");
      EXPECT_EQ(Format::bytes(c.n), c.en) << c.n;
    }
    LocaleScope de("de_DE");
    EXPECT_EQ(Format::bytes(c.n), c.de) << c.n;
  }
}

TEST(Format, CountsGroupByLocale) {
  // The noun stays English in both locales and takes an s unless the count is exactly 1, so zero
  // is plural.
  struct Case {
    int64_t n;
    const char* noun;
    const char* en;
    const char* de;
  } cases[] = {
      {1, "file", "1 file", "1 file"},
      {0, "file", "0 files", "0 files"},
      {2, "computer", "2 computers", "2 computers"},
      {1234, "file", "1,234 files", "1.234 files"},
      {1234567, "byte", "1,234,567 bytes", "1.234.567 bytes"},
  };
  for (const Case& c : cases) {
    {
      LocaleScope en("en_US");
      EXPECT_EQ(Format::count(c.n, c.noun), c.en);
    }
    LocaleScope de("de_DE");
    EXPECT_EQ(Format::count(c.n, c.noun), c.de);
  }
}

TEST(Format, Join) {
  EXPECT_EQ(Format::join({}), "");
  EXPECT_EQ(Format::join({"A"}), "A");
  EXPECT_EQ(Format::join({"A", "B"}), "A and B");
  // No comma stands before the "and".
  EXPECT_EQ(Format::join({"A", "B", "C", "D"}), "A, B, C and D");
}

TEST(Format, Ago) {
  const int64_t now = localMs(0, 12, 0);
  const int64_t minute = 60'000, hour = 60 * minute, day = 24 * hour;
  LocaleScope en("en_US");
  EXPECT_EQ(Format::ago(now - 59 * minute, now), "within the last hour");
  // A time ahead of `now` gets the same words as a recent one, never a negative number.
  EXPECT_EQ(Format::ago(now + hour, now), "within the last hour");
  EXPECT_EQ(Format::ago(now - 60 * minute, now), "1 hour ago");
  EXPECT_EQ(Format::ago(now - 23 * hour, now), "23 hours ago");
  // Whole days are counted, rounding down: 47 hours is 1 day.
  EXPECT_EQ(Format::ago(now - 47 * hour, now), "1 day ago");
  EXPECT_EQ(Format::ago(now - 29 * day, now), "29 days ago");
  // Thirty days is where the count gives way to a date; 29 days is still counted.
  QDate old = QDateTime::fromMSecsSinceEpoch(now - 30 * day).date();
  EXPECT_EQ(Format::ago(now - 30 * day, now), QLocale("en_US").toString(old, "MMM d, yyyy").toStdString());
  // Replaces the English default although `en` is still alive; from here on German applies.
  LocaleScope de("de_DE");
  EXPECT_EQ(Format::ago(now - 30 * day, now),
            (QString::number(old.day()) + ". " + QLocale("de_DE").toString(old, "MMM") + " " +
             QString::number(old.year()))
                .toStdString());
}

TEST(Format, When) {
  const int64_t now = localMs(0, 12, 0);
  {
    LocaleScope de("de_DE");
    EXPECT_EQ(Format::when(localMs(0, 0, 1), now), "today 00:01");
    EXPECT_EQ(Format::when(localMs(1, 22, 0), now), "yesterday 22:00");
    QDate d = QDate::currentDate().addDays(-3);
    // Older than yesterday gives a day and month without the year, and the German clock keeps the
    // leading zero of 09:05.
    EXPECT_EQ(Format::when(localMs(3, 9, 5), now),
              (QString::number(d.day()) + ". " + QLocale("de_DE").toString(d, "MMM") + ", 09:05").toStdString());
  }
  LocaleScope en("en_US");
  std::string today = Format::when(localMs(0, 0, 1), now);
  // One minute past midnight is 12:01 on the 12-hour clock. The suffix is checked apart because
  // the kind of space before it can vary.
  EXPECT_TRUE(today.starts_with("today 12:01")) << today;
  EXPECT_TRUE(today.ends_with("AM")) << today;
  EXPECT_TRUE(Format::when(localMs(1, 22, 0), now).starts_with("yesterday 10:00")) << Format::when(localMs(1, 22, 0), now);
}

TEST(Format, PathsUnderHome) {
  const std::string home = FolderAccess::home();
  EXPECT_EQ(Format::path(home), "~");
  EXPECT_EQ(Format::path(home + "/"), "~/");
  EXPECT_EQ(Format::path(home + "/Documents"), "~/Documents");
  // The text begins with the home path but not at a folder boundary: with a home of /home/a,
  // /home/aette/Documents must stay whole.
  EXPECT_EQ(Format::path(home + "ette/Documents"), home + "ette/Documents");
  EXPECT_EQ(Format::path("/srv/data"), "/srv/data");
}

}  // namespace
}  // namespace tdx::app
