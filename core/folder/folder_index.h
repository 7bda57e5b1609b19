// FolderIndex: a folder's index and what is kept in step with it: one Entry
// per relative path (live or deleted), the generation, the live counts, the
// changes not yet in the journal, the store that keeps them between runs,
// the away and pinned sets, and the summary the engine reads.
//
// Owned by FolderState, one per folder; its collaborators (the scanner, the
// arrivals, the files, the disk) take it by reference. Every method
// REQUIRES: the folder's lock (FolderState's mu_), except summary(), which
// takes only the index's own pubMu_ (order: the folder's lock, then pubMu_).
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/folder/entry.h"
#include "core/folder/folder_settings.h"
#include "core/folder/index_store.h"
#include "core/folder/on_request_sets.h"

namespace tdx {

struct Folder;
class FolderDisk;
class FolderEvents;

class FolderIndex {
 public:
  // Opens the store and the sets' file of folder below dataDir; reads
  // nothing yet (see open). me: this device's ID.
  FolderIndex(const std::string& dataDir, const Folder& folder, bool isSource, const std::string& me,
              const FolderSettings& settings, FolderEvents& events);
  FolderIndex(const FolderIndex&) = delete;
  FolderIndex& operator=(const FolderIndex&) = delete;
  // Deletes what a removed folder's index kept in dataDir. Any thread.
  static void removeFiles(const std::string& dataDir, const std::string& folderId);

  // Reads the stored index and the sets. An intended change that happened
  // says was made on disk is recorded as the peer's version it was (see
  // intend); happened none: no intent is adopted. REQUIRES: lock.
  void open(const std::function<bool(const std::string& rel, const Entry& e)>& happened);

  // The entries. The scan marks what it saw through the mutable one; every
  // change of an entry goes through put or recordOwn. REQUIRES: lock.
  const Index& files() const { return files_; }
  Index& files() { return files_; }
  int64_t gen() const { return gen_; }
  const Origin& me() const { return me_; }

  // Every change of the index goes through put, which keeps the live counts
  // and the away set; recordOwn adds this device's origin and the base
  // rule. The At forms work at rel's index position (its entry, or where it
  // goes) and leave at on the entry. REQUIRES: lock.
  Entry& put(const std::string& rel, const Entry& e);
  Entry& putAt(Index::iterator& at, const std::string& rel, const Entry& e);
  Entry& recordOwn(const std::string& rel, Entry e);
  Entry& recordOwnAt(Index::iterator& at, const std::string& rel, Entry e);
  // Raises the b of a live entry to base, without a new generation. REQUIRES: lock.
  void adoptBase(const std::string& rel, int64_t base);
  // Moves the generation on and publishes. REQUIRES: lock.
  void bump();

  // Written before a change of the disk that a peer's version asks for, so
  // that a process ending before the change is recorded still knows it at
  // its next start. REQUIRES: lock.
  Status intend(const std::string& rel, const Entry& e);
  // Makes the changes durable: the names they made on disk first (disk),
  // then the journal. A failed save keeps them for the next. REQUIRES: lock.
  void save(FolderDisk& disk);
  // Folds the journal into a new snapshot. REQUIRES: lock, held through lk,
  // which is let go while the snapshot is flushed.
  void compact(std::unique_lock<std::mutex>& lk);
  // Whether changes are not yet durable. REQUIRES: lock.
  bool dirty() const { return dirty_; }

  // A removed folder's index is no longer written. REQUIRES: lock.
  bool removed() const { return removed_; }
  void setRemoved() { removed_ = true; }

  // The away and pinned sets, kept in step by put. REQUIRES: lock.
  const OnRequestSets& sets() const { return sets_; }
  void setOnRequest(bool on);
  void setPinned(const std::string& rel, bool on);
  // Marks rel away when it names a live file. REQUIRES: lock.
  void markAway(const std::string& rel);
  // Drops the away mark and saves the sets when rel had one. REQUIRES: lock.
  void unmarkAway(const std::string& rel);
  // Writes the sets and moves the local generation on. REQUIRES: lock.
  void saveSets();
  // An away file that must now be here, in the remote's version. REQUIRES: lock.
  bool awayWanted(const std::string& rel, const Entry& remote) const;

  // Publishes the counts and the generation; the disk's problem is
  // published on its own. REQUIRES: lock.
  void publish();
  void publishProblem(const std::string& problem);
  // What the engine reads; takes only pubMu_.
  FolderSummary summary() const;

 private:
  Status push();

  const std::string label_;
  const Origin me_;
  const FolderSettings& settings_;
  FolderEvents& events_;

  Index files_;
  int64_t gen_ = 0;
  bool dirty_ = false;  // changes not yet durable
  bool saveFailed_ = false;
  bool removed_ = false;
  IndexStore store_;
  OnRequestSets sets_;
  std::vector<Index::const_iterator> pending_;  // changed entries not yet in the journal
  int64_t liveFiles_ = 0;
  int64_t liveBytes_ = 0;

  mutable std::mutex pubMu_;  // guards pub_
  FolderSummary pub_;
};

}  // namespace tdx
