/*
 * Passes stream bytes between application threads and the connection's I/O thread, all under the
 * connection's mu_. read empties the in pieces and write fills the out blocks; neither calls the
 * QUIC library, but notes the stream in streamWork_ or sendReady_ and asks for work with
 * wantWorkLocked. With nothing to read or no room to write they wait on the stream's cv and test
 * every condition again after each wakeup.
 */
#include "core/net/udp/qstream.h"

#include <algorithm>
#include <cstring>

#include "core/kit/stream_errors.h"

namespace tdx {

namespace {

// Received bytes gather in pieces of about this size.
constexpr size_t kInPiece = 64 * 1024;
// Credit goes back to the peer once this much was read, or when the buffer ran dry.
constexpr uint64_t kCreditStep = 64 * 1024;


}  // namespace

// ---- buffers ------------------------------------------------------------------------

void QuicConn::StreamState::take(const uint8_t* d, size_t n) {
  while (n > 0) {
    if (in.empty() || in.back().size() >= kInPiece) {
      in.emplace_back();
      in.back().reserve(std::max(n, kInPiece));
    }
    std::vector<uint8_t>& last = in.back();
    // Filling only the spare capacity keeps the piece from being reallocated. With 60 KiB in a
    // piece of 64 KiB capacity, 10 KiB more splits into 4 KiB here and 6 KiB in a new piece.
    size_t k = std::min(n, std::max(last.capacity() - last.size(), size_t(1)));
    last.insert(last.end(), d, d + k);
    d += k;
    n -= k;
    inBytes += k;
  }
}

size_t QuicConn::StreamState::copyOut(uint8_t* buf, size_t n) {
  size_t done = 0;
  while (done < n && !in.empty()) {
    std::vector<uint8_t>& front = in.front();
    size_t k = std::min(n - done, front.size() - inHead);
    std::memcpy(buf + done, front.data() + inHead, k);
    done += k;
    // A short read only advances inHead, so the rest of the piece need not be shifted.
    inHead += k;
    if (inHead == front.size()) {
      in.pop_front();
      inHead = 0;
    }
  }
  inBytes -= done;
  return done;
}

size_t QuicConn::StreamState::dropIn() {
  size_t n = inBytes;
  in.clear();
  inHead = 0;
  inBytes = 0;
  return n;
}

size_t QuicConn::StreamState::queue(const uint8_t* d, size_t n, size_t room) {
  size_t done = 0;
  n = std::min(n, room);
  while (done < n) {
    if (out.empty() || out.back().used == kBlock) {
      out.push_back(Block{std::make_unique<uint8_t[]>(kBlock), 0});
    }
    Block& b = out.back();
    size_t k = std::min(n - done, kBlock - b.used);
    std::memcpy(b.bytes.get() + b.used, d + done, k);
    b.used += k;
    done += k;
  }
  outEnd += done;
  return done;
}

// Room for writers returns a block at a time, as buffered() still counts the acknowledged part of
// the front block. With two full blocks and outBase 0, an upto of 100000 frees the first and moves
// outBase to 65536; the second waits for 131072.
void QuicConn::StreamState::acked(uint64_t upto) {
  // Only whole blocks go: block i always starts at outBase + i * kBlock.
  while (!out.empty() && out.front().used == kBlock && outBase + kBlock <= upto) {
    out.pop_front();
    outBase += kBlock;
  }
}

// ---- the stream ---------------------------------------------------------------------

QStream::QStream(std::shared_ptr<QuicConn> c, std::shared_ptr<QuicConn::StreamState> s)
    : c_(std::move(c)), s_(std::move(s)) {}

QStream::~QStream() { close(); }

Result<size_t> QStream::read(void* buf, size_t n) {
  if (n == 0) return size_t(0);
  std::unique_lock lk(c_->mu_);
  QuicConn::StreamState& s = *s_;
  for (;;) {
    if (s.closed) return fail(closedError());
    // Buffered bytes come before the peer's end, a reset, a connection error or a passed deadline,
    // so what has arrived can still be read.
    if (s.inBytes > 0) {
      size_t k = s.copyOut(static_cast<uint8_t*>(buf), n);
      // Credit is returned by the I/O thread; a stream the library already
      // forgot still counts against the connection's window.
      if (s.gone) {
        c_->connCredit_ += k;
      } else {
        s.credit += k;
      }
      // Small reads save up their credit, but an empty buffer returns it at once: otherwise less
      // than 64 KiB could be held back while the peer waits for window.
      if (s.gone ? c_->connCredit_ >= kCreditStep || s.inBytes == 0 : s.credit >= kCreditStep || s.inBytes == 0) {
        if (!s.gone) c_->streamWork_.insert(s.id);
        c_->wantWorkLocked();
      }
      return k;
    }
    if (s.finIn) return size_t(0);
    if (s.resetIn)
      return fail(Error("stream reset by peer with code " + std::to_string(*s.resetIn), Kind::Connection));
    if (c_->ended_) return fail(c_->endErr_);
    if (s.gone) return size_t(0);
    if (s.readDeadline == kNoDeadline) {
      s.cv.wait(lk);
    } else if (Clock::real().mono() >= s.readDeadline) {
      return fail(timeoutError());
    } else {
      s.cv.wait_until(lk, s.readDeadline);
    }
  }
}

Status QStream::write(const void* buf, size_t n) {
  const auto* p = static_cast<const uint8_t*>(buf);
  std::unique_lock lk(c_->mu_);
  QuicConn::StreamState& s = *s_;
  const size_t limit = c_->sendBuf_;
  size_t off = 0;
  while (off < n) {
    if (s.closed || s.finOut) return fail(closedError());
    if (c_->ended_) return fail(c_->endErr_);
    if (s.stopIn) return fail(Error("stream stopped by peer", Kind::Connection));
    if (s.gone) return fail(closedError());
    // The comparison keeps the unsigned subtraction from wrapping when the buffer is at or over
    // its limit.
    size_t room = limit > s.buffered() ? limit - s.buffered() : 0;
    if (room > 0) {
      // Success means that all bytes are buffered, not that they were acknowledged. A write that
      // fails later in the loop may already have queued a first part.
      off += s.queue(p + off, n - off, room);
      c_->sendReady_.insert(s.id);
      c_->wantWorkLocked();
      continue;
    }
    if (s.writeDeadline == kNoDeadline) {
      s.cv.wait(lk);
    } else if (Clock::real().mono() >= s.writeDeadline) {
      return fail(timeoutError());
    } else {
      s.cv.wait_until(lk, s.writeDeadline);
    }
  }
  return {};
}

void QStream::close() {
  std::unique_lock lk(c_->mu_);
  QuicConn::StreamState& s = *s_;
  if (s.closed) return;
  s.closed = true;
  if (!s.gone) {
    // The peer reads what was written, then the end; what it still sends is not wanted.
    s.finOut = true;
    s.readStop = true;
    // Unread bytes still count against the connection's window, which all its streams share, so
    // they are credited as if read.
    if (size_t dropped = s.dropIn()) c_->connCredit_ += dropped;
    c_->sendReady_.insert(s.id);
    c_->streamWork_.insert(s.id);
    c_->wantWorkLocked();
  }
  s.cv.notify_all();
}

void QStream::setReadDeadline(Mono t) {
  std::lock_guard lk(c_->mu_);
  s_->readDeadline = t;
  // Wakes a waiting read so that it takes up the new deadline; a writer woken along with it just
  // tests its conditions and waits again.
  s_->cv.notify_all();
}

void QStream::setWriteDeadline(Mono t) {
  std::lock_guard lk(c_->mu_);
  s_->writeDeadline = t;
  s_->cv.notify_all();
}

}  // namespace tdx
