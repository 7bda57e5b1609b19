// FolderScanner: the walk that keeps a folder's index equal to what lies on
// disk, or in its source's collection: new and changed files recorded as
// this device's own versions, a file too new left for the retry scan, a
// path missing for deleteAfter recorded as deleted, nothing judged deleted
// while the folder is missing, replaced, unreadable or emptied.
//
// Owned by FolderState, one per folder; it works on the owner's index and
// flags. scan() takes the owner's lock for the whole walk; every other
// method REQUIRES: FolderState::mu_ held. What it keeps of its own (the
// paths found missing, the mark of the last walk) is guarded by that lock too.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/folder/entry.h"
#include "core/kit/error.h"

namespace tdx {

class FolderState;
class Source;
struct SourceItem;

class FolderScanner {
 public:
  explicit FolderScanner(FolderState& owner) : f_(owner) {}
  FolderScanner(const FolderScanner&) = delete;
  FolderScanner& operator=(const FolderScanner&) = delete;

  // One scan on the caller's thread (the folder task's own work): the walk,
  // then the index saved and published; the owner's change callback runs
  // after the lock is released, and a scan that left something to settle
  // asks the folder task for a retry.
  void scan();

 private:
  struct Run;
  void scanLocked(Run& run);
  // Walks the directory open at dirFd (taking the descriptor).
  void walkDir(Run& run, int dirFd, std::string& rel);
  Index::iterator seekLocked(Index::iterator from, const std::string& rel);
  void scanDir(Run& run, int dirFd, const std::string& name, std::string& rel, Index::iterator& at);
  void scanFile(Run& run, int dirFd, const std::string& name, const std::string& rel, unsigned char type,
                Index::iterator& at);
  void findDeletionsLocked(Run& run);
  // Records as deleted the candidates missing for deleteAfter; the others
  // are kept with the time they were first missed.
  void recordMissingLocked(Run& run, const std::vector<std::string>& candidates);
  // Takes a source's listing into the index, as a walk of a directory would.
  void scanSourceLocked(Run& run, const Source* src, const Result<std::vector<SourceItem>>& listed);
  // Removes the temporary files left in this folder's "incoming" directory.
  void sweepIncoming();

  FolderState& f_;
  std::map<std::string, int64_t> missing_;  // path -> when first found missing
  uint32_t lastScan_ = 0;                   // the mark of the latest walk
};

}  // namespace tdx
