// QUIC on a UDP socket that this program owns. One QuicTransport runs one
// socket: a listener and any number of dials share it, and every datagram
// that is not QUIC (its first byte below 0x40: STUN answers, hole-punching
// probes) is queued for a reader of its own. Raw datagrams may be written on
// the same socket from any thread.
//
// Threads: the transport has one I/O thread; it alone reads the socket and
// touches the QUIC library's connections and their TLS sessions. Callers on
// other threads (dials, the listener, streams) hand it work through the
// connection's lock and an eventfd and wait on condition variables; they
// never call into the library. Lock order: a connection's lock before the
// transport's command lock; the I/O thread takes a connection's lock only
// while holding no other lock of the transport. The peer check runs on the
// I/O thread during a handshake, under the connection's lock.
//
// Lifetime: the transport and its connections are shared pointers. Closing
// the transport ends every connection (with application code 0) and joins
// the I/O thread; a connection that outlives it only answers with its end.
#pragma once
#include <gnutls/gnutls.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/id/identity.h"
#include "core/kit/budget.h"
#include "core/kit/clock.h"
#include "core/kit/context.h"
#include "core/kit/error.h"
#include "core/kit/fsx.h"
#include "core/kit/signal.h"
#include "core/kit/stream.h"
#include "core/kit/task.h"
#include "core/net/udp/socket.h"

struct ngtcp2_conn;
struct ngtcp2_connection_close_error;

namespace tdx {

// The settings of every QUIC connection of the device; tests shrink the times.
struct QuicSettings {
  Dur handshakeTimeout = 8s;
  Dur idleTimeout = 45s;
  Dur keepAlive = 10s;                          // 0: none
  // Bidirectional streams the peer may have open at once, counted from the
  // moment it opens one (waiting to be accepted included) until both ends
  // closed it; a further open waits on the peer's side. Each accepted stream
  // gets a handler task and may hold a receive window, so this bounds what
  // one device can make this side hold, as the multiplexer's limit does.
  uint64_t maxIncomingStreams = 128;
  uint64_t streamWindow = 1 << 20;              // initial receive window per stream
  uint64_t maxStreamWindow = 16 << 20;
  uint64_t connWindow = 2 << 20;                // initial receive window of the connection
  uint64_t maxConnWindow = 64 << 20;
  // A stream's write waits while this much of it is not yet acknowledged.
  size_t streamSendBuffer = 4 << 20;
  // Bounds on what strangers can make this side hold: connections still in
  // their handshake, finished ones not yet taken by the listener, and
  // non-QUIC datagrams not yet read.
  size_t maxHandshakes = 64;
  size_t maxHandshakesPerSource = 8;  // from one IPv4 address or IPv6 /64
  size_t acceptBacklog = 64;
  size_t nonQuicQueue = 256;
};

class QuicTransport;
class QStream;

// One QUIC connection. Every method may be called from any thread.
class QuicConn : public std::enable_shared_from_this<QuicConn> {
 public:
  ~QuicConn();
  QuicConn(const QuicConn&) = delete;
  QuicConn& operator=(const QuicConn&) = delete;

  // A new bidirectional stream; waits while the peer's limit of open streams
  // is used up, until ctx ends.
  Result<std::unique_ptr<Stream>> openStream(const Context& ctx);
  // The next stream the peer opened, or ctx's end.
  Result<std::unique_ptr<Stream>> acceptStream(const Context& ctx);
  // Ends the connection with an application error code and an empty reason.
  void close(uint64_t code);
  // Fires once the connection has ended: closed by either side, timed out or failed.
  Signal& done() { return done_; }
  // Why it ended ("" before): the peer's close code, a time-out, a failure.
  Error endError() const;
  // The peer's application close code, when the peer closed it with one.
  std::optional<uint64_t> peerCloseCode() const;

  // Fixed once the handshake finished.
  const std::string& linkID() const { return linkId_; }
  // The peer's device ID from its certificate, or why it could not be named.
  const Result<std::string>& peer() const { return peer_; }
  const UdpAddr& remote() const { return remote_; }
  // True on the accepting side.
  bool server() const { return server_; }
  std::string remoteAddr() const { return remote_.text(); }
  std::string localAddr() const { return local_; }

