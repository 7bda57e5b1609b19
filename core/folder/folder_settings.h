// FolderSettings: every time rule of a folder, so that tests can shrink
// them, with the hooks tests use to stand in for the disk; FolderSummary:
// what the engine reads of a folder without waiting for a scan.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/kit/clock.h"
#include "core/kit/error.h"

namespace tdx {

class TrashCount;  // trash.h

constexpr Dur kSameTime = std::chrono::milliseconds(1500);

struct FolderSettings {
  const Clock* clock = &Clock::real();
  Dur debounce = std::chrono::milliseconds(400);     // quiet time after the last file-system event
  Dur rescanEvery = std::chrono::seconds(120);       // for events that were lost
  Dur retryAfter = std::chrono::milliseconds(2500);  // when a file was too new or a path is missing
  Dur deleteAfter = std::chrono::seconds(2);         // missing this long counts as deleted
  Dur sameTime = kSameTime;                          // modification times this close are the same
  Dur futureSlack = std::chrono::hours(1);           // a time further ahead is indexed as it is
  // Unset: the folder's file system is probed. Tests set it where no file
  // system that ignores case can be mounted.
  std::optional<bool> foldCase;
  // A journal of index changes this small is never folded into the snapshot.
  int64_t journalCompactAt = 4 << 20;
  // Raised by every file this folder moves into the trash; none: not kept.
  std::shared_ptr<TrashCount> trashCount;
  // Stands in for the flush of received bytes (the file, or the folder for
  // a flush of many files at once); tests make it fail. None: the file
  // system's own flush.
  std::function<Status(int fd)> flushReceived;
  // Told of every scan as it begins; tests count them.
  std::function<void()> scanning;
};

struct FolderSummary {
  int64_t gen = 0;
  std::string problem;
  int64_t files = 0;  // live files (not directories, not deletions)
  int64_t bytes = 0;  // their sizes summed
  int64_t hereFiles = 0;  // of those, the ones on this device (not away)
  int64_t hereBytes = 0;
  int64_t localGen = 0;  // moves with every save of the away and pinned sets
  bool onRequest = false;
};

}  // namespace tdx
