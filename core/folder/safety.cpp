/*
 * Judges a folder before it is synced, giving each answer as user-facing text, where an empty
 * string means nothing to say. checkPath tests the path as text against protected places, and only
 * then looks at the disk, with a single stat. The size estimate instead walks the tree: countStep
 * adds every entry into one Count until the time or a limit runs out, and sizeNote and
 * contentsNote turn that Count into a sentence. The overlap tests all end in insideClean and
 * differ only in whether case is folded first.
 */
#include "core/folder/safety.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "core/folder/casefold.h"
#include "core/id/config.h"
#include "core/folder/folder.h"
#include "core/kit/fsx.h"
#include "core/kit/walk.h"

namespace tdx {

namespace {

const char* const kTooBig = "Syncing it will take a long time and use a lot of space on every machine.";

// Holds the limits by reference, so a Count must not outlive the SizeLimits it was made from.
struct Count {
  const SizeLimits& limits;
  Mono deadline;
  int64_t files = 0;
  int64_t bytes = 0;
  int64_t items = 0;  // directly in the folder
  bool slow = false;
  bool full() const { return files >= limits.maxFiles || bytes >= limits.maxBytes; }
};

// One step of the count: stops at the deadline or once a limit is reached.
WalkStep countStep(Count& c, const WalkItem& it) {
  if (c.limits.clock->mono() > c.deadline) {
    c.slow = true;
    return WalkStep::Stop;
  }
  // Runs before the skip test below, so a direct child such as .git counts as an item although its
  // contents are never walked.
  if (it.rel.find('/') == std::string::npos) ++c.items;
  if (S_ISDIR(it.st.st_mode)) return skippedDirName(it.name.c_str()) ? WalkStep::Skip : WalkStep::Go;
  ++c.files;
  // This is the file's length, not its disk blocks: a sparse file counts in full.
  c.bytes += it.st.st_size;
  return c.full() ? WalkStep::Stop : WalkStep::Go;
}

// Counts the folder at path (and what lies below it) until a limit.
Count countFolder(const CleanPath& path, const SizeLimits& limits) {
  Count c{limits, limits.clock->deadlineAfter(limits.countFor)};
  const std::string& clean = path.str();
  UniqueFd parent(::open(parentDir(clean).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::string base = baseName(clean);
  struct stat st{};
  // The folder itself is counted by its full path: it is none of its items.
  if (parent && ::fstatat(parent.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      countStep(c, WalkItem{parent.get(), clean, base, st}) == WalkStep::Go && S_ISDIR(st.st_mode)) {
    UniqueFd dir(::openat(parent.get(), base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir) walkTree(dir.get(), "", [&](const WalkItem& it) { return countStep(c, it); });
  }
  return c;
}

std::string sizeNote(const Count& c, const SizeLimits& limits) {
  // Must come first: a count cut off by the deadline may be below both limits, yet says nothing
  // about the real size.
  if (c.slow) return "This folder is very large (it took too long to count). " + std::string(kTooBig);
  if (c.files >= limits.maxFiles) return fmt::format("This folder has more than {} files. {}", limits.maxFiles, kTooBig);
  // The shift undoes the one in SizeLimits, so the default prints 50; a limit that is no whole GiB
  // is rounded down.
  if (c.bytes >= limits.maxBytes) return fmt::format("This folder is over {} GB. {}", limits.maxBytes >> 30, kTooBig);
  return {};
}

std::string contentsNote(size_t n) {
  if (n == 0) return {};
  if (n == 1) return "It already contains 1 item. It will be copied to your other devices too.";
  return fmt::format("It already contains {} items. They will be copied to your other devices too.", n);
}

}  // namespace

namespace {

// The added slash makes the prefix end at a component: "/a/b" holds "/a/b/c" but not "/a/bc". An
// outer of "/" is trimmed to nothing and so holds every absolute path.
bool insideClean(std::string o, const std::string& i) {
  if (o == i) return true;
  while (!o.empty() && o.back() == '/') o.pop_back();
  return i.starts_with(o + "/");
}

}  // namespace

bool sameOrInside(const CleanPath& outer, const CleanPath& inner) {
  return insideClean(lowerText(outer.str()), lowerText(inner.str()));
}

bool sameOrInside(std::string_view outer, std::string_view inner) {
  return sameOrInside(CleanPath(outer), CleanPath(inner));
}

bool sameOrInsideExactly(std::string_view outer, std::string_view inner) {
  return insideClean(cleanPath(outer), cleanPath(inner));
}

std::vector<std::string> systemFolders() {
  std::vector<std::string> out = {"/System", "/Library", "/usr", "/bin", "/sbin", "/private", "/Applications"};
  if (auto home = HomeDir()) out.push_back(joinPath(cleanPath(*home), "Library"));
  for (const char* linux : {"/etc", "/boot", "/dev", "/lib", "/proc", "/sys"}) out.emplace_back(linux);
  return out;
}

std::vector<std::string> privateFolders() {
  std::vector<std::string> out;
  auto home = HomeDir();
  // A relative value in an XDG variable is invalid and ignored.
  auto fromEnv = [&](const char* var) {
    const char* v = std::getenv(var);
    if (v && v[0] == '/') out.push_back(cleanPath(v));
  };
  // These add to the defaults below rather than replace them, so ~/.config stays protected when
  // XDG_CONFIG_HOME points elsewhere.
  for (const char* var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) fromEnv(var);
  if (home)
    for (const char* name : {".config", ".local", ".cache", ".ssh", ".gnupg"}) out.push_back(joinPath(cleanPath(*home), name));
  return out;
}

std::string checkPath(const CleanPath& path, const std::string& dataDir) {
  if (path.empty()) return "No folder was chosen.";
  const std::string& p = path.str();
  // The system knows no path with a NUL in it: every call would act on the
  // part before it, which none of the rules below has looked at.
  if (!p.starts_with("/") || p.find('\0') != std::string::npos) return "The folder must be a full path.";
  if (p == "/" || p.find_first_not_of("/\\") == std::string::npos)
    return "A whole drive cannot be synced. Choose a folder inside it.";
  // Refuses only the home folder itself. A parent such as /home is caught further down, because it
  // contains the private folders.
  if (auto home = HomeDir(); home && p == cleanPath(*home))
    return "Your whole home folder cannot be synced. Choose a folder inside it, such as Desktop or Documents.";
  // Tested both ways: a folder inside a protected place is refused, and so is one that would bring
  // a protected place along.
  const auto overlaps = [&](std::string_view other) {
    CleanPath o(other);
    return sameOrInside(o, path) || sameOrInside(path, o);
  };
  if (!dataDir.empty() && overlaps(dataDir)) return "That folder holds Tandrelle data and cannot be synced.";
  for (const std::string& sys : systemFolders())
    if (overlaps(sys)) return fmt::format("System and application folders cannot be synced ({}).", sys);
  for (const std::string& own : privateFolders())
    if (overlaps(own)) return fmt::format("System and application folders cannot be synced ({}).", own);
  struct stat st{};
  // A path that cannot be examined passes, so a folder that does not exist yet is not refused
  // here.
  if (::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return "That is a file, not a folder.";
  return {};
}

std::string sizeUp(const std::string& path, const SizeLimits& limits) {
  return sizeNote(countFolder(CleanPath(path), limits), limits);
}

std::string describeContents(const std::string& path) {
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto items = dir ? readDirAt(dir.get()) : Result<std::vector<DirItem>>(fail("not a directory"));
  // An unreadable folder counts as 0 items and so gets no note, just like an empty one.
  return contentsNote(items ? items->size() : 0);
}

std::string folderNote(const CleanPath& path, const SizeLimits& limits) {
  Count c = countFolder(path, limits);
  // A walk stopped early always yields a size warning, so the item count used below comes from a
  // walk that neither the deadline nor a limit cut short.
  if (auto n = sizeNote(c, limits); !n.empty()) return n;
  return contentsNote(size_t(c.items));
}

}  // namespace tdx
