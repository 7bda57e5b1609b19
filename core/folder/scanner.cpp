// The scan that keeps the index equal to what lies on disk (or in a source's
// collection), and the names it never indexes.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <set>

#include "core/folder/casefold.h"
#include "core/folder/folder.h"
#include "core/folder/folder_disk.h"
#include "core/folder/folder_events.h"
#include "core/folder/folder_index.h"
#include "core/folder/scanner.h"
#include "core/folder/source.h"
#include "core/kit/fsx.h"
#include "core/kit/log.h"
#include "core/kit/walk.h"

namespace tdx {

// --- names -----------------------------------------------------------------

namespace {

constexpr std::array<std::string_view, 5> kIgnoredExact = {".tandex", ".DS_Store", "Thumbs.db", ".tandrelle",
                                                           "desktop.ini"};
constexpr std::array<std::string_view, 4> kIgnoredPrefix = {".tandrelle-tmp-", ".tandex-tmp-", "~$", ".~lock."};
constexpr std::array<std::string_view, 5> kIgnoredSuffix = {".tmp", ".crdownload", ".part", ".partial", ".download"};
constexpr std::array<std::string_view, 6> kSkippedDirs = {".git", "node_modules", ".tandrelle", ".tandex",
                                                          "$RECYCLE.BIN", "System Volume Information"};

bool endsWithFolded(std::string_view name, std::string_view suffix) {
  return name.size() >= suffix.size() &&
         strncasecmp(name.data() + name.size() - suffix.size(), suffix.data(), suffix.size()) == 0;
}

const char* const kProblemMissing = "Folder not found on this device. Nothing is synced until it is back.";
const char* const kProblemOther =
    "This isn't the folder that was synced (is a drive or share not connected?). Nothing is synced until it is back.";
const char* const kProblemUnreadable =
    "Can't read this folder on this device. Nothing is deleted elsewhere until it can be read.";
const char* const kProblemEmptied =
    "This folder is empty on this device, so nothing was deleted on your other devices and nothing is copied into "
    "it. Delete the files on another device if you meant to.";

}  // namespace

bool ignoredName(std::string_view name) {
  for (auto n : kIgnoredExact)
    if (name == n) return true;
  for (auto p : kIgnoredPrefix)
    if (name.starts_with(p)) return true;
  bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string lowered = ascii ? std::string() : lowerText(name);
  for (auto s : kIgnoredSuffix)
    if (ascii ? endsWithFolded(name, s) : std::string_view(lowered).ends_with(s)) return true;
  return false;
}

bool skippedDirName(std::string_view name) {
  return std::find(kSkippedDirs.begin(), kSkippedDirs.end(), name) != kSkippedDirs.end();
}

bool tempName(std::string_view name) {
  return name.find(".tandrelle-tmp-") != std::string_view::npos || name.find(".tandex-tmp-") != std::string_view::npos;
}

// --- the scan ------------------------------------------------------------------

struct FolderScanner::Run {
  int64_t started = 0;  // when the walk began, Unix nanoseconds
  uint32_t mark = 0;
  std::string root;      // the folder's path ending in "/"
  std::string identity;  // of the root before the walk
  std::vector<std::string> skipped;
  int64_t present = 0;
  bool changed = false, recent = false, pending = false, aborted = false;
  // The first scan removes the temporary files a process that ended in the
  // middle left behind; no receive of this process runs before it ends.
  bool sweep = false;
  std::string problemBefore;
};

void FolderScanner::scan() {
  if (settings_.scanning) settings_.scanning();
  // A source is asked for its items before the lock: it may be slow.
  std::shared_ptr<Source> src = disk_.sourceItems().source();
  Result<std::vector<SourceItem>> listed = fail("no source");
  if (src) listed = src->List();
  std::unique_lock lk(mu_);
  if (index_.removed()) return;
  Run run;
  run.problemBefore = disk_.problem();
  run.sweep = !std::exchange(swept_, true);
  if (run.sweep) sweepIncoming();
  if (disk_.isSource()) scanSourceLocked(run, src.get(), listed);
  else scanLocked(run);
  if (run.changed) index_.bump();
  index_.save(disk_);  // also retries a save that failed before
  index_.publish();
  index_.publishProblem(disk_.problem());
  bool notify = run.changed || disk_.problem() != run.problemBefore;
  events_.scanEnded();
  lk.unlock();
  if (notify) events_.changed();
  if (run.recent || run.pending) events_.retryScan();
}

void FolderScanner::scanLocked(Run& run) {
  const std::string& label = label_;
  run.identity = folderIdentity(disk_.path());
  if (run.identity.empty()) {
    disk_.setProblem(kProblemMissing);
    return;
  }
  if (!disk_.rootID().empty() && run.identity != disk_.rootID()) {
    int64_t lacking = disk_.lacking(index_);
    if (lacking > 0) {
      if (run.problemBefore != kProblemOther)
        logLine(
            "[{}] this is not the folder that was synced (a drive or share that is not there?); not treating that as "
            "deleting {} item(s)",
            label, lacking);
      disk_.setProblem(kProblemOther);
      missing_.clear();
      return;
    }
    logLine("[{}] the folder was replaced by one holding everything it had; syncing that one now", label);
    disk_.adoptRoot(run.identity);
  }
  disk_.setProblem({});
  disk_.probeCase();

  run.started = unixNanos(settings_.clock->now());
  if (++lastScan_ == 0) ++lastScan_;  // 0 is the mark of entries never seen
  run.mark = lastScan_;
  run.root = disk_.path().ends_with('/') ? disk_.path() : disk_.path() + "/";
  int fd = ::open(run.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    run.skipped.emplace_back(".");
  } else {
    disk_.watch(run.root, "");
    std::string rel;
    rel.reserve(256);
    walkDir(run, fd, rel);
  }
  if (run.aborted) return;  // stopping: what was found stays, nothing is judged missing

  // A folder swapped during the walk says nothing about what was deleted.
  if (folderIdentity(disk_.path()) != run.identity) run.skipped.emplace_back(".");
  if (std::find(run.skipped.begin(), run.skipped.end(), ".") != run.skipped.end()) disk_.setProblem(kProblemUnreadable);
  findDeletionsLocked(run);
}

// Walks the directory open at dirFd (taking the descriptor), directories
// before their contents. rel is the directory's relative path ("" for the
// folder); it is extended for each item and restored before returning.
// The items are taken in name order, so that each is found in the index a
// step or two after the one before instead of by a search from the top.
void FolderScanner::walkDir(Run& run, int dirFd, std::string& rel) {
  UniqueFd own(dirFd);
  auto listed = readDirAt(dirFd);
  if (!listed) {
    run.skipped.push_back(rel.empty() ? "." : rel);
    return;
  }
  std::vector<DirItem>& items = *listed;
  std::sort(items.begin(), items.end(), [](const DirItem& a, const DirItem& b) { return a.name < b.name; });
  const size_t keep = rel.size();
  auto at = index_.files().lower_bound(rel);
  for (auto& [name, type] : items) {
    if (events_.stopping()) {
      run.aborted = true;
      break;
    }
    if (keep) rel += '/';
    rel += name;
    at = seekLocked(at, rel);
    struct stat st{};
    if (type == DT_UNKNOWN && ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) type = IFTODT(st.st_mode);
    if (type == DT_UNKNOWN) {
      // Unreadable items are never taken for deleted.
      if (safeRel(name)) {
        if (at != index_.files().end() && at->first == rel) at->second.seen = run.mark;
        ++run.present;
      }
    } else if (type == DT_DIR) {
      scanDir(run, dirFd, name, rel, at);
    } else {
      scanFile(run, dirFd, name, rel, type, at);
    }
    rel.resize(keep);
    if (run.aborted) break;
  }
}

Index::iterator FolderScanner::seekLocked(Index::iterator from, const std::string& rel) {
  for (int step = 0; step < 3; ++step, ++from)
    if (from == index_.files().end() || from->first >= rel) return from;
  return index_.files().lower_bound(rel);  // past a subtree
}

// Names are single components here: the directory's own path was accepted
// before the walk went into it, so checking the name checks the path.
void FolderScanner::scanDir(Run& run, int dirFd, const std::string& name, std::string& rel, Index::iterator& at) {
  if (skippedDirName(name)) {
    run.skipped.push_back(rel);
    return;
  }
  if (!safeRel(name)) return;
  disk_.watch(run.root + rel, rel);
  if (at != index_.files().end() && at->first == rel && !at->second.deleted && at->second.dir) {
    at->second.seen = run.mark;
    if (!disk_.emptied()) ++run.present;
  } else {
    Entry dir;
    dir.dir = true;
    dir.mtime = run.started;
    index_.recordOwnAt(at, rel, dir).seen = run.mark;
    run.changed = true;
  }
  int sub = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub < 0) {
    run.skipped.push_back(rel);
    return;
  }
  walkDir(run, sub, rel);
}

