// Reading an index as it streams in: the index file of a folder and a peer's
// "index" message carry the same object from relative path to Entry, and a
// folder of a million files makes that object over a hundred megabytes. The
// reader hands each entry on as soon as it is complete and never builds a
// JSON tree of the whole, so memory is bounded by what the caller keeps.
//
// Any thread may use a reader; one reader serves one document.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/folder/entry.h"
#include "core/kit/error.h"
#include "core/kit/json_fwd.h"

namespace tdx {

// Delivers up to n bytes of the document into buf; 0 is its end.
using ChunkSource = std::function<Result<size_t>(char* buf, size_t n)>;

// The bytes of text, which must outlive the source.
ChunkSource textChunks(std::string_view text);

// A device ID's length in characters: no origin is longer.
inline constexpr size_t kDeviceIdChars = 16;
// Under the wire rules no string inside an index's "files" (a path, an
// origin) may hold more characters than this, far more than any legal one
// needs.
inline constexpr size_t kMaxIndexText = 64 * 1024;

struct IndexReadOptions {
  // Wire rules: a known key holding the wrong type, or a path whose value is
  // not an object, fails the read (Kind::Protocol), as does an origin longer
  // than a device ID or any string of "files" past kMaxIndexText. Without them (the
  // folder's own files), such a value reads as empty and such a path is
  // dropped, as the index file always was read.
  bool strict = false;
  // With it, an origin the check refuses reads as none and is never kept.
  std::function<bool(std::string_view deviceId)> origins;
};

// What surrounds the entries: the document's other top-level members that
// hold a single value (strings, numbers, booleans, null), keyed as written.
struct IndexFrame {
  SortedJson* top = nullptr;  // filled by the reader; owned by the caller
  bool filesSeen = false;     // a "files" member was present
  bool filesNull = false;     // ... and was null
};

// Reads one JSON document from src, handing every entry whose path is
// acceptable (safeRel) to sink in the order written. Fails when the text is
// not one complete JSON object (Kind::Protocol), when src fails, or, under
// the strict rules, on a mistyped value.
Status readIndexStream(const ChunkSource& src, IndexFrame& frame, const IndexReadOptions& opts,
                       const std::function<void(std::string&& rel, Entry&& e)>& sink);

}  // namespace tdx
