#include "core/net/tls.h"

#include <array>
#include <cerrno>
#include <cstring>

#include "core/kit/stream_errors.h"
#include "core/net/link.h"

namespace tdx {

namespace {

// How long close waits to hand over its close_notify before it closes the
// stream beneath anyway.
constexpr Dur kCloseNotifyWait = 5s;
// How much is read beneath at once, and how much a write gathers before it
// hands records on: many TLS records per system call.
constexpr size_t kReadAhead = 256 * 1024;
constexpr size_t kGather = 256 * 1024;
// The largest plaintext of one TLS record.
constexpr size_t kRecord = 16 * 1024;


bool transportFailure(int rc) {
  return rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_PULL_ERROR || rc == GNUTLS_E_PUSH_ERROR || rc == GNUTLS_E_TIMEDOUT;
}

}  // namespace

Result<std::unique_ptr<TlsStream>> TlsStream::handshake(std::unique_ptr<Stream> raw, const PeerCheck& check,
                                                        bool dialer, Dur timeout, Dur firstBytes) {
  std::unique_ptr<TlsStream> t(new TlsStream(std::move(raw)));
  if (auto ok = t->run(check, dialer, timeout, firstBytes); !ok) return fail(ok.error());
  return t;
}

Status TlsStream::run(const PeerCheck& check, bool dialer, Dur timeout, Dur firstBytes) {
  const Mono deadline = Clock::real().deadlineAfter(timeout);
  setReadDeadline(deadline);
  raw_->setWriteDeadline(deadline);
  auto refuse = [&](Error e) {
    closed_.store(true);
    raw_->close();
    return fail(std::move(e));
  };
  if (!dialer && firstBytes < timeout) {
    // The hello's first bytes wait in the read-ahead buffer for GnuTLS.
    setReadDeadline(Clock::real().deadlineAfter(firstBytes));
    if (auto r = readAhead(kNoDeadline); !r) return refuse(r.error());
    setReadDeadline(deadline);
  }

  if (int rc = gnutls_init(&s_, dialer ? GNUTLS_CLIENT : GNUTLS_SERVER); rc < 0) {
    s_ = nullptr;
    return refuse(Error(std::string("TLS session: ") + gnutls_strerror(rc), Kind::Protocol));
  }
  peer_.check = check;
  if (auto ok = TLSConfig(s_, peer_, !dialer); !ok) return refuse(ok.error());
  gnutls_transport_set_ptr(s_, this);
  gnutls_transport_set_push_function(s_, pushCb);
  gnutls_transport_set_pull_function(s_, pullCb);
  gnutls_transport_set_pull_timeout_function(s_, pullTimeoutCb);
  // The deadline on the stream beneath bounds the handshake, not a timer of GnuTLS.
  gnutls_handshake_set_timeout(s_, GNUTLS_INDEFINITE_TIMEOUT);

  for (;;) {
    pullErr_ = Error();
    int rc = gnutls_handshake(s_);
    if (rc == GNUTLS_E_SUCCESS) break;
    bool retry = rc == GNUTLS_E_AGAIN ? pullErr_.text().empty()
                                      : rc != GNUTLS_E_TIMEDOUT && !gnutls_error_is_fatal(rc);
    if (retry) continue;
    Error e = !peer_.err.text().empty() ? peer_.err : failure(rc, true);
    // GnuTLS leaves telling the peer to us.
    if (!transportFailure(rc)) gnutls_alert_send_appropriate(s_, rc);
    return refuse(std::move(e));
  }

  peerId_ = peerFromState(s_);
  linkId_ = tdx::linkID(s_);
  setReadDeadline(kNoDeadline);
  raw_->setWriteDeadline(kNoDeadline);
  return {};
}

TlsStream::~TlsStream() {
  close();
  if (s_) gnutls_deinit(s_);
}

// The error behind a failed GnuTLS call: the stream's own error when the
// stream beneath failed, else GnuTLS's. Only the receiving side looks at
// pullErr_.
Error TlsStream::failure(int rc, bool reading) {
  if (closed_.load()) return closedError();
  if (rc == GNUTLS_E_PUSH_ERROR) {
    std::lock_guard lk(pushMu_);
    if (!pushErr_.text().empty()) return pushErr_;
  }
  if (reading && (rc == GNUTLS_E_PULL_ERROR || rc == GNUTLS_E_AGAIN) && !pullErr_.text().empty()) return pullErr_;
  if (rc == GNUTLS_E_TIMEDOUT || rc == GNUTLS_E_AGAIN) return timeoutError();
  if (reading && rc == GNUTLS_E_FATAL_ALERT_RECEIVED) {
    const char* alert = gnutls_alert_get_name(gnutls_alert_get(s_));
    return Error(std::string(gnutls_strerror(rc)) + " (" + (alert ? alert : "unknown") + ")", Kind::Protocol);
  }
  if (rc == GNUTLS_E_PREMATURE_TERMINATION || rc == GNUTLS_E_PULL_ERROR || rc == GNUTLS_E_PUSH_ERROR)
    return Error(gnutls_strerror(rc), Kind::Connection);
  return Error(gnutls_strerror(rc), Kind::Protocol);
}

Result<size_t> TlsStream::read(void* buf, size_t n) {
  if (n == 0) return size_t(0);
  std::lock_guard lk(readMu_);
  for (;;) {
    if (closed_.load()) return fail(closedError());
    if (readFailed_) return fail(*readFailed_);
    if (readEnded_) return size_t(0);
    pullErr_ = Error();
    ssize_t rc = gnutls_record_recv(s_, buf, n);
    if (rc > 0) return size_t(rc);
    if (rc == 0 || rc == GNUTLS_E_PREMATURE_TERMINATION) {
      readEnded_ = true;
      continue;
    }
    if (rc == GNUTLS_E_AGAIN && pullErr_.text().empty()) continue;
    // A passed deadline leaves the record half read; a later read goes on with it.
    if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_TIMEDOUT) return fail(failure(int(rc), true));
    if (!gnutls_error_is_fatal(int(rc))) continue;
    readFailed_ = failure(int(rc), true);
  }
}

