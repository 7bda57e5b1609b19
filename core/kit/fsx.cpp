/*
 * Cleans and splits paths as plain text, reads whole files, and writes files so that a name
 * appears only once its bytes are flushed. Both durable writers fill a temporary file, flush it,
 * close it, rename it and then flush the directory: writeStateFile replaces the old file, while
 * writeNewDurably refuses a taken name. copyIntoNew is writeNewDurably with copyFd as its filler.
 * openParentBeneath checks a relative path with safeRel and then walks it one directory descriptor
 * at a time. System failures are returned as errors built from errno, so errno has to be read
 * before another call can change it.
 */
#include "core/kit/fsx.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "core/kit/utf8.h"

namespace tdx {

// fd must not be the descriptor already held, since that one is closed first.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// An empty a returns b as it is, leading "/" included; otherwise exactly one "/" is put between
// them when a ends in one or none: "a/" and "/b" give "a/b".
std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out += '/';
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out.append(b);
  return out;
}

PathParts splitCleanPath(std::string_view p) {
  PathParts c;
  c.absolute = !p.empty() && p.front() == '/';
  size_t i = 0;
  while (i <= p.size()) {
    size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    std::string_view part = p.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." already kept cannot be cancelled by the next one, so "a/../../b" gives "..", "b".
      // In an absolute path there is nothing above the root, so "/a/../../b" gives just "b".
      if (!c.parts.empty() && c.parts.back() != "..") c.parts.pop_back();
      else if (!c.absolute) c.parts.emplace_back("..");
      continue;
    }
    c.parts.emplace_back(part);
  }
  return c;
}

std::string cleanPath(std::string_view p) {
  PathParts c = splitCleanPath(p);
  std::string out = c.absolute ? "/" : "";
  for (size_t k = 0; k < c.parts.size(); ++k) {
    if (k) out += '/';
    out += c.parts[k];
  }
  return out.empty() ? "." : out;
}

// A trailing "/" is not removed first, so "a/b/" gives "a/b", while baseName gives "b" for the
// same path.
std::string parentDir(std::string_view path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string_view::npos) return ".";
  if (pos == 0) return "/";
  return std::string(path.substr(0, pos));
}

// The loop leaves a lone "/" in place, and the base name of the root then comes out empty.
std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto pos = path.find_last_of('/');
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

Status mkdirAll(const std::string& path, unsigned mode) {
  if (path.empty()) return fail("mkdir: empty path");
  struct stat st{};
  // stat follows links, so a link to a directory counts as the directory.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error::sys("mkdir " + path, ENOTDIR));
  }
  std::string parent = parentDir(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto r = mkdirAll(parent, mode); !r) return r;
  }
  // EEXIST is accepted because another thread or process may make the directory after the stat
  // above. It also covers "a/b/", whose parent "a/b" was made by the recursive call.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return fail(Error::sys("mkdir " + path, errno));
  return {};
}

Result<std::string> readFile(const std::string& path) {
  auto r = readFile(path, ReadLimits{});
  if (!r) return fail(r.error());
  return std::move(r->text);
}

Result<FileText> readFile(const std::string& path, const ReadLimits& limits) {
  int flags = O_RDONLY | O_CLOEXEC;
  if (limits.regularOnly) flags |= O_NOFOLLOW | O_NONBLOCK;
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) {
    int err = errno;
    // A link (ELOOP) or a socket (ENXIO) where a file should be.
    if (limits.regularOnly && (err == ELOOP || err == ENXIO || err == EISDIR))
      return fail(Error::wrap("open " + path, Error::sys("open " + path, err), Kind::NotRegular));
    return fail(Error::sys("open " + path, err));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::sys("stat " + path, errno));
  // The type is checked on the open descriptor and not on the name, so what is checked is what is
  // read, even if the name is changed meanwhile.
  if (limits.regularOnly && !S_ISREG(st.st_mode)) return fail(path + " is not a regular file", Kind::NotRegular);
  FileText out;
  out.mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  char buf[65536];
  // A longer file is cut at the limit without an error. With a limit of 100000 the first read asks
  // for 65536 bytes and, if it gets them all, the next for 34464.
  while (out.text.size() < limits.bytes) {
    ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, limits.bytes - out.text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::sys("read " + path, errno));
    if (n == 0) break;
    out.text.append(buf, size_t(n));
  }
  return out;
}

