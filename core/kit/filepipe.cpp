/*
 * Passes file bytes between a caller and a background task through a fixed ring of buffers, so
 * that both sides work at once and the faster one waits. The filling side calls empty() and then
 * fill(), the emptying side full() and then emptied(); the bytes themselves are touched outside
 * the lock. ReadAhead fills the ring on its task and hands the pieces to the caller; WriteBehind
 * does the reverse and may run a second task for flushes. Each side leaves its first error in the
 * ring, where the other finds it.
 */
#include "core/kit/filepipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/kit/fsx.h"

namespace tdx {

namespace {

// How much is written before the system is asked to start putting it on disk.
constexpr int64_t kWritebackStep = int64_t(8) << 20;
// How much more is written before the next flush is asked for. Flushes run
// one at a time, so a disk that flushes slowly simply gets fewer of them.
constexpr int64_t kFlushStep = int64_t(32) << 20;

}  // namespace

// Both numbers have to be above zero: an empty span is how empty() tells of a stop, and with no
// buffers it would wait until one.
PieceRing::PieceRing(size_t piece, size_t pieces) : bufs_(pieces, std::vector<uint8_t>(piece)), lens_(pieces) {}

std::span<uint8_t> PieceRing::empty() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return stopped_ || count_ < bufs_.size(); });
  if (stopped_) return {};
  return bufs_[(head_ + count_) % bufs_.size()];
}

void PieceRing::fill(size_t n) {
  std::lock_guard lk(mu_);
  // The same slot empty() gave out, even if emptied() ran in between, since that moves head_ up
  // and count_ down by one. With 3 buffers, head_ 2 and count_ 2 give slot 1, and so do head_ 0
  // and count_ 1.
  lens_[(head_ + count_) % bufs_.size()] = n;
  ++count_;
  cv_.notify_all();
}

void PieceRing::finish(Status why) {
  std::lock_guard lk(mu_);
  finished_ = true;
  if (!why && fillErr_) fillErr_ = std::move(why);
  cv_.notify_all();
}

std::optional<std::span<const uint8_t>> PieceRing::full() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return stopped_ || count_ > 0 || finished_; });
  // After finish() the full buffers are still handed out first; after stop() they are dropped.
  if (stopped_ || count_ == 0) return std::nullopt;
  return std::span<const uint8_t>(bufs_[head_].data(), lens_[head_]);
}

void PieceRing::emptied() {
  std::lock_guard lk(mu_);
  head_ = (head_ + 1) % bufs_.size();
  --count_;
  cv_.notify_all();
}

void PieceRing::stop(Status why) {
  std::lock_guard lk(mu_);
  stopped_ = true;
  if (!why && emptyErr_) emptyErr_ = std::move(why);
  cv_.notify_all();
}

Status PieceRing::fillErr() const {
  std::lock_guard lk(mu_);
  return fillErr_;
}

Status PieceRing::emptyErr() const {
  std::lock_guard lk(mu_);
  return emptyErr_;
}

ReadAhead::ReadAhead(ReadFn read, int64_t size, size_t piece, size_t pieces) : ring_(piece, pieces) {
  task_.start("read-ahead", [this, read = std::move(read), size] {
    for (int64_t left = size; left > 0;) {
      std::span<uint8_t> buf = ring_.empty();
      if (buf.empty()) return;
      size_t want = size_t(std::min<int64_t>(left, int64_t(buf.size())));
      auto got = read(buf.data(), want);
      if (!got || *got == 0) return ring_.finish(got ? fail("short read") : fail(got.error()));
      ring_.fill(*got);
      left -= int64_t(*got);
    }
    ring_.finish();
  });
}

ReadAhead::~ReadAhead() {
  ring_.stop();
  task_.join();
}

Result<std::optional<std::span<const uint8_t>>> ReadAhead::next() {
  // The previous piece goes back only now, because the caller may read it until this call.
  if (holding_) ring_.emptied();
  holding_ = false;
  auto piece = ring_.full();
  if (!piece) {
    if (auto e = ring_.fillErr(); !e) return fail(e.error());
    return std::optional<std::span<const uint8_t>>();
  }
  holding_ = true;
  return piece;
}

WriteBehind::WriteBehind(int fd, size_t piece, size_t pieces, FlushFn flush)
    : ring_(piece, pieces), flush_(std::move(flush)) {
  task_.start("write-behind", [this, fd] {
    int64_t written = 0, started = 0, asked = 0;
    while (auto piece = ring_.full()) {
      if (auto w = writeAll(fd, std::string_view(reinterpret_cast<const char*>(piece->data()), piece->size())); !w)
        return ring_.stop(w);
      ring_.emptied();
      // piece is a span of its own, so its size still holds after the buffer went back.
      written += int64_t(piece->size());
      if (written - started >= kWritebackStep) {
        (void)::sync_file_range(fd, started, written - started, SYNC_FILE_RANGE_WRITE);
        started = written;
      }
      if (flush_ && written - asked >= kFlushStep) {
        askFlush(written);
        asked = written;
      }
    }
    ring_.stop();
  });
  if (!flush_) return;
  flusher_.start("write-flush", [this] {
    std::unique_lock lk(flushMu_);
    for (;;) {
      flushCv_.wait(lk, [&] { return flushQuit_ || flushAsked_ > flushBegun_; });
      if (flushQuit_) return;
      // Set before the flush runs, so that a request made meanwhile brings another. Requests at 64
      // and 96 MiB during one slow flush end in a single further one.
      flushBegun_ = flushAsked_;
      lk.unlock();
      Status flushed = flush_();
      lk.lock();
      // The flush that failed may have taken the error from the file for
      // good: the writing stops, so that it is reported here.
      if (!flushed) return ring_.stop(flushed);
    }
  });
}

void WriteBehind::askFlush(int64_t written) {
  std::lock_guard lk(flushMu_);
  flushAsked_ = written;
  flushCv_.notify_all();
}

void WriteBehind::stopFlushing() {
  {
    std::lock_guard lk(flushMu_);
    flushQuit_ = true;
    flushCv_.notify_all();
  }
  flusher_.join();
}

WriteBehind::~WriteBehind() {
  if (!finished_) ring_.finish(fail("abandoned"));
  // Full buffers not yet written are dropped here, unless finish() has already seen them out.
  ring_.stop();
  task_.join();
  stopFlushing();
}

Result<std::span<uint8_t>> WriteBehind::buffer() {
  std::span<uint8_t> buf = ring_.empty();
  if (buf.empty()) {
    if (auto e = ring_.emptyErr(); !e) return fail(e.error());
    return fail("write stopped");
  }
  return buf;
}

void WriteBehind::put(size_t n) { ring_.fill(n); }

Status WriteBehind::finish() {
  finished_ = true;
  ring_.finish();
  task_.join();
  // What was asked and not yet begun is left to the caller's own flush.
  stopFlushing();
  // Read last, because a flush that was still running in stopFlushing() may have added its error.
  return ring_.emptyErr();
}

}  // namespace tdx
