// The arrival pipeline: a peer's deletions, directories and files written
// into the folder (a file's bytes in a temporary file beside it, a group's
// flush, its place), and a file put back from the trash. Every path is
// resolved below the folder's root without following a symbolic link.
#include "core/folder/arrivals.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>

#include "core/folder/folder.h"
#include "core/folder/folder_disk.h"
#include "core/folder/folder_events.h"
#include "core/folder/folder_index.h"
#include "core/folder/source.h"
#include "core/folder/watcher.h"
#include "core/kit/fsx.h"
#include "core/kit/log.h"

namespace tdx {

namespace {

constexpr int64_t kMaxFileSize = int64_t(1) << 40;  // 1 TiB

}  // namespace

Status FolderArrivals::applyDelete(const std::string& rel, const Entry& remote) {
  if (!safeRel(rel)) return fail("bad path");
  std::lock_guard lk(mu_);
  if (index_.removed()) return fail(errUnsynced());
  if (auto ok = disk_.checkRoot(true); !ok) return ok;
  FolderDisk::Refresh r = disk_.refresh(index_, rel);
  if (!wants(r.entry, remote, r.present, settings_.sameTime)) return {};
  if (r.look.err) {
    if (r.look.err->is(Kind::NotRegular)) {
      logLine("[{}] {}: not deleted: {}", label_, rel, r.look.err->text());
      return {};
    }
    // A name differing in case is another item: it stays untouched.
    if (!r.look.err->is(Kind::CaseClash)) return fail(Error::wrap("not deleted, couldn't check it", *r.look.err));
  } else if (r.look.dir) {
    if (auto ok = index_.intend(rel, remote); !ok) return ok;
    std::string leaf;
    auto dir = parentBeneath(disk_.path(), rel, &leaf, false);
    auto gone = disk_.announce(rel, OwnChange::Removed);
    if (!dir || ::unlinkat(dir->get(), leaf.c_str(), AT_REMOVEDIR) != 0) return {};  // it still holds something
    gone.made = true;
    disk_.unflushed(parentDir(disk_.abs(rel)));
  } else if (r.look.exists) {
    if (disk_.isSource()) {
      auto src = disk_.sourceItems().source();
      if (!src) return fail(errNotThisFolder());
      if (auto gone = src->Remove(rel); !gone) return gone;
      disk_.sourceItems().erase(rel);
    } else {
      if (auto ok = index_.intend(rel, remote); !ok) return ok;
      auto gone = disk_.announce(rel, OwnChange::Removed);
      if (auto moved = disk_.toTrash(rel); !moved) return moved;
      gone.made = true;
    }
  }
  index_.unmarkAway(rel);
  index_.put(rel, remote);
  index_.bump();
  return {};
}

Status FolderArrivals::applyDir(const std::string& rel, const Entry& remote) {
  if (!safeRel(rel)) return fail("bad path");
  std::lock_guard lk(mu_);
  if (index_.removed()) return fail(errUnsynced());
  if (auto ok = disk_.checkRoot(false); !ok) return ok;
  FolderDisk::Refresh r = disk_.refresh(index_, rel);
  if (!wants(r.entry, remote, r.present, settings_.sameTime)) return {};
  if (disk_.isSource()) {
    // A collection has no directories: the entry is only recorded.
    index_.put(rel, remote);
    index_.bump();
    return {};
  }
  if (r.look.err) {
    if (r.look.clash.empty()) return fail(*r.look.err);
    if (auto renamed = renameCaseLocked(r.look.clash, rel); !renamed) return renamed;
  } else if (r.look.exists && !r.look.dir) {
    return {};  // a file stands there
  }
  if (auto ok = index_.intend(rel, remote); !ok) return ok;
  std::string leaf;
  auto dir = parentBeneath(disk_.path(), rel, &leaf, true);
  if (!dir) return fail(dir.error());
  {
    auto made = disk_.announce(rel, OwnChange::MadeDir);
    if (::mkdirat(dir->get(), leaf.c_str(), 0755) != 0) {
      int err = errno;
      struct stat st{};
      if (err != EEXIST || ::fstatat(dir->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
        return fail(Error::sys("mkdir " + disk_.abs(rel), err));
    } else {
      made.made = true;
    }
  }
  disk_.watch(disk_.abs(rel), rel);
  index_.put(rel, remote);
  index_.bump();
  return {};
}

Status FolderArrivals::renameCaseLocked(const std::string& onDisk, const std::string& wanted) {
  if (parentDir(onDisk) != parentDir(wanted)) return fail(caseClashError(onDisk));
  std::string leaf;
  auto dir = parentBeneath(disk_.path(), onDisk, &leaf, false);
  struct stat st{};
  if (!dir || ::fstatat(dir->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
    return fail(caseClashError(onDisk));
  // A directory holding indexed files is renamed by its own device's scan.
  std::string under = onDisk + "/";
  for (auto it = index_.files().lower_bound(under); it != index_.files().end() && it->first.starts_with(under); ++it)
    if (it->second.liveFile()) return fail(caseClashError(onDisk));
  if (::renameat(dir->get(), leaf.c_str(), dir->get(), baseName(wanted).c_str()) != 0)
    return fail(Error::sys("rename " + disk_.abs(onDisk), errno));
  return {};
}

Result<std::string> FolderArrivals::restoreFromTrash(const std::string& rel, const TrashMover& move) {
  if (!safeRel(rel)) return fail("bad path");
  std::unique_lock lk(mu_);
  if (index_.removed()) return fail(errUnsynced());
  if (auto ok = disk_.checkRoot(true); !ok) return fail(ok.error());
  std::string leaf;
  auto dir = openParentBeneath(disk_.path(), rel, &leaf, /*create=*/true);
  if (!dir) return fail(dir.error());
  std::string dirPath = parentDir(disk_.abs(rel));
  auto name = move(dir->get(), dirPath, leaf);
  if (!name) return fail(name.error());
  disk_.unflushed(dirPath);
  std::string parent = parentDir(rel);
  std::string restored = parent == "." ? *name : parent + "/" + *name;
  struct stat st{};
  bool recorded = ::fstatat(dir->get(), name->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
  if (recorded) {
    Entry file;
    file.size = st.st_size;
    file.mtime = fileNanos(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    index_.recordOwn(restored, file);
    index_.bump();
    index_.save(disk_);
  }
  lk.unlock();
  if (recorded) events_.changed();
  return joinPath(dirPath, *name);
}

// --- receiving ------------------------------------------------------------

Arrival::~Arrival() {
  if (!dir_) return;
  if (!tmp_.empty()) ::unlinkat(dir_->get(), tmp_.c_str(), 0);
  if (!retired_.empty()) ::unlinkat(dir_->get(), retired_.c_str(), 0);
}

Result<Arrival> FolderArrivals::receiveBytes(const std::string& rel, const ByteSource& src,
                                                       const Entry& remote, const Arrival* previous) {
  if (disk_.isSource()) {
    if (!safeRel(rel) || remote.size < 0 || remote.size > kMaxFileSize || remote.dir) return fail("bad file header");
    // The source takes the bytes during its call: nothing is left to place.
    if (auto taken = takeIntoSource(rel, src, remote); !taken) return fail(taken.error());
    Arrival done;
    done.rel_ = rel;
    done.remote_ = remote;
    return done;
  }
  auto a = prepare(rel, remote, previous);
  if (!a) return a;
  if (auto w = write(a->spot(), src); !w) return fail(w.error());
  return a;
}

Status FolderArrivals::takeIntoSource(const std::string& rel, const ByteSource& bytes, const Entry& remote) {
  auto src = disk_.sourceItems().source();
  if (!src) return fail(errNoSource());
  auto staged = SourceItems::stage(incoming_, rel, bytes, remote.size);
  if (!staged) return fail(staged.error());
  struct Discard {
    const std::string& path;
    ~Discard() { ::unlink(path.c_str()); }
  } discard{*staged};
  {
    std::lock_guard lk(mu_);
    if (index_.removed()) return fail(errUnsynced());
    if (auto ok = disk_.checkRoot(false); !ok) return ok;
    FolderDisk::Refresh r = disk_.refresh(index_, rel);
    if (r.look.err) return fail(*r.look.err);
    if (!wants(r.entry, remote, r.present, settings_.sameTime)) return {};
    if (auto put = src->Put(rel, *staged, remote.mtime); !put) return put;
    disk_.sourceItems().put(SourceItem{rel, remote.size, remote.mtime});
    Entry stored = remote;
    stored.deleted = stored.dir = false;
    index_.put(rel, stored);
    index_.bump();
  }
  // The source may have stored the item differently; its next listing says how.
  events_.requestScan();
  return {};
}

Result<Arrival> FolderArrivals::prepare(const std::string& rel, const Entry& remote,
                                                         const Arrival* previous) {
  if (!safeRel(rel) || remote.size < 0 || remote.size > kMaxFileSize || remote.dir) return fail("bad file header");
  if (disk_.isSource()) return fail("bad file header");
  // A file beside the previous one is looked at in the directory already
  // open for it, which is no less safe: sharing it is what follows too.
  const bool beside = previous && previous->dir_ && parentDir(previous->rel_) == parentDir(rel);
  std::shared_ptr<const UniqueFd> tmpDir;
  {
    std::lock_guard lk(mu_);
    if (auto ok = disk_.checkRoot(false); !ok) return fail(ok.error());
    FolderDisk::Look l = disk_.look(rel, beside ? previous->dir_ : nullptr);
    if (l.err) return fail(*l.err);
    if (l.dir) return fail("a folder with that name is in the way");
    tmpDir = std::move(l.parent);
  }
  bool made = false;
  if (!tmpDir) {  // its directories are still to be made
    std::string leaf;
    auto opened = parentBeneath(disk_.path(), rel, &leaf, true, &made);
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

Status FolderArrivals::write(const Arrival::Spot& at, const ByteSource& src) const {
  UniqueFd out(::openat(at.dir->get(), at.tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out) return fail(Error::sys("create " + disk_.abs(joinPath(parentDir(at.rel), at.tmp)), errno));
  const Entry& remote = at.remote;
  // A large file is also flushed while it arrives, through the same flush
  // as before its rename, so that little is left to flush at the end.
  Status copied = copyExactly(src, out.get(), remote.size, [this, fd = out.get(), what = disk_.abs(at.rel)]() -> Status {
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

Status FolderArrivals::flush(std::span<Arrival* const> all) {
  std::vector<Arrival*> group;
  for (Arrival* a : all)
    if (!a->tmp_.empty()) group.push_back(a);
  if (group.empty()) return {};
  auto flush = [&](int fd, std::string_view what) -> Status {
    if (settings_.flushReceived) return settings_.flushReceived(fd);
    return group.size() == 1 ? flushFile(fd, what) : flushFileSystem(fd, what);
  };
  if (group.size() > 1) {
    UniqueFd root(::open(disk_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) return fail(Error::sys("open " + disk_.path(), errno));
    uint64_t upTo;
    {
      std::lock_guard lk(mu_);
      upTo = disk_.namesSeq();
    }
    Status st = flush(root.get(), disk_.path());
    // Only the file system's own flush keeps names; a stand-in does not.
    if (st && !settings_.flushReceived) {
      std::lock_guard lk(mu_);
      disk_.namesFlushed(upTo);
    }
    return st;
  }
  const Arrival& a = *group.front();
  UniqueFd fd(::openat(a.dir_->get(), a.tmp_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(Error::sys("open " + disk_.abs(joinPath(parentDir(a.rel_), a.tmp_)), errno));
  return flush(fd.get(), disk_.abs(a.rel_));
}

Status FolderArrivals::place(Arrival& a, const Status& flushed) {
  if (a.tmp_.empty()) return {};  // placed when it came (a source's item)
  const std::string& rel = a.rel_;
  // Bytes the disk may not keep never take the file's name.
  if (!flushed) return fail(Error::wrap("not written to disk", flushed.error()));

  std::lock_guard lk(mu_);
  if (index_.removed()) return fail(errUnsynced());
  if (auto ok = disk_.checkRoot(false); !ok) return ok;
  // Decided again: the local file may have changed while the bytes came.
  FolderDisk::Refresh r = disk_.refresh(index_, rel);
  if (r.look.err) return fail(*r.look.err);
  if (r.look.dir) return fail("a folder with that name is in the way");
  if (!stillWantedLocked(rel, r.entry, r.present, a.remote_)) return {};
  auto target = targetLocked(rel, std::move(r.look.parent), std::move(r.look.leaf));
  if (!target) return fail(target.error());
  Entry intended = a.remote_;
  intended.deleted = intended.dir = false;
  if (auto ok = index_.intend(rel, intended); !ok) return ok;
  // Only a version that was looked at and lost may be replaced; where the
  // refresh saw nothing (or the own version went to the trash), a file that
  // appears now came from elsewhere and must stay.
  bool replace = r.look.exists;
  if (replace && r.present && !r.entry.deleted && r.entry.origin == index_.me()) {
    if (auto kept = keepOwnVersionLocked(rel); !kept) return kept;
    replace = false;
  }
  auto arrived = disk_.announce(rel, OwnChange::Placed);
  auto retired = takeNameLocked(a, *target, replace);
  if (!retired) return fail(retired.error());
  arrived.made = true;
  a.tmp_.clear();
  a.retired_ = std::move(*retired);
  recordPlacedLocked(a, *target);
  return {};
}

bool FolderArrivals::stillWantedLocked(const std::string& rel, const Entry& local, bool present,
                                       const Entry& remote) const {
  // An away file fetched again comes in the version the index already has.
  bool fetched = present && index_.sets().isAway(rel) && sameVersion(local, remote, settings_.sameTime);
  return fetched || wants(local, remote, present, settings_.sameTime);
}

Result<FolderArrivals::Target> FolderArrivals::targetLocked(const std::string& rel,
                                                           std::shared_ptr<const UniqueFd> parent,
                                                           std::string leaf) const {
  if (!parent) {
    auto opened = parentBeneath(disk_.path(), rel, &leaf, false);
    if (!opened) return fail(opened.error());
    parent = std::make_shared<const UniqueFd>(std::move(*opened));
  }
  return Target{std::move(parent), std::move(leaf)};
}

Status FolderArrivals::keepOwnVersionLocked(const std::string& rel) {
  // This device's own version is only ever replaced with a copy kept.
  auto gone = disk_.announce(rel, OwnChange::Removed);
  if (auto moved = disk_.toTrash(rel); !moved) {
    logLine("[{}] trash {}: {}", label_, rel, moved.error().text());
    return moved;
  }
  gone.made = true;
  return {};
}

// Freeing the replaced version's blocks can wait on the disk (a discard per
// file, where the file system issues them at once): it stays alive under a
// temporary name through the change of names, and is freed with the
// Arrival. Where the file system can, the two versions trade names in one
// step; else a second name is made first; where neither works, the rename
// frees it as before.
Result<std::string> FolderArrivals::takeNameLocked(const Arrival& a, const Target& at, bool replace) {
  // Names kept by case read a trade as the name going away: not there.
  if (replace && !disk_.foldCase()) {
    auto traded = tradeNamesLocked(a, at);
    if (!traded) return fail(traded.error());
    if (*traded) return a.tmp_;
  }
  std::string retired;
  if (replace) {
    retired = newTempName();
    if (::linkat(at.dir->get(), at.leaf.c_str(), a.dir_->get(), retired.c_str(), 0) != 0) retired.clear();
  }
  int renamed = replace ? ::renameat(a.dir_->get(), a.tmp_.c_str(), at.dir->get(), at.leaf.c_str())
                        : renameNoReplaceAt(a.dir_->get(), a.tmp_, at.dir->get(), at.leaf);
  if (renamed != 0) {
    int err = errno;
    if (!retired.empty()) ::unlinkat(a.dir_->get(), retired.c_str(), 0);
    if (err == EEXIST)
      return fail("a file appeared at that path while this one arrived; it stays, and the next sync decides");
    return fail(Error::sys("rename " + disk_.abs(a.rel_), err));
  }
  return retired;
}

Result<bool> FolderArrivals::tradeNamesLocked(const Arrival& a, const Target& at) {
  auto left = disk_.announce(a.rel_, OwnChange::Removed);
  if (::renameat2(a.dir_->get(), a.tmp_.c_str(), at.dir->get(), at.leaf.c_str(), RENAME_EXCHANGE) != 0) return false;
  struct stat old{};
  if (::fstatat(a.dir_->get(), a.tmp_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(old.st_mode)) {
    // A folder took the file's place since it was looked at: it goes back.
    ::renameat2(a.dir_->get(), a.tmp_.c_str(), at.dir->get(), at.leaf.c_str(), RENAME_EXCHANGE);
    return fail("a folder with that name is in the way");
  }
  left.made = true;
  return true;
}

void FolderArrivals::recordPlacedLocked(const Arrival& a, const Target& at) {
  disk_.unflushed(parentDir(disk_.abs(a.rel_)), a.madeDirs_);
  Entry stored = a.remote_;
  stored.deleted = false;
  stored.dir = false;
  struct stat st{};
  if (::fstatat(at.dir->get(), at.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    stored.size = st.st_size;
    stored.mtime = fileNanos(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  }
  index_.unmarkAway(a.rel_);
  index_.put(a.rel_, stored);
  index_.bump();
}

Status FolderArrivals::receive(const std::string& rel, const ByteSource& src, const Entry& remote) {
  auto a = receiveBytes(rel, src, remote);
  if (!a) return fail(a.error());
  Arrival* one = &*a;
  return place(*a, flush(std::span(&one, 1)));
}

}  // namespace tdx
