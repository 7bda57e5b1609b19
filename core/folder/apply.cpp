// Deciding and applying a peer's versions: the decision, the refresh of one
// path before deciding, and the deletions, directories and files written into
// the folder. Every path is resolved below the folder's root without following
// a symbolic link, so a link swapped into the folder never leads outside it.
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

constexpr int64_t kMaxFileSize = int64_t(1) << 40;  // 1 TiB
constexpr size_t kCopyChunk = 256 * 1024;
// Files written behind their arrival go through this many buffers of kCopyChunk.
constexpr size_t kBehindPieces = 4;

// The parent directory of rel below root, a link in the way reading as a
// file that is not regular.
Result<UniqueFd> parentBeneath(const std::string& root, const std::string& rel, std::string* leaf, bool create,
                               bool* made = nullptr) {
  auto dir = openParentBeneath(root, rel, leaf, create, made);
  if (!dir && dir.error().code() == ELOOP) return fail(errNotRegular());
  return dir;
}

}  // namespace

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
  if (isSource_) return lookSource(rel);
  Look l;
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

Status FolderState::applyDelete(const std::string& rel, const Entry& remote) {
  if (!safeRel(rel)) return fail("bad path");
  std::lock_guard lk(mu_);
  if (removed_) return fail(errUnsynced());
  if (auto ok = checkRootLocked(true); !ok) return ok;
  Refresh r = refreshLocked(rel);
  if (!wants(r.entry, remote, r.present, settings_.sameTime)) return {};
  if (r.look.err) {
    if (r.look.err->is(Kind::NotRegular)) {
      logLine("[{}] {}: not deleted: {}", folder_.label, rel, r.look.err->text());
      return {};
    }
    // A name differing in case is another item: it stays untouched.
    if (!r.look.err->is(Kind::CaseClash)) return fail(Error::wrap("not deleted, couldn't check it", *r.look.err));
  } else if (r.look.dir) {
    if (auto ok = intendLocked(rel, remote); !ok) return ok;
    std::string leaf;
    auto dir = parentBeneath(folder_.path, rel, &leaf, false);
    auto gone = announceLocked(rel, OwnChange::Removed);
    if (!dir || ::unlinkat(dir->get(), leaf.c_str(), AT_REMOVEDIR) != 0) return {};  // it still holds something
    gone.made = true;
    unflushedLocked(parentDir(abs(rel)));
  } else if (r.look.exists) {
    if (isSource_) {
      auto src = source();
      if (!src) return fail(errNotThisFolder());
      if (auto gone = src->Remove(rel); !gone) return gone;
      srcItems_.erase(rel);
    } else {
      if (auto ok = intendLocked(rel, remote); !ok) return ok;
      auto gone = announceLocked(rel, OwnChange::Removed);
      if (auto moved = toTrash(rel); !moved) return moved;
      gone.made = true;
    }
  }
  unmarkAwayLocked(rel);
  putLocked(rel, remote);
  bumpLocked();
  return {};
}

