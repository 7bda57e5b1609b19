// Safety rules for choosing a folder to sync: refusals of choices that would
// sync too much or the wrong thing, and the one note about an acceptable
// folder's size or contents. Stateless; any thread may call these.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/kit/clean_path.h"
#include "core/kit/clock.h"

namespace tdx {

// The limits of the size estimate, which runs while the user waits.
struct SizeLimits {
  const Clock* clock = &Clock::real();
  Dur countFor = std::chrono::seconds(2);
  int64_t maxFiles = 50'000;
  int64_t maxBytes = int64_t(50) << 30;  // 50 GiB
};

// The first reason the folder at path may not be synced, or empty. Cheap:
// it looks at the path and at most the path's own entry on disk.
std::string checkPath(const CleanPath& path, const std::string& dataDir);
// Whether inner is outer or lies inside it, compared lexically without regard
// to case: the one rule of which folders overlap. The string form cleans
// both first.
bool sameOrInside(const CleanPath& outer, const CleanPath& inner);
bool sameOrInside(std::string_view outer, std::string_view inner);
// The same with case counting, for keeping deletions inside the trash: on a
// file system where case counts, another case is another place.
bool sameOrInsideExactly(std::string_view outer, std::string_view inner);
// System and application folders, which are never synced.
std::vector<std::string> systemFolders();
// The user's own settings, data, state and cache folders (the XDG homes and
// their defaults) and key folders, which are never synced either: a folder
// offered by another device must not land among them.
std::vector<std::string> privateFolders();
// A warning that the folder is very large, or empty.
std::string sizeUp(const std::string& path, const SizeLimits& limits = {});
// A note about what the folder already holds, or empty.
std::string describeContents(const std::string& path);
// The note shown before a folder is added: sizeUp's warning, else
// describeContents's note, from one walk of the folder.
std::string folderNote(const CleanPath& path, const SizeLimits& limits = {});

}  // namespace tdx
