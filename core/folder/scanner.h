// FolderScanner: the walk that keeps a folder's index equal to what lies on
// disk, or in its source's collection: new and changed files recorded as
// this device's own versions, a file too new left for the retry scan, a
// path missing for deleteAfter recorded as deleted, nothing judged deleted
// while the folder is missing, replaced, unreadable or emptied.
//
// Owned by FolderState, one per folder; it works on the folder's index and
// disk, taken by reference, under the folder's lock. scan() takes the lock
// for the whole walk; every other method REQUIRES: the folder's lock held.
// What it keeps of its own (the paths found missing, the mark of the last
// walk) is guarded by that lock too.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/folder/entry.h"
#include "core/kit/error.h"

namespace tdx {

class FolderDisk;
class FolderEvents;
class FolderIndex;
class Source;
struct FolderSettings;
struct SourceItem;

class FolderScanner {
 public:
  // incoming: the directory where this folder's received items are staged.
  FolderScanner(std::mutex& mu, FolderIndex& index, FolderDisk& disk, FolderEvents& events,
                const FolderSettings& settings, std::string label, std::string incoming)
      : mu_(mu), index_(index), disk_(disk), events_(events), settings_(settings), label_(std::move(label)),
        incoming_(std::move(incoming)) {}
  FolderScanner(const FolderScanner&) = delete;
  FolderScanner& operator=(const FolderScanner&) = delete;

  // One scan on the caller's thread (the folder task's own work): the walk,
  // then the index saved and published; the owner's change callback runs
  // after the lock is released, and a scan that left something to settle
  // asks the folder task for a retry. Takes the folder's lock.
  void scan();

 private:
  struct Run;
  // The walk of a folder on disk. REQUIRES: lock.
  void scanLocked(Run& run);
  // Walks the directory open at dirFd (taking the descriptor). REQUIRES: lock.
  void walkDir(Run& run, int dirFd, std::string& rel);
  // REQUIRES: lock.
  Index::iterator seekLocked(Index::iterator from, const std::string& rel);
  // One item of a walked directory. REQUIRES: lock.
  void scanDir(Run& run, int dirFd, const std::string& name, std::string& rel, Index::iterator& at);
  void scanFile(Run& run, int dirFd, const std::string& name, const std::string& rel, unsigned char type,
                Index::iterator& at);
  // REQUIRES: lock.
  void findDeletionsLocked(Run& run);
  // Records as deleted the candidates missing for deleteAfter; the others
  // are kept with the time they were first missed. REQUIRES: lock.
  void recordMissingLocked(Run& run, const std::vector<std::string>& candidates);
  // Takes a source's listing into the index, as a walk of a directory
  // would. REQUIRES: lock.
  void scanSourceLocked(Run& run, const Source* src, const Result<std::vector<SourceItem>>& listed);
  // Removes the temporary files left in this folder's "incoming"
  // directory. REQUIRES: lock (no receive may run meanwhile).
  void sweepIncoming();

  std::mutex& mu_;  // the folder's lock
  FolderIndex& index_;
  FolderDisk& disk_;
  FolderEvents& events_;
  const FolderSettings& settings_;
  const std::string label_;
  const std::string incoming_;
  std::map<std::string, int64_t> missing_;  // path -> when first found missing
  uint32_t lastScan_ = 0;                   // the mark of the latest walk
  bool swept_ = false;                      // the first scan has swept
};

}  // namespace tdx
