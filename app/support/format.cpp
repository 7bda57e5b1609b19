#include "app/support/format.h"

#include <charconv>
#include <cmath>
#include <memory>

#include <QDateTime>
#include <QLocale>
#include <unicode/datefmt.h>
#include <unicode/dtptngen.h>
#include <unicode/smpdtfmt.h>

#include "app/support/clock.h"
#include "app/support/folder_access.h"

namespace tdx::app::Format {

namespace {

icu::Locale userLocale() { return icu::Locale(QLocale().name().toStdString().c_str()); }

std::string utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

// A date written by the locale's own pattern for the given fields.
std::string dateFromTemplate(int64_t ms, const char* skeleton) {
  UErrorCode err = U_ZERO_ERROR;
  icu::Locale locale = userLocale();
  std::unique_ptr<icu::DateTimePatternGenerator> gen(icu::DateTimePatternGenerator::createInstance(locale, err));
  if (U_FAILURE(err)) return {};
  icu::UnicodeString pattern = gen->getBestPattern(icu::UnicodeString::fromUTF8(skeleton), err);
  icu::SimpleDateFormat fmt(pattern, locale, err);
  if (U_FAILURE(err)) return {};
  icu::UnicodeString out;
  fmt.format(UDate(ms), out);
  return utf8(out);
}

std::string shortTime(int64_t ms) {
  std::unique_ptr<icu::DateFormat> fmt(icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, userLocale()));
  if (!fmt) return {};
  icu::UnicodeString out;
  fmt->format(UDate(ms), out);
  return utf8(out);
}

// Fixed decimals with "." whatever the locale; ties of the exact binary
// value go to even.
std::string fixed(double v, int decimals) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  return std::string(buf, r.ptr);
}

}  // namespace

std::string count(int64_t n, const std::string& noun) {
  if (n == 1) return "1 " + noun;
  std::string number = QLocale().toString(qlonglong(n)).toStdString();
  if (number.empty()) number = std::to_string(n);
  return number + " " + noun + "s";
}

std::string bytes(int64_t n) {
  if (n < 1000) return count(n, "byte");
  static const char* const kUnits[] = {"KB", "MB", "GB", "TB"};
  double value = double(n) / 1000;
  size_t unit = 0;
  while (value >= 1000 && unit + 1 < std::size(kUnits)) {
    value /= 1000;
    ++unit;
  }
  bool whole = value == std::round(value);
  return fixed(value, whole || value >= 100 ? 0 : 1) + " " + kUnits[unit];
}

std::string join(const std::vector<std::string>& items) {
  if (items.empty()) return {};
  if (items.size() == 1) return items[0];
  std::string out;
  for (size_t i = 0; i + 1 < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out + " and " + items.back();
}

std::string ago(int64_t ms, int64_t nowMs) {
  double seconds = double(nowMs) / 1000 - double(ms) / 1000;
  if (seconds < 3600) return "within the last hour";
  if (seconds < 86400) return count(int64_t(seconds / 3600), "hour") + " ago";
  if (seconds < 2592000) return count(int64_t(seconds / 86400), "day") + " ago";
  return dateFromTemplate(ms, "dMMMyyyy");
}

std::string ago(int64_t ms) { return ago(ms, Clock::real().nowMs()); }

std::string when(int64_t ms, int64_t nowMs) {
  std::string t = shortTime(ms);
  QDate day = QDateTime::fromMSecsSinceEpoch(ms).date();
  QDate today = QDateTime::fromMSecsSinceEpoch(nowMs).date();
  if (day == today) return "today " + t;
  if (day == today.addDays(-1)) return "yesterday " + t;
  return dateFromTemplate(ms, "dMMM") + ", " + t;
}

std::string when(int64_t ms) { return when(ms, Clock::real().nowMs()); }

std::string path(const std::string& p) {
  const std::string& home = FolderAccess::home();
  if (p == home) return "~";
  if (p.size() > home.size() && p.compare(0, home.size(), home) == 0 && p[home.size()] == '/')
    return "~" + p.substr(home.size());
  return p;
}

}  // namespace tdx::app::Format
