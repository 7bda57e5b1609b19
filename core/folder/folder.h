// FolderState: one synced folder on this device. It holds the folder's index
// (one Entry per relative path, live or deleted), its store, the generation,
// the identity of the folder's root directory and the flags that scanning and
// applying remote changes share, and it runs the folder task (watcher,
// debounce, periodic scan). Its collaborators work on that state under its
// lock: the scanner (scanner.h), the arrival pipeline that applies what a
// pull decides on (arrivals.h), the files as users and peers see them
// (folder_files.h), the away and pinned sets (on_request_sets.h) and a
// source folder's items (source_items.h).
//
// Owner: the engine, one per running folder; start() once, stop() to end the
// task (it does not wait), join() to wait for it. Any thread may call the
// public operations, the collaborators' among them.
//
// Locks: mu_ guards the index and every changing field below it, and what
// the collaborators keep of their own; a scan holds it for its whole walk. What the engine reads while holding its own main lock
// (generation, problem, counts, bytes) is published under pubMu_ after each
// change, so those readers never wait for a scan. Order: the engine's main
// lock, then mu_, then pubMu_; the change callback runs on a task of its own,
// never inside mu_.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/id/config.h"
#include "core/folder/arrival.h"
#include "core/folder/arrivals.h"
#include "core/folder/entry.h"
#include "core/folder/file_item.h"
#include "core/folder/folder_files.h"
#include "core/folder/index_store.h"
#include "core/folder/on_request_sets.h"
#include "core/folder/scanner.h"
#include "core/folder/source_items.h"
#include "core/kit/clock.h"
#include "core/kit/error.h"
#include "core/kit/json_fwd.h"
#include "core/kit/signal.h"
#include "core/kit/task.h"

namespace tdx {


// The index as one compact JSON object from path to entry, paths sorted.
std::string encodeFiles(const Index& files);
// The index file's text: {"gen":N,"files":{...}}.
std::string encodeIndex(int64_t gen, const Index& files);
// None when the text does not parse or its files are missing or null.
// Keys match without regard to case; paths that are not acceptable are dropped.
std::optional<IndexFile> decodeIndex(std::string_view text);

constexpr Dur kSameTime = std::chrono::milliseconds(1500);

// Whether the remote version should replace the local one; a local entry that
// is not present counts as a deletion at time 0. Modification times closer
// than sameTime are the same time, and then the larger file wins.
bool wants(const Entry& local, const Entry& remote, bool localPresent, Dur sameTime = kSameTime);

// The folder's errors, recognised through wrapping with Error::is.
const Error& errUnsynced();
const Error& errNotThisFolder();
const Error& errEmptied();
const Error& errNotRegular();
const Error& errCaseClash();
// The parent directory of rel below root, a link in the way reading as a
// file that is not regular (errNotRegular).
Result<UniqueFd> parentBeneath(const std::string& root, const std::string& rel, std::string* leaf, bool create,
                               bool* made = nullptr);
// errCaseClash naming the path found on disk: "... (\"docs\" is on disk)".
Error caseClashError(const std::string& other);
// The errors after which a pull stops instead of going on with the next path.
bool stopsPull(const Error& e);

// The inode number of the directory at path in decimal; empty when the path
// cannot be examined or is not a directory.
std::string folderIdentity(const std::string& path);
// Names the scan never indexes (last component of a file's path).
bool ignoredName(std::string_view name);
// Directory names that are neither indexed, watched nor descended into.
bool skippedDirName(std::string_view name);
// The folder's own temporary files and those of the older name.
bool tempName(std::string_view name);

// Nanoseconds since the Unix epoch of a file time, saturated at the ends.
int64_t fileNanos(int64_t sec, int64_t nsec);

// Whether two modification times are less than window apart (either way).
bool closeTimes(int64_t a, int64_t b, Dur window);

class TrashCount;  // trash.h
class UniqueFd;    // fsx.h
class CaseNames;   // casefold.h

// Every time rule of a folder, so that tests can shrink them.
struct FolderSettings {
  const Clock* clock = &Clock::real();
  Dur debounce = std::chrono::milliseconds(400);     // quiet time after the last file-system event
  Dur rescanEvery = std::chrono::seconds(120);       // for events that were lost
  Dur retryAfter = std::chrono::milliseconds(2500);  // when a file was too new or a path is missing
  Dur deleteAfter = std::chrono::seconds(2);         // missing this long counts as deleted
  Dur sameTime = kSameTime;                          // modification times this close are the same
  Dur futureSlack = std::chrono::hours(1);           // a time further ahead is indexed as it is
  // Unset: the folder's file system is probed. Tests set it where no file
  // system that ignores case can be mounted.
  std::optional<bool> foldCase;
  // A journal of index changes this small is never folded into the snapshot.
  int64_t journalCompactAt = 4 << 20;
  // Raised by every file this folder moves into the trash; none: not kept.
  std::shared_ptr<TrashCount> trashCount;
  // Stands in for the flush of received bytes (the file, or the folder for
  // a flush of many files at once); tests make it fail. None: the file
  // system's own flush.
  std::function<Status(int fd)> flushReceived;
  // Told of every scan as it begins; tests count them.
  std::function<void()> scanning;
};

// What the engine reads of a folder without waiting for a scan.
struct FolderSummary {
  int64_t gen = 0;
  std::string problem;
  int64_t files = 0;  // live files (not directories, not deletions)
  int64_t bytes = 0;  // their sizes summed
  int64_t hereFiles = 0;  // of those, the ones on this device (not away)
  int64_t hereBytes = 0;
  int64_t localGen = 0;  // moves with every save of the away and pinned sets
  bool onRequest = false;
};


// Both live files of one size whose times are closer than sameTime.
bool sameVersion(const Entry& a, const Entry& b, Dur sameTime = std::chrono::milliseconds(1500));

// A fresh name for a file being received: ".tandrelle-tmp-" and 12 hex digits.
std::string tempFileName();
// Files from this size on are written behind their arrival (copyExactly).
constexpr int64_t kWriteBehindFrom = int64_t(1) << 20;
// Exactly size bytes from src into fd; an early end is Kind::Closed. A
// large file is flushed through flush, when given, as its bytes arrive.
Status copyExactly(const ByteSource& src, int fd, int64_t size, std::function<Status()> flush = {});

namespace test {
class FolderAccess;  // tests/support/folder_access.h
}  // namespace test

// A folder task's file-system watcher (watcher.h).
class Watcher;
// A change the core makes in its folder, told to the watcher before it is
// made so that its event asks for no scan.
enum class OwnChange : char { Placed = 'p', MadeDir = 'd', Removed = 'r' };

class FolderState {
 public:
  // Reads the index and root files; probes the case behaviour. Starts nothing.
  // changed runs on the scanning (or restoring) thread once the folder's
  // lock is released, after a scan that changed the index or the problem, or
  // a restore from the trash; it must not wait on folder work.
  FolderState(std::string dataDir, std::string me, std::function<void()> changed, const Folder& folder,
              FolderSettings settings = {});
  ~FolderState();
  FolderState(const FolderState&) = delete;
  FolderState& operator=(const FolderState&) = delete;

