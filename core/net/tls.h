// TLS 1.3 over any byte stream: the peer-link handshake with the device
// identity and the peer check, after which the connection is itself a Stream
// (the multiplexer runs on it).
//
// A TlsStream owns the stream beneath it; closing one closes both. read and
// write may run on two threads at once (GnuTLS allows one receiving and one
// sending thread per session); close may be called from any thread and wakes
// both. The owner destroys it only when no call is running.
#pragma once
#include <gnutls/gnutls.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/id/identity.h"
#include "core/kit/clock.h"
#include "core/kit/error.h"
#include "core/kit/stream.h"

namespace tdx {

class TlsStream : public Stream {
 public:
  // Runs the TLS client (dialer) or server handshake on raw within timeout.
  // On failure raw is closed and the error is the peer check's refusal when
  // the check refused, else the transport's or GnuTLS's error ("i/o timeout"
  // of Kind::Timeout when the deadline passed).
  //
  // Under TLS 1.3 the client's handshake ends before the server has judged
  // the client's certificate: a refusal by the server reaches the client as
  // an error of its first read.
  //
  // The server gives up when no byte of the client's hello has come within
  // firstBytes (when shorter than timeout), so that a silent connection
  // holds its place only briefly.
  static Result<std::unique_ptr<TlsStream>> handshake(std::unique_ptr<Stream> raw, const PeerCheck& check,
                                                      bool dialer, Dur timeout = 15s, Dur firstBytes = 15s);
  ~TlsStream() override;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // The peer's device ID, from the certificate it presented.
  Result<std::string> peerId() const { return peerId_; }
  // 16 lower-case hex characters, the same at both ends of this connection
  // and different for every other; "" when the key export failed.
  const std::string& linkID() const { return linkId_; }
  // For inspection only (negotiated protocol, version); never for I/O.
  gnutls_session_t session() const { return s_; }

  // 0 at the end of the stream: the peer's close_notify, or the end of the
  // stream beneath without one.
  Result<size_t> read(void* buf, size_t n) override;
  // A write that fails (a passed deadline included) leaves the connection
  // unable to write: every later write fails the same way.
  Status write(const void* buf, size_t n) override;
  // Short pieces share a record with what follows them (the multiplexer's
  // headers with their payload); long ones are encrypted where they lie.
  Status writeGather(std::span<const WritePiece> pieces) override;
  // Sends close_notify unless a write is under way (then close only breaks
  // it), then closes the stream beneath.
  void close() override;
  void setReadDeadline(Mono t) override;
  void setWriteDeadline(Mono t) override;
  std::string localAddr() const override { return raw_->localAddr(); }
  std::string remoteAddr() const override { return raw_->remoteAddr(); }

 private:
  explicit TlsStream(std::unique_ptr<Stream> raw) : raw_(std::move(raw)) {}
  Status run(const PeerCheck& check, bool dialer, Dur timeout, Dur firstBytes);
  Error failure(int rc, bool reading);

  // GnuTLS transport callbacks.
  static ssize_t pushCb(gnutls_transport_ptr_t p, const void* data, size_t n);
  static ssize_t pullCb(gnutls_transport_ptr_t p, void* data, size_t n);
  static int pullTimeoutCb(gnutls_transport_ptr_t p, unsigned ms);
  ssize_t pull(void* data, size_t n);
  int pullTimeout(unsigned ms);
  Result<size_t> rawRead(void* data, size_t n, Mono limit);
  // Refills in_ from the stream beneath, waiting until limit at most.
  Result<size_t> readAhead(Mono limit);

  std::unique_ptr<Stream> raw_;
  PeerSession peer_;  // the session's pointer names it; outlives s_
  gnutls_session_t s_ = nullptr;
  Result<std::string> peerId_;
  std::string linkId_;
  std::atomic<bool> closed_{false};

  // The receiving side: one caller of gnutls_record_recv at a time. The
  // fields below it are touched only by that caller (through pull).
  std::mutex readMu_;
  // Bytes read from the stream beneath ahead of GnuTLS: one read fetches
  // many records, not one.
  std::unique_ptr<uint8_t[]> in_;
  size_t inPos_ = 0, inEnd_ = 0;
  bool rawEnded_ = false;  // the stream beneath reached its end
  Error pullErr_;          // the last failed read beneath; empty text when none
  bool readEnded_ = false;
  std::optional<Error> readFailed_;

  // The sending side: one caller of gnutls_record_send or gnutls_bye at a time.
  std::mutex writeMu_;
  std::optional<Error> writeFailed_;

  // Whole pushes to the stream beneath: the receiving side may answer a key
  // update while the sending side writes.
  std::mutex pushMu_;
  Error pushErr_;  // the last failed write beneath; guarded by pushMu_
  // While write runs, records gather here and go beneath in large writes.
  bool gathering_ = false;  // guarded by pushMu_
  std::vector<uint8_t> out_;  // guarded by pushMu_
  Status flushLocked();
  // Under writeMu_: records of p, gathered; false once writing failed.
  bool sendLocked(const uint8_t* p, size_t n);
  template <class Fn>
  Status writing(Fn&& body);

  // The read deadline beneath is the caller's deadline, shortened while
  // pullTimeout waits with a limit of its own.
  std::mutex deadlineMu_;  // guards the three fields below
  Mono readDeadline_ = kNoDeadline;
  Mono pullLimit_ = kNoDeadline;
  Mono rawReadDeadline_ = kNoDeadline;
};

}  // namespace tdx