 private:
  friend class QuicTransport;
  friend class QStream;
  struct StreamState;
  struct OpenWait;
  struct Cb;  // the QUIC library's callbacks
  enum class Phase { Handshake, Open, Closing, Draining, Gone };

  QuicConn(QuicTransport* tr, bool server, UdpAddr remote, std::string local);
  // Asks the I/O thread to look at this connection soon. Caller holds mu_.
  void wantWorkLocked();
  // Marks the connection ended with why; true when this call ended it.
  // Caller holds mu_ and, after releasing it, calls finishEnd.
  bool endLocked(Error why);
  void finishEnd();
  // Waits on cv under lk until pred, ctx's end or the deadline.
  template <class Pred>
  bool waitCtx(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, const Context& ctx, Mono deadline,
               Pred pred);

  // Set at creation, never changed.
  QuicTransport* const tr_;  // used only while !detached_, under mu_
  const bool server_;
  const size_t sendBuf_;     // a stream's write waits while this much is unacknowledged
  const UdpAddr remote_;     // in the socket's own form
  const std::string local_;

  mutable std::mutex mu_;  // guards everything below, with the stream states
  std::condition_variable cv_;  // handshake, accept and open waiters
  bool detached_ = false;       // the transport has let go: tr_ is not to be used
  bool established_ = false;    // the handshake is confirmed
  bool tlsDone_ = false;        // this side's TLS handshake finished (the peer's certificate passed)
  bool ended_ = false;
  Error endErr_;
  std::optional<uint64_t> peerCode_;
  std::string linkId_;          // written once before established_ is set
  Result<std::string> peer_ = std::unexpected(Error("handshake not finished"));
  std::map<int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<StreamState>> acceptQ_;
  std::deque<std::shared_ptr<OpenWait>> openQ_;
  std::set<int64_t> sendReady_;   // streams with bytes or an end to hand over
  std::set<int64_t> streamWork_;  // streams with credit to return or a read side to stop
  uint64_t connCredit_ = 0;       // bytes to return at the connection level alone
  bool closeWanted_ = false;
  uint64_t closeCode_ = 0;
  bool dirty_ = false;            // queued on the transport's work list
  Signal done_;

  // The I/O thread's own (also under mu_ while it works on the connection).
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  PeerSession ps_;  // the TLS session's pointer names it; outlives tls_
  Phase phase_ = Phase::Handshake;
  std::vector<std::string> cids_;
  std::vector<uint8_t> closePkt_;  // resent during the closing period
  uint64_t closeUntil_ = 0;        // end of the closing or draining period (library time)
  uint64_t closeSeen_ = 0;         // packets that arrived while closing
  Budget::Token hsToken_;          // its place among the transport's handshakes, while it has one
  bool fedQueued_ = false;         // on the list of connections that read a packet
  int64_t rr_ = -1;                // the stream that sent last (streams take turns)
  std::vector<std::shared_ptr<StreamState>> wake_;  // streams to wake once mu_ is released
  bool wakeConn_ = false;          // cv_ to wake once mu_ is released
};

class QuicTransport : public std::enable_shared_from_this<QuicTransport> {
 public:
  // Runs QUIC on sock with the device's identity; trust is the peer check's
  // trust function (the listener accepts any device it trusts).
  static Result<std::shared_ptr<QuicTransport>> start(std::unique_ptr<UdpSocket> sock,
                                                      std::shared_ptr<const Identity> self, TrustFunc trust,
                                                      QuicSettings settings = {});
  ~QuicTransport();
  QuicTransport(const QuicTransport&) = delete;
  QuicTransport& operator=(const QuicTransport&) = delete;

  // Starts taking incoming connections; accept hands out each whose
  // handshake finished (the peer check accepted the peer).
  void listen();
  Result<std::shared_ptr<QuicConn>> accept(const Context& ctx);
  // Ends the listener: waiting and later accepts fail; new connections are ignored.
  void stopListening();

  // A connection to to, expecting the device expectId, once its handshake
  // is confirmed; fails with the handshake's error or ctx's end.
  Result<std::shared_ptr<QuicConn>> dial(const UdpAddr& to, const std::string& expectId, const Context& ctx);

