// Scanning and watching: the folder task, its inotify watcher and the scan
// that keeps the index equal to what lies on disk.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <set>
#include <unordered_map>

#include "core/folder/casefold.h"
#include "core/folder/folder.h"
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

// --- the watcher -----------------------------------------------------------

// One inotify instance with a watch per directory of the folder, read by a
// task of its own; an eventfd polled beside it ends the task. Owned by the
// folder task, which adds directories from its scans.
//
// The core's own changes (a received file renamed into place, a directory
// made or removed for a peer, a file moved to the trash) are told to the
// watcher before they are made, and their events are taken off that list
// instead of asking for a scan: the index already holds them, and a folder
// of many files would otherwise be walked once per burst of arrivals. Any
// other event, a user's change among them, still asks for a scan.
class Watcher {
 public:
  static Result<std::unique_ptr<Watcher>> open(std::function<void()> onEvent, std::function<void()> onOverflow) {
    UniqueFd ino(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!ino) return fail(Error::sys("inotify", errno));
    UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake) return fail(Error::sys("eventfd", errno));
    auto w = std::unique_ptr<Watcher>(new Watcher(std::move(ino), std::move(wake), std::move(onEvent),
                                                  std::move(onOverflow)));
    w->task_.start("folder-watch", [p = w.get()] { p->loop(); });
    return w;
  }

  ~Watcher() {
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    task_.join();
  }

  // Adding a directory twice keeps its one watch; a failure (the limit of
  // watches, say) only costs the quick reaction there. rel is the
  // directory's relative path, "" for the folder itself.
  void add(const std::string& dir, const std::string& rel) {
    int wd = ::inotify_add_watch(ino_.get(), dir.c_str(),
                                 IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (wd < 0) return;
    std::lock_guard lk(mu_);
    if (rel.empty()) rootWd_ = wd;
    dirs_[rel] = wd;
  }

  // Notes a change the core is about to make to name in the directory rel;
  // false when that directory has no watch (then no event comes either).
  bool expect(const std::string& rel, const std::string& name, OwnChange kind) {
    std::lock_guard lk(mu_);
    auto d = dirs_.find(rel);
    if (d == dirs_.end()) return false;
    // Events lost on the way leave entries behind; past this many the list
    // starts again, and the next events of the core's own changes ask for a
    // scan, as any event did before.
    if (own_.size() >= kMaxOwn) own_.clear();
    ++own_[key(d->second, name, kind)];
    return true;
  }

  // Takes back an expectation whose change was not made after all.
  void withdraw(const std::string& rel, const std::string& name, OwnChange kind) {
    std::lock_guard lk(mu_);
    auto d = dirs_.find(rel);
    if (d != dirs_.end()) takeLocked(key(d->second, name, kind));
  }

 private:
  static constexpr size_t kMaxOwn = 1 << 16;

  Watcher(UniqueFd ino, UniqueFd wake, std::function<void()> onEvent, std::function<void()> onOverflow)
      : ino_(std::move(ino)), wake_(std::move(wake)), onEvent_(std::move(onEvent)), onOverflow_(std::move(onOverflow)) {}

  static std::string key(int wd, std::string_view name, OwnChange kind) {
    std::string k = std::to_string(wd);
    k += char(kind);
    k += name;
    return k;
  }

  bool takeLocked(const std::string& k) {
    auto it = own_.find(k);
    if (it == own_.end()) return false;
    if (--it->second == 0) own_.erase(it);
    return true;
  }

  // Whether ev is one the core announced, or one that says nothing a scan
  // must look at; takes the announced ones off the list.
  bool ownOrQuiet(const struct inotify_event& ev) {
    if (ev.len && tempName(ev.name)) return true;  // the core's own temporary files
    std::lock_guard lk(mu_);
    if (!ev.len) {
      if (ev.mask & IN_IGNORED) std::erase_if(dirs_, [&](const auto& d) { return d.second == ev.wd; });
      // A directory below the folder that goes away is reported by its
      // parent's watch as well; only the folder itself has no parent here.
      return ev.wd != rootWd_ && (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED));
    }
    std::string_view name(ev.name);
    if ((ev.mask & IN_MOVED_TO) && !(ev.mask & IN_ISDIR)) return takeLocked(key(ev.wd, name, OwnChange::Placed));
    if ((ev.mask & IN_CREATE) && (ev.mask & IN_ISDIR)) return takeLocked(key(ev.wd, name, OwnChange::MadeDir));
    if (ev.mask & (IN_MOVED_FROM | IN_DELETE)) return takeLocked(key(ev.wd, name, OwnChange::Removed));
    return false;
  }

  void loop() {
    alignas(struct inotify_event) char buf[16384];
    for (;;) {
      struct pollfd fds[2] = {{ino_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (fds[0].revents & (POLLERR | POLLNVAL)) return;
      bool event = false, overflow = false;
      for (;;) {
        ssize_t n = ::read(ino_.get(), buf, sizeof buf);
        if (n <= 0) break;
        for (char* p = buf; p < buf + n;) {
          auto* ev = reinterpret_cast<struct inotify_event*>(p);
          p += sizeof(struct inotify_event) + ev->len;
          if (ev->mask & IN_Q_OVERFLOW) overflow = true;
          else if (!ownOrQuiet(*ev)) event = true;
        }
      }
      if (overflow) {
        // What was lost may hold the events of the changes still listed.
        std::lock_guard lk(mu_);
        own_.clear();
      }
      if (overflow) onOverflow_();
      if (event) onEvent_();
    }
  }

  UniqueFd ino_;
  UniqueFd wake_;
  std::function<void()> onEvent_;
  std::function<void()> onOverflow_;
  std::mutex mu_;  // guards the fields below: the folder task and the core's changes add, this task reads
  std::unordered_map<std::string, int> dirs_;  // relative path of a watched directory -> its watch
  int rootWd_ = -1;
  std::unordered_map<std::string, int> own_;  // watch, kind and name of the core's changes -> how many
  Task task_;
};

// --- the folder task ---------------------------------------------------------

void FolderState::start() { task_.start("folder-" + folder_.id.substr(0, 8), [this] { run(); }); }

void FolderState::stop() {
  {
    std::lock_guard lk(loopMu_);
    stopping_ = true;
  }
  loopCv_.notify_all();
  stop_.close();
}

void FolderState::join() { task_.join(); }

void FolderState::requestScan() {
  {
    std::lock_guard lk(loopMu_);
    scanReq_ = true;
  }
  loopCv_.notify_all();
}

void FolderState::noteEvent() {
  {
    std::lock_guard lk(loopMu_);
    debounceAt_ = clock_.deadlineAfter(settings_.debounce);
    rearm_ = true;
  }
  loopCv_.notify_all();
}

FolderState::Announced::~Announced() {
  if (folder && !made) folder->withdrawLocked(rel, kind);
}

FolderState::Announced FolderState::announceLocked(const std::string& rel, OwnChange kind) {
  Announced a;
  if (!watcher_) return a;
  std::string dir = parentDir(rel);
  if (dir == ".") dir.clear();
  if (!watcher_->expect(dir, baseName(rel), kind)) return a;
  a.folder = this;
  a.rel = rel;
  a.kind = kind;
  return a;
}

void FolderState::withdrawLocked(const std::string& rel, OwnChange kind) {
  if (!watcher_) return;
  std::string dir = parentDir(rel);
  if (dir == ".") dir.clear();
  watcher_->withdraw(dir, baseName(rel), kind);
}

void FolderState::watchLocked(const std::string& rel) {
  if (watcher_) watcher_->add(abs(rel), rel);
}

void FolderState::run() {
  std::unique_ptr<Watcher> watcher;
  if (!isSource_) {
    auto w = Watcher::open([this] { noteEvent(); }, [this] { requestScan(); });
    if (w) watcher = std::move(*w);
    else logLine("[{}] watcher unavailable: {}", folder_.label, w.error().text());
  }
  {
    std::lock_guard lk(mu_);
    watcher_ = watcher.get();
  }
  scan();
  Mono tick = clock_.deadlineAfter(settings_.rescanEvery);
  for (;;) {
    {
      std::unique_lock lk(loopMu_);
      Mono next = std::min({tick, debounceAt_, retryAt_});
      clock_.waitUntil(loopCv_, lk, next, [&] { return stopping_ || scanReq_ || rearm_ || compactReq_; });
      if (stopping_) break;
      rearm_ = false;
      if (compactReq_) {
        compactReq_ = false;
        lk.unlock();
        compact();
        continue;
      }
      Mono now = clock_.mono();
      if (now >= debounceAt_) {
        debounceAt_ = kNoDeadline;
        scanReq_ = true;
      }
      if (now >= retryAt_) {
        retryAt_ = kNoDeadline;
        scanReq_ = true;
      }
      if (now >= tick) {
        tick = clock_.deadlineAfter(settings_.rescanEvery);
        scanReq_ = true;
      }
      if (!scanReq_) continue;
      scanReq_ = false;
    }
    scan();
  }
  {
    std::lock_guard lk(mu_);
    watcher_ = nullptr;
  }
}

// --- the scan ------------------------------------------------------------------

struct FolderState::ScanRun {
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

void FolderState::scan() {
  if (settings_.scanning) settings_.scanning();
  // A source is asked for its items before the lock: it may be slow.
  std::shared_ptr<Source> src = source();
  Result<std::vector<SourceItem>> listed = fail("no source");
  if (src) listed = src->List();
  std::unique_lock lk(mu_);
  if (removed_) return;
  ScanRun run;
  run.problemBefore = problem_;
  run.sweep = !scanned_.closed();
  if (run.sweep) sweepIncoming();
  if (isSource_) scanSourceLocked(run, src.get(), listed);
  else scanLocked(run);
  if (run.changed) bumpLocked();
  saveLocked();  // also retries a save that failed before
  publishLocked();
  bool notify = (run.changed || problem_ != run.problemBefore) && changed_;
  scanned_.close();
  lk.unlock();
  if (notify) changed_();
  if (run.recent || run.pending) {
    std::lock_guard lk2(loopMu_);
    retryAt_ = std::min(retryAt_, clock_.deadlineAfter(settings_.retryAfter));
    rearm_ = true;
  }
  loopCv_.notify_all();
}

void FolderState::scanLocked(ScanRun& run) {
  const std::string& label = folder_.label;
  run.identity = folderIdentity(folder_.path);
  if (run.identity.empty()) {
    problem_ = kProblemMissing;
    return;
  }
  if (!rootID_.empty() && run.identity != rootID_) {
    int64_t lacking = lackingLocked();
    if (lacking > 0) {
      if (run.problemBefore != kProblemOther)
        logLine(
            "[{}] this is not the folder that was synced (a drive or share that is not there?); not treating that as "
            "deleting {} item(s)",
            label, lacking);
      problem_ = kProblemOther;
      missing_.clear();
      return;
    }
    logLine("[{}] the folder was replaced by one holding everything it had; syncing that one now", label);
    adoptRootLocked(run.identity);
  }
  problem_.clear();
  foldCase_ = settings_.foldCase.value_or(caseInsensitive(folder_.path));

  run.started = unixNanos(clock_.now());
  if (++lastScan_ == 0) ++lastScan_;  // 0 is the mark of entries never seen
  run.mark = lastScan_;
  run.root = folder_.path.ends_with('/') ? folder_.path : folder_.path + "/";
  int fd = ::open(run.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    run.skipped.emplace_back(".");
  } else {
    if (watcher_) watcher_->add(run.root, "");
    std::string rel;
    rel.reserve(256);
    walkDir(run, fd, rel);
  }
  if (run.aborted) return;  // stopping: what was found stays, nothing is judged missing

  // A folder swapped during the walk says nothing about what was deleted.
  if (folderIdentity(folder_.path) != run.identity) run.skipped.emplace_back(".");
  if (std::find(run.skipped.begin(), run.skipped.end(), ".") != run.skipped.end()) problem_ = kProblemUnreadable;
  findDeletionsLocked(run);
}

// Walks the directory open at dirFd (taking the descriptor), directories
// before their contents. rel is the directory's relative path ("" for the
// folder); it is extended for each item and restored before returning.
// The items are taken in name order, so that each is found in the index a
// step or two after the one before instead of by a search from the top.
void FolderState::walkDir(ScanRun& run, int dirFd, std::string& rel) {
  UniqueFd own(dirFd);
  auto listed = readDirAt(dirFd);
  if (!listed) {
    run.skipped.push_back(rel.empty() ? "." : rel);
    return;
  }
  std::vector<DirItem>& items = *listed;
  std::sort(items.begin(), items.end(), [](const DirItem& a, const DirItem& b) { return a.name < b.name; });
  const size_t keep = rel.size();
  auto at = files_.lower_bound(rel);
  for (auto& [name, type] : items) {
    if (stopping_.load(std::memory_order_relaxed)) {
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
        if (at != files_.end() && at->first == rel) at->second.seen = run.mark;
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

Index::iterator FolderState::seekLocked(Index::iterator from, const std::string& rel) {
  for (int step = 0; step < 3; ++step, ++from)
    if (from == files_.end() || from->first >= rel) return from;
  return files_.lower_bound(rel);  // past a subtree
}

// Names are single components here: the directory's own path was accepted
// before the walk went into it, so checking the name checks the path.
void FolderState::scanDir(ScanRun& run, int dirFd, const std::string& name, std::string& rel, Index::iterator& at) {
  if (skippedDirName(name)) {
    run.skipped.push_back(rel);
    return;
  }
  if (!safeRel(name)) return;
  if (watcher_) watcher_->add(run.root + rel, rel);
  if (at != files_.end() && at->first == rel && !at->second.deleted && at->second.dir) {
    at->second.seen = run.mark;
    if (!emptied_) ++run.present;
  } else {
    Entry dir;
    dir.dir = true;
    dir.mtime = run.started;
    recordOwnAtLocked(at, rel, dir).seen = run.mark;
    run.changed = true;
  }
  int sub = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub < 0) {
    run.skipped.push_back(rel);
    return;
  }
  walkDir(run, sub, rel);
}

void FolderState::scanFile(ScanRun& run, int dirFd, const std::string& name, const std::string& rel,
                           unsigned char type, Index::iterator& at) {
  bool indexed = at != files_.end() && at->first == rel;
  bool live = indexed && !at->second.deleted;
  if (run.sweep && type == DT_REG && name.starts_with(kTempPrefix) && !indexed) {
    if (::unlinkat(dirFd, name.c_str(), 0) == 0) logLine("[{}] removed {}, left by an unfinished transfer", folder_.label, rel);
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
  if (sets_.isAway(rel)) unmarkAwayLocked(rel);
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
  if (farAhead) logLine("[{}] {}: modified more than an hour in the future; indexed all the same", folder_.label, rel);
  Entry file;
  file.size = st.st_size;
  file.mtime = m;
  recordOwnAtLocked(at, rel, file).seen = run.mark;
  run.changed = true;
}

void FolderState::sweepIncoming() {
  std::string dir = joinPath(joinPath(dataDir_, "incoming"), folder_.id);
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return;
  auto items = readDirAt(fd.get());
  if (!items) return;
  for (const DirItem& it : *items)
    if (it.name.starts_with(kTempPrefix) && (it.type == DT_REG || it.type == DT_UNKNOWN))
      ::unlinkat(fd.get(), it.name.c_str(), 0);
}

void FolderState::findDeletionsLocked(ScanRun& run) {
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
    return !e.deleted && e.seen != run.mark && !covered(rel) && !sets_.isAway(rel);
  };
  // An empty folder is counted before any path is copied: with a large
  // index (a drive not connected) every scan would copy all of its paths.
  int64_t files = 0;
  if (run.present == 0)
    for (const auto& [rel, e] : files_) files += !e.dir && missed(rel, e);
  emptied_ = files > 0;
  std::vector<std::string> candidates;
  if (emptied_) {
    if (run.problemBefore != kProblemEmptied)
      logLine("[{}] folder is empty but {} files are indexed; recording no deletions", folder_.label, files);
    problem_ = kProblemEmptied;
  } else {
    for (const auto& [rel, e] : files_)
      if (missed(rel, e)) candidates.push_back(rel);
    if (!all) adoptRootLocked(run.identity);
  }
  recordMissingLocked(run, candidates);
}

void FolderState::recordMissingLocked(ScanRun& run, const std::vector<std::string>& candidates) {
  std::map<std::string, int64_t> missing;
  for (const std::string& rel : candidates) {
    auto m = missing_.find(rel);
    int64_t first = m == missing_.end() ? run.started : m->second;
    if (__int128(run.started) - first >= settings_.deleteAfter.count()) {
      Entry gone;
      gone.deleted = true;
      gone.dir = files_[rel].dir;
      gone.mtime = first;
      gone.origin = meOrigin_;
      putLocked(rel, gone);
      run.changed = true;
    } else {
      missing.emplace(rel, first);
      run.pending = true;
    }
  }
  missing_ = std::move(missing);
}

// --- source folders -----------------------------------------------------------

void FolderState::scanSourceLocked(ScanRun& run, const Source* src, const Result<std::vector<SourceItem>>& listed) {
  if (!src) {
    problem_ = "This folder can only be synced in the app that added it.";
    return;
  }
  if (!listed) {
    problem_ = kProblemUnreadable;
    return;
  }
  problem_.clear();
  run.started = unixNanos(clock_.now());
  std::map<std::string, SourceItem> items;
  for (const SourceItem& it : *listed)
    if (safeRel(it.rel) && !ignoredName(baseName(it.rel))) items[it.rel] = it;
  for (const auto& [rel, it] : items) {
    auto e = files_.find(rel);
    if (e != files_.end() && !e->second.deleted && !e->second.dir && e->second.size == it.size &&
        closeTimes(e->second.mtime, it.mtime, settings_.sameTime))
      continue;
    Entry file;
    file.size = it.size;
    file.mtime = it.mtime;
    recordOwnLocked(rel, file);
    run.changed = true;
  }
  srcItems_ = std::move(items);
  std::vector<std::string> missingNow;
  for (const auto& [rel, e] : files_)
    if (!e.deleted && !e.dir && !srcItems_.count(rel)) missingNow.push_back(rel);
  emptied_ = srcItems_.empty() && !missingNow.empty();
  if (emptied_) {
    problem_ = kProblemEmptied;
    missingNow.clear();
  }
  recordMissingLocked(run, missingNow);
}

}  // namespace tdx