  // Starts the folder task: watcher, a scan at once, then scans on request,
  // 400 ms after file-system events and every 120 s.
  void start();
  // Ends the folder task without waiting; a running scan stops early.
  void stop();
  // Waits for the folder task.
  void join();
  // Asks for a scan without waiting; at most one request is kept.
  void requestScan();

  // Makes the index's changes durable (the journal flushed to disk). A save
  // that fails keeps them, and the next save tries again. Waits for a
  // running scan, which stop() ends early.
  void save();
  FolderSummary summary() const;
  Index snapshot() const;
  // Moves the generation on without a change, so that every peer asks for
  // the index again: for an answer that had to leave entries out.
  void moveGeneration();
  // Each path's entry (or none) to fn, with whether a file kept away must
  // come in the remote's version (awayWanted), under the folder's lock; fn
  // must not call back into the folder.
  void lookup(const std::vector<std::string>& rels, const std::vector<Entry>& remote,
              const std::function<void(size_t, const Entry*, bool awayWanted)>& fn) const;
  // One path's entry, or none; for serving single files without copying the index.
  std::optional<Entry> entry(const std::string& rel) const;
  void setRemoved();
  // Raises the b of a live entry to base (no generation change).
  void adoptBase(const std::string& rel, int64_t base);
  // Closed when the first scan has finished.
  Signal& scanned() { return scanned_; }
  Signal& stopSignal() { return stop_; }

  // A peer's versions (and files from the trash) on their way in.
  FolderArrivals& arrivals() { return arrivals_; }

  // What users and peers see of the files: on request, served, listed.
  FolderFiles& files() { return fileOps_; }
  bool isSource() const { return isSource_; }

  // Its id, label and path as configured.
  const Folder& folder() const { return folder_; }

  // The scan of the folder (the folder task's own work; tests call it to
  // scan on their own thread).
  FolderScanner& scanner() { return scanner_; }

 private:
  // What is at a path on disk: a directory, a regular file, nothing, or an
  // error (a case clash carries the name found on disk).
  struct Look {
    bool exists = false;
    bool dir = false;
    int64_t size = 0;
    int64_t mtime = 0;
    std::optional<Error> err;
    std::string clash;
    // The directory the path was looked up in, when it was found, and the
    // path's last component: the change that follows needs no second walk.
    std::shared_ptr<const UniqueFd> parent;
    std::string leaf;
  };
  // A path's index entry brought up to date with the disk.
  struct Refresh {
    Entry entry;
    bool present = false;
    Look look;
  };
  friend class FolderScanner;
  friend class FolderArrivals;
  friend class FolderFiles;
  friend class test::FolderAccess;

  // rel's full path below the folder's root.
  std::string abs(const std::string& rel) const;