Status FolderState::applyDir(const std::string& rel, const Entry& remote) {
  if (!safeRel(rel)) return fail("bad path");
  std::lock_guard lk(mu_);
  if (removed_) return fail(errUnsynced());
  if (auto ok = checkRootLocked(false); !ok) return ok;
  Refresh r = refreshLocked(rel);
  if (!wants(r.entry, remote, r.present, settings_.sameTime)) return {};
  if (isSource_) {
    // A collection has no directories: the entry is only recorded.
    putLocked(rel, remote);
    bumpLocked();
    return {};
  }
  if (r.look.err) {
    if (r.look.clash.empty()) return fail(*r.look.err);
    if (auto renamed = renameCaseLocked(r.look.clash, rel); !renamed) return renamed;
  } else if (r.look.exists && !r.look.dir) {
    return {};  // a file stands there
  }
  if (auto ok = intendLocked(rel, remote); !ok) return ok;
  std::string leaf;
  auto dir = parentBeneath(folder_.path, rel, &leaf, true);
  if (!dir) return fail(dir.error());
  {
    auto made = announceLocked(rel, OwnChange::MadeDir);
    if (::mkdirat(dir->get(), leaf.c_str(), 0755) != 0) {
      int err = errno;
      struct stat st{};
      if (err != EEXIST || ::fstatat(dir->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
        return fail(Error::sys("mkdir " + abs(rel), err));
    } else {
      made.made = true;
    }
  }
  watchLocked(rel);
  putLocked(rel, remote);
  bumpLocked();
  return {};
}

Status FolderState::renameCaseLocked(const std::string& onDisk, const std::string& wanted) {
  if (parentDir(onDisk) != parentDir(wanted)) return fail(caseClashError(onDisk));
  std::string leaf;
  auto dir = parentBeneath(folder_.path, onDisk, &leaf, false);
  struct stat st{};
  if (!dir || ::fstatat(dir->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
    return fail(caseClashError(onDisk));
  // A directory holding indexed files is renamed by its own device's scan.
  std::string under = onDisk + "/";
  for (auto it = files_.lower_bound(under); it != files_.end() && it->first.starts_with(under); ++it)
    if (!it->second.deleted && !it->second.dir) return fail(caseClashError(onDisk));
  if (::renameat(dir->get(), leaf.c_str(), dir->get(), baseName(wanted).c_str()) != 0)
    return fail(Error::sys("rename " + abs(onDisk), errno));
  return {};
}

Result<std::string> FolderState::restoreFromTrash(const std::string& rel, const TrashMover& move) {
  if (!safeRel(rel)) return fail("bad path");
  std::unique_lock lk(mu_);
  if (removed_) return fail(errUnsynced());
  if (auto ok = checkRootLocked(true); !ok) return fail(ok.error());
  std::string leaf;
  auto dir = openParentBeneath(folder_.path, rel, &leaf, /*create=*/true);
  if (!dir) return fail(dir.error());
  std::string dirPath = parentDir(abs(rel));
  auto name = move(dir->get(), dirPath, leaf);
  if (!name) return fail(name.error());
  unflushedLocked(dirPath);
  std::string parent = parentDir(rel);
  std::string restored = parent == "." ? *name : parent + "/" + *name;
  struct stat st{};
  bool recorded = ::fstatat(dir->get(), name->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
  if (recorded) {
    Entry file;
    file.size = st.st_size;
    file.mtime = fileNanos(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    recordOwnLocked(restored, file);
    bumpLocked();
    saveLocked();
  }
  lk.unlock();
  if (recorded && changed_) changed_();
  return joinPath(dirPath, *name);
}

// --- receiving ------------------------------------------------------------

Arrival::~Arrival() {
  if (!dir_) return;
  if (!tmp_.empty()) ::unlinkat(dir_->get(), tmp_.c_str(), 0);
  if (!retired_.empty()) ::unlinkat(dir_->get(), retired_.c_str(), 0);
}

Result<FolderState::Arrival> FolderState::receiveBytes(const std::string& rel, const ByteSource& src,
                                                       const Entry& remote, const Arrival* previous) {
  if (isSource_) {
    if (!safeRel(rel) || remote.size < 0 || remote.size > kMaxFileSize || remote.dir) return fail("bad file header");
    // The source takes the bytes during its call: nothing is left to place.
    if (auto taken = receiveSource(rel, src, remote); !taken) return fail(taken.error());
    Arrival done;
    done.rel_ = rel;
    done.remote_ = remote;
    return done;
  }
  auto a = prepareArrival(rel, remote, previous);
  if (!a) return a;
  if (auto w = writeArrival(a->spot(), src); !w) return fail(w.error());
  return a;
}

Result<FolderState::Arrival> FolderState::prepareArrival(const std::string& rel, const Entry& remote,
                                                         const Arrival* previous) {
  if (!safeRel(rel) || remote.size < 0 || remote.size > kMaxFileSize || remote.dir) return fail("bad file header");
  if (isSource_) return fail("bad file header");
  // A file beside the previous one is looked at in the directory already
  // open for it, which is no less safe: sharing it is what follows too.
  const bool beside = previous && previous->dir_ && parentDir(previous->rel_) == parentDir(rel);
  std::shared_ptr<const UniqueFd> tmpDir;
  {
    std::lock_guard lk(mu_);
    if (auto ok = checkRootLocked(false); !ok) return fail(ok.error());
    Look l = look(rel, beside ? previous->dir_ : nullptr);
    if (l.err) return fail(*l.err);
    if (l.dir) return fail("a folder with that name is in the way");
    tmpDir = std::move(l.parent);
  }
  bool made = false;
  if (!tmpDir) {  // its directories are still to be made
    std::string leaf;
    auto opened = parentBeneath(folder_.path, rel, &leaf, true, &made);
    if (!opened) return fail(opened.error());
    tmpDir = std::make_shared<const UniqueFd>(std::move(*opened));
  }
  Arrival a;
  // The directory stays open: should it move meanwhile, the temporary file
  // is still found (and removed) where it is.
  struct stat mine{}, theirs{};
  if (previous && previous->dir_ && tmpDir != previous->dir_ && ::fstat(tmpDir->get(), &mine) == 0 &&
      ::fstat(previous->dir_->get(), &theirs) == 0 && mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino)
    a.dir_ = previous->dir_;
  else
    a.dir_ = std::move(tmpDir);
  a.rel_ = rel;
  a.tmp_ = newTempName();
  a.remote_ = remote;
  a.madeDirs_ = made;
  return a;
}

Status FolderState::writeArrival(const Arrival::Spot& at, const ByteSource& src) const {
  UniqueFd out(::openat(at.dir->get(), at.tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out) return fail(Error::sys("create " + abs(joinPath(parentDir(at.rel), at.tmp)), errno));
  const Entry& remote = at.remote;
  // A large file is also flushed while it arrives, through the same flush
  // as before its rename, so that little is left to flush at the end.
  Status copied = copyExactly(src, out.get(), remote.size, [this, fd = out.get(), what = abs(at.rel)]() -> Status {
    if (settings_.flushReceived) return settings_.flushReceived(fd);
    return flushFile(fd, what);
  });
  if (copied) {
    struct timespec times[2] = {{remote.mtime / 1'000'000'000, remote.mtime % 1'000'000'000}, {}};
    if (times[0].tv_nsec < 0) {  // a time before the epoch
      times[0].tv_sec -= 1;
      times[0].tv_nsec += 1'000'000'000;
    }
    times[1] = times[0];
    (void)::futimens(out.get(), times);
    if (::close(out.release()) != 0) copied = fail(Error::sys("close", errno));
  }
  if (!copied) return fail(Error::wrap("transfer", copied.error(), Kind::Transfer));
  return {};
}

Status FolderState::flushArrivals(std::span<Arrival* const> all) {
  std::vector<Arrival*> group;
  for (Arrival* a : all)
    if (!a->tmp_.empty()) group.push_back(a);
  if (group.empty()) return {};
  auto flush = [&](int fd, std::string_view what) -> Status {
    if (settings_.flushReceived) return settings_.flushReceived(fd);
    return group.size() == 1 ? flushFile(fd, what) : flushFileSystem(fd, what);
  };
  if (group.size() > 1) {
    UniqueFd root(::open(folder_.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) return fail(Error::sys("open " + folder_.path, errno));
    uint64_t upTo;
    {
      std::lock_guard lk(mu_);
      upTo = namesSeq_;
    }
    Status st = flush(root.get(), folder_.path);
    // Only the file system's own flush keeps names; a stand-in does not.
    if (st && !settings_.flushReceived) {
      std::lock_guard lk(mu_);
      namesFlushedLocked(upTo);
    }
    return st;
  }
  const Arrival& a = *group.front();
  UniqueFd fd(::openat(a.dir_->get(), a.tmp_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(Error::sys("open " + abs(joinPath(parentDir(a.rel_), a.tmp_)), errno));
  return flush(fd.get(), abs(a.rel_));
}

Status FolderState::place(Arrival& a, const Status& flushed) {
  if (a.tmp_.empty()) return {};  // placed when it came (a source's item)
  const std::string& rel = a.rel_;
  const Entry& remote = a.remote_;
  // Bytes the disk may not keep never take the file's name.
  if (!flushed) return fail(Error::wrap("not written to disk", flushed.error()));
  std::string leaf;

  std::lock_guard lk(mu_);
  if (removed_) return fail(errUnsynced());
  if (auto ok = checkRootLocked(false); !ok) return ok;
  // Decided again: the local file may have changed while the bytes came.
  Refresh r = refreshLocked(rel);
  if (r.look.err) return fail(*r.look.err);
  if (r.look.dir) return fail("a folder with that name is in the way");
  // An away file fetched again comes in the version the index already has.
  bool fetched = r.present && sets_.isAway(rel) && sameVersion(r.entry, remote, settings_.sameTime);
  if (!fetched && !wants(r.entry, remote, r.present, settings_.sameTime)) return {};
  std::shared_ptr<const UniqueFd> targetDir = std::move(r.look.parent);
  leaf = std::move(r.look.leaf);
  if (!targetDir) {
    auto opened = parentBeneath(folder_.path, rel, &leaf, false);
    if (!opened) return fail(opened.error());
    targetDir = std::make_shared<const UniqueFd>(std::move(*opened));
  }
  // Only a version that was looked at and lost may be replaced; where the
  // refresh saw nothing (or the own version went to the trash), a file that
  // appears now came from elsewhere and must stay.
  bool replace = r.look.exists;
  Entry intended = remote;
  intended.deleted = intended.dir = false;
  if (auto ok = intendLocked(rel, intended); !ok) return ok;
  if (r.look.exists && r.present && !r.entry.deleted && r.entry.origin == meOrigin_) {
    // This device's own version is only ever replaced with a copy kept.
    auto gone = announceLocked(rel, OwnChange::Removed);
    if (auto moved = toTrash(rel); !moved) {
      logLine("[{}] trash {}: {}", folder_.label, rel, moved.error().text());
      return moved;
    }
    gone.made = true;
    replace = false;
  }
  // Freeing the replaced version's blocks can wait on the disk (a discard
  // per file, where the file system issues them at once): it stays alive
  // under a temporary name through the change of names, and is freed with
  // the Arrival. Where the file system can, the two versions trade names in
  // one step; else a second name is made first; where neither works, the
  // rename frees it as before.
  auto arrived = announceLocked(rel, OwnChange::Placed);
  std::string retired;
  bool traded = false;
  // Names kept by case read a trade as the name going away: not there.
  if (replace && !foldCase_) {
    auto left = announceLocked(rel, OwnChange::Removed);
    if (::renameat2(a.dir_->get(), a.tmp_.c_str(), targetDir->get(), leaf.c_str(), RENAME_EXCHANGE) == 0) {
      struct stat old{};
      if (::fstatat(a.dir_->get(), a.tmp_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(old.st_mode)) {
        // A folder took the file's place since it was looked at: it goes back.
        ::renameat2(a.dir_->get(), a.tmp_.c_str(), targetDir->get(), leaf.c_str(), RENAME_EXCHANGE);
        return fail("a folder with that name is in the way");
      }
      left.made = traded = true;
      retired = a.tmp_;
    }
  }
  if (!traded) {
    if (replace) {
      retired = newTempName();
      if (::linkat(targetDir->get(), leaf.c_str(), a.dir_->get(), retired.c_str(), 0) != 0) retired.clear();
    }
    int renamed = replace ? ::renameat(a.dir_->get(), a.tmp_.c_str(), targetDir->get(), leaf.c_str())
                          : renameNoReplaceAt(a.dir_->get(), a.tmp_, targetDir->get(), leaf);
    if (renamed != 0) {
      int err = errno;
      if (!retired.empty()) ::unlinkat(a.dir_->get(), retired.c_str(), 0);
      if (err == EEXIST)
        return fail("a file appeared at that path while this one arrived; it stays, and the next sync decides");
      return fail(Error::sys("rename " + abs(rel), err));
    }
  }
  arrived.made = true;
  a.tmp_.clear();
  a.retired_ = std::move(retired);
  unflushedLocked(parentDir(abs(rel)), a.madeDirs_);
  Entry stored = remote;
  stored.deleted = false;
  stored.dir = false;
  struct stat st{};
  if (::fstatat(targetDir->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    stored.size = st.st_size;
    stored.mtime = fileNanos(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  }
  unmarkAwayLocked(rel);
  putLocked(rel, stored);
  bumpLocked();
  return {};
}

Status FolderState::receive(const std::string& rel, const ByteSource& src, const Entry& remote) {
  auto a = receiveBytes(rel, src, remote);
  if (!a) return fail(a.error());
  Arrival* one = &*a;
  return place(*a, flushArrivals(std::span(&one, 1)));
}

}  // namespace tdx