Status writeAll(int fd, std::string_view data, std::string_view what) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::sys(std::string(what), errno));
    off += size_t(n);
  }
  return {};
}

// The temporary name is fixed, so only one writer at a time may work on a path. A failure after
// the open leaves the .tmp file, which the next call truncates and uses again.
Status writeStateFile(const std::string& path, std::string_view data, unsigned mode) {
  std::string dir = parentDir(path);
  if (auto r = mkdirAll(dir); !r) return r;
  std::string tmp = path + ".tmp";
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return fail(Error::sys("open " + tmp, errno));
  ::fchmod(fd.get(), mode);  // an old .tmp keeps its mode otherwise
  if (auto r = writeAll(fd.get(), data, "write " + tmp); !r) return r;
  // Without the flush a crash after the rename can leave an empty file in
  // place of the old, good one.
  if (auto r = flushFile(fd.get(), tmp); !r) return r;
  // release() gives up the descriptor before the close, so that the destructor does not close it a
  // second time; closing by hand lets a late write error be seen.
  if (::close(fd.release()) != 0) return fail(Error::sys("close " + tmp, errno));
  // The rename swaps the name in one step: a reader opening path gets the old content or the new,
  // not a mix.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(Error::sys("rename " + tmp, errno));
  (void)flushDir(dir);
  return {};
}

Status flushFile(int fd, std::string_view what) {
  // fdatasync also writes the metadata needed to read the bytes back, such as the size, but may
  // leave out the times.
  if (::fdatasync(fd) != 0) return fail(Error::sys("flush " + std::string(what), errno));
  return {};
}

Status flushDir(int dirFd, std::string_view what) {
  // Some file systems cannot flush a directory; their names are then as
  // safe as they can be made.
  if (::fsync(dirFd) != 0 && errno != EINVAL && errno != EROFS)
    return fail(Error::sys("flush " + std::string(what), errno));
  return {};
}

Status flushDir(const std::string& path) {
  UniqueFd d(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) return fail(Error::sys("open " + path, errno));
  return flushDir(d.get(), path);
}

Status flushFileSystem(int fd, std::string_view what) {
  if (::syncfs(fd) != 0) return fail(Error::sys("flush " + std::string(what), errno));
  return {};
}

