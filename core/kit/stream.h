// Stream: a reliable byte stream with deadlines. TCP, TLS, multiplexed and
// relayed streams all implement it, so TLS and the multiplexer run over any.
// read and write may be called from two different threads at once; close may
// be called from any thread and wakes both.
#pragma once
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "core/kit/clock.h"
#include "core/kit/error.h"
#include "core/kit/fsx.h"

namespace tdx {

// The narrow view of a byte source handed to code that must only read (a
// file's bytes arriving inside a conversation, say), never close it or move
// its deadlines.
class Reader {
 public:
  virtual ~Reader() = default;
  // Up to n bytes; 0 means the end.
  virtual Result<size_t> read(void* buf, size_t n) = 0;
};

// One piece of a gathered write.
using WritePiece = std::span<const uint8_t>;

class Stream : public Reader {
 public:
  // Up to n bytes; 0 means the end of the stream. A passed read deadline
  // gives Kind::Timeout, a closed stream Kind::Closed.
  Result<size_t> read(void* buf, size_t n) override = 0;
  // All n bytes or an error.
  virtual Status write(const void* buf, size_t n) = 0;
  // The pieces in order, as one write of them joined would send them; a
  // stream that takes them where they lie (TLS) saves joining them first.
  virtual Status writeGather(std::span<const WritePiece> pieces) {
    for (WritePiece p : pieces)
      if (auto w = write(p.data(), p.size()); !w) return w;
    return {};
  }
  // Idempotent; blocked calls return.
  virtual void close() = 0;
  // kNoDeadline switches the deadline off.
  virtual void setReadDeadline(Mono t) = 0;
  virtual void setWriteDeadline(Mono t) = 0;
  virtual std::string localAddr() const { return {}; }
  virtual std::string remoteAddr() const { return {}; }
};

// Reads exactly n bytes; an early end is Kind::Closed "unexpected EOF".
Status readFull(Reader& r, void* buf, size_t n);

// A stream over a socket descriptor (TCP connection, socketpair end). It
// holds that one descriptor and no other, so a connection costs the process
// exactly one. A waiting call sleeps on the socket until it is ready or the
// deadline comes, and on nothing else: close wakes it by shutting the socket
// down, and a deadline moved by another thread reaches it through a signal
// to the waiting thread (kept blocked but while it sleeps, so it interrupts
// no other call).
class FdStream : public Stream {
 public:
  explicit FdStream(int fd);
  ~FdStream() override;
  Result<size_t> read(void* buf, size_t n) override;
  Status write(const void* buf, size_t n) override;
  void close() override;
  void setReadDeadline(Mono t) override;
  void setWriteDeadline(Mono t) override;
  std::string localAddr() const override;
  std::string remoteAddr() const override;
  int fd() const { return fd_.get(); }
  // For a non-blocking connect in progress: waits for its outcome.
  Status waitConnected(Mono deadline);

 private:
  // The thread waiting in a read or a write, so that moving that deadline
  // can wake it; guarded by waitMu_.
  struct Waiter {
    bool waiting = false;
    pthread_t thread{};
  };
  Status waitFor(short events, const std::atomic<int64_t>& deadline, Waiter* waiter);
  void wakeLocked(const Waiter& w);
  UniqueFd fd_;
  std::atomic<int64_t> readDeadline_;
  std::atomic<int64_t> writeDeadline_;
  std::atomic<bool> closed_{false};
  std::mutex waitMu_;
  Waiter reader_, writer_;
};

// Dials host:port over TCP before the deadline.
Result<std::unique_ptr<FdStream>> dialTcp(const std::string& host, int port, Mono deadline);
// A connected pair of socket streams.
std::pair<std::unique_ptr<FdStream>, std::unique_ptr<FdStream>> socketPair();
// A connected pair of in-memory streams (no descriptor), for streams that
// are not sockets (relays, multiplexed streams) and for tests.
std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>> memPipe();

// "ip:port" of a socket address ("[v6]:port" for IPv6; mapped IPv4 shown as IPv4).
std::string sockaddrText(const void* sa, unsigned len);

}  // namespace tdx
