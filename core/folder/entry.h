// Entry: the index record of one relative path, as a folder's index file
// and a peer's "index" message both carry it. Implemented in folder.cpp.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/kit/json_fwd.h"

namespace tdx {

// The device a version was made on. Interned: the index keeps one copy of
// each device ID however many entries name it.
class Origin {
 public:
  Origin() = default;
  Origin(std::string_view id);  // NOLINT: a device ID reads as an origin
  const std::string& str() const;
  bool empty() const { return p_ == nullptr; }
  friend bool operator==(Origin a, Origin b) { return a.p_ == b.p_; }

 private:
  const std::string* p_ = nullptr;
};

// The index record of one relative path; the keys of the index file and of
// the peer protocol's index message are s, m, d, dir, o, b in that order.
struct Entry {
  int64_t size = 0;      // s: bytes; 0 for directories and deletions
  int64_t mtime = 0;     // m: nanoseconds since the Unix epoch
  Origin origin;         // o: device the version was made on
  int64_t base = 0;      // b: the replaced version's time when later than m
  bool deleted = false;  // d
  bool dir = false;      // dir
  // Not part of the record: the number of the last scan that saw the path.
  mutable uint32_t seen = 0;

  // The later of m and b: what a version competes with a deletion by.
  int64_t order() const { return mtime > base ? mtime : base; }
  // A file that is there: neither a deletion nor a folder.
  bool liveFile() const { return !deleted && !dir; }
  // The entry as a compact JSON object, keys in record order, empty ones left out.
  void appendJson(std::string& out) const;
  static Entry fromJson(const Json& j);
  static Entry fromJson(const SortedJson& j);
  friend bool operator==(const Entry& a, const Entry& b) {
    return a.size == b.size && a.mtime == b.mtime && a.origin == b.origin && a.base == b.base &&
           a.deleted == b.deleted && a.dir == b.dir;
  }
};

using Index = std::map<std::string, Entry>;

}  // namespace tdx