void FolderScanner::scanFile(Run& run, int dirFd, const std::string& name, const std::string& rel,
                           unsigned char type, Index::iterator& at) {
  bool indexed = at != index_.files().end() && at->first == rel;
  bool live = indexed && !at->second.deleted;
  if (run.sweep && type == DT_REG && name.starts_with(kTempPrefix) && !indexed) {
    if (::unlinkat(dirFd, name.c_str(), 0) == 0) logLine("[{}] removed {}, left by an unfinished transfer", label_, rel);
    return;
  }
  if (ignoredName(name) || !safeRel(name)) {
    if (live) {
      at->second.seen = run.mark;
      ++run.present;
    }
    return;
  }
  if (indexed) at->second.seen = run.mark;
  struct stat st{};
  if (type != DT_REG) {
    run.skipped.push_back(rel);
    return;
  }
  // A file put here by hand is no longer away.
  if (index_.sets().isAway(rel)) index_.unmarkAway(rel);
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISREG(st.st_mode)) {
    run.skipped.push_back(rel);
    return;
  }
  int64_t m = fileNanos(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  __int128 age = __int128(run.started) - m;
  // A time far ahead (a wrong clock elsewhere) would keep the file "too
  // new" for ever; such a file is indexed as it is.
  bool farAhead = -age > settings_.futureSlack.count();
  if (!farAhead && age < settings_.sameTime.count()) {
    run.recent = true;
    return;
  }
  ++run.present;
  if (live && !at->second.dir && at->second.size == st.st_size && closeTimes(at->second.mtime, m, settings_.sameTime))
    return;
  if (farAhead) logLine("[{}] {}: modified more than an hour in the future; indexed all the same", label_, rel);
  Entry file;
  file.size = st.st_size;
  file.mtime = m;
  index_.recordOwnAt(at, rel, file).seen = run.mark;
  run.changed = true;
}

