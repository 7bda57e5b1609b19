// FolderDisk: a folder as it lies on disk (or in its source's collection):
// the root's identity and whether it was emptied, the problem a scan found,
// what lies at a path and a path's index entry brought up to date with it,
// the case names, the names changed but not yet flushed, the trash moves,
// and the core's own changes told to the folder task's watcher before they
// are made.
//
// Owned by FolderState, one per folder; the scanner, the arrivals and the
// files take it by reference. Every method REQUIRES: the folder's lock
// (FolderState's mu_), except those marked "any thread".
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/folder/entry.h"
#include "core/folder/folder_settings.h"
#include "core/folder/source_items.h"
#include "core/kit/error.h"

namespace tdx {

struct Folder;
class FolderIndex;
class CaseNames;   // casefold.h
class UniqueFd;    // fsx.h
class Watcher;     // watcher.h
enum class OwnChange : char;  // watcher.h

// The parent directory of rel below root, a link in the way reading as a
// file that is not regular (errNotRegular).
Result<UniqueFd> parentBeneath(const std::string& root, const std::string& rel, std::string* leaf, bool create,
                               bool* made = nullptr);
// errCaseClash naming the path found on disk: "... (\"docs\" is on disk)".
Error caseClashError(const std::string& other);

class FolderDisk {
 public:
  FolderDisk(const std::string& dataDir, const Folder& folder, const FolderSettings& settings);
  ~FolderDisk();
  FolderDisk(const FolderDisk&) = delete;
  FolderDisk& operator=(const FolderDisk&) = delete;
  // Deletes what a removed folder's disk kept in dataDir. Any thread.
  static void removeFiles(const std::string& dataDir, const std::string& folderId);

  // Any thread: the folder's path, rel's full path below it, and whether
  // the folder is a source's collection.
  const std::string& path() const { return path_; }
  std::string abs(const std::string& rel) const;
  bool isSource() const { return isSource_; }

  // The identity of the synced root: read from its file, adopted (and
  // saved) when a scan finds the folder whole. REQUIRES: lock.
  const std::string& rootID() const { return rootID_; }
  void adoptRoot(const std::string& identity);
  // Refuses a folder that is not the one synced, or that was emptied
  // unless allowEmptied. REQUIRES: lock.
  Status checkRoot(bool allowEmptied) const;
  // The scan's findings: the folder emptied, the problem shown. REQUIRES: lock.
  bool emptied() const { return emptied_; }
  void setEmptied(bool on) { emptied_ = on; }
  const std::string& problem() const { return problem_; }
  void setProblem(std::string p) { problem_ = std::move(p); }
  // Whether names are compared without regard to case, probed again by
  // each scan. REQUIRES: lock.
  bool foldCase() const { return foldCase_; }
  void probeCase();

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
  // parent: rel's directory when it is already open (no walk from the
  // root). REQUIRES: lock.
  Look look(const std::string& rel, std::shared_ptr<const UniqueFd> parent = nullptr) const;
  // A change found on disk is recorded in index as this device's own. REQUIRES: lock.
  Refresh refresh(FolderIndex& index, const std::string& rel);
  // Whether the disk shows e as made at rel. Any thread.
  bool happened(const std::string& rel, const Entry& e) const;
  // How many indexed items (not away) the disk lacks. REQUIRES: lock.
  int64_t lacking(const FolderIndex& index) const;
  // Moves rel into the trash. REQUIRES: lock.
  Status toTrash(const std::string& rel);

  // A directory whose names changed: flushed before the index is written.
  // made: directories were made on the way, which only a flush of the whole
  // file system covers. REQUIRES: lock.
  void unflushed(const std::string& dir, bool made = false);
  // The number of the latest change of names, and those up to upTo known
  // to be on disk. REQUIRES: lock.
  uint64_t namesSeq() const { return namesSeq_; }
  void namesFlushed(uint64_t upTo);
  Status flushNames();

  // The watcher of the running folder task, none when it is not running. REQUIRES: lock.
  void setWatcher(Watcher* w) { watcher_ = w; }
  // Watches the directory rel (full: its full path). REQUIRES: lock.
  void watch(const std::string& full, const std::string& rel);
  // The core's own change to rel, told to the watcher; taken back when it
  // goes out of scope unmade. REQUIRES: lock, also when it goes.
  struct Announced {
    FolderDisk* disk = nullptr;  // none: no watch there, nothing to take back
    std::string rel;
    OwnChange kind{};
    bool made = false;
    Announced() = default;
    Announced(Announced&& o) noexcept
        : disk(std::exchange(o.disk, nullptr)), rel(std::move(o.rel)), kind(o.kind), made(o.made) {}
    Announced& operator=(Announced&&) = delete;
    ~Announced();
  };
  Announced announce(const std::string& rel, OwnChange kind);

  // A source folder's collection. REQUIRES: lock, but for source().
  SourceItems& sourceItems() { return sourceItems_; }
  const SourceItems& sourceItems() const { return sourceItems_; }

 private:
  void withdraw(const std::string& rel, OwnChange kind);

  const std::string path_;
  const std::string label_;
  const std::string rootFile_;
  const std::string trashDir_;
  const bool isSource_;
  const FolderSettings& settings_;

  std::string rootID_;
  bool emptied_ = false;
  std::string problem_;
  bool foldCase_ = false;
  mutable std::unique_ptr<CaseNames> caseNames_;  // made by the first case check
  SourceItems sourceItems_;
  Watcher* watcher_ = nullptr;
  // Directories (full paths) with names not yet flushed, each with the
  // number of its latest change; a flush of the whole file system clears
  // those changed before it began.
  std::map<std::string, uint64_t> unflushed_;
  uint64_t namesSeq_ = 0;       // the number of the latest change of names
  uint64_t unflushedMade_ = 0;  // of the latest that made directories, 0: none since the last flush
};

}  // namespace tdx
