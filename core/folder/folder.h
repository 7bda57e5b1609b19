// FolderState: one synced folder on this device. It owns the folder's index
// (folder_index.h: entries, generation, counts, store, away and pinned sets)
// and its disk (folder_disk.h: root identity, looks, case names, unflushed
// names, the watcher's notices), the lock they are kept under, and the
// folder task (watcher, debounce, periodic scan, compaction). Its
// collaborators take the index and the disk by reference and work on them
// under that lock: the scanner (scanner.h), the arrival pipeline that
// applies what a pull decides on (arrivals.h) and the files as users and
// peers see them (folder_files.h).
//
// Owner: the engine, one per running folder; start() once, stop() to end the
// task (it does not wait), join() to wait for it. Any thread may call the
// public operations, the collaborators' among them.
//
// Locks: mu_ guards the index, the disk and what the collaborators keep of
// their own; a scan holds it for its whole walk. What the engine reads while
// holding its own main lock (generation, problem, counts, bytes) is
// published under the index's own lock after each change, so those readers
// never wait for a scan. Order: the engine's main lock, then mu_, then the
// index's summary lock or loopMu_; the change callback runs on a task of its
// own, never inside mu_.
#pragma once
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/folder/entry.h"
#include "core/folder/folder_events.h"
#include "core/folder/folder_settings.h"
#include "core/id/config.h"
#include "core/kit/signal.h"
#include "core/kit/task.h"

namespace tdx {

struct IndexFile;  // index_store.h

// The index as one compact JSON object from path to entry, paths sorted.
std::string encodeFiles(const Index& files);
// The index file's text: {"gen":N,"files":{...}}.
std::string encodeIndex(int64_t gen, const Index& files);
// None when the text does not parse or its files are missing or null.
// Keys match without regard to case; paths that are not acceptable are dropped.
std::optional<IndexFile> decodeIndex(std::string_view text);

// Whether the remote version should replace the local one; a local entry that
// is not present counts as a deletion at time 0. Modification times closer
// than sameTime are the same time, and then the larger file wins.
bool wants(const Entry& local, const Entry& remote, bool localPresent, Dur sameTime = kSameTime);
// Both live files of one size whose times are closer than sameTime.
bool sameVersion(const Entry& a, const Entry& b, Dur sameTime = kSameTime);

// The folder's errors, recognised through wrapping with Error::is.
const Error& errUnsynced();
const Error& errNotThisFolder();
const Error& errEmptied();
const Error& errNotRegular();
const Error& errCaseClash();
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

// Deletes the files a removed folder kept in the data directory (its index,
// journals, root identity and sets). An ID that is not safe names none.
void removeFolderData(const std::string& dataDir, const std::string& folderId);

class FolderArrivals;  // arrivals.h
class FolderDisk;      // folder_disk.h
class FolderFiles;     // folder_files.h
class FolderIndex;     // folder_index.h
class FolderScanner;   // scanner.h

namespace test {
class FolderAccess;  // tests/support/folder_access.h
}  // namespace test

class FolderState : private FolderEvents {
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
  void requestScan() override;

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
  FolderArrivals& arrivals() { return *arrivals_; }
  // What users and peers see of the files: on request, served, listed.
  FolderFiles& files() { return *files_; }
  // One scan of the folder (the folder task's own work, see FolderScanner;
  // tests call it to scan on their own thread).
  void scan();
  bool isSource() const { return isSource_; }

  // Its id, label and path as configured.
  const Folder& folder() const { return folder_; }

 private:
  friend class test::FolderAccess;

  // What the collaborators tell the folder task and the owner.
  void changed() override;
  void retryScan() override;
  void compactSoon() override;
  void scanEnded() override;
  bool stopping() const override;

  void run();
  void noteEvent();
  void compact();

  const Folder folder_;
  const std::function<void()> changed_;
  const FolderSettings settings_;
  const Clock& clock_;
  const bool isSource_;

  std::mutex loopMu_;  // guards the folder task's wake-up reasons below
  std::condition_variable loopCv_;
  bool scanReq_ = false;
  bool rearm_ = false;  // a deadline moved: the task recomputes its wait
  bool compactReq_ = false;
  Mono debounceAt_ = kNoDeadline;
  Mono retryAt_ = kNoDeadline;

  mutable std::mutex mu_;  // guards the index, the disk and the collaborators' own state
  std::unique_ptr<FolderIndex> index_;
  std::unique_ptr<FolderDisk> disk_;
  std::unique_ptr<FolderScanner> scanner_;
  std::unique_ptr<FolderArrivals> arrivals_;
  std::unique_ptr<FolderFiles> files_;

  std::atomic<bool> stopping_{false};
  Signal stop_;
  Signal scanned_;
  Task task_;
};

}  // namespace tdx
