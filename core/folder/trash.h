// The trash: files that a change from another device deleted or replaced on
// this device, kept in the data directory ("trash/<folder ID>/<parents>/")
// under names that carry the time of the move, and pruned after 30 days.
// Moving into it is FolderDisk::toTrash (under the folder's lock); pruning
// runs on the engine's pruning task without any lock.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "core/kit/clock.h"
#include "core/kit/error.h"

namespace tdx {

// How many files the trash holds, as the recovered list counts them (every
// file below a folder ID's directory). Counted once when the core opens and
// then kept by the moves into and out of the trash, so that the snapshot
// never walks the trash. Shared by the facade, the folders and pruning; any
// thread may call it.
class TrashCount {
 public:
  int64_t get() const { return std::max<int64_t>(n_.load(), 0); }
  void set(int64_t n) { n_.store(n); }
  void add(int64_t d) { n_.fetch_add(d); }

 private:
  std::atomic<int64_t> n_{0};
};

// Counts what the recovered list would show, walking the trash once.
int64_t countTrash(const std::string& dataDir);

struct TrashSettings {
  Dur keep = std::chrono::hours(24 * 30);   // a trashed file older than this is deleted
  Dur pruneEvery = std::chrono::hours(6);  // how often the engine prunes after its first prune
  std::shared_ptr<TrashCount> count;       // set to what each pruning pass leaves; none: not kept
};

// The local time t as "2025-03-01 09-30-05".
std::string trashStamp(Wall t);
// The trash name of a file named leaf: choice 1 is "stem (stamp).ext", choice
// k > 1 is "stem (stamp k).ext". The extension runs from the last "." on; a
// name whose only "." is its first character is all extension. A name that
// would exceed 255 bytes loses the end of its stem (then of its extension).
std::string trashName(std::string_view leaf, std::string_view stamp, int k);
// A stamp such as "2025-03-01 09-30-05" read as a local time; none when it
// is not one or names no such time.
std::optional<Wall> parseTrashStamp(std::string_view stamp);
// Recognises a trash name as a whole; groups: stem, stamp, extension.
const std::regex& stampRe();
// When a trashed file was moved: the stamp in its name when it has one that
// reads as a local time, else its modification time.
Wall trashedAt(std::string_view name, Wall mtime);

// Moves the file leaf of the directory open at srcDir into the directory
// open at trashDir under its trash name, never replacing a file there: taken
// names move on to the next number. When renaming fails (another file
// system), the file is copied and the source deleted; a failed copy leaves
// the source and removes the partial copy.
// A file copied into the trash whose source then cannot be deleted is in the
// trash all the same: *landed tells whether a trash file was made.
Status moveToTrash(int srcDir, const std::string& leaf, int trashDir, const std::string& stamp,
                   bool* landed = nullptr);

// Deletes every trashed file whose time is more than settings.keep ago.
// Failures are silent; directories stay.
void pruneTrash(const std::string& dataDir, const Clock& clock = Clock::real(), const TrashSettings& settings = {});

}  // namespace tdx
