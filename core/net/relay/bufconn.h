// BufConn: a stream whose reads come first from a buffered reader that
// already read ahead on it. A conversation that ends in raw bytes (a relay's
// opening, then the relayed link) hands its stream on this way, so the bytes
// that arrived right behind its last message are read first, not lost.
#pragma once
#include <memory>

#include "core/kit/bufio.h"
#include "core/kit/stream.h"

namespace tdx {

class BufConn final : public Stream {
 public:
  // r reads s; owner keeps both alive (and closes s when it goes).
  BufConn(Stream& s, BufReader& r, std::shared_ptr<void> owner) : s_(s), r_(r), owner_(std::move(owner)) {}
  ~BufConn() override { s_.close(); }

  Result<size_t> read(void* buf, size_t n) override {
    // Once the reader is drained it only adds a copy.
    if (r_.buffered() > 0) return r_.read(buf, n);
    return s_.read(buf, n);
  }
  Status write(const void* buf, size_t n) override { return s_.write(buf, n); }
  Status writeGather(std::span<const WritePiece> pieces) override { return s_.writeGather(pieces); }
  void close() override { s_.close(); }
  void setReadDeadline(Mono t) override { s_.setReadDeadline(t); }
  void setWriteDeadline(Mono t) override { s_.setWriteDeadline(t); }
  std::string localAddr() const override { return s_.localAddr(); }
  std::string remoteAddr() const override { return s_.remoteAddr(); }

 private:
  Stream& s_;
  BufReader& r_;
  std::shared_ptr<void> owner_;
};

}  // namespace tdx