// One caller at a time gathers records and hands them beneath before it
// returns.
template <class Fn>
Status TlsStream::writing(Fn&& body) {
  std::lock_guard lk(writeMu_);
  {
    std::lock_guard plk(pushMu_);
    gathering_ = true;
  }
  body();
  {
    std::lock_guard plk(pushMu_);
    gathering_ = false;
    if (writeFailed_) {
      out_.clear();  // the connection cannot write again: half records go nowhere
    } else if (auto f = flushLocked(); !f) {
      writeFailed_ = closed_.load() ? closedError() : f.error();
    }
  }
  if (closed_.load()) return fail(closedError());
  if (writeFailed_) return fail(*writeFailed_);
  return {};
}

bool TlsStream::sendLocked(const uint8_t* p, size_t n) {
  size_t off = 0;
  while (off < n && !closed_.load() && !writeFailed_) {
    // After GNUTLS_E_AGAIN the same call is repeated, which this loop does.
    ssize_t rc = gnutls_record_send(s_, p + off, n - off);
    if (rc >= 0) {
      off += size_t(rc);
      continue;
    }
    if (!gnutls_error_is_fatal(int(rc)) && !transportFailure(int(rc))) continue;
    writeFailed_ = failure(int(rc), false);
  }
  return off == n;
}

Status TlsStream::write(const void* buf, size_t n) {
  return writing([&] { sendLocked(static_cast<const uint8_t*>(buf), n); });
}

Status TlsStream::writeGather(std::span<const WritePiece> pieces) {
  return writing([&] {
    // A piece shorter than a record waits here for what follows it, so that
    // a frame's header and its payload leave as one record, not two.
    std::array<uint8_t, kRecord> stage;
    size_t staged = 0;
    for (WritePiece piece : pieces) {
      const uint8_t* p = piece.data();
      size_t n = piece.size();
      if (staged > 0 || n < kRecord) {
        size_t k = std::min(n, kRecord - staged);
        std::memcpy(stage.data() + staged, p, k);
        staged += k;
        p += k;
        n -= k;
        if (staged == kRecord) {
          if (!sendLocked(stage.data(), staged)) return;
          staged = 0;
        }
      }
      if (n > 0 && !sendLocked(p, n)) return;
    }
    if (staged > 0) sendLocked(stage.data(), staged);
  });
}