  // One raw datagram on the socket.
  Result<size_t> writeTo(const void* data, size_t n, const UdpAddr& to);
  // The next datagram that is not QUIC: up to cap bytes of it into buf and
  // its sender. Fails once the transport is closed.
  Result<size_t> readNonQuic(void* buf, size_t cap, UdpAddr& from);

  int port() const { return sock_->port(); }
  UdpSocket& socket() { return *sock_; }
  const QuicSettings& settings() const { return set_; }
  // Ends every connection and the listener, and joins the I/O thread. Idempotent.
  void close();

 private:
  friend class QuicConn;
  friend struct QuicConn::Cb;
  struct Tx;
  QuicTransport(std::unique_ptr<UdpSocket> sock, std::shared_ptr<const Identity> self, TrustFunc trust,
                QuicSettings settings);

  // From connections (holding their lock): put c on the work list.
  void queueWork(std::shared_ptr<QuicConn> c);
  void wake();

  // The I/O thread.
  void run();
  void receive();
  void dispatch(const uint8_t* d, size_t n, const UdpAddr& from);
  std::shared_ptr<QuicConn> acceptInitial(const uint8_t* d, size_t n, const UdpAddr& from);
  void startDial(const std::shared_ptr<QuicConn>& c, const std::string& expectId);
  Status setupTls(QuicConn& c, const std::string& expectId);
  void finishSetup(QuicConn& c);
  void feed(QuicConn& c, const uint8_t* d, size_t n, const UdpAddr& from);
  void applyWork(QuicConn& c);
  void writeConn(QuicConn& c);
  void flushTx();
  void serviceOpens(QuicConn& c);
  void handshakeDone(QuicConn& c);
  // Sends CONNECTION_CLOSE and starts the closing period.
  void closeConn(QuicConn& c, const ngtcp2_connection_close_error& e, Error why);
  void failConn(QuicConn& c, int libErr);
  // Ends the connection without a word to the peer: draining, or gone at once.
  void enterQuiet(QuicConn& c, QuicConn::Phase phase, Error why);
  // Frees the library's connection and forgets its IDs.
  void release(QuicConn& c);
  // Releases lk, then wakes whoever waits on what the I/O thread changed.
  void afterWork(const std::shared_ptr<QuicConn>& c, std::unique_lock<std::mutex>& lk);
  void expire(uint64_t now);
  void shutdownAll();
  uint64_t nextWake() const;
  void registerCid(QuicConn& c, const uint8_t* cid, size_t n);
  void forgetCid(const uint8_t* cid, size_t n);

  const std::unique_ptr<UdpSocket> sock_;
  UdpAddr local_;  // the socket's bound address, for the library's paths
  const std::shared_ptr<const Identity> self_;
  const TrustFunc trust_;
  const QuicSettings set_;
  UniqueFd wakeFd_;
  std::atomic<bool> wakePending_{false};

  std::mutex cmdMu_;  // guards work_, dials_, closed_
  std::vector<std::shared_ptr<QuicConn>> work_;
  std::vector<std::pair<std::shared_ptr<QuicConn>, std::string>> dials_;
  bool closed_ = false;

  std::mutex lnMu_;  // guards listening_, acceptQ_
  std::condition_variable lnCv_;
  bool listening_ = false;
  std::deque<std::shared_ptr<QuicConn>> acceptQ_;

  std::mutex nqMu_;  // guards nq_, nqClosed_
  std::condition_variable nqCv_;
  struct Datagram {
    std::vector<uint8_t> bytes;
    UdpAddr from;
  };
  std::deque<Datagram> nq_;
  bool nqClosed_ = false;

  // The I/O thread's own.
  std::unordered_map<std::string, std::shared_ptr<QuicConn>> byCid_;
  std::set<std::shared_ptr<QuicConn>> conns_;
  std::vector<std::shared_ptr<QuicConn>> fed_;  // read a packet in this round
  Budget handshakes_;  // server connections still in their handshake, in total and per source
  std::unique_ptr<Tx> tx_;
  Task io_;
};

}  // namespace tdx
