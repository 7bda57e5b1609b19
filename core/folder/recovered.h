// Recovered files: the trash shown as a list the user can read, and the two
// things the user can do with one of its files — put it back into its folder
// or delete it for good. Nothing here is cached: every call reads the trash
// afresh, and files may vanish under it (pruning runs at the same time).
// Stateless; any thread may call these.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/id/config.h"
#include "core/kit/error.h"
#include "core/kit/json_fwd.h"
#include "core/folder/trash.h"

namespace tdx {

// One file in the trash.
struct RecoveredFile {
  std::string path;      // where it lies in the trash
  std::string folder;    // the label of its synced folder, or kNoLongerSynced
  std::string folderId;  // the first directory level under the trash
  std::string rel;       // the path it had in its folder
  std::string name;      // its name without the trash stamp
  int64_t when = 0;      // when it was trashed, ms since the Unix epoch
  int64_t size = 0;      // bytes
  int64_t expires = 0;   // when pruning may delete it, ms since the Unix epoch

  Json toJson() const;
};

inline constexpr const char* kNoLongerSynced = "A folder no longer synced";

// Every file in dataDir's trash, newest first; folders gives the labels.
// Unreadable entries are left out; an absent trash gives none. count, when
// given, is set to the number listed: files put into or taken out of the
// trash by anything else are counted from the next listing on.
std::vector<RecoveredFile> Recovered(const std::string& dataDir, const std::vector<Folder>& folders,
                                     const TrashSettings& settings = {}, TrashCount* count = nullptr);
// The list as the host reads it: null when empty.
Json recoveredJson(const std::vector<RecoveredFile>& files);

class FolderState;

// Moves the listed trash file at trashPath back to where it was in its
// folder, under a free name beside anything that is there now (nothing is
// ever replaced). Returns where it now is. When the folder is among running,
// the move happens under that folder's lock and the file is recorded in its
// index, so a file arriving from a peer for the same path at the same time
// sees it and never replaces it unseen. count, when given, loses the file.
Result<std::string> RestoreRecovered(const std::string& dataDir, const std::vector<Folder>& folders,
                                     const std::string& trashPath,
                                     const std::vector<std::shared_ptr<FolderState>>& running = {},
                                     TrashCount* count = nullptr);

// Deletes the file (or empty directory) at path, which must lie in the trash;
// count, when given, loses a deleted file.
Status DeleteRecovered(const std::string& dataDir, const std::string& path, TrashCount* count = nullptr);

// Moves srcLeaf of srcDir into dstDir under the first free candidate for
// leaf ("name", "name (recovered)", "name (recovered 2)", ...) and returns
// the name taken; nothing in dstDir is ever replaced. srcPath and dstPath
// name the two directories in errors. srcGone, when given, tells whether
// srcLeaf left the trash (a copy whose source could not be deleted stays).
Result<std::string> putBackFromTrash(int srcDir, const std::string& srcPath, const std::string& srcLeaf, int dstDir,
                                     const std::string& dstPath, const std::string& leaf, bool* srcGone = nullptr);

}  // namespace tdx