Status TlsStream::flushLocked() {
  if (out_.empty()) return {};
  auto w = raw_->write(out_.data(), out_.size());
  out_.clear();
  if (!w) pushErr_ = w.error();
  return w;
}

void TlsStream::close() {
  if (closed_.exchange(true)) return;
  if (s_ && writeMu_.try_lock()) {
    if (!writeFailed_) {
      raw_->setWriteDeadline(Clock::real().deadlineAfter(kCloseNotifyWait));
      gnutls_bye(s_, GNUTLS_SHUT_WR);
    }
    writeMu_.unlock();
  }
  raw_->close();
}

void TlsStream::setReadDeadline(Mono t) {
  std::lock_guard lk(deadlineMu_);
  readDeadline_ = t;
  rawReadDeadline_ = std::min(t, pullLimit_);
  raw_->setReadDeadline(rawReadDeadline_);  // also wakes a read waiting beneath
}

void TlsStream::setWriteDeadline(Mono t) { raw_->setWriteDeadline(t); }

Result<size_t> TlsStream::rawRead(void* data, size_t n, Mono limit) {
  {
    std::lock_guard lk(deadlineMu_);
    pullLimit_ = limit;
    Mono effective = std::min(readDeadline_, limit);
    if (effective != rawReadDeadline_) {
      rawReadDeadline_ = effective;
      raw_->setReadDeadline(effective);
    }
  }
  auto r = raw_->read(data, n);
  if (limit != kNoDeadline) {
    std::lock_guard lk(deadlineMu_);
    pullLimit_ = kNoDeadline;  // the next read puts the caller's deadline back
  }
  return r;
}

Result<size_t> TlsStream::readAhead(Mono limit) {
  if (!in_) in_ = std::make_unique<uint8_t[]>(kReadAhead);
  inPos_ = inEnd_ = 0;
  auto r = rawRead(in_.get(), kReadAhead, limit);
  if (r) {
    inEnd_ = *r;
    if (*r == 0) rawEnded_ = true;
  }
  return r;
}

ssize_t TlsStream::pull(void* data, size_t n) {
  if (inPos_ == inEnd_ && !rawEnded_) {
    if (auto r = readAhead(kNoDeadline); !r) {
      pullErr_ = r.error();
      // A passed deadline may be lifted and the read repeated; anything else ends the session.
      errno = r.error().is(Kind::Timeout) ? EAGAIN : EIO;
      return -1;
    }
  }
  size_t k = std::min(n, inEnd_ - inPos_);
  if (k > 0) std::memcpy(data, in_.get() + inPos_, k);
  inPos_ += k;
  return ssize_t(k);
}

int TlsStream::pullTimeout(unsigned ms) {
  if (inPos_ < inEnd_ || rawEnded_) return 1;
  Mono limit = ms == GNUTLS_INDEFINITE_TIMEOUT ? kNoDeadline : Clock::real().deadlineAfter(std::chrono::milliseconds(ms));
  if (auto r = readAhead(limit); !r) {
    if (r.error().is(Kind::Timeout)) return 0;
    pullErr_ = r.error();
    errno = EIO;
    return -1;
  }
  return 1;
}

ssize_t TlsStream::pushCb(gnutls_transport_ptr_t p, const void* data, size_t n) {
  auto* t = static_cast<TlsStream*>(p);
  std::lock_guard lk(t->pushMu_);
  if (t->gathering_) {
    const auto* p = static_cast<const uint8_t*>(data);
    t->out_.insert(t->out_.end(), p, p + n);
    if (t->out_.size() < kGather || t->flushLocked()) return ssize_t(n);
    errno = EIO;
    return -1;
  }
  if (auto w = t->raw_->write(data, n); !w) {
    t->pushErr_ = w.error();
    errno = EIO;  // the record is half sent: the session cannot write again
    return -1;
  }
  return ssize_t(n);
}

ssize_t TlsStream::pullCb(gnutls_transport_ptr_t p, void* data, size_t n) {
  return static_cast<TlsStream*>(p)->pull(data, n);
}

int TlsStream::pullTimeoutCb(gnutls_transport_ptr_t p, unsigned ms) {
  return static_cast<TlsStream*>(p)->pullTimeout(ms);
}

}  // namespace tdx
