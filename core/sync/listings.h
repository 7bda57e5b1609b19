// The listing tree: a directory of JSON files that mirrors, level by level,
// what every synced folder holds, for another process that reads it without
// calling the core. A pass rewrites only files whose content changed and
// moves "version" whenever anything in the tree changed, so a reader polls
// one small file. The writer removes only folder directories it wrote, and
// never touches "requests" or anything else a reader keeps there.
//
// Owner: the facade, from StartListings until it stops; the writer's task
// runs update every `every` until stop() or the engine stops.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "core/kit/clock.h"
#include "core/kit/signal.h"
#include "core/kit/task.h"

namespace tdx {

class Engine;
class FolderState;

struct ListingSettings {
  Dur every = 1s;  // between passes
  const Clock* clock = &Clock::real();
};

// The file name of a directory's listing: the SHA-1 of its relative path
// ("" for the top) in lower-case hex, then ".json".
std::string listingName(const std::string& dir);

class ListingWriter {
 public:
  ListingWriter(std::string dir, Engine& eng, ListingSettings settings = {});
  ~ListingWriter();
  ListingWriter(const ListingWriter&) = delete;
  ListingWriter& operator=(const ListingWriter&) = delete;

  void start();
  // Ends the task and waits for it.
  void stop();
  // One pass over every folder; whether anything in the tree changed.
  bool update();

 private:
  void loop();
  bool writeFolder(FolderState& f);
  bool writeJSON(const std::string& name, const std::string& text);
  // Whether the subdirectory holds only what this writer puts there.
  bool ownsDir(const std::string& name) const;
  bool removeDir(const std::string& name);

  const std::string dir_;
  Engine& eng_;
  const ListingSettings set_;

  std::mutex mu_;  // held for a whole pass; guards everything below
  std::map<std::string, std::string> written_;                  // file in the tree -> SHA-1 of its JSON
  std::map<std::string, std::pair<int64_t, int64_t>> seen_;     // folder ID -> generation and localGen listed
  std::set<std::string> ours_;                                  // folder directories written by this writer
  int64_t version_ = 0;

  Signal stop_;
  Task task_;
};

}  // namespace tdx