  void run();
  void waitForWork();
  void noteEvent();
  // The core's own change to rel, announced to the watcher under mu_; taken
  // back when it goes out of scope unmade (still under mu_).
  struct Announced {
    FolderState* folder = nullptr;  // none: no watch there, nothing to take back
    std::string rel;
    OwnChange kind = OwnChange::Placed;
    bool made = false;
    Announced() = default;
    Announced(Announced&& o) noexcept
        : folder(std::exchange(o.folder, nullptr)), rel(std::move(o.rel)), kind(o.kind), made(o.made) {}
    Announced& operator=(Announced&&) = delete;
    ~Announced();
  };
  Announced announceLocked(const std::string& rel, OwnChange kind);
  void withdrawLocked(const std::string& rel, OwnChange kind);
  // A directory the core made is watched at once, so that a user's change
  // inside it is seen without a scan having found it first.
  void watchLocked(const std::string& rel);

  // Every change of the index goes through putLocked, which keeps the live
  // counts; recordOwnLocked adds this device's origin and the base rule.
  Entry& putLocked(const std::string& rel, const Entry& e);
  Entry& recordOwnLocked(const std::string& rel, Entry e);
  // The same at the index position of rel (its entry, or where it goes);
  // at is left on the entry.
  Entry& putAtLocked(Index::iterator& at, const std::string& rel, const Entry& e);
  Entry& recordOwnAtLocked(Index::iterator& at, const std::string& rel, Entry e);
  void bumpLocked();
  Status pushLocked();
  Status intendLocked(const std::string& rel, const Entry& e);
  bool happened(const std::string& rel, const Entry& e) const;
  bool awayWantedLocked(const std::string& rel, const Entry& remote) const;
  void saveLocked();
  void compact();
  // A directory whose names changed: flushed before the index is written.
  // made: directories were made on the way, which only a flush of the whole
  // file system covers.
  void unflushedLocked(const std::string& dir, bool made = false);
  // Names changed up to change number upTo are on disk.
  void namesFlushedLocked(uint64_t upTo);
  Status flushNamesLocked();
  void publishLocked();
  void adoptRootLocked(const std::string& identity);
  Status checkRootLocked(bool allowEmptied) const;
  int64_t lackingLocked() const;

  // Files on request helpers (onrequest.cpp).
  void loadLocal();
  void saveLocalLocked();
  void markAwayLocked(const std::string& rel);
  // Drops the away mark and saves the sets when rel had one.
  void unmarkAwayLocked(const std::string& rel);

  // What lies at a path (apply.cpp).
  // parent: rel's directory when it is already open (no walk from the root).
  Look look(const std::string& rel, std::shared_ptr<const UniqueFd> parent = nullptr) const;
  Refresh refreshLocked(const std::string& rel);
  Status toTrash(const std::string& rel);

  const Folder folder_;
  const std::string me_;
  const Origin meOrigin_;
  const std::string dataDir_;
  const std::function<void()> changed_;
  const FolderSettings settings_;
  const Clock& clock_;
  const bool isSource_;

  mutable std::mutex mu_;  // guards every field down to unflushedMade_
  Index files_;
  int64_t gen_ = 0;
  bool dirty_ = false;    // changes not yet durable
  bool saveFailed_ = false;
  IndexStore store_;
  OnRequestSets sets_;  // files on request: the away and pinned sets, kept by putAtLocked
  std::vector<Index::const_iterator> pending_;  // changed entries not yet in the journal
  bool foldCase_ = false;
  mutable std::unique_ptr<CaseNames> caseNames_;  // made by the first case check
  std::string problem_;
  bool removed_ = false;
  std::string rootID_;
  bool emptied_ = false;
  int64_t liveFiles_ = 0;
  int64_t liveBytes_ = 0;
  SourceItems sourceItems_{folder_.path};  // a source folder's collection
  Watcher* watcher_ = nullptr;  // set by the folder task while it runs
  // Directories (full paths) with names not yet flushed, each with the
  // number of its latest change; a flush of the whole file system clears
  // those changed before it began.
  std::map<std::string, uint64_t> unflushed_;
  uint64_t namesSeq_ = 0;       // the number of the latest change of names
  uint64_t unflushedMade_ = 0;  // of the latest that made directories, 0: none since the last flush

  mutable std::mutex pubMu_;  // guards pub_
  FolderSummary pub_;

  std::mutex loopMu_;  // guards the folder task's wake-up reasons below
  std::condition_variable loopCv_;
  bool scanReq_ = false;
  bool rearm_ = false;  // a deadline moved: the task recomputes its wait
  bool compactReq_ = false;
  Mono debounceAt_ = kNoDeadline;
  Mono retryAt_ = kNoDeadline;

  FolderScanner scanner_{*this};
  FolderArrivals arrivals_{*this};
  FolderFiles fileOps_{*this};

  std::atomic<bool> stopping_{false};
  Signal stop_;
  Signal scanned_;
  Task task_;
};

}  // namespace tdx
