// A folder as it lies on disk: the root's identity, what lies at a path and
// the refresh of one path before deciding, the names not yet flushed, and
// the core's own changes told to the watcher. Every path is resolved below
// the folder's root without following a symbolic link, so a link swapped
// into the folder never leads outside it. Moving into the trash is in
// trash.cpp.
#include "core/folder/folder_disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "core/folder/casefold.h"
#include "core/folder/folder.h"
#include "core/folder/folder_index.h"
#include "core/folder/watcher.h"
#include "core/id/config.h"
#include "core/kit/fsx.h"
#include "core/kit/log.h"
#include "core/kit/utf8.h"

namespace tdx {

Result<UniqueFd> parentBeneath(const std::string& root, const std::string& rel, std::string* leaf, bool create,
                               bool* made) {
  auto dir = openParentBeneath(root, rel, leaf, create, made);
  // The walk refuses a link on the way with ELOOP. Mapping it here gives callers the same error
  // that look() reports for a link at the last component.
  if (!dir && dir.error().code() == ELOOP) return fail(errNotRegular());
  return dir;
}

Error caseClashError(const std::string& other) {
  return Error::withCause(errCaseClash().text() + " (" + quoteText(other) + " is on disk)", errCaseClash());
}

namespace {

std::string rootFileOf(const std::string& dataDir, const std::string& folderId) {
  return joinPath(joinPath(dataDir, "index"), folderId + ".root");
}

}  // namespace

FolderDisk::FolderDisk(const std::string& dataDir, const Folder& folder, const FolderSettings& settings)
    : path_(folder.path),
      label_(folder.label),
      rootFile_(rootFileOf(dataDir, folder.id)),
      trashDir_(joinPath(joinPath(dataDir, "trash"), folder.id)),
      isSource_(folder.path.starts_with("source:")),
      settings_(settings),
      sourceItems_(folder.path) {
  // A source folder has no directory to probe, so names there are compared exactly. A configured
  // value overrides the probe's answer, though value_or still evaluates the probe first.
  if (!isSource_) foldCase_ = settings_.foldCase.value_or(caseInsensitive(path_));
  if (auto root = readFile(rootFile_)) {
    // Whitespace around the stored identity is dropped, since checkRoot compares it exactly with a
    // bare decimal number. Without a readable file rootID_ stays empty, which checkRoot takes as
    // no root known yet.
    std::string_view v = *root;
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
    rootID_ = std::string(v);
  }
}

FolderDisk::~FolderDisk() = default;

void FolderDisk::removeFiles(const std::string& dataDir, const std::string& folderId) {
  ::unlink(rootFileOf(dataDir, folderId).c_str());
}

std::string FolderDisk::abs(const std::string& rel) const { return joinPath(path_, rel); }

// --- the root ----------------------------------------------------------------

void FolderDisk::adoptRoot(const std::string& identity) {
  // An empty identity means that the directory could not be examined, so it must not replace a
  // remembered one.
  if (identity.empty() || identity == rootID_) return;
  rootID_ = identity;
  // A failed write is only logged. The new identity holds in memory for this run, but the next
  // start reads whatever the file still has.
  if (auto r = writeStateFile(rootFile_, identity); !r)
    logLine("[{}] could not save which folder is synced: {}", label_, r.error().text());
}

Status FolderDisk::checkRoot(bool allowEmptied) const {
  if (isSource_) {
    if (!sourceItems_.source()) return fail(errNotThisFolder());
  } else {
    std::string identity = folderIdentity(path_);
    // An unreadable root is refused even when nothing is remembered, while with no remembered
    // identity any directory passes. With "812" remembered, a directory now at inode 2, perhaps
    // another file system mounted over the path, is refused.
    if (identity.empty() || (!rootID_.empty() && identity != rootID_)) return fail(errNotThisFolder());
  }
  if (emptied_ && !allowEmptied) return fail(errEmptied());
  return {};
}

void FolderDisk::probeCase() { foldCase_ = settings_.foldCase.value_or(caseInsensitive(path_)); }

// --- what lies at a path -------------------------------------------------------

FolderDisk::Look FolderDisk::look(const std::string& rel, std::shared_ptr<const UniqueFd> parent) const {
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
  // This must come before the stat: where case is ignored, a stat of "Docs" would succeed on
  // "docs" and pass it off as the path asked for. The name found is handed back in clash.
  if (foldCase_) {
    if (!caseNames_) caseNames_ = std::make_unique<CaseNames>();
    auto other = caseNames_->clash(path_, rel);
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
  } else if (auto dir = parentBeneath(path_, rel, &leaf, false); dir) {
    parent = std::make_shared<const UniqueFd>(std::move(*dir));
  } else {
    unopened = dir.error();
  }
  struct stat st{};
  int err = 0;
  if (!parent) err = unopened->code();
  else if (::fstatat(parent->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) err = errno;
  // The parent is kept for ENOENT too, because a caller about to create the path needs that
  // directory. After other errors it is left out, so a caller must not count on it.
  if (parent && (!err || err == ENOENT)) {
    l.parent = std::move(parent);
    l.leaf = std::move(leaf);
  }
  if (err == ENOENT || err == ENOTDIR) return l;  // nothing there, or a file where a parent would be
  // A failed walk is reported first, since st was then never filled and its mode means nothing.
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

FolderDisk::Refresh FolderDisk::refresh(FolderIndex& index, const std::string& rel) {
  Refresh r;
  auto it = index.files().find(rel);
  if (it != index.files().end()) {
    r.entry = it->second;
    r.present = true;
  }
  r.look = look(rel);
  // A path missing on disk is not recorded as deleted here. The caller gets the index's entry as
  // it stood, with look.exists false, and decides for itself.
  if (r.look.err || !r.look.exists) return r;
  bool live = r.present && !r.entry.deleted;
  if (!r.look.dir) {
    // Times are compared with the sameTime tolerance, so a file system that rounds times does not
    // turn an unchanged file into a new version. A different size counts at any time.
    if (live && !r.entry.dir && r.entry.size == r.look.size && closeTimes(r.entry.mtime, r.look.mtime, settings_.sameTime))
      return r;
    Entry file;
    file.size = r.look.size;
    file.mtime = r.look.mtime;
    r.entry = index.recordOwn(rel, file);
  } else {
    if (live && r.entry.dir) return r;
    Entry dir;
    dir.dir = true;
    // The clock is used rather than the directory's own time, which moves whenever a name inside
    // it is added or removed.
    dir.mtime = unixNanos(settings_.clock->now());
    r.entry = index.recordOwn(rel, dir);
  }
  r.present = true;
  index.bump();
  return r;
}

bool FolderDisk::happened(const std::string& rel, const Entry& e) const {
  std::string leaf;
  auto dir = openParentBeneath(path_, rel, &leaf, false);
  struct stat st{};
  int err = 0;
  if (!dir) err = dir.error().code();
  else if (::fstatat(dir->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) err = errno;
  // Only a definite absence confirms a deletion. Other errors, such as a link on the way, leave
  // the question open and count as not happened.
  if (e.deleted) return err == ENOENT || err == ENOTDIR;
  if (err) return false;
  if (e.dir) return S_ISDIR(st.st_mode);
  // The time must match to the nanosecond, unlike in refresh: this asks whether one particular
  // change was made, not whether two versions are alike.
  return S_ISREG(st.st_mode) && st.st_size == e.size && fileNanos(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) == e.mtime;
}

int64_t FolderDisk::lacking(const FolderIndex& index) const {
  if (isSource_) return 0;
  int64_t n = 0;
  for (const auto& [rel, e] : index.files()) {
    if (e.deleted || index.sets().isAway(rel)) continue;
    struct stat st{};
    // An item of the wrong kind counts as lacking too, such as a file where the index has a
    // directory.
    if (::lstat(abs(rel).c_str(), &st) != 0 || S_ISDIR(st.st_mode) != e.dir) ++n;
  }
  return n;
}

// --- names not yet flushed -------------------------------------------------------

void FolderDisk::unflushed(const std::string& dir, bool made) {
  // A directory changed again takes the newer number, so a flush begun before that change cannot
  // clear it.
  unflushed_[dir] = ++namesSeq_;
  if (made) unflushedMade_ = namesSeq_;
}

void FolderDisk::namesFlushed(uint64_t upTo) {
  // With "a" at 3 and "b" at 5, an upTo of 4 drops "a" and keeps "b", whose change may have come
  // after the flush began.
  std::erase_if(unflushed_, [&](const auto& d) { return d.second <= upTo; });
  if (unflushedMade_ <= upTo) unflushedMade_ = 0;
}

Status FolderDisk::flushNames() {
  if (unflushed_.empty()) return {};
  // A few directories are flushed each; beyond that one flush of the whole
  // file system costs less than a disk round trip per directory.
  constexpr size_t kFlushedOneByOne = 4;
  Status done;
  // Four directories are flushed singly and five by one flush of the file system, as is any set in
  // which directories were made.
  if (unflushedMade_ || unflushed_.size() > kFlushedOneByOne) {
    UniqueFd root(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    done = root ? flushFileSystem(root.get(), path_) : fail(Error::sys("open " + path_, errno));
  } else {
    for (const auto& [dir, seq] : unflushed_) {
      UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      // A directory removed since has no names left to keep; its own
      // removal is flushed with its parent.
      if (!d && (errno == ENOENT || errno == ENOTDIR)) continue;
      done = d ? flushDir(d.get(), dir) : fail(Error::sys("open " + dir, errno));
      if (!done) break;
    }
  }
  // On failure every name stays listed, those already flushed included, so the next call repeats
  // them all.
  if (!done) return done;
  unflushed_.clear();
  unflushedMade_ = 0;
  return {};
}

// --- the watcher ---------------------------------------------------------------

void FolderDisk::watch(const std::string& full, const std::string& rel) {
  if (watcher_) watcher_->add(full, rel);
}

FolderDisk::Announced::~Announced() {
  // A moved-from object has no disk, so one announcement is withdrawn at most once.
  if (disk && !made) disk->withdraw(rel, kind);
}

FolderDisk::Announced FolderDisk::announce(const std::string& rel, OwnChange kind) {
  Announced a;
  if (!watcher_) return a;
  std::string dir = parentDir(rel);
  // The watcher knows the root as an empty string, while parentDir gives "." for a path directly
  // below it. withdraw() must convert it the same way to match.
  if (dir == ".") dir.clear();
  if (!watcher_->expect(dir, baseName(rel), kind)) return a;
  a.disk = this;
  a.rel = rel;
  a.kind = kind;
  return a;
}

void FolderDisk::withdraw(const std::string& rel, OwnChange kind) {
  if (!watcher_) return;
  std::string dir = parentDir(rel);
  if (dir == ".") dir.clear();
  watcher_->withdraw(dir, baseName(rel), kind);
}

}  // namespace tdx
