// A file read ahead of the one who sends it, or written behind the one who
// receives it: a task of its own moves the bytes between the disk and a few
// buffers, so that the disk and the link's encryption work at the same time
// while memory stays bounded (pieces x piece bytes).
//
// Owner: the one transfer that made it; one caller thread. The tasks are
// stopped and joined when the object goes.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/kit/error.h"
#include "core/kit/task.h"

namespace tdx {

// Buffers passed from one thread that fills them to one that empties them.
class PieceRing {
 public:
  PieceRing(size_t piece, size_t pieces);
  // The filling side: the next empty buffer, waiting for one; empty once the
  // emptying side stopped.
  std::span<uint8_t> empty();
  // The buffer from empty() holds n bytes.
  void fill(size_t n);
  // No more buffers come; why is the filling side's error, if any.
  void finish(Status why = {});
  // The emptying side: the next full buffer, waiting for one; none once the
  // filling side finished and every buffer was taken.
  std::optional<std::span<const uint8_t>> full();
  // The buffer from full() may be filled again.
  void emptied();
  // The emptying side stops; why is its error, if any.
  void stop(Status why = {});
  Status fillErr() const;
  Status emptyErr() const;

 private:
  std::vector<std::vector<uint8_t>> bufs_;
  std::vector<size_t> lens_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  size_t head_ = 0;   // the next buffer to empty
  size_t count_ = 0;  // full buffers
  bool finished_ = false, stopped_ = false;
  Status fillErr_, emptyErr_;
};

// Reads size bytes through read (up to n bytes into p, 0 at the end), on
// the task, ahead of next().
class ReadAhead {
 public:
  using ReadFn = std::function<Result<size_t>(void* p, size_t n)>;
  ReadAhead(ReadFn read, int64_t size, size_t piece, size_t pieces);
  ~ReadAhead();
  // The next bytes of the file (valid until the next call), none at the end,
  // or the read's error. A file shorter than size fails with "short read".
  Result<std::optional<std::span<const uint8_t>>> next();

 private:
  PieceRing ring_;
  bool holding_ = false;
  Task task_;
};

// Writes what the caller puts into its buffers to fd, in order, behind it,
// and asks the system to start writing the file to disk as it goes, so that
// the flush at the end finds little left to do.
class WriteBehind {
 public:
  // Flushes fd to stable storage; an error stops the writing.
  using FlushFn = std::function<Status()>;
  // With flush, the bytes written so far are also flushed as they go, on a
  // task of its own, one flush at a time: a disk whose cache is only
  // emptied by a flush then works through the file while it arrives,
  // instead of all of it at the end.
  WriteBehind(int fd, size_t piece, size_t pieces, FlushFn flush = {});
  ~WriteBehind();
  // A buffer to fill, or the write's error.
  Result<std::span<uint8_t>> buffer();
  // The buffer holds n bytes to write.
  void put(size_t n);
  // Waits until everything put is written, and for a flush under way; the
  // first error of either.
  Status finish();

 private:
  // Asks for a flush of what was written up to written.
  void askFlush(int64_t written);
  void stopFlushing();

  PieceRing ring_;
  FlushFn flush_;
  bool finished_ = false;
  std::mutex flushMu_;  // guards the three below
  std::condition_variable flushCv_;
  int64_t flushAsked_ = 0, flushBegun_ = 0;
  bool flushQuit_ = false;
  Task task_, flusher_;
};

}  // namespace tdx
