// The sync server: answers a peer's "sync" stream, the index of a folder and
// the bytes of single files, from the folders in the folder table. A file is
// served only while it still matches its index entry, and never through a
// link inside the folder.
//
// Owned by the engine; serve runs on the task of the accepted stream, one
// per stream. It holds no lock of its own.
#pragma once
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "core/folder/arrival.h"
#include "core/kit/clock.h"
#include "core/sync/folder_table.h"
#include "core/sync/proto.h"

namespace tdx {

struct ServeSettings {
  Dur serveIdle = 120s;   // waiting for the next request on a "sync" stream
  Dur serveChunk = 30s;   // each chunk of a file written, and of an index
  uint32_t indexLimit = kMaxIndexLen;  // the largest index answer written
  // An index answer is encoded and sent this many bytes at a time, each
  // batch under one take of the folder's lock.
  size_t indexBatch = kSessionBuf;
  // Told before each batch of an index answer but the first; tests change
  // the folder there.
  std::function<void()> betweenIndexBatches;
};

class SyncServer {
 public:
  SyncServer(ServeSettings settings, Dur sameTime, const Clock& clock, FolderTable& folders);

  // Answers requests until the peer says "bye", goes quiet or the stream
  // fails; the caller closes the stream.
  void serve(Session& s);
  // How many files peers have asked for so far.
  int64_t gets() const { return gets_.load(); }

 private:
  Status sendFile(Session& s, FolderState& f, const std::string& rel, std::vector<char>& buf);
  // The same for an item of a source folder, read from its source.
  Status sendSourceFile(Session& s, FolderState& f, const std::string& rel, const Entry& e, std::vector<char>& buf);
  // The "file" header and size bytes from read, in chunks.
  Status sendBytes(Session& s, const Entry& e, int64_t size, const ByteSource& read, std::vector<char>& buf);

  const ServeSettings set_;
  const Dur sameTime_;
  const Clock& clock_;
  FolderTable& folders_;
  std::atomic<int64_t> gets_{0};
};

}  // namespace tdx