std::string newTempName() {
  uint8_t b[6];
  if (::getrandom(b, sizeof b, 0) != ssize_t(sizeof b)) {
    // Only uniqueness matters here, and O_EXCL guards it; the clock will do.
    uint64_t t = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
    // The shift comes before the byte is taken, so the lowest byte of the clock is left out:
    // 0x0102030405060708 gives 07, 06, 05, 04, 03, 02.
    for (auto& c : b) c = uint8_t(t >>= 8);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name(kTempPrefix);
  for (uint8_t c : b) {
    name += kHex[c >> 4];
    name += kHex[c & 15];
  }
  return name;
}

int renameNoReplaceAt(int fromDir, const std::string& from, int toDir, const std::string& to) {
  if (::renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // linkat fails on a taken name by itself, so there is no gap between check and move. For a
  // moment the file has both names.
  if (::linkat(fromDir, from.c_str(), toDir, to.c_str(), 0) == 0) {
    ::unlinkat(fromDir, from.c_str(), 0);
    return 0;
  }
  if (errno == EEXIST) return -1;
  // Reached when the link failed for another reason, for example because from is a directory,
  // which cannot be hard-linked.
  struct stat st{};
  if (::fstatat(toDir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::renameat(fromDir, from.c_str(), toDir, to.c_str());
}

Status writeNewDurably(int dirFd, const std::string& name, unsigned mode, const std::string& shown,
                       const std::function<Status(int fd)>& fill) {
  // A name already taken fails before any byte is copied.
  struct stat st{};
  // Only saves the work of filling; the rename below is what keeps a name taken later from being
  // replaced. A dangling link counts as taken, since it is not followed.
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return fail(Error::sys("create " + shown, EEXIST));
  std::string tmp = newTempName();
  UniqueFd out(::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out) return fail(Error::sys("create " + shown, errno));
  // Each step runs only if the ones before it succeeded, so done holds the first error and the
  // temporary file is removed in one place.
  Status done = fill(out.get());
  if (done) done = flushFile(out.get(), shown);
  if (done && ::close(out.release()) != 0) done = fail(Error::sys("close " + shown, errno));
  if (done && renameNoReplaceAt(dirFd, tmp, dirFd, name) != 0) done = fail(Error::sys("create " + shown, errno));
  if (!done) {
    ::unlinkat(dirFd, tmp.c_str(), 0);
    return done;
  }
  return flushDir(dirFd, shown);
}

// Has no fallback, unlike renameNoReplaceAt: where the file system lacks the no-replace rename,
// this returns the system's error.
Status renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
    return fail(Error::sys("rename " + from, errno));
  return {};
}

Status copyFd(int in, int out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::sys("read", errno));
    if (n == 0) return {};
    if (auto w = writeAll(out, std::string_view(buf, size_t(n))); !w) return w;
  }
}

// in is read from its current position, so a descriptor already read to its end would make an
// empty file.
Status copyIntoNew(int in, int dirFd, const std::string& name, unsigned mode, const std::string& shown) {
  return writeNewDurably(dirFd, name, mode, shown, [&](int out) { return copyFd(in, out); });
}

bool safeRel(std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return false;
  if (!validUtf8(rel)) return false;
  if (rel.find('\\') != std::string_view::npos || rel.find(':') != std::string_view::npos) return false;
  // A NUL ends the name for the system: "..\0x" would be opened as "..".
  if (rel.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    size_t end = rel.find('/', start);
    std::string_view part = rel.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Splitting at each "/" also refuses "a//b" and "a/", whose middle or last component is empty.
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

Result<UniqueFd> openParentBeneath(const std::string& root, std::string_view rel, std::string* leaf, bool create,
                                   bool* made) {
  if (!safeRel(rel)) return fail("unsafe path " + std::string(rel));
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(Error::sys("open " + root, errno));
  size_t start = 0;
  // For "a/b/c" the loop opens a, then b inside it, and returns b with "c" in *leaf. For "c" alone
  // it returns root itself.
  for (;;) {
    size_t end = rel.find('/', start);
    std::string part(rel.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) {
      *leaf = part;
      return dir;
    }
    // Opened relative to the directory already held, so renaming a part of the path already walked
    // cannot lead the rest elsewhere.
    int fd = ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(dir.get(), part.c_str(), 0755) == 0) {
        if (made) *made = true;
      } else if (errno != EEXIST) {
        return fail(Error::sys("mkdir " + joinPath(root, rel.substr(0, end)), errno));
      }
      // The same flags as before, because after EEXIST the name may belong to a link or a file
      // that someone else put there.
      fd = ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      // Saved first, as the fstatat below may overwrite errno.
      int e = errno;
      // O_DIRECTORY reports a link as "not a directory"; callers must tell
      // a link in the way (left alone) from a file in the way.
      struct stat st{};
      if (e == ENOTDIR && ::fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        e = ELOOP;
      return fail(Error::sys("open " + joinPath(root, rel.substr(0, end)), e));
    }
    dir.reset(fd);
    start = end + 1;
  }
}

}  // namespace tdx
