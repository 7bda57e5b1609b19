/*
 * Lists directories and walks trees through descriptors, looking up each name relative to its open
 * parent rather than by full path. walkTree copies the prefix into one buffer, which walkAt
 * extends and cuts back as it recurses. Each listing is read to its end before its items are
 * visited.
 */
#include "core/kit/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/kit/fsx.h"

namespace tdx {

Result<std::vector<DirItem>> readDirAt(int dirFd) {
  // A directory stream of its own: fdopendir would take dirFd and share its position.
  int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(Error::sys("open directory", errno));
  DIR* d = ::fdopendir(fd);
  if (!d) {
    // Saved because close may change errno. Once fdopendir succeeds, closedir closes fd as well.
    int err = errno;
    ::close(fd);
    return fail(Error::sys("open directory", err));
  }
  std::vector<DirItem> out;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) break;
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    out.push_back({n, e->d_type});
  }
  int err = errno;
  ::closedir(d);
  if (err) return fail(Error::sys("read directory", err));
  return out;
}

namespace {

bool walkAt(int dirFd, std::string& rel, const std::function<WalkStep(const WalkItem&)>& fn, bool sorted) {
  auto items = readDirAt(dirFd);
  if (!items) return true;
  if (sorted)
    std::sort(items->begin(), items->end(), [](const DirItem& a, const DirItem& b) { return a.name < b.name; });
  // fn sees rel by reference into the shared buffer, so it must copy a path it wants to keep. With
  // "a" on entry, item "b" makes it "a/b", and the resize restores "a".
  const size_t keep = rel.size();
  for (const DirItem& it : *items) {
    struct stat st{};
    if (::fstatat(dirFd, it.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (keep) rel += '/';
    rel += it.name;
    WalkStep step = fn(WalkItem{dirFd, rel, it.name, st});
    bool go = step != WalkStep::Stop;
    if (step == WalkStep::Go && S_ISDIR(st.st_mode)) {
      // The item may have become a link since fstatat; O_NOFOLLOW makes the open fail, and the
      // walk passes over it.
      UniqueFd sub(::openat(dirFd, it.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub) go = walkAt(sub.get(), rel, fn, sorted);
    }
    rel.resize(keep);
    if (!go) return false;
  }
  return true;
}

}  // namespace

bool walkTree(int dirFd, const std::string& rel, const std::function<WalkStep(const WalkItem&)>& fn, bool sorted) {
  std::string path = rel;
  return walkAt(dirFd, path, fn, sorted);
}

}  // namespace tdx
