#include "app/support/format.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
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

std::string utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

// Making a locale's date formatter loads and parses its pattern data, which
// costs far more than formatting: a list of computers last seen weeks ago
// would pay it for every row of every snapshot. Each thread keeps the
// formatters it made, per locale and pattern (ICU formatters are not safe to
// share between threads).
const icu::DateFormat* formatter(const char* skeleton) {
  thread_local std::map<std::string, std::unique_ptr<icu::DateFormat>> made;
  const std::string name = QLocale().name().toStdString();
  const std::string key = name + '\n' + skeleton;
  auto it = made.find(key);
  if (it != made.end()) return it->second.get();
  icu::Locale locale(name.c_str());
  std::unique_ptr<icu::DateFormat> fmt;
  if (std::strcmp(skeleton, "short time") == 0) {
    fmt.reset(icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, locale));
  } else {
    UErrorCode err = U_ZERO_ERROR;
    std::unique_ptr<icu::DateTimePatternGenerator> gen(icu::DateTimePatternGenerator::createInstance(locale, err));
    if (U_SUCCESS(err)) {
      icu::UnicodeString pattern = gen->getBestPattern(icu::UnicodeString::fromUTF8(skeleton), err);
      auto simple = std::make_unique<icu::SimpleDateFormat>(pattern, locale, err);
      if (U_SUCCESS(err)) fmt = std::move(simple);
    }
  }
  // A failure is not kept, so a later call tries again.
  if (!fmt) return nullptr;
  return made.emplace(key, std::move(fmt)).first->second.get();
}

std::string format(int64_t ms, const char* skeleton) {
  const icu::DateFormat* fmt = formatter(skeleton);
  if (!fmt) return {};
  icu::UnicodeString out;
  fmt->format(UDate(ms), out);
  return utf8(out);
}

// A date written by the locale's own pattern for the given fields.
std::string dateFromTemplate(int64_t ms, const char* skeleton) { return format(ms, skeleton); }

std::string shortTime(int64_t ms) { return format(ms, "short time"); }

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

namespace {
double secondsSince(int64_t ms, int64_t nowMs) { return double(nowMs) / 1000 - double(ms) / 1000; }
constexpr double kAgoDateAfter = 2592000;
}  // namespace

bool agoIsDate(int64_t ms, int64_t nowMs) { return secondsSince(ms, nowMs) >= kAgoDateAfter; }

std::string ago(int64_t ms, int64_t nowMs) {
  double seconds = secondsSince(ms, nowMs);
  if (seconds < 3600) return "within the last hour";
  if (seconds < 86400) return count(int64_t(seconds / 3600), "hour") + " ago";
  if (seconds < kAgoDateAfter) return count(int64_t(seconds / 86400), "day") + " ago";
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
