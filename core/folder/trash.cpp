#include "core/folder/trash.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "core/folder/folder.h"
#include "core/folder/folder_disk.h"
#include "core/kit/fsx.h"
#include "core/kit/walk.h"
#include "core/kit/utf8.h"

namespace tdx {

namespace {

// Far beyond any real burst; only a trash that cannot take a file at all
// (every name refused) ends the search.
constexpr int kMaxChoice = 1'000'000;
// The longest file name, in bytes, that the file systems here accept.
constexpr size_t kMaxName = 255;

bool digits(std::string_view s, size_t at, size_t n, int* out) {
  int v = 0;
  for (size_t k = at; k < at + n; ++k) {
    if (s[k] < '0' || s[k] > '9') return false;
    v = v * 10 + (s[k] - '0');
  }
  *out = v;
  return true;
}

int daysIn(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

std::optional<Wall> parseTrashStamp(std::string_view s) {
  if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != '-' || s[16] != '-') return std::nullopt;
  int y, mo, d, h, mi, se;
  if (!digits(s, 0, 4, &y) || !digits(s, 5, 2, &mo) || !digits(s, 8, 2, &d) || !digits(s, 11, 2, &h) ||
      !digits(s, 14, 2, &mi) || !digits(s, 17, 2, &se))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > daysIn(y, mo) || h > 23 || mi > 59 || se > 59) return std::nullopt;
  struct tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  tm.tm_isdst = -1;
  time_t t = ::mktime(&tm);
  if (t == time_t(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

namespace {

// The copy fallback: the first free name takes a copy, then the source goes.
Status copyToTrash(int srcDir, const std::string& leaf, int trashDir, const std::string& stamp, int firstChoice,
                   bool* landed) {
  UniqueFd in(::openat(srcDir, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return fail(Error::sys("open " + leaf, errno));
  for (int k = firstChoice; k <= kMaxChoice; ++k) {
    std::string name = trashName(leaf, stamp, k);
    Status copied = copyIntoNew(in.get(), trashDir, name, 0644, name);
    if (!copied && copied.error().code() == EEXIST) continue;
    if (!copied) return copied;
    *landed = true;
    if (::unlinkat(srcDir, leaf.c_str(), 0) != 0) return fail(Error::sys("remove " + leaf, errno));
    return {};
  }
  return fail("no free name in the trash for " + leaf);
}

// Every item of the trash that is not a directory: fn(dirFd, name, info,
// whether it lies below a folder's directory, as the recovered list shows).
template <class Fn>
void walkTrash(const std::string& dataDir, Fn fn) {
  UniqueFd fd(::open(joinPath(dataDir, "trash").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return;
  walkTree(fd.get(), "", [&](const WalkItem& it) {
    if (!S_ISDIR(it.st.st_mode)) fn(it.dirFd, it.name, it.st, it.rel.find('/') != std::string::npos);
    return WalkStep::Go;
  });
}

}  // namespace

std::string trashStamp(Wall t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm{};
  ::localtime_r(&secs, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string trashName(std::string_view leaf, std::string_view stamp, int k) {
  size_t dot = leaf.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : leaf.substr(dot);
  std::string_view stem = leaf.substr(0, leaf.size() - ext.size());
  std::string mark = k <= 1 ? fmt::format(" ({})", stamp) : fmt::format(" ({} {})", stamp, k);
  // A name the file system refuses could never be trashed, and the file then
  // never deleted or replaced from another device: the stem gives way first,
  // then the extension's end, never in the middle of a character.
  size_t room = kMaxName > mark.size() ? kMaxName - mark.size() : 0;
  if (stem.size() + ext.size() <= room) return fmt::format("{}{}{}", stem, mark, ext);
  std::string shortStem = cutUtf8(stem, room > ext.size() ? room - ext.size() : 0);
  return fmt::format("{}{}{}", shortStem, mark, cutUtf8(ext, room - shortStem.size()));
}

const std::regex& stampRe() {
  static const std::regex re(R"(^([\s\S]*) \((\d{4}-\d{2}-\d{2} \d{2}-\d{2}-\d{2})(?: \d+)?\)(\.[^.]*)?$)");
  return re;
}

Wall trashedAt(std::string_view name, Wall mtime) {
  size_t open = name.rfind(" (");
  if (open != std::string_view::npos && name.size() - (open + 2) >= 19)
    if (auto t = parseTrashStamp(name.substr(open + 2, 19))) return *t;
  // An extension holding " (" (as in "plan.v2 (final)") comes after the
  // stamp; the file's own time could be months old and lose it at once.
  std::match_results<std::string_view::const_iterator> m;
  if (std::regex_match(name.begin(), name.end(), m, stampRe()))
    if (auto t = parseTrashStamp(m[2].str())) return *t;
  return mtime;
}

Status moveToTrash(int srcDir, const std::string& leaf, int trashDir, const std::string& stamp, bool* landed) {
  bool ignored = false;
  if (!landed) landed = &ignored;
  *landed = false;
  for (int k = 1; k <= kMaxChoice; ++k) {
    std::string name = trashName(leaf, stamp, k);
    if (::renameat2(srcDir, leaf.c_str(), trashDir, name.c_str(), RENAME_NOREPLACE) == 0) {
      *landed = true;
      return {};
    }
    if (errno == EEXIST) continue;
    // Another file system (or one without a no-replace rename): copy.
    return copyToTrash(srcDir, leaf, trashDir, stamp, k, landed);
  }
  return fail("no free name in the trash for " + leaf);
}

int64_t countTrash(const std::string& dataDir) {
  int64_t n = 0;
  // A file directly in the trash belongs to no folder and is not listed.
  walkTrash(dataDir, [&](int, const std::string&, const struct stat&, bool listed) { n += listed; });
  return n;
}

void pruneTrash(const std::string& dataDir, const Clock& clock, const TrashSettings& settings) {
  Wall limit = clock.now() - std::chrono::duration_cast<Wall::duration>(settings.keep);
  // The walk sees every file, so the count becomes what it found, whatever
  // else moved files in or out of the trash meanwhile.
  int64_t kept = 0;
  walkTrash(dataDir, [&](int dirFd, const std::string& name, const struct stat& st, bool listed) {
    Wall mtime{std::chrono::duration_cast<Wall::duration>(Dur(fileNanos(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)))};
    bool gone = trashedAt(name, mtime) < limit && ::unlinkat(dirFd, name.c_str(), 0) == 0;
    if (listed && !gone) ++kept;
  });
  if (settings.count) settings.count->set(kept);
}

Status FolderDisk::toTrash(const std::string& rel) {
  std::string leaf;
  auto src = openParentBeneath(path_, rel, &leaf);
  if (!src) return fail(src.error());
  std::string dir = trashDir_;
  if (std::string parent = parentDir(rel); parent != ".") dir = joinPath(dir, parent);
  // The trash keeps what other devices replaced: only this user may look in.
  struct stat st{};
  bool making = ::stat(dir.c_str(), &st) != 0;
  if (auto made = mkdirAll(dir, 0700); !made) return made;
  UniqueFd trashDir(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!trashDir) return fail(Error::sys("open " + dir, errno));
  bool landed = false;
  Status moved = moveToTrash(src->get(), leaf, trashDir.get(), trashStamp(settings_.clock->now()), &landed);
  if (landed && settings_.trashCount) settings_.trashCount->add(1);
  if (landed) {
    unflushed(parentDir(abs(rel)));
    unflushed(dir, making);
  }
  return moved;
}

}  // namespace tdx