void FolderScanner::sweepIncoming() {
  UniqueFd fd(::open(incoming_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return;
  auto items = readDirAt(fd.get());
  if (!items) return;
  for (const DirItem& it : *items)
    if (it.name.starts_with(kTempPrefix) && (it.type == DT_REG || it.type == DT_UNKNOWN))
      ::unlinkat(fd.get(), it.name.c_str(), 0);
}

void FolderScanner::findDeletionsLocked(Run& run) {
  std::set<std::string, std::less<>> skipped(run.skipped.begin(), run.skipped.end());
  bool all = skipped.count(".") > 0;
  // A skipped path S covers S and everything below it.
  auto covered = [&](std::string_view p) {
    if (all) return true;
    for (size_t cut = p.find('/'); cut != std::string_view::npos; cut = p.find('/', cut + 1))
      if (skipped.count(p.substr(0, cut))) return true;
    return skipped.count(p) > 0;
  };
  auto missed = [&](const std::string& rel, const Entry& e) {
    return !e.deleted && e.seen != run.mark && !covered(rel) && !index_.sets().isAway(rel);
  };
  // An empty folder is counted before any path is copied: with a large
  // index (a drive not connected) every scan would copy all of its paths.
  int64_t files = 0;
  if (run.present == 0)
    for (const auto& [rel, e] : index_.files()) files += !e.dir && missed(rel, e);
  disk_.setEmptied(files > 0);
  std::vector<std::string> candidates;
  if (disk_.emptied()) {
    if (run.problemBefore != kProblemEmptied)
      logLine("[{}] folder is empty but {} files are indexed; recording no deletions", label_, files);
    disk_.setProblem(kProblemEmptied);
  } else {
    for (const auto& [rel, e] : index_.files())
      if (missed(rel, e)) candidates.push_back(rel);
    if (!all) disk_.adoptRoot(run.identity);
  }
  recordMissingLocked(run, candidates);
}

void FolderScanner::recordMissingLocked(Run& run, const std::vector<std::string>& candidates) {
  std::map<std::string, int64_t> missing;
  for (const std::string& rel : candidates) {
    auto m = missing_.find(rel);
    int64_t first = m == missing_.end() ? run.started : m->second;
    if (__int128(run.started) - first >= settings_.deleteAfter.count()) {
      Entry gone;
      gone.deleted = true;
      gone.dir = index_.files()[rel].dir;
      gone.mtime = first;
      gone.origin = index_.me();
      index_.put(rel, gone);
      run.changed = true;
    } else {
      missing.emplace(rel, first);
      run.pending = true;
    }
  }
  missing_ = std::move(missing);
}

// --- source folders -----------------------------------------------------------

void FolderScanner::scanSourceLocked(Run& run, const Source* src, const Result<std::vector<SourceItem>>& listed) {
  if (!src) {
    disk_.setProblem("This folder can only be synced in the app that added it.");
    return;
  }
  if (!listed) {
    disk_.setProblem(kProblemUnreadable);
    return;
  }
  disk_.setProblem({});
  run.started = unixNanos(settings_.clock->now());
  disk_.sourceItems().take(*listed);
  const auto& items = disk_.sourceItems().items();
  for (const auto& [rel, it] : items) {
    auto e = index_.files().find(rel);
    if (e != index_.files().end() && e->second.liveFile() && e->second.size == it.size &&
        closeTimes(e->second.mtime, it.mtime, settings_.sameTime))
      continue;
    Entry file;
    file.size = it.size;
    file.mtime = it.mtime;
    index_.recordOwn(rel, file);
    run.changed = true;
  }
  std::vector<std::string> missingNow;
  for (const auto& [rel, e] : index_.files())
    if (e.liveFile() && !items.count(rel)) missingNow.push_back(rel);
  disk_.setEmptied(items.empty() && !missingNow.empty());
  if (disk_.emptied()) {
    disk_.setProblem(kProblemEmptied);
    missingNow.clear();
  }
  recordMissingLocked(run, missingNow);
}

}  // namespace tdx
