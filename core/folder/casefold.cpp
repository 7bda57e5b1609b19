/*
 * Answers questions about letter case by asking the disk itself instead of trusting what kind of
 * file system it is. One part probes: it looks a name up again with its case swapped and compares
 * what the two lookups find. The other part reads a directory through and compares names rune by
 * rune under case folding, and the path check repeats that for each component, going down one open
 * directory at a time.
 */
#include "core/folder/casefold.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>

#include <cerrno>
#include <optional>

#include "core/kit/fsx.h"
#include "core/kit/utf8.h"

namespace tdx {

namespace {

template <class Map>
std::string mapRunes(std::string_view s, Map fn) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) appendRune(out, fn(nextRune(s, i)));
  return out;
}

// Simple folding maps one character to one, so "ß" does not equal "ss".
char32_t fold(char32_t r) { return char32_t(u_foldCase(UChar32(r), U_FOLD_CASE_DEFAULT)); }

// The probe's twin of a name: upper-case letters lowered, everything else
// raised, so that the twin exists exactly when case is ignored.
std::string twin(std::string_view name) {
  // "Ab1.txt" becomes "aB1.TXT".
  return mapRunes(name, [](char32_t r) {
    return u_isupper(UChar32(r)) ? char32_t(u_tolower(UChar32(r))) : char32_t(u_toupper(UChar32(r)));
  });
}

// The name test: nullopt when undecided, else whether case is ignored.
std::optional<bool> nameTest(int dirFd, const std::string& name) {
  std::string other = twin(name);
  // A name without cased letters, such as "2024", is its own twin and proves nothing.
  if (other == name) return std::nullopt;
  struct stat a{}, b{};
  if (::fstatat(dirFd, name.c_str(), &a, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (::fstatat(dirFd, other.c_str(), &b, AT_SYMLINK_NOFOLLOW) != 0) return false;
  // Where case counts, "a" and "A" can both exist as different files, so finding the twin isn't
  // enough: both must be the same inode.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A directory stream of its own over the directory open at dirFd.
DIR* openDirAt(int dirFd, const char* name, int flags = 0) {
  // Opening anew gives the stream its own read position; a dup of dirFd would share it and move
  // the caller's.
  int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
  if (fd < 0) return nullptr;
  DIR* d = ::fdopendir(fd);
  // On success the stream owns fd and closedir closes it; only a failed fdopendir leaves it to be
  // closed here.
  if (!d) ::close(fd);
  return d;
}

bool isDot(const char* n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

}  // namespace

std::string lowerText(std::string_view s) {
  return mapRunes(s, [](char32_t r) { return char32_t(u_tolower(UChar32(r))); });
}

bool foldEqual(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  // Each index moves by its own rune's length, since equal runes can differ in bytes: the Kelvin
  // sign takes three, the "k" it folds to one.
  while (i < a.size() && j < b.size())
    if (fold(nextRune(a, i)) != fold(nextRune(b, j))) return false;
  return i == a.size() && j == b.size();
}

bool caseInsensitive(const std::string& path) {
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) {
    if (DIR* d = openDirAt(dir.get(), ".")) {
      int read = 0;
      std::optional<bool> answer;
      while (!answer && read < 64) {
        struct dirent* e = ::readdir(d);
        if (!e) break;
        if (isDot(e->d_name)) continue;
        ++read;
        answer = nameTest(dir.get(), e->d_name);
      }
      ::closedir(d);
      if (answer) return *answer;
    }
  }
  std::string clean = cleanPath(path);
  UniqueFd parent(::open(parentDir(clean).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent) {
    if (auto answer = nameTest(parent.get(), baseName(clean))) return *answer;
  }
  return true;
}

Result<std::string> realNameAt(int dirFd, const std::string& name) {
  DIR* d = openDirAt(dirFd, ".");
  if (!d) return fail(Error::sys("open directory", errno));
  std::string folded;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      int err = errno;
      ::closedir(d);
      if (err) return fail(Error::sys("read directory", err));
      return folded;
    }
    if (isDot(e->d_name)) continue;
    if (name == e->d_name) {
      ::closedir(d);
      return name;
    }
    // The reading goes on after a folded match, because the exact name may still follow: with
    // "photos" read before "Photos", a wanted "Photos" gives "Photos".
    if (folded.empty() && foldEqual(name, e->d_name)) folded = e->d_name;
  }
}

Result<std::string> realName(const std::string& dir, const std::string& name) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) return std::string();
    return fail(Error::sys("open " + dir, errno));
  }
  return realNameAt(fd.get(), name);
}

Result<std::string> caseClash(const std::string& root, std::string_view rel) {
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOENT || errno == ENOTDIR) return std::string();
    return fail(Error::sys("open " + root, errno));
  }
  std::string prefix;
  size_t start = 0;
  for (;;) {
    size_t end = rel.find('/', start);
    std::string part(rel.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    auto onDisk = realNameAt(dir.get(), part);
    if (!onDisk) return onDisk;
    if (onDisk->empty()) return std::string();
    // With "Photos/2024/A.jpg" on disk, a wanted "Photos/2024/a.jpg" passes two components and
    // returns "Photos/2024/A.jpg".
    if (*onDisk != part) return prefix + *onDisk;
    if (end == std::string_view::npos) return std::string();
    prefix += part + "/";
    int fd = ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // A file or a link where a directory would be: nothing further to clash with.
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::string();
      return fail(Error::sys("open " + joinPath(root, prefix), errno));
    }
    dir.reset(fd);
    start = end + 1;
  }
}

}  // namespace tdx
