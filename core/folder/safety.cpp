#include "core/folder/safety.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/folder/casefold.h"
#include "core/id/config.h"
#include "core/folder/folder.h"
#include "core/kit/fsx.h"

namespace tdx {

namespace {

const char* const kTooBig = "Syncing it will take a long time and use a lot of space on every machine.";

struct Count {
  const SizeLimits& limits;
  Mono deadline;
  int64_t files = 0;
  int64_t bytes = 0;
  bool slow = false;
  bool full() const { return files >= limits.maxFiles || bytes >= limits.maxBytes; }
};

// Returns false when the walk must end.
bool countItem(Count& c, int dirFd, const char* name) {
  if (c.limits.clock->mono() > c.deadline) {
    c.slow = true;
    return false;
  }
  struct stat st{};
  if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
  if (S_ISDIR(st.st_mode)) {
    if (skippedDirName(name)) return true;
    int sub = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) return true;
    DIR* d = ::fdopendir(sub);
    if (!d) {
      ::close(sub);
      return true;
    }
    bool go = true;
    while (go) {
      struct dirent* e = ::readdir(d);
      if (!e) break;
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      go = countItem(c, sub, e->d_name);
    }
    ::closedir(d);
    return go;
  }
  ++c.files;
  c.bytes += st.st_size;
  return !c.full();
}

}  // namespace

namespace {

bool insideClean(std::string o, const std::string& i) {
  if (o == i) return true;
  while (!o.empty() && o.back() == '/') o.pop_back();
  return i.starts_with(o + "/");
}

}  // namespace

bool sameOrInside(std::string_view outer, std::string_view inner) {
  return insideClean(lowerText(cleanPath(outer)), lowerText(cleanPath(inner)));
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

std::string checkPath(const std::string& path, const std::string& dataDir) {
  if (path.empty()) return "No folder was chosen.";
  std::string p = cleanPath(path);
  // The system knows no path with a NUL in it: every call would act on the
  // part before it, which none of the rules below has looked at.
  if (!p.starts_with("/") || p.find('\0') != std::string::npos) return "The folder must be a full path.";
  if (p == "/" || p.find_first_not_of("/\\") == std::string::npos)
    return "A whole drive cannot be synced. Choose a folder inside it.";
  if (auto home = HomeDir(); home && p == cleanPath(*home))
    return "Your whole home folder cannot be synced. Choose a folder inside it, such as Desktop or Documents.";
  if (!dataDir.empty() && (sameOrInside(p, dataDir) || sameOrInside(dataDir, p)))
    return "That folder holds Tandrelle data and cannot be synced.";
  for (const std::string& sys : systemFolders())
    if (sameOrInside(sys, p) || sameOrInside(p, sys))
      return fmt::format("System and application folders cannot be synced ({}).", sys);
  struct stat st{};
  if (::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return "That is a file, not a folder.";
  return {};
}

std::string sizeUp(const std::string& path, const SizeLimits& limits) {
  Count c{limits, limits.clock->deadlineAfter(limits.countFor)};
  std::string clean = cleanPath(path);
  UniqueFd parent(::open(parentDir(clean).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent) countItem(c, parent.get(), baseName(clean).c_str());
  if (c.slow) return "This folder is very large (it took too long to count). " + std::string(kTooBig);
  if (c.files >= limits.maxFiles) return fmt::format("This folder has more than {} files. {}", limits.maxFiles, kTooBig);
  if (c.bytes >= limits.maxBytes) return fmt::format("This folder is over {} GB. {}", limits.maxBytes >> 30, kTooBig);
  return {};
}

std::string describeContents(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return {};
  int64_t n = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") ++n;
  }
  ::closedir(d);
  if (n == 0) return {};
  if (n == 1) return "It already contains 1 item. It will be copied to your other devices too.";
  return fmt::format("It already contains {} items. They will be copied to your other devices too.", n);
}

}  // namespace tdx
