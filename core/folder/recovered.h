// Recovered files: the trash shown as a list the user can read, and the two
// things the user can do with one of its files — put it back into its folder
// or delete it for good. Nothing here is cached: every call reads the trash
// afresh, and files may vanish under it (pruning runs at the same time).
// Stateless; any thread may call these.
#pragma once
#include <cstdint>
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
// Unreadable entries are left out; an absent trash gives none.
std::vector<RecoveredFile> Recovered(const std::string& dataDir, const std::vector<Folder>& folders,
                                     const TrashSettings& settings = {});
// The list as the host reads it: null when empty.
Json recoveredJson(const std::vector<RecoveredFile>& files);

// Moves the listed trash file at trashPath back to where it was in its
// folder, under a free name beside anything that is there now (nothing is
// ever replaced). Returns where it now is.
Result<std::string> RestoreRecovered(const std::string& dataDir, const std::vector<Folder>& folders,
                                     const std::string& trashPath);

// Deletes the file (or empty directory) at path, which must lie in the trash.
Status DeleteRecovered(const std::string& dataDir, const std::string& path);

}  // namespace tdx
