// FolderFiles: what users and peers see of a folder's files. The decisions
// a pull asks for a folder kept on request (skip a file, record it away,
// fetch an away file again), the index as this device can serve it (without
// the files kept away), the listing level by level, and deleting, pinning
// and freeing files.
//
// Owned by FolderState, one per folder; it works on the folder's index,
// with its away and pinned sets, and disk, taken by reference. Every method
// takes the folder's lock for what it reads or changes; disk work that
// needs no decision runs outside it.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/folder/entry.h"
#include "core/folder/file_item.h"
#include "core/kit/error.h"

namespace tdx {

class FolderDisk;
class FolderEvents;
class FolderIndex;
struct FolderSettings;

class FolderFiles {
 public:
  FolderFiles(std::mutex& mu, FolderIndex& index, FolderDisk& disk, FolderEvents& events,
              const FolderSettings& settings)
      : mu_(mu), index_(index), disk_(disk), events_(events), settings_(settings) {}
  FolderFiles(const FolderFiles&) = delete;
  FolderFiles& operator=(const FolderFiles&) = delete;

  // The folder keeps every file unless onRequest is set; away files are
  // indexed but not on disk; a pinned path (or one below a pinned
  // directory) is always kept. A source folder is never on request.
  bool onRequest() const;
  void setOnRequest(bool on);
  bool isAway(const std::string& rel) const;

  // Whether a wanted remote version of rel is only recorded, not downloaded.
  bool skipDownload(const std::string& rel) const;
  // Records the remote version of a skipped file as away.
  Status recordAway(const std::string& rel, const Entry& remote);
  // An away file that must now be here, in the remote's version.
  bool awayWanted(const std::string& rel, const Entry& remote) const;

  // The index without the files kept away: what this device can serve.
  Index servedSnapshot() const;
  // The same as the members of an "index" answer's "files" object:
  // "path":{...} joined by commas, without the braces. A walk takes the
  // lock once per batch and goes on after the last path it gave, so that a
  // large index is never whole in memory and the lock is never held while a
  // batch is sent; a change between batches shows only in the batches after it.
  struct ServedWalk {
    std::string after;     // the last path given
    bool started = false;  // a member was given (the next is led by a comma)
    bool done = false;     // the index ended, or the next member did not fit
    bool cut = false;      // ... it did not fit: members were left out
  };
  // Appends the next members to out until about batch bytes were added,
  // never taking out past room bytes: the first member that does not fit
  // ends the walk.
  void encodeServed(ServedWalk& walk, std::string& out, size_t batch, size_t room = SIZE_MAX) const;
  // The bytes a whole walk gives as the index stands, walked the same way.
  uint64_t servedLength(size_t batch) const;

  // The rows of one directory ("" for the top); "bad path" for an unsafe one.
  Result<std::vector<FileItem>> listFiles(const std::string& dir) const;
  // Every directory that has a listing: the top and each live entry's parents.
  std::vector<std::string> listedDirs() const;
  Status deleteFile(const std::string& rel);
  // Paths are taken without leading and trailing "/"; "bad path" for an unsafe one.
  Status setPinned(const std::string& rel, bool on);
  // The files of rel (a file, a directory or "" for all) that are here.
  struct FreeTargets {
    std::vector<std::string> paths;
    bool madeHere = false;  // one of them is this device's own version
  };
  Result<FreeTargets> freeTargets(const std::string& rel) const;
  // Deletes the targets whose version is not this device's own or that
  // heldElsewhere holds in the same version, marking them away; returns how
  // many stayed.
  Result<int> freeFiles(const std::vector<std::string>& targets, const Index& heldElsewhere);

 private:
  std::mutex& mu_;  // the folder's lock
  FolderIndex& index_;
  FolderDisk& disk_;
  FolderEvents& events_;
  const FolderSettings& settings_;
};

}  // namespace tdx
