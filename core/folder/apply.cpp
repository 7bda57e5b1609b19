// Deciding on a peer's version: the decision, what lies at a path, and the
// refresh of one path before deciding; copying a file's bytes. Every path is
// resolved below the folder's root without following a symbolic link, so a
// link swapped into the folder never leads outside it. The changes follow in
// arrivals.cpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <span>

#include "core/folder/casefold.h"
#include "core/id/encoding.h"
#include "core/folder/folder.h"
#include "core/folder/source.h"
#include "core/kit/filepipe.h"
#include "core/kit/fsx.h"
#include "core/kit/log.h"
#include "core/kit/utf8.h"

namespace tdx {

namespace {

constexpr size_t kCopyChunk = 256 * 1024;
// Files written behind their arrival go through this many buffers of kCopyChunk.
constexpr size_t kBehindPieces = 4;

}  // namespace

Result<UniqueFd> parentBeneath(const std::string& root, const std::string& rel, std::string* leaf, bool create,
                               bool* made) {
  auto dir = openParentBeneath(root, rel, leaf, create, made);
  if (!dir && dir.error().code() == ELOOP) return fail(errNotRegular());
  return dir;
}

std::string tempFileName() { return newTempName(); }

// A large file is written behind its arrival, so that the disk works
// while the next bytes are decrypted.
Status copyExactly(const ByteSource& src, int fd, int64_t size, std::function<Status()> flush) {
  if (size >= kWriteBehindFrom) {
    WriteBehind out(fd, kCopyChunk, kBehindPieces, std::move(flush));
    for (int64_t left = size; left > 0;) {
      auto buf = out.buffer();
      if (!buf) return fail(buf.error());
      size_t want = size_t(std::min<int64_t>(left, int64_t(buf->size()))), got = 0;
      while (got < want) {
        auto n = src(buf->data() + got, want - got);
        if (!n) return fail(n.error());
        if (*n == 0) return fail("unexpected EOF", Kind::Closed);
        got += *n;
      }
      out.put(got);
      left -= int64_t(got);
    }
    return out.finish();
  }
  std::vector<char> buf(size_t(std::min<int64_t>(size, kCopyChunk)));
  for (int64_t left = size; left > 0;) {
    auto n = src(buf.data(), size_t(std::min<int64_t>(left, int64_t(buf.size()))));
    if (!n) return fail(n.error());
    if (*n == 0) return fail("unexpected EOF", Kind::Closed);
    if (auto w = writeAll(fd, std::string_view(buf.data(), *n)); !w) return w;
    left -= int64_t(*n);
  }
  return {};
}

Error caseClashError(const std::string& other) {
  return Error::withCause(errCaseClash().text() + " (" + quoteText(other) + " is on disk)", errCaseClash());
}

bool wants(const Entry& local, const Entry& remote, bool localPresent, Dur sameTime) {
  Entry gone;
  gone.deleted = true;
  const Entry& l = localPresent ? local : gone;
  if (l.deleted && remote.deleted) return false;
  if (remote.deleted) return remote.mtime > l.order();
  if (l.deleted) return !(l.mtime > remote.order());
  if (l.dir || remote.dir) return false;
  __int128 ahead = __int128(remote.mtime) - l.mtime;
  if (ahead >= sameTime.count()) return true;
  if (-ahead >= sameTime.count()) return false;
  return remote.size > l.size;
}

FolderState::Look FolderState::look(const std::string& rel, std::shared_ptr<const UniqueFd> parent) const {
  Look l;
  if (isSource_) {
    if (!sourceItems_.source()) {
      l.err = errNoSource();
    } else if (const SourceItem* item = sourceItems_.find(rel)) {
      l.exists = true;
      l.size = item->size;
      l.mtime = item->mtime;
    }
    return l;
  }
  if (foldCase_) {
    if (!caseNames_) caseNames_ = std::make_unique<CaseNames>();
    auto other = caseNames_->clash(folder_.path, rel);
    if (!other) {
      l.err = other.error();
      return l;
    }
    if (!other->empty()) {
      l.err = caseClashError(*other);
      l.clash = *other;
      return l;
    }
  }
  std::string leaf;
  std::optional<Error> unopened;
  if (parent) {
    leaf = baseName(rel);
  } else if (auto dir = parentBeneath(folder_.path, rel, &leaf, false); dir) {
    parent = std::make_shared<const UniqueFd>(std::move(*dir));
  } else {
    unopened = dir.error();
  }
  struct stat st{};
  int err = 0;
  if (!parent) err = unopened->code();
  else if (::fstatat(parent->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) err = errno;
  if (parent && (!err || err == ENOENT)) {
    l.parent = std::move(parent);
    l.leaf = std::move(leaf);
  }
  if (err == ENOENT || err == ENOTDIR) return l;  // nothing there, or a file where a parent would be
  if (unopened) l.err = *unopened;
  else if (err) l.err = Error::sys("lstat " + abs(rel), err);
  else if (S_ISDIR(st.st_mode)) l.exists = l.dir = true;
  else if (!S_ISREG(st.st_mode)) l.err = errNotRegular();
  else {
    l.exists = true;
    l.size = st.st_size;
    l.mtime = fileNanos(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  }
  return l;
}

FolderState::Refresh FolderState::refreshLocked(const std::string& rel) {
  Refresh r;
  auto it = files_.find(rel);
  if (it != files_.end()) {
    r.entry = it->second;
    r.present = true;
  }
  r.look = look(rel);
  if (r.look.err || !r.look.exists) return r;
  bool live = r.present && !r.entry.deleted;
  if (!r.look.dir) {
    if (live && !r.entry.dir && r.entry.size == r.look.size && closeTimes(r.entry.mtime, r.look.mtime, settings_.sameTime))
      return r;
    Entry file;
    file.size = r.look.size;
    file.mtime = r.look.mtime;
    r.entry = recordOwnLocked(rel, file);
  } else {
    if (live && r.entry.dir) return r;
    Entry dir;
    dir.dir = true;
    dir.mtime = unixNanos(clock_.now());
    r.entry = recordOwnLocked(rel, dir);
  }
  r.present = true;
  bumpLocked();
  return r;
}

}  // namespace tdx
