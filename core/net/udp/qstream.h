// QUIC links and their streams. A QuicLink is the Link (see link.h) over one
// QUIC connection; each of its streams is a QStream, a bidirectional QUIC
// stream used as a byte stream.
//
// A QStream's bytes pass through buffers that the transport's I/O thread
// fills and drains (see quic.h): what the application wrote stays buffered
// until the peer acknowledged it, and receive credit goes back to the peer
// only as the application reads. read and write may run on two threads at
// once; close may be called from any thread and wakes both.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/kit/clock.h"
#include "core/kit/stream.h"
#include "core/net/link.h"
#include "core/net/udp/quic.h"

namespace tdx {

// One stream's buffers, shared by its QStream and the I/O thread; every
// field is guarded by the connection's mu_.
struct QuicConn::StreamState {
  explicit StreamState(int64_t streamId) : id(streamId) {}
  const int64_t id;
  std::condition_variable cv;  // readers and writers

  // Received bytes not yet read, in order.
  std::deque<std::vector<uint8_t>> in;
  size_t inHead = 0;   // read part of in.front()
  size_t inBytes = 0;  // unread in all of in
  bool finIn = false;  // the peer's end arrived after the buffered bytes
  std::optional<uint64_t> resetIn;  // the peer abandoned its side with this code
  uint64_t credit = 0;   // read, not yet returned to the peer
  bool readStop = false;      // the reading side is closed: the peer is asked to stop
  bool readStopSent = false;

  // Written bytes from the oldest unacknowledged one: fixed blocks that never
  // move, since the QUIC library reads them until they are acknowledged.
  struct Block {
    std::unique_ptr<uint8_t[]> bytes;
    size_t used = 0;
  };
  static constexpr size_t kBlock = 64 * 1024;
  std::deque<Block> out;
  uint64_t outBase = 0;  // stream offset of out.front()'s first byte
  uint64_t outEnd = 0;   // offset after the last byte written
  uint64_t outSent = 0;  // offset up to which the library has the bytes
  bool finOut = false;   // no more writes: the end goes after the bytes
  bool finSent = false;
  std::optional<uint64_t> stopIn;  // the peer asked this side to stop sending (code not known: 0)

  bool closed = false;  // the application closed its handle
  bool gone = false;    // the library is done with the stream
  Mono readDeadline = kNoDeadline;
  Mono writeDeadline = kNoDeadline;

  // Received bytes from the library.
  void take(const uint8_t* d, size_t n);
  // Up to n unread bytes into buf.
  size_t copyOut(uint8_t* buf, size_t n);
  // Drops every unread byte; returns how many.
  size_t dropIn();
  // Up to n bytes appended to the send buffer; returns how many.
  size_t queue(const uint8_t* d, size_t n, size_t room);
  // Bytes up to upto acknowledged: whole blocks before it are freed.
  void acked(uint64_t upto);
  // Whether the library has bytes or the end still to take.
  bool sendDue() const { return outSent < outEnd || (finOut && !finSent); }
  size_t buffered() const { return size_t(outEnd - outBase); }
};

class QStream final : public Stream {
 public:
  QStream(std::shared_ptr<QuicConn> c, std::shared_ptr<QuicConn::StreamState> s);
  ~QStream() override;

  Result<size_t> read(void* buf, size_t n) override;
  Status write(const void* buf, size_t n) override;
  // Stops the receiving side (code 0) and ends the sending side after the
  // bytes written so far: the peer reads them, then the end.
  void close() override;
  void setReadDeadline(Mono t) override;
  void setWriteDeadline(Mono t) override;
  std::string localAddr() const override { return c_->localAddr(); }
  std::string remoteAddr() const override { return c_->remoteAddr(); }
  int64_t id() const { return s_->id; }

 private:
  const std::shared_ptr<QuicConn> c_;
  const std::shared_ptr<QuicConn::StreamState> s_;
};

// The Link over a QUIC connection. Close ends the connection with
// application code 0.
class QuicLink final : public Link {
 public:
  QuicLink(std::shared_ptr<QuicConn> c, std::string peer, Path path)
      : c_(std::move(c)), peer_(std::move(peer)), path_(std::move(path)) {}
  ~QuicLink() override { c_->close(0); }

  Result<std::unique_ptr<Stream>> Accept(const Context& ctx) override { return c_->acceptStream(ctx); }
  Status Close() override {
    c_->close(0);
    return {};
  }
  Signal& Done() override { return c_->done(); }
  std::string ID() const override { return c_->linkID(); }
  Result<std::unique_ptr<Stream>> Open(const Context& ctx) override { return c_->openStream(ctx); }
  Path path() const override { return path_; }
  std::string Peer() const override { return peer_; }
  const std::shared_ptr<QuicConn>& conn() const { return c_; }

 private:
  const std::shared_ptr<QuicConn> c_;
  const std::string peer_;
  const Path path_;
};

}  // namespace tdx
