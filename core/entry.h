// Entry: the index record of one relative path, as a folder's index file
// and a peer's "index" message both carry it.
#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "core/kit/json.h"

namespace tdx {

struct Entry {
  int64_t Size = 0;    // "s"; 0 for directories and deletions
  int64_t MTime = 0;   // "m"; nanoseconds since the Unix epoch
  bool Deleted = false;  // "d"
  bool Dir = false;      // "dir"
  std::string Origin;    // "o": the device on which this version was made
  int64_t Base = 0;      // "b": the replaced version's time when later than MTime

  // A version competes with a deletion by the later of its two times.
  int64_t order() const { return MTime > Base ? MTime : Base; }
  // Keys in the order s, m, d, dir, o, b; the last four left out when empty.
  Json toJson() const;
  bool operator==(const Entry&) const = default;
};

// Relative path to Entry; std::map keeps the keys in the sorted order the
// JSON is written in.
using Index = std::map<std::string, Entry>;

Json indexJson(const Index& files);

}  // namespace tdx
