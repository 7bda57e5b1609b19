#include "core/folder/casefold.h"

#include <dirent.h>
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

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

char32_t fold(char32_t r) { return char32_t(u_foldCase(UChar32(r), U_FOLD_CASE_DEFAULT)); }

// The probe's twin of a name: upper-case letters lowered, everything else
// raised, so that the twin exists exactly when case is ignored.
std::string twin(std::string_view name) {
  return mapRunes(name, [](char32_t r) {
    return u_isupper(UChar32(r)) ? char32_t(u_tolower(UChar32(r))) : char32_t(u_toupper(UChar32(r)));
  });
}

// The name test: nullopt when undecided, else whether case is ignored.
std::optional<bool> nameTest(int dirFd, const std::string& name) {
  std::string other = twin(name);
  if (other == name) return std::nullopt;
  struct stat a{}, b{};
  if (::fstatat(dirFd, name.c_str(), &a, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (::fstatat(dirFd, other.c_str(), &b, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A directory stream of its own over the directory open at dirFd.
DIR* openDirAt(int dirFd, const char* name, int flags = 0) {
  int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
  if (fd < 0) return nullptr;
  DIR* d = ::fdopendir(fd);
  if (!d) ::close(fd);
  return d;
}

bool isDot(const char* n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

// Makes a file of our own in the folder and looks it up under its twin: the
// one answer that comes from the folder's own file system whatever the
// folder holds. The temporary-file prefix keeps the scan and the watcher
// from ever taking it for a user's file. None when it cannot be made.
std::optional<bool> probeFile(int dirFd) {
  uint8_t b[6];
  if (gnutls_rnd(GNUTLS_RND_NONCE, b, sizeof b) != 0) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = ".tandrelle-tmp-case-";
  for (uint8_t c : b) {
    name += kHex[c >> 4];
    name += kHex[c & 15];
  }
  int fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  ::close(fd);
  std::optional<bool> answer = nameTest(dirFd, name);
  ::unlinkat(dirFd, name.c_str(), 0);
  return answer;
}

constexpr size_t kKeptDirs = 16;

std::string foldKey(std::string_view s) { return mapRunes(s, fold); }

}  // namespace

std::string lowerText(std::string_view s) {
  return mapRunes(s, [](char32_t r) { return char32_t(u_tolower(UChar32(r))); });
}

bool foldEqual(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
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
    if (auto answer = probeFile(dir.get())) return *answer;
  }
  // A folder that cannot be written: its name in its parent is the next
  // best witness (the parent is most often on the same file system).
  std::string clean = cleanPath(path);
  UniqueFd parent(::open(parentDir(clean).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent) {
    if (auto answer = nameTest(parent.get(), baseName(clean))) return *answer;
  }
  // Taking case for ignored would refuse files that differ only in case,
  // which a Linux folder holds side by side as a matter of course.
  return false;
}

Result<std::string> realNameAt(int dirFd, const std::string& name) {
  DIR* d = openDirAt(dirFd, ".");
  if (!d) return fail(Error::sys("open directory", errno));
  std::string folded;
  for (;;) {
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

namespace {

// The case check, with lookup(dirFd, dirRel, name) giving a name as on disk.
template <class Lookup>
Result<std::string> clashWith(const std::string& root, std::string_view rel, Lookup lookup) {
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOENT || errno == ENOTDIR) return std::string();
    return fail(Error::sys("open " + root, errno));
  }
  std::string prefix;  // the components matched so far, each followed by "/"
  size_t start = 0;
  for (;;) {
    size_t end = rel.find('/', start);
    std::string part(rel.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    std::string dirRel = prefix.empty() ? prefix : prefix.substr(0, prefix.size() - 1);
    Result<std::string> onDisk = lookup(dir.get(), dirRel, part);
    if (!onDisk) return onDisk;
    if (onDisk->empty()) return std::string();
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

}  // namespace

Result<std::string> caseClash(const std::string& root, std::string_view rel) {
  return clashWith(root, rel, [](int dirFd, const std::string&, const std::string& name) { return realNameAt(dirFd, name); });
}

// --- kept names ----------------------------------------------------------

CaseNames::CaseNames() : ino_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

CaseNames::~CaseNames() = default;  // closing the inotify descriptor ends every watch

void CaseNames::addName(Dir& d, const std::string& name) {
  if (!d.names.insert(name).second) return;
  d.folded[foldKey(name)].push_back(name);
}

void CaseNames::removeName(Dir& d, const std::string& name) {
  if (d.names.erase(name) == 0) return;
  auto it = d.folded.find(foldKey(name));
  if (it == d.folded.end()) return;
  std::erase(it->second, name);
  if (it->second.empty()) d.folded.erase(it);
}

void CaseNames::drop(const std::string& dirRel) {
  auto it = dirs_.find(dirRel);
  if (it == dirs_.end()) return;
  if (it->second.wd >= 0) {
    ::inotify_rm_watch(ino_.get(), it->second.wd);
    byWatch_.erase(it->second.wd);
  }
  lru_.erase(it->second.lru);
  dirs_.erase(it);
}

void CaseNames::clear() {
  while (!dirs_.empty()) drop(dirs_.begin()->first);
}

void CaseNames::drain() {
  if (!ino_) return;
  alignas(struct inotify_event) char buf[16384];
  for (;;) {
    ssize_t n = ::read(ino_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<struct inotify_event*>(p);
      p += sizeof(struct inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        clear();  // changes were lost: read afresh
        continue;
      }
      auto w = byWatch_.find(ev->wd);
      if (w == byWatch_.end()) continue;
      std::string dirRel = w->second;
      if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
        drop(dirRel);
        continue;
      }
      if (ev->len == 0) continue;
      Dir& d = dirs_.at(dirRel);
      std::string name = ev->name;
      if (ev->mask & (IN_CREATE | IN_MOVED_TO)) addName(d, name);
      if (ev->mask & (IN_DELETE | IN_MOVED_FROM)) removeName(d, name);
    }
  }
}

Result<CaseNames::Dir*> CaseNames::load(int dirFd, const std::string& dirRel) {
  struct stat st{};
  if (::fstat(dirFd, &st) != 0) return fail(Error::sys("stat directory", errno));
  if (auto it = dirs_.find(dirRel); it != dirs_.end()) {
    // Another directory now has this path (the kept one was replaced).
    if (it->second.dev == st.st_dev && it->second.ino == st.st_ino) {
      lru_.splice(lru_.begin(), lru_, it->second.lru);
      return &it->second;
    }
    drop(dirRel);
  }
  Dir d;
  d.dev = st.st_dev;
  d.ino = st.st_ino;
  // The watch comes first: what changes while the names are read arrives
  // as events and is replayed over them.
  if (ino_) {
    std::string self = "/proc/self/fd/" + std::to_string(dirFd);
    d.wd = ::inotify_add_watch(ino_.get(), self.c_str(),
                               IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                   IN_ONLYDIR);
  }
  DIR* list = openDirAt(dirFd, ".");
  if (!list) {
    int err = errno;
    if (d.wd >= 0) ::inotify_rm_watch(ino_.get(), d.wd);
    return fail(Error::sys("open directory", err));
  }
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(list);
    if (!e) break;
    if (!isDot(e->d_name)) addName(d, e->d_name);
  }
  int err = errno;
  ::closedir(list);
  if (err) {
    if (d.wd >= 0) ::inotify_rm_watch(ino_.get(), d.wd);
    return fail(Error::sys("read directory", err));
  }
  if (d.wd < 0) {
    // Nothing would tell of changes: used for this one check only.
    unkept_ = std::move(d);
    return &unkept_;
  }
  // The same directory under another path (renamed before its events were
  // read) shares the watch: the older path goes.
  if (auto other = byWatch_.find(d.wd); other != byWatch_.end()) drop(std::string(other->second));
  lru_.push_front(dirRel);
  d.lru = lru_.begin();
  byWatch_[d.wd] = dirRel;
  Dir* kept = &(dirs_[dirRel] = std::move(d));
  while (dirs_.size() > kKeptDirs) drop(std::string(lru_.back()));
  return kept;
}

Result<std::string> CaseNames::realName(int dirFd, const std::string& dirRel, const std::string& name) {
  auto d = load(dirFd, dirRel);
  if (!d) return fail(d.error());
  if ((*d)->names.contains(name)) return name;
  auto it = (*d)->folded.find(foldKey(name));
  return it == (*d)->folded.end() ? std::string() : it->second.front();
}

Result<std::string> CaseNames::clash(const std::string& root, std::string_view rel) {
  drain();
  return clashWith(root, rel, [this](int dirFd, const std::string& dirRel, const std::string& name) {
    return realName(dirFd, dirRel, name);
  });
}

}  // namespace tdx
