// BufConn: a stream whose reads first return the bytes a buffered reader
// already read ahead on it. A conversation that ends in raw bytes (a relay's
// opening, then the relayed link) hands its stream on this way, so the bytes
// that arrived right behind its last message are read first, not lost, and
// the conversation's own buffers can go.
#pragma once
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "core/kit/stream.h"

namespace tdx {

class BufConn final : public Stream {
 public:
  // ahead: what was read from s past the last message. Owns s and closes it
  // when it goes.
  BufConn(std::unique_ptr<Stream> s, std::string ahead) : s_(std::move(s)), ahead_(std::move(ahead)) {}
  ~BufConn() override { s_->close(); }

  Result<size_t> read(void* buf, size_t n) override {
    if (off_ == ahead_.size()) return s_->read(buf, n);
    size_t k = std::min(n, ahead_.size() - off_);
    std::memcpy(buf, ahead_.data() + off_, k);
    off_ += k;
    if (off_ == ahead_.size()) {
      std::string().swap(ahead_);
      off_ = 0;
    }
    return k;
  }
  Status write(const void* buf, size_t n) override { return s_->write(buf, n); }
  Status writeGather(std::span<const WritePiece> pieces) override { return s_->writeGather(pieces); }
  void close() override { s_->close(); }
  void setReadDeadline(Mono t) override { s_->setReadDeadline(t); }
  void setWriteDeadline(Mono t) override { s_->setWriteDeadline(t); }
  std::string localAddr() const override { return s_->localAddr(); }
  std::string remoteAddr() const override { return s_->remoteAddr(); }

 private:
  std::unique_ptr<Stream> s_;
  std::string ahead_;
  size_t off_ = 0;  // bytes of ahead_ already read
};

}  // namespace tdx
