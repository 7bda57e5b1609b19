// FolderArrivals: a peer's versions on their way into a folder. Deletions
// and directories are applied at once; a file comes in three steps that let
// many files share one flush: its bytes into a temporary file beside the
// target, the flush of a group of them, then its place (decided again,
// renamed, recorded). A file put back from the trash arrives here too.
//
// Owned by FolderState, one per folder; it works on the folder's index and
// disk, taken by reference, and takes the folder's lock for each decision
// and change (write and flush run on any thread without it; flush takes it
// only to note what is flushed). Private helpers REQUIRE: the folder's lock.
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "core/folder/arrival.h"
#include "core/folder/entry.h"
#include "core/kit/error.h"

namespace tdx {

class FolderDisk;
class FolderEvents;
class FolderIndex;
class UniqueFd;  // fsx.h
struct FolderSettings;

class FolderArrivals {
 public:
  // incoming: the directory where items for a source folder are staged.
  FolderArrivals(std::mutex& mu, FolderIndex& index, FolderDisk& disk, FolderEvents& events,
                 const FolderSettings& settings, std::string label, std::string incoming)
      : mu_(mu), index_(index), disk_(disk), events_(events), settings_(settings), label_(std::move(label)),
        incoming_(std::move(incoming)) {}
  FolderArrivals(const FolderArrivals&) = delete;
  FolderArrivals& operator=(const FolderArrivals&) = delete;

  // Each takes the folder's lock.
  Status applyDelete(const std::string& rel, const Entry& remote);
  Status applyDir(const std::string& rel, const Entry& remote);
  // A whole file: receiveBytes, flush and place in one.
  Status receive(const std::string& rel, const ByteSource& src, const Entry& remote);

  // The bytes into a temporary file beside the target. previous: the
  // arrival before, whose directory is shared when it is the same.
  Result<Arrival> receiveBytes(const std::string& rel, const ByteSource& src, const Entry& remote,
                               const Arrival* previous = nullptr);
  // receiveBytes in two steps, so that small files are written beside the
  // arrival of the next ones: prepare decides (under the folder's lock)
  // where the temporary file goes, making missing directories; write, on
  // any thread and without the lock, creates, writes and dates it. Not for
  // a source folder, whose files are taken on arrival.
  Result<Arrival> prepare(const std::string& rel, const Entry& remote, const Arrival* previous = nullptr);
  Status write(const Arrival::Spot& at, const ByteSource& src) const;
  // Any thread, no lock held: one file is flushed alone, more at once.
  // A group's flush of the file system also flushes the names of every
  // change made before it, which a save then need not flush again.
  Status flush(std::span<Arrival* const> group);
  // Takes the folder's lock. A failed flush fails the placing; the
  // temporary file goes with the Arrival.
  // The version a placed file replaced is freed when the Arrival goes, so
  // that a caller placing many can free them on another thread.
  Status place(Arrival& a, const Status& flushed);

  // Puts a file from the trash back at rel under the folder's lock: move
  // gets the directory (made when missing) and the wanted name, moves the
  // file there under a free name and returns it. The file is recorded as
  // this device's own version. Returns the path it now has.
  using TrashMover = std::function<Result<std::string>(int dirFd, const std::string& dirPath, const std::string& leaf)>;
  Result<std::string> restoreFromTrash(const std::string& rel, const TrashMover& move);

 private:
  // A directory differing only in case is renamed to the wanted name. REQUIRES: lock.
  Status renameCaseLocked(const std::string& onDisk, const std::string& wanted);
  // A received item handed to the folder's source, which takes its bytes
  // during the call. Takes the folder's lock.
  Status takeIntoSource(const std::string& rel, const ByteSource& bytes, const Entry& remote);

  // The steps of place, each REQUIRES: lock. Where the arriving file goes:
  // the directory and the name in it.
  struct Target {
    std::shared_ptr<const UniqueFd> dir;
    std::string leaf;
  };
  // Whether the arrival still wins over the version found now.
  bool stillWantedLocked(const std::string& rel, const Entry& local, bool present, const Entry& remote) const;
  // The directory the refresh opened, else opened now without making any.
  Result<Target> targetLocked(const std::string& rel, std::shared_ptr<const UniqueFd> parent,
                              std::string leaf) const;
  // This device's own version goes to the trash before anything replaces it.
  Status keepOwnVersionLocked(const std::string& rel);
  // The temporary file takes the target's name; replace: the version there
  // lost and may go. Returns the name the replaced version is kept under
  // until the Arrival goes (empty: none kept).
  Result<std::string> takeNameLocked(const Arrival& a, const Target& at, bool replace);
  // Both names traded in one step: false where the file system cannot.
  Result<bool> tradeNamesLocked(const Arrival& a, const Target& at);
  // The placed file recorded in the index as it now lies on disk.
  void recordPlacedLocked(const Arrival& a, const Target& at);

  std::mutex& mu_;  // the folder's lock
  FolderIndex& index_;
  FolderDisk& disk_;
  FolderEvents& events_;
  const FolderSettings& settings_;
  const std::string label_;
  const std::string incoming_;
};

}  // namespace tdx
