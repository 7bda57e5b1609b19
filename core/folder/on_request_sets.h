// OnRequestSets: what a folder kept on request knows beside its index: the
// mode, the away set (live files indexed but not on disk, with their count
// and bytes) and the pinned set (files and directories always kept here),
// and the state file that keeps both sets ("<folder>.local.json").
//
// Owned by FolderIndex, one per folder, and run under the folder's lock: every
// method REQUIRES: the folder's lock. It never reads the index itself;
// the owner says what a path names when a count depends on it.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

namespace tdx {

class OnRequestSets {
 public:
  // stateFile: where the sets are kept.
  OnRequestSets(std::string stateFile, bool onRequest) : file_(std::move(stateFile)), onRequest_(onRequest) {}

  bool onRequest() const { return onRequest_; }
  void setOnRequest(bool on) { onRequest_ = on; }

  bool isAway(const std::string& rel) const { return !away_.empty() && away_.count(rel) > 0; }
  const std::set<std::string>& away() const { return away_; }
  int64_t awayFiles() const { return awayFiles_; }
  int64_t awayBytes() const { return awayBytes_; }
  // Marks the live file rel of size away; false when it already was.
  bool markAway(const std::string& rel, int64_t size);
  // Drops rel's mark; liveSize is the size of the live file it names, none
  // when it names none. False when rel had no mark.
  bool unmarkAway(const std::string& rel, std::optional<int64_t> liveSize);
  // The index entry of an away path changes: before and after are the sizes
  // of the live file it named and names (none: no live file). An away path
  // stays away only while it names a live file: true when its mark went.
  bool replaced(const std::string& rel, std::optional<int64_t> before, std::optional<int64_t> after);

  // Whether rel or a directory above it is pinned.
  bool pinned(const std::string& rel) const;
  // Whether rel's file is kept here: every file unless on request, else the pinned ones.
  bool keeps(const std::string& rel) const { return !onRequest_ || pinned(rel); }
  void setPinned(const std::string& rel, bool on);

  // Moves on with every change of the sets (the snapshot shows it).
  int64_t localGen() const { return localGen_; }
  void nextGen() { ++localGen_; }

  // Reads the state file: each away path goes to markIfLive (which marks it
  // only when it names a live file), each safe pinned path is kept. A file
  // missing or unreadable leaves the sets empty.
  void load(const std::function<void(const std::string& rel)>& markIfLive);
  // Writes both sets to the state file. Silent on failure: the sets in
  // memory stay right and the next save writes them.
  void write() const;

 private:
  const std::string file_;
  bool onRequest_ = false;
  std::set<std::string> away_;
  std::set<std::string> pinned_;
  int64_t localGen_ = 0;
  int64_t awayFiles_ = 0, awayBytes_ = 0;  // what away_ holds
};

}  // namespace tdx
