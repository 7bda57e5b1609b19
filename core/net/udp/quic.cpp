/*
 * Runs QUIC connections over one UDP socket on a single I/O thread and passes the non-QUIC
 * datagrams that arrive there to a separate reader. Calls from users leave flags and queue entries
 * under a connection's mutex, queue that connection and wake the thread through an eventfd. Each
 * round of the thread starts dials, routes received packets by connection ID, applies queued
 * requests, writes packets and serves timers. Waiters are notified at the end of a visit, in
 * afterWork. A connection moves from Handshake to Open, then through Closing or Draining, or
 * directly, to Gone, where release frees its library objects. A connection's mutex is taken before
 * cmdMu_ or lnMu_, not after them.
 */
#include "core/net/udp/quic.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "core/kit/log.h"
#include "core/kit/stream_errors.h"
#include "core/net/link.h"
#include "core/net/udp/qstream.h"

namespace tdx {

namespace {

// Length of the connection IDs this side hands out. The shared socket also
// looks for them in packets whose first byte is below 0x40 (see dispatch).
constexpr size_t kCidLen = 18;
// Packets in one offloaded send; the kernel takes at most 64 segments.
constexpr size_t kMaxBatch = 64;
// Receive batches read before the I/O thread looks at its other work again.
constexpr int kReceiveRounds = 16;

// The time handed to the library and compared with its expiries and with closeUntil_ comes from
// here, so that all of them lie on one monotonic clock.
uint64_t nowTs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::real().mono().time_since_epoch()).count());
}
// Negative durations become 0: cast to unsigned, -1 would turn into a wait of more than 500 years.
uint64_t nanos(Dur d) { return uint64_t(std::max<int64_t>(0, d.count())); }
// Built with an explicit length, because an ID is random bytes and may hold zeros.
std::string cidKey(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }
void random(uint8_t* p, size_t n) { gnutls_rnd(GNUTLS_RND_NONCE, p, n); }

Error transportClosed() { return Error("QUIC transport closed", Kind::Closed); }

// Why the peer ended the connection, from its CONNECTION_CLOSE.
Error peerCloseError(const ngtcp2_connection_close_error& e) {
  // Application codes belong to the program at the other end, so the number is passed on as it
  // stands.
  if (e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION)
    return Error("connection closed by peer with code " + std::to_string(e.error_code), Kind::Closed);
  // This range carries a TLS alert in its low byte: 0x12a minus 0x100 is 42, the alert for a bad
  // certificate. An alert number without a name yields a null pointer, hence the fallback text.
  if (e.error_code >= 0x100 && e.error_code <= 0x1ff) {
    const char* alert = gnutls_alert_get_name(gnutls_alert_description_t(e.error_code - 0x100));
    return Error(std::string("peer refused the handshake: ") + (alert ? alert : "unknown TLS alert"), Kind::Protocol);
  }
  // Code 0 is an orderly end, so it counts as Closed and not as a connection failure like the
  // codes below.
  if (e.error_code == 0) return Error("connection closed by peer", Kind::Closed);
  char code[32];
  std::snprintf(code, sizeof code, "0x%llx", static_cast<unsigned long long>(e.error_code));
  return Error(std::string("connection closed by peer with transport error ") + code, Kind::Connection);
}

// Asks the kernel, so a port it picked itself is filled in. The result is the local end of the
// paths given to the library, which therefore sees no change of local address. A failed lookup
// gives an empty address.
UdpAddr boundAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return UdpAddr(reinterpret_cast<sockaddr*>(&ss), len);
}

// n & (n - 1) clears the lowest set bit: 8 & 7 is 0, while 6 & 5 leaves 4. Zero has no bit to
// clear and is ruled out first.
bool powerOfTwo(uint64_t n) { return n && (n & (n - 1)) == 0; }

}  // namespace

// ---- the QUIC library's callbacks ------------------------------------------------
// All run on the I/O thread, inside a library call, with the connection's
// lock held. None calls back into the library except to hand back credit.

struct QuicConn::Cb {
  // The user data is the bare pointer given when the library connection was created. It stays good
  // because conns_ holds a reference until release has deleted that connection.
  static QuicConn& of(void* ud) { return *static_cast<QuicConn*>(ud); }

  // Looks the stream up by ID, so a callback for a stream that streamClose has already dropped
  // gets null and not a stale pointer.
  static std::shared_ptr<StreamState> stream(QuicConn& c, int64_t sid) {
    auto it = c.streams_.find(sid);
    return it == c.streams_.end() ? nullptr : it->second;
  }
  // Only notes the stream; afterWork notifies once the lock is dropped. The search keeps a stream
  // in the list once, however many frames touch it during one visit.
  static void wake(QuicConn& c, const std::shared_ptr<StreamState>& s) {
    if (s && std::find(c.wake_.begin(), c.wake_.end(), s) == c.wake_.end()) c.wake_.push_back(s);
  }

  // conn_ is read at each call, which lets setupTls build the reference before the library
  // connection exists.
  static ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* r) { return static_cast<QuicConn*>(r->user_data)->conn_; }

  static void rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
    random(dest, len);
    // The library draws a single byte per connection to decide whether to
    // clear the fixed bit of its packets; a cleared bit makes a packet's
    // first byte fall below 0x40, where STUN answers and probes live.
    if (len == 1) dest[0] &= 0xFE;
  }

  // The ID is registered before the library announces it, so the first packet the peer addresses
  // to it already finds its connection.
  static int newCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
    random(cid->data, cidlen);
    cid->datalen = cidlen;
    random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    QuicConn& c = of(ud);
    c.tr_->registerCid(c, cid->data, cidlen);
    return 0;
  }

  // Only the routing entry goes. The key stays in cids_, and release copes with keys that no
  // longer lead anywhere.
  static int removeCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    of(ud).tr_->forgetCid(cid->data, cid->datalen);
    return 0;
  }

  // The protocol name has a length and no terminator, so it must be exactly five bytes and equal
  // tdx/1. A missing or different one fails the callback, and feed then ends the connection
  // through failConn.
  static int handshakeCompleted(ngtcp2_conn*, void* ud) {
    QuicConn& c = of(ud);
    gnutls_datum_t alpn{};
    if (gnutls_alpn_get_selected_protocol(c.tls_, &alpn) != 0 || alpn.size != 5 ||
        std::memcmp(alpn.data, "tdx/1", 5) != 0)
      return NGTCP2_ERR_CALLBACK_FAILURE;
    // Filled in before handshakeDone queues the connection, so whoever accepts it finds the peer's
    // identity in place.
    c.linkId_ = tdx::linkID(c.tls_);
    c.peer_ = peerFromState(c.tls_);
    c.tlsDone_ = true;
    if (c.server_) c.tr_->handshakeDone(c);
    return 0;
  }

  static int handshakeConfirmed(ngtcp2_conn*, void* ud) {
    QuicConn& c = of(ud);
    // A server opened at completion. A client completes TLS before the server has judged its last
    // flight, so it counts as established on confirmation only; a refusal can then still fail the
    // dial.
    if (!c.server_) {
      c.established_ = true;
      c.phase_ = Phase::Open;
      c.wakeConn_ = true;
    }
    return 0;
  }

  static int recvStreamData(ngtcp2_conn* conn, uint32_t flags, int64_t sid, uint64_t, const uint8_t* d, size_t n,
                            void* ud, void*) {
    QuicConn& c = of(ud);
    auto s = stream(c, sid);
    if (!s || s->readStop) {
      // Nobody will read these bytes: their credit goes back at once.
      ngtcp2_conn_extend_max_stream_offset(conn, sid, n);
      // The connection window needs the credit as much as the stream window: otherwise discarded
      // bytes would use it up and stall the other streams.
      ngtcp2_conn_extend_max_offset(conn, n);
      return 0;
    }
    // No credit is given back here. Bytes taken stay charged to the peer's windows until applyWork
    // passes on the stream's credit, which bounds what can pile up unread.
    s->take(d, n);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->finIn = true;
    wake(c, s);
    return 0;
  }

  static int ackedStreamData(ngtcp2_conn*, int64_t sid, uint64_t offset, uint64_t len, void* ud, void*) {
    QuicConn& c = of(ud);
    // The library reports acknowledged data in order and without gaps, so the end of the range
    // covers all before it: offset 1000 with length 500 means everything below 1500 has arrived.
    if (auto s = stream(c, sid)) {
      s->acked(offset + len);
      wake(c, s);
    }
    return 0;
  }

  static int streamOpen(ngtcp2_conn* conn, int64_t sid, void* ud) {
    QuicConn& c = of(ud);
    if (!ngtcp2_is_bidi_stream(sid)) return 0;
    // The map serves the callbacks and the queue serves acceptStream. If the stream closes before
    // it is accepted, streamClose clears just the map, and the queue's reference keeps the state
    // for the later acceptor.
    auto s = std::make_shared<StreamState>(sid);
    ngtcp2_conn_set_stream_user_data(conn, sid, s.get());
    c.streams_[sid] = s;
    c.acceptQ_.push_back(std::move(s));
    c.wakeConn_ = true;
    return 0;
  }

  // Drops the transport's own references; a user's QStream may still hold the state and learns of
  // the close from gone.
  static int streamClose(ngtcp2_conn* conn, uint32_t, int64_t sid, uint64_t, void* ud, void*) {
    QuicConn& c = of(ud);
    if (auto s = stream(c, sid)) {
      s->gone = true;
      s->out.clear();  // the library holds no more of its bytes
      // A closed stream has no window left to extend, but its bytes still weigh on the
      // connection's window. The credit moves to connCredit_, which applyWork hands back.
      if (s->credit) {
        c.connCredit_ += s->credit;
        s->credit = 0;
      }
      wake(c, s);
    }
    c.streams_.erase(sid);
    c.sendReady_.erase(sid);
    c.streamWork_.erase(sid);
    // The library does not give the peer a new stream for a closed one by itself.
    if (!ngtcp2_conn_is_local_stream(conn, sid) && ngtcp2_is_bidi_stream(sid))
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    return 0;
  }

  static int streamReset(ngtcp2_conn* conn, int64_t sid, uint64_t, uint64_t code, void* ud, void*) {
    QuicConn& c = of(ud);
    if (auto s = stream(c, sid)) {
      s->resetIn = code;
      // The peer will send nothing more here, so unread bytes are thrown away and just the
      // connection gets credit: 3000 dropped bytes widen its window by 3000.
      if (size_t dropped = s->dropIn()) ngtcp2_conn_extend_max_offset(conn, dropped);
      wake(c, s);
    }
    return 0;
  }

  static int extendMaxStreamData(ngtcp2_conn*, int64_t sid, uint64_t, void* ud, void*) {
    QuicConn& c = of(ud);
    // The way back for a stream that writeConn took out of sendReady_ because the peer's window
    // was full. Without it such a stream would not be offered for sending again. Nothing is
    // written here; the writeConn that follows does that.
    if (auto s = stream(c, sid); s && s->sendDue() && !s->stopIn) c.sendReady_.insert(sid);
    return 0;
  }

  // Keys, packet protection and TLS messages go to the library's own crypto helpers, while
  // identifiers, streams and handshake events come to the functions above. Callbacks left null are
  // optional ones. The two roles differ in how the first keys are made, and a Retry packet can
  // reach a client only.
  static ngtcp2_callbacks make(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand;
    cb.get_new_connection_id = newCid;
    cb.remove_connection_id = removeCid;
    cb.handshake_completed = handshakeCompleted;
    cb.handshake_confirmed = handshakeConfirmed;
    cb.recv_stream_data = recvStreamData;
    cb.acked_stream_data_offset = ackedStreamData;
    cb.stream_open = streamOpen;
    cb.stream_close = streamClose;
    cb.stream_reset = streamReset;
    cb.extend_max_stream_data = extendMaxStreamData;
    return cb;
  }
};

// ---- connections as their users see them ---------------------------------------------

struct QuicConn::OpenWait {
  // Shared by the waiting openStream and the queue entry, and guarded by the connection's mutex:
  // serviceOpens fills got, the waiter sets abandoned. Either side may let go first.
  std::shared_ptr<StreamState> got;
  bool abandoned = false;
};

QuicConn::QuicConn(QuicTransport* tr, bool server, UdpAddr remote, std::string local)
    : tr_(tr), server_(server), sendBuf_(tr->set_.streamSendBuffer), remote_(std::move(remote)), local_(std::move(local)) {}

QuicConn::~QuicConn() = default;

// Call with mu_ held. dirty_ makes many requests cost one queue entry; the I/O thread clears it
// under the same lock before it applies them, so a later request queues the connection anew. After
// release has set detached_, the transport may be gone and tr_ must not be used.
void QuicConn::wantWorkLocked() {
  if (detached_ || dirty_) return;
  dirty_ = true;
  tr_->queueWork(shared_from_this());
}

// The first reason wins and later calls change nothing, so the error users see is the original
// cause. Needs mu_ held. done_ is closed separately, by finishEnd or afterWork, after the lock is
// let go.
bool QuicConn::endLocked(Error why) {
  if (ended_) return false;
  ended_ = true;
  endErr_ = std::move(why);
  for (auto& [id, s] : streams_) s->cv.notify_all();
  cv_.notify_all();
  return true;
}

void QuicConn::finishEnd() {
  cv_.notify_all();
  done_.close();
}

// Enter with lk locked; it is locked again on return but is dropped in between, even when no
// waiting happens after the first check. The cancel handler locks mu_ itself, so it is registered
// and removed without the lock. The earlier of the two deadlines applies.
template <class Pred>
bool QuicConn::waitCtx(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, const Context& ctx,
                       Mono deadline, Pred pred) {
  if (pred()) return true;
  lk.unlock();
  // The lock taken around notify keeps a cancel from slipping between a
  // waiter's check and its wait.
  int key = ctx.onCancel([this, &cv] {
    { std::lock_guard g(mu_); }
    cv.notify_all();
  });
  lk.lock();
  Mono until = std::min(deadline, ctx.deadline());
  while (!pred() && !ctx.done()) {
    // An endless wait takes the plain form, so kNoDeadline is not used as a point in time.
    if (until == kNoDeadline) {
      cv.wait(lk);
    } else if (cv.wait_until(lk, until) == std::cv_status::timeout) {
      break;
    }
  }
  // Asked once more, so a result that arrives together with a timeout or cancel still counts. The
  // lock is dropped again after this, which is why openStream, acceptStream and dial test the
  // state itself and not the returned value.
  bool ok = pred();
  lk.unlock();
  ctx.removeOnCancel(key);
  lk.lock();
  return ok;
}

Error QuicConn::endError() const {
  std::lock_guard lk(mu_);
  return ended_ ? endErr_ : Error();
}

// Set only when the peer closed with an application code; a transport error or a timeout leaves it
// empty.
std::optional<uint64_t> QuicConn::peerCloseCode() const {
  std::lock_guard lk(mu_);
  return peerCode_;
}

// The library is not called from this thread. A wait entry goes into openQ_, and the I/O thread's
// serviceOpens fills it. If the peer's stream limit is used up, the entry waits there until the
// limit rises, the context ends or the connection does.
Result<std::unique_ptr<Stream>> QuicConn::openStream(const Context& ctx) {
  std::unique_lock lk(mu_);
  if (ended_) return fail(endErr_);
  auto w = std::make_shared<OpenWait>();
  openQ_.push_back(w);
  wantWorkLocked();
  waitCtx(lk, cv_, ctx, kNoDeadline, [&] { return w->got || ended_; });
  // Tested before the failures, so a stream opened at the moment of a cancel is handed out and not
  // lost.
  if (w->got) return std::unique_ptr<Stream>(std::make_unique<QStream>(shared_from_this(), w->got));
  // Set under the lock that serviceOpens runs under, so no stream is opened for a caller that has
  // left.
  w->abandoned = true;
  if (ended_) return fail(endErr_);
  return fail(ctx.done() ? ctx.err() : Error("context deadline exceeded", Kind::Timeout));
}

Result<std::unique_ptr<Stream>> QuicConn::acceptStream(const Context& ctx) {
  std::unique_lock lk(mu_);
  waitCtx(lk, cv_, ctx, kNoDeadline, [&] { return !acceptQ_.empty() || ended_; });
  // Streams that came in before the end are still handed out afterwards; the end error shows once
  // the queue is empty.
  if (!acceptQ_.empty()) {
    auto s = std::move(acceptQ_.front());
    acceptQ_.pop_front();
    return std::unique_ptr<Stream>(std::make_unique<QStream>(shared_from_this(), std::move(s)));
  }
  if (ended_) return fail(endErr_);
  return fail(ctx.done() ? ctx.err() : Error("context deadline exceeded", Kind::Timeout));
}

// Ends the connection for its users at once, while the packet that tells the peer is sent later by
// applyWork. On a connection that has already ended this does nothing, so a second close cannot
// replace the first code.
void QuicConn::close(uint64_t code) {
  std::unique_lock lk(mu_);
  if (ended_) return;
  closeWanted_ = true;
  closeCode_ = code;
  endLocked(closedError());
  wantWorkLocked();
  lk.unlock();
  finishEnd();
}

// ---- the transport ------------------------------------------------------------------

// Packets waiting to leave in one send: equal-sized ones to one address, the
// last of a run possibly shorter.
struct QuicTransport::Tx {
  // Room for 64 packets of 1500 bytes plus some slack, 98,048 bytes in all. The I/O thread uses
  // this one batch for its connections in turn.
  std::vector<uint8_t> buf = std::vector<uint8_t>(kMaxBatch * 1500 + 2048);
  size_t used = 0;
  // Size of the run's first packet. The packets after it have the same size, save a shorter last
  // one.
  size_t seg = 0;
  size_t count = 0;
  UdpAddr to;
};

// local_ is computed from sock_, so sock_ has to be declared before it in the class: members are
// initialised in declaration order.
QuicTransport::QuicTransport(std::unique_ptr<UdpSocket> sock, std::shared_ptr<const Identity> self, TrustFunc trust,
                             QuicSettings settings)
    : sock_(std::move(sock)), local_(boundAddr(sock_->fd())), self_(std::move(self)), trust_(std::move(trust)), set_(settings),
      handshakes_({settings.maxHandshakes, settings.maxHandshakesPerSource}), tx_(std::make_unique<Tx>()) {}

Result<std::shared_ptr<QuicTransport>> QuicTransport::start(std::unique_ptr<UdpSocket> sock,
                                                            std::shared_ptr<const Identity> self, TrustFunc trust,
                                                            QuicSettings settings) {
  if (!sock) return fail("QUIC transport without a socket");
  if (!self) return fail("QUIC transport without an identity");
  std::shared_ptr<QuicTransport> t(new QuicTransport(std::move(sock), std::move(self), std::move(trust), settings));
  t->wakeFd_ = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!t->wakeFd_) return fail(Error::sys("eventfd", errno));
  // The thread gets a bare pointer, since a shared one would keep the transport from being
  // destroyed while the thread runs. The destructor joins the thread before the members go.
  t->io_.start("quic-io", [tp = t.get()] { tp->run(); });
  return t;
}

QuicTransport::~QuicTransport() { close(); }

// Returns after the I/O thread has run shutdownAll and left, so it must not be called on that
// thread, which would wait for itself.
void QuicTransport::close() {
  {
    std::lock_guard lk(cmdMu_);
    closed_ = true;
  }
  // Writes to the eventfd directly, because wake skips the write when the flag is already set.
  wakePending_.store(true);
  uint64_t one = 1;
  (void)!::write(wakeFd_.get(), &one, sizeof one);
  io_.join();
}

// Collapses many wake-ups into one write: while the flag is set, an earlier write has not been
// taken up yet. Callers must queue their item first and wake after.
void QuicTransport::wake() {
  if (wakePending_.exchange(true)) return;
  uint64_t one = 1;
  (void)!::write(wakeFd_.get(), &one, sizeof one);
}

// The queued reference keeps the connection alive until it is served. wantWorkLocked comes here
// with the connection's mutex held, so code that holds cmdMu_ must not lock a connection. Once
// closed_ is set the thread takes no more work, and the item is dropped.
void QuicTransport::queueWork(std::shared_ptr<QuicConn> c) {
  {
    std::lock_guard lk(cmdMu_);
    if (closed_) return;
    work_.push_back(std::move(c));
  }
  wake();
}

void QuicTransport::listen() {
  std::lock_guard lk(lnMu_);
  listening_ = true;
}

// Connections still waiting are closed after lnMu_ is released: close takes the connection's
// mutex, and handshakeDone takes lnMu_ while holding one, so closing them under lnMu_ could
// deadlock. Connections already accepted are left alone.
void QuicTransport::stopListening() {
  std::deque<std::shared_ptr<QuicConn>> left;
  {
    std::lock_guard lk(lnMu_);
    listening_ = false;
    left.swap(acceptQ_);
  }
  lnCv_.notify_all();
  for (auto& c : left) c->close(0);
}

// Waits like waitCtx, with lnMu_ released around the cancel handler because the handler takes it.
// The outer loop passes over connections that ended while they stood in the queue.
Result<std::shared_ptr<QuicConn>> QuicTransport::accept(const Context& ctx) {
  for (;;) {
    std::shared_ptr<QuicConn> c;
    {
      std::unique_lock lk(lnMu_);
      if (acceptQ_.empty() && listening_) {
        lk.unlock();
        int key = ctx.onCancel([this] {
          { std::lock_guard g(lnMu_); }
          lnCv_.notify_all();
        });
        lk.lock();
        while (acceptQ_.empty() && listening_ && !ctx.done()) lnCv_.wait(lk);
        lk.unlock();
        ctx.removeOnCancel(key);
        lk.lock();
      }
      if (acceptQ_.empty()) {
        if (!listening_) return fail(Error("QUIC listener closed", Kind::Closed));
        return fail(ctx.err());
      }
      c = std::move(acceptQ_.front());
      acceptQ_.pop_front();
    }
    std::lock_guard lk(c->mu_);
    if (!c->ended_) return c;
  }
}

Result<std::shared_ptr<QuicConn>> QuicTransport::dial(const UdpAddr& to, const std::string& expectId,
                                                      const Context& ctx) {
  auto target = sock_->target(to);
  if (!target) return fail(Error("cannot reach " + to.text() + " from this socket", Kind::Connection));
  std::shared_ptr<QuicConn> c(new QuicConn(this, false, *target, sock_->localAddr()));
  {
    std::lock_guard lk(cmdMu_);
    // Checked under the same lock as the push: a dial that gets past this line is picked up either
    // by a normal round or by shutdownAll, so its waiter is answered.
    if (closed_) return fail(transportClosed());
    dials_.emplace_back(c, expectId);
  }
  wake();
  std::unique_lock lk(c->mu_);
  c->waitCtx(lk, c->cv_, ctx, kNoDeadline, [&] { return c->established_ || c->ended_; });
  // A connection that the peer closed with an application code right after
  // the handshake (its close may overtake the confirmation) is still handed
  // out: its end shows through done().
  if (c->established_ || (c->tlsDone_ && c->peerCode_)) return c;
  // Read before close(0), which would otherwise put its own closed error in place of a timeout or
  // cancel. The lock is dropped because close takes it too.
  Error why = c->ended_ ? c->endErr_ : (ctx.done() ? ctx.err() : Error("context deadline exceeded", Kind::Timeout));
  lk.unlock();
  c->close(0);
  return fail(std::move(why));
}

// Sends straight from the calling thread, so there is no fixed order between these datagrams and
// the QUIC packets.
Result<size_t> QuicTransport::writeTo(const void* data, size_t n, const UdpAddr& to) {
  return sock_->sendTo(data, n, to);
}

// Takes no context: without data, a reader stays here until shutdownAll sets nqClosed_. A datagram
// longer than cap is cut, so 1200 bytes read into a buffer of 1000 return 1000 and the rest is
// lost.
Result<size_t> QuicTransport::readNonQuic(void* buf, size_t cap, UdpAddr& from) {
  std::unique_lock lk(nqMu_);
  nqCv_.wait(lk, [&] { return !nq_.empty() || nqClosed_; });
  if (nq_.empty()) return fail(transportClosed());
  Datagram d = std::move(nq_.front());
  nq_.pop_front();
  lk.unlock();
  size_t n = std::min(cap, d.bytes.size());
  if (n) std::memcpy(buf, d.bytes.data(), n);
  from = d.from;
  return n;
}

// ---- the I/O thread ----------------------------------------------------------------------

void QuicTransport::registerCid(QuicConn& c, const uint8_t* cid, size_t n) {
  std::string k = cidKey(cid, n);
  byCid_[k] = c.shared_from_this();
  // Remembered so that release can remove the routing entries, each of which holds a reference to
  // the connection.
  c.cids_.push_back(std::move(k));
}

void QuicTransport::forgetCid(const uint8_t* cid, size_t n) { byCid_.erase(cidKey(cid, n)); }

// Gives the earliest deadline as an absolute time, at most one second ahead. No connection lock is
// needed, as phase_, conn_ and closeUntil_ are set by the I/O thread, which also runs this. The
// value may lie in the past when a timer is overdue.
uint64_t QuicTransport::nextWake() const {
  uint64_t next = nowTs() + nanos(1s);
  for (const auto& c : conns_) {
    switch (c->phase_) {
      case QuicConn::Phase::Handshake:
      case QuicConn::Phase::Open:
        next = std::min<uint64_t>(next, ngtcp2_conn_get_expiry(c->conn_));
        break;
      case QuicConn::Phase::Closing:
      case QuicConn::Phase::Draining:
        next = std::min(next, c->closeUntil_);
        break;
      case QuicConn::Phase::Gone:
        break;
    }
  }
  return next;
}

void QuicTransport::run() {
  for (;;) {
    uint64_t now = nowTs();
    uint64_t next = nextWake();
    timespec to{};
    // An overdue timer leaves the timeout at zero, so ppoll just looks and returns. Otherwise
    // 1,500,000,000 ns become 1 s and 500,000,000 ns.
    if (next > now) {
      uint64_t d = next - now;
      to.tv_sec = time_t(d / 1'000'000'000);
      to.tv_nsec = long(d % 1'000'000'000);
    }
    pollfd p[2] = {{sock_->fd(), POLLIN, 0}, {wakeFd_.get(), POLLIN, 0}};
    ::ppoll(p, 2, &to, nullptr);
    if (p[1].revents & POLLIN) {
      uint64_t x;
      (void)!::read(wakeFd_.get(), &x, sizeof x);
      // Cleared before the queues are taken below. An item pushed while the flag was still set is
      // caught by that swap, and one pushed later writes to the eventfd again. Clearing after the
      // swap could leave an item lying without a wake-up.
      wakePending_.store(false);
    }
    std::vector<std::shared_ptr<QuicConn>> work;
    std::vector<std::pair<std::shared_ptr<QuicConn>, std::string>> dials;
    {
      std::lock_guard lk(cmdMu_);
      if (closed_) break;
      work.swap(work_);
      dials.swap(dials_);
    }
    // Dials come before work: a caller that gives up can have its close queued in the same round,
    // and applyWork needs startDial to have either created conn_ or moved the connection to Gone.
    for (auto& [c, expect] : dials) startDial(c, expect);
    if (p[0].revents) receive();
    for (auto& c : work) {
      std::unique_lock lk(c->mu_);
      c->dirty_ = false;
      if (c->phase_ == QuicConn::Phase::Handshake || c->phase_ == QuicConn::Phase::Open) {
        applyWork(*c);
        writeConn(*c);
      }
      afterWork(c, lk);
    }
    // Takes the time afresh, since the work above may have run past deadlines that were still
    // ahead at the top of the round.
    expire(nowTs());
  }
  shutdownAll();
}

void QuicTransport::receive() {
  for (int round = 0; round < kReceiveRounds; ++round) {
    auto got = sock_->receive();
    if (!got || got->empty()) break;
    for (const RecvSlot& s : *got) {
      if (s.truncated) continue;
      // The kernel may join several datagrams from one sender into one buffer. With 3000 bytes and
      // a segment of 1200 the pieces are 1200, 1200 and 600; a segment of 0 means a single
      // datagram. An empty slot skips the loop, so a step of 0 cannot spin.
      size_t seg = s.segment ? s.segment : s.len;
      for (size_t off = 0; off < s.len; off += seg) {
        size_t n = std::min(seg, s.len - off);
        dispatch(s.data + off, n, s.from);
      }
    }
    if (got->size() < 8) break;  // a short batch: the queue is drained
  }
  // Every connection that read something answers once for the whole batch.
  std::vector<std::shared_ptr<QuicConn>> fed;
  fed.swap(fed_);
  for (auto& c : fed) {
    std::unique_lock lk(c->mu_);
    c->fedQueued_ = false;
    // Feeding may have ended the connection, and then there is nothing to write. afterWork must
    // run all the same to wake its waiters and release it.
    if (c->phase_ == QuicConn::Phase::Handshake || c->phase_ == QuicConn::Phase::Open) {
      applyWork(*c);
      writeConn(*c);
    }
    afterWork(c, lk);
  }
}

void QuicTransport::dispatch(const uint8_t* d, size_t n, const UdpAddr& from) {
  if (n == 0) return;
  if (d[0] < 0x40) {
    // Not QUIC, unless it carries one of our connection IDs: a peer that
    // greases the fixed bit sends such packets.
    if (n < 1 + kCidLen || !byCid_.count(cidKey(d + 1, kCidLen))) {
      // When the queue is full the new datagram is dropped, so a slow or absent reader neither
      // blocks the I/O thread nor lets memory grow.
      std::lock_guard lk(nqMu_);
      if (nq_.size() < set_.nonQuicQueue && !nqClosed_) {
        nq_.push_back({std::vector<uint8_t>(d, d + n), from});
        nqCv_.notify_one();
      }
      return;
    }
  }
  ngtcp2_version_cid vc{};
  // A packet with a short header does not say how long its ID is, so the decoder is told. This
  // works because the IDs handed out here are all kCidLen long. Whatever it cannot decode is
  // dropped without an answer.
  if (ngtcp2_pkt_decode_version_cid(&vc, d, n, kCidLen) != 0) return;
  std::shared_ptr<QuicConn> c;
  if (auto it = byCid_.find(cidKey(vc.dcid, vc.dcidlen)); it != byCid_.end()) {
    c = it->second;
  } else if (d[0] & 0x80) {
    // Only a long header can begin a connection; a short one with an unknown ID belongs to nothing
    // here.
    c = acceptInitial(d, n, from);
  }
  if (!c) return;
  std::unique_lock lk(c->mu_);
  // In Closing, 100 late packets draw 7 replies: on the 1st, 2nd, 4th and so on up to the 64th. In
  // Draining the peer has closed already, so nothing is sent.
  switch (c->phase_) {
    case QuicConn::Phase::Closing:
      // The peer missed our close: say it again, less and less often.
      if (powerOfTwo(++c->closeSeen_) && !c->closePkt_.empty())
        (void)sock_->sendTo(c->closePkt_.data(), c->closePkt_.size(), c->remote_);
      return;
    case QuicConn::Phase::Draining:
    case QuicConn::Phase::Gone:
      return;
    default:
      break;
  }
  feed(*c, d, n, from);
  // Queued once per batch even if feed has just ended the connection, since the afterWork in
  // receive is what releases it and wakes its waiters.
  if (!c->fedQueued_) {
    c->fedQueued_ = true;
    fed_.push_back(c);
  }
}

namespace {

void fillSettings(ngtcp2_settings& s, ngtcp2_transport_params& p, const QuicSettings& q) {
  ngtcp2_settings_default(&s);
  // Must come from the same clock as the times passed to later library calls.
  s.initial_ts = nowTs();
  s.handshake_timeout = nanos(q.handshakeTimeout);
  s.max_stream_window = q.maxStreamWindow;  // the library grows each window up to these
  s.max_window = q.maxConnWindow;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = q.streamWindow;
  p.initial_max_stream_data_bidi_remote = q.streamWindow;
  // Peers may open no one-way streams, so the streams that reach acceptStream can all be both read
  // and written.
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = q.connWindow;
  p.initial_max_streams_bidi = q.maxIncomingStreams;
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = nanos(q.idleTimeout);
  p.active_connection_id_limit = 4;
}

}  // namespace

// Prepares the TLS session before the library connection is made. After a failure tls_ is either
// null or a session that release frees, so callers need no cleanup of their own beyond release.
Status QuicTransport::setupTls(QuicConn& c, const std::string& expectId) {
  // QUIC has no EndOfEarlyData message, so TLS is told to leave it out. The server does not send
  // session tickets by itself.
  unsigned flags = (c.server_ ? GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA;
  if (int rc = gnutls_init(&c.tls_, flags); rc < 0) {
    c.tls_ = nullptr;
    return fail(Error(std::string("TLS session: ") + gnutls_strerror(rc), Kind::Protocol));
  }
  int rc = c.server_ ? ngtcp2_crypto_gnutls_configure_server_session(c.tls_)
                     : ngtcp2_crypto_gnutls_configure_client_session(c.tls_);
  if (rc != 0) return fail(Error("QUIC TLS session could not be set up", Kind::Protocol));
  // The library finds the connection through the session's pointer, which
  // names the peer state whose first bytes hold its reference.
  static_assert(sizeof(c.ps_.quicConnRef) >= sizeof(ngtcp2_crypto_conn_ref));
  new (c.ps_.quicConnRef) ngtcp2_crypto_conn_ref{QuicConn::Cb::getConn, &c};
  c.ps_.check = PeerCheck{self_, expectId, trust_};
  return TLSConfig(c.tls_, c.ps_, c.server_, true);
}

void QuicTransport::finishSetup(QuicConn& c) {
  if (set_.keepAlive > Dur::zero()) ngtcp2_conn_set_keep_alive_timeout(c.conn_, nanos(set_.keepAlive));
  ngtcp2_conn_set_tls_native_handle(c.conn_, c.tls_);
  // Comes last: from here on nextWake and expire ask the library for this connection's deadline,
  // so conn_ must be valid. The reference in conns_ keeps the connection alive until release.
  conns_.insert(c.shared_from_this());
}

void QuicTransport::startDial(const std::shared_ptr<QuicConn>& c, const std::string& expectId) {
  std::unique_lock lk(c->mu_);
  // No library object exists yet, so there is nothing to release, and the call that ended the
  // connection has already notified its waiters.
  if (c->ended_) {  // given up before it started
    c->detached_ = true;
    c->phase_ = QuicConn::Phase::Gone;
    return;
  }
  Status ok = setupTls(*c, expectId);
  if (ok) {
    ngtcp2_cid dcid{}, scid{};
    dcid.datalen = scid.datalen = kCidLen;
    random(dcid.data, kCidLen);
    random(scid.data, kCidLen);
    ngtcp2_settings s;
    ngtcp2_transport_params p;
    fillSettings(s, p, set_);
    ngtcp2_callbacks cb = QuicConn::Cb::make(false);
    ngtcp2_path path{{const_cast<sockaddr*>(local_.sa()), local_.len()},
                     {const_cast<sockaddr*>(c->remote_.sa()), c->remote_.len()}, nullptr};
    if (ngtcp2_conn_client_new(&c->conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &p, nullptr, c.get()) !=
        0) {
      c->conn_ = nullptr;
      ok = fail(Error("QUIC connection could not be set up", Kind::Protocol));
    } else {
      // Registered before the first packet leaves, so the server's answer can be routed.
      registerCid(*c, scid.data, scid.datalen);
      finishSetup(*c);
    }
  }
  if (!ok) {
    // The reason is recorded first, because the dialing thread reads endErr_ once it wakes.
    // afterWork will call release a second time, which release allows.
    c->endLocked(ok.error());
    release(*c);
    afterWork(c, lk);
    return;
  }
  // Sends the first handshake packet; nothing else would start the exchange.
  writeConn(*c);
  afterWork(c, lk);
}

std::shared_ptr<QuicConn> QuicTransport::acceptInitial(const uint8_t* d, size_t n, const UdpAddr& from) {
  {
    std::lock_guard lk(lnMu_);
    if (!listening_) return nullptr;
  }
  // One source cannot take every place: strangers' handshakes are metered
  // per address before any work is done for them.
  Budget::Token place = handshakes_.take(sourceKey(from.text()));
  if (!place) return nullptr;
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, d, n) != 0) return nullptr;
  std::shared_ptr<QuicConn> c(new QuicConn(this, true, from, sock_->localAddr()));
  std::unique_lock lk(c->mu_);
  if (!setupTls(*c, "")) {
    release(*c);
    return nullptr;
  }
  ngtcp2_cid scid{};
  scid.datalen = kCidLen;
  random(scid.data, kCidLen);
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  fillSettings(s, p, set_);
  // The client compares this with the destination ID it first used and gives up the handshake if
  // they differ.
  p.original_dcid = hd.dcid;
  p.stateless_reset_token_present = 1;
  random(p.stateless_reset_token, sizeof p.stateless_reset_token);
  ngtcp2_callbacks cb = QuicConn::Cb::make(true);
  ngtcp2_path path{{const_cast<sockaddr*>(local_.sa()), local_.len()},
                   {const_cast<sockaddr*>(c->remote_.sa()), c->remote_.len()}, nullptr};
  // Names are seen from this side: the ID the client calls its source is the one packets to it
  // must carry.
  if (ngtcp2_conn_server_new(&c->conn_, &hd.scid, &scid, &path, hd.version, &cb, &s, &p, nullptr, c.get()) != 0) {
    c->conn_ = nullptr;
    release(*c);
    return nullptr;
  }
  registerCid(*c, scid.data, scid.datalen);
  // Repeated Initials still name the client's first choice of ID.
  registerCid(*c, hd.dcid.data, hd.dcid.datalen);
  finishSetup(*c);
  // Held while the handshake lasts and released by handshakeDone, or by enterQuiet or release if
  // the connection ends sooner.
  c->hsToken_ = std::move(place);
  return c;
}

// Runs inside a library callback with the connection's mutex held, and takes lnMu_ on top of it;
// other code must keep to that order.
void QuicTransport::handshakeDone(QuicConn& c) {
  c.hsToken_.release();
  c.established_ = true;
  c.phase_ = QuicConn::Phase::Open;
  c.wakeConn_ = true;
  bool queued = false;
  {
    std::lock_guard lk(lnMu_);
    if (listening_ && acceptQ_.size() < set_.acceptBacklog) {
      acceptQ_.push_back(c.shared_from_this());
      queued = true;
    }
  }
  if (queued) {
    lnCv_.notify_one();
  } else {
    // Nobody takes it: it is turned away once the library call returns.
    c.closeWanted_ = true;
    // applyWork sends the close after the batch has been read. The dialing side sees an
    // application close with code 0, the case in which dial still hands out its connection.
    c.closeCode_ = 0;
  }
}

// The path names the address this packet came from, not remote_, so the library can notice that a
// peer has moved. A zero result needs no action here: receive writes the answers after the batch.
void QuicTransport::feed(QuicConn& c, const uint8_t* d, size_t n, const UdpAddr& from) {
  ngtcp2_path path{{const_cast<sockaddr*>(local_.sa()), local_.len()}, {const_cast<sockaddr*>(from.sa()), from.len()},
                   nullptr};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(c.conn_, &path, &pi, d, n, nowTs());
  if (rv == 0) return;
  // The peer has closed, so nothing more may be sent; the state is kept for a while to absorb late
  // packets.
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error e{};
    ngtcp2_conn_get_connection_close_error(c.conn_, &e);
    if (e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) c.peerCode_ = e.error_code;
    enterQuiet(c, QuicConn::Phase::Draining, peerCloseError(e));
    return;
  }
  // The library wants the connection gone without a word to the peer, so no close packet is made.
  if (rv == NGTCP2_ERR_DROP_CONN) {
    enterQuiet(c, QuicConn::Phase::Gone, Error("connection dropped", Kind::Connection));
    return;
  }
  if (!ngtcp2_err_is_fatal(rv) && rv != NGTCP2_ERR_CRYPTO && rv != NGTCP2_ERR_CALLBACK_FAILURE) return;
  failConn(c, rv);
}

// Stays for three probe timeouts so that late packets still find their connection: with a timeout
// of 100 ms that is 300 ms. Gone gets 0, which makes it due at once. Other phases need a valid
// conn_.
void QuicTransport::enterQuiet(QuicConn& c, QuicConn::Phase phase, Error why) {
  c.hsToken_.release();
  c.phase_ = phase;
  c.closeUntil_ = phase == QuicConn::Phase::Gone ? 0 : nowTs() + 3 * ngtcp2_conn_get_pto(c.conn_);
  c.endLocked(std::move(why));
}

void QuicTransport::closeConn(QuicConn& c, const ngtcp2_connection_close_error& e, Error why) {
  if (c.phase_ != QuicConn::Phase::Handshake && c.phase_ != QuicConn::Phase::Open) return;
  // writeConn can arrive here through failConn with packets still in the batch. They leave before
  // the close, and the batch is empty for the next connection.
  flushTx();
  uint8_t buf[1500];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(c.conn_, &ps.path, &pi, buf, sizeof buf, &e, nowTs());
  if (n > 0) {
    // Kept for dispatch, which repeats it when the peer goes on sending.
    c.closePkt_.assign(buf, buf + n);
    (void)sock_->sendTo(buf, size_t(n), c.remote_);
  }
  // If no close packet could be made there is nothing to repeat, so the connection skips the
  // Closing phase.
  enterQuiet(c, n > 0 ? QuicConn::Phase::Closing : QuicConn::Phase::Gone, std::move(why));
}

void QuicTransport::failConn(QuicConn& c, int libErr) {
  ngtcp2_connection_close_error e{};
  ngtcp2_connection_close_error_default(&e);
  Error why;
  // The peer gets the alert number inside the error code, which peerCloseError on its side turns
  // back into a name; the local user gets the name directly.
  if (libErr == NGTCP2_ERR_CRYPTO) {
    uint8_t alert = ngtcp2_conn_get_tls_alert(c.conn_);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&e, alert, nullptr, 0);
    const char* name = gnutls_alert_get_name(gnutls_alert_description_t(alert));
    why = Error(std::string("TLS handshake failed: ") + (name ? name : "unknown TLS alert"), Kind::Protocol);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&e, libErr, nullptr, 0);
    why = Error(std::string("QUIC: ") + ngtcp2_strerror(libErr), Kind::Protocol);
  }
  // A refused peer says why in the peer check's own words.
  if (!c.ps_.err.text().empty()) why = c.ps_.err;
  closeConn(c, e, std::move(why));
}

void QuicTransport::applyWork(QuicConn& c) {
  // A wanted close comes before anything else, and pending stream work is dropped with it.
  // Clearing the flag keeps the close from being applied twice.
  if (c.closeWanted_) {
    c.closeWanted_ = false;
    ngtcp2_connection_close_error e{};
    ngtcp2_connection_close_error_default(&e);
    ngtcp2_connection_close_error_set_application_error(&e, c.closeCode_, nullptr, 0);
    closeConn(c, e, closedError());
    return;
  }
  for (int64_t sid : c.streamWork_) {
    auto it = c.streams_.find(sid);
    if (it == c.streams_.end()) continue;
    QuicConn::StreamState& s = *it->second;
    // Bytes the reader has finished with count against the stream and the connection alike, so
    // both windows grow by the same amount.
    if (s.credit) {
      ngtcp2_conn_extend_max_stream_offset(c.conn_, sid, s.credit);
      ngtcp2_conn_extend_max_offset(c.conn_, s.credit);
      s.credit = 0;
    }
    // The peer is asked to stop once at most, and not at all if it has already finished or reset
    // its side.
    if (s.readStop && !s.readStopSent) {
      s.readStopSent = true;
      if (!s.finIn && !s.resetIn) ngtcp2_conn_shutdown_stream_read(c.conn_, sid, 0);
    }
  }
  c.streamWork_.clear();
  // Credit left over from closed streams, collected by streamClose.
  if (c.connCredit_) {
    ngtcp2_conn_extend_max_offset(c.conn_, c.connCredit_);
    c.connCredit_ = 0;
  }
  serviceOpens(c);
}

// Serves waiting opens in the order they came. When the peer's limit is reached the rest stay
// queued; applyWork and writeConn both come here again, so a raised limit is used on the next
// visit. Abandoned entries go first and use up no stream.
void QuicTransport::serviceOpens(QuicConn& c) {
  while (!c.openQ_.empty()) {
    auto& w = c.openQ_.front();
    if (w->abandoned) {
      c.openQ_.pop_front();
      continue;
    }
    if (!c.established_ || c.phase_ != QuicConn::Phase::Open) return;
    if (ngtcp2_conn_get_streams_bidi_left(c.conn_) == 0) return;
    int64_t sid = -1;
    if (ngtcp2_conn_open_bidi_stream(c.conn_, &sid, nullptr) != 0) return;
    auto s = std::make_shared<QuicConn::StreamState>(sid);
    ngtcp2_conn_set_stream_user_data(c.conn_, sid, s.get());
    c.streams_[sid] = s;
    // w refers to the front of the queue, so it has to be filled before the pop.
    w->got = std::move(s);
    c.openQ_.pop_front();
    c.wakeConn_ = true;
  }
}

// Send results are ignored: a packet that does not leave is treated like one lost on the way, and
// QUIC's loss recovery sends its data again.
void QuicTransport::flushTx() {
  Tx& t = *tx_;
  if (t.count == 0) return;
  if (t.count == 1) {
    (void)sock_->sendTo(t.buf.data(), t.used, t.to);
  } else {
    (void)sock_->sendSegments(t.buf.data(), t.used, t.seg, t.to);
  }
  t.used = t.seg = t.count = 0;
}

// Builds packets into the shared batch until the library has nothing to send, the burst limit is
// reached or the connection fails. Both normal exits flush, so packets of two connections do not
// share a run.
void QuicTransport::writeConn(QuicConn& c) {
  if (c.phase_ != QuicConn::Phase::Handshake && c.phase_ != QuicConn::Phase::Open) return;
  serviceOpens(c);
  Tx& t = *tx_;
  const size_t maxUdp = std::min<size_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(c.conn_), 1500);
  const size_t quantum = ngtcp2_conn_get_send_quantum(c.conn_);
  // The quantum is what may leave in one burst: 12,000 bytes at 1200 per packet allow 10 packets.
  // A quantum smaller than a packet still allows one, and a large one stops at 64.
  const size_t maxPkts = std::clamp<size_t>(quantum / maxUdp, 1, kMaxBatch);
  const uint64_t ts = nowTs();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  size_t pkts = 0;
  int64_t last = c.rr_;
  for (;;) {
    // The library writes straight into the batch, so a full packet must fit before it is called.
    if (t.count && (t.used + maxUdp > t.buf.size() || t.count >= kMaxBatch)) flushTx();
    // The next stream with something to send, taking turns.
    std::shared_ptr<QuicConn::StreamState> s;
    while (!c.sendReady_.empty()) {
      // Takes the next ID after the last one served: with 0, 4 and 8 ready and 4 served last, it
      // picks 8 and then wraps to 0, so a busy stream cannot shut out the others.
      auto it = c.sendReady_.upper_bound(last);
      if (it == c.sendReady_.end()) it = c.sendReady_.begin();
      auto found = c.streams_.find(*it);
      if (found != c.streams_.end() && found->second->sendDue() && !found->second->stopIn) {
        s = found->second;
        break;
      }
      c.sendReady_.erase(it);
    }
    int64_t sid = -1;
    ngtcp2_vec v[8];
    size_t vn = 0;
    uint32_t flags = 0;
    if (s) {
      sid = s->id;
      last = sid;
      // Lets the library keep the packet open and fill it from further streams. When no stream is
      // left, the call without one completes the packet.
      flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      // outBase is the stream offset of the first byte still kept in out. If kBlock were 4096,
      // outBase 10,000 and outSent 14,500 would give 4500: block 1, byte 404. This relies on the
      // blocks before the last one being full.
      uint64_t off = s->outSent - s->outBase;
      size_t bi = size_t(off / QuicConn::StreamState::kBlock);
      size_t bo = size_t(off % QuicConn::StreamState::kBlock);
      uint64_t pending = 0;
      for (; bi < s->out.size() && vn < 8; ++bi, bo = 0) {
        size_t len = s->out[bi].used - bo;
        if (len == 0) break;
        v[vn++] = {s->out[bi].bytes.get() + bo, len};
        pending += len;
      }
      // The end is offered only when this call reaches the last byte. If eight pieces do not get
      // that far, a later call carries it. With nothing pending it goes out alone.
      if (s->finOut && s->outSent + pending == s->outEnd) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    uint8_t* dest = t.buf.data() + t.used;
    ngtcp2_ssize nd = -1;
    ngtcp2_ssize nw =
        ngtcp2_conn_writev_stream(c.conn_, &ps.path, &pi, dest, maxUdp, &nd, flags, sid, vn ? v : nullptr, vn, ts);
    // Comes before the error check because data can be accepted even when the call returns
    // WRITE_MORE. nd stays at -1 if the stream was not served; 0 is a valid result for a bare end
    // of stream.
    if (s && nd >= 0) {
      s->outSent += uint64_t(nd);
      // The library may take less than was offered: if 1100 of 3000 bytes fit, the end was not
      // sent and must be offered again.
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->outSent == s->outEnd) s->finSent = true;
      if (!s->sendDue()) c.sendReady_.erase(sid);
    }
    if (nw < 0) {
      // The packet is unfinished and the next call must go on in the same buffer. It does, because
      // used and count have not moved and so no flush comes between.
      if (nw == NGTCP2_ERR_WRITE_MORE) continue;
      if (nw == NGTCP2_ERR_STREAM_SHUT_WR && s) {
        // The peer asked this side to stop (the library then abandons the
        // sending side by itself): writes fail from now on.
        s->stopIn = 0;
        QuicConn::Cb::wake(c, s);
      }
      if (nw == NGTCP2_ERR_STREAM_DATA_BLOCKED || nw == NGTCP2_ERR_STREAM_SHUT_WR ||
          nw == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // A blocked stream returns to sendReady_ through extendMaxStreamData when the peer widens
        // its window.
        c.sendReady_.erase(sid);
        continue;
      }
      failConn(c, int(nw));
      return;
    }
    // Nothing is left to send, or congestion control allows no more for now.
    if (nw == 0) break;
    // The address comes from the library, as it decides which path a packet takes.
    UdpAddr to(reinterpret_cast<const sockaddr*>(ps.path.remote.addr), ps.path.remote.addrlen);
    size_t len = size_t(nw);
    if (t.count && (!(to == t.to) || len > t.seg)) {
      // Not part of the run: the run leaves first, then this packet starts the next.
      std::vector<uint8_t> keep(dest, dest + len);
      flushTx();
      // The packet was written further along in the same buffer and may overlap the front: with
      // 1200 bytes used and a packet of 1400, both ranges cover 1200 to 1400. Hence the copy.
      std::memcpy(t.buf.data(), keep.data(), len);
    }
    if (t.count == 0) {
      t.to = to;
      t.seg = len;
    }
    t.used += len;
    ++t.count;
    // The kernel cuts a run at multiples of seg, so only its last packet may be shorter: after
    // 1200, 1200 and 700 a new run has to begin.
    if (len < t.seg) flushTx();  // a short packet ends its run
    if (++pkts >= maxPkts) break;
  }
  // Remembered so that the next call goes on with the stream after the one served last.
  c.rr_ = last;
  flushTx();
  // Sets when the next burst may leave. The library's expiry takes it into account, so a
  // connection stopped by the burst limit is written again from expire.
  ngtcp2_conn_update_pkt_tx_time(c.conn_, ts);
}

// Closes a visit to a connection: enter with lk locked, and it is unlocked on return. What to wake
// is gathered under the lock and notified after it, so woken threads do not run straight into a
// held mutex.
void QuicTransport::afterWork(const std::shared_ptr<QuicConn>& c, std::unique_lock<std::mutex>& lk) {
  // Comes before the swap, because release adds the connection's streams to wake_.
  if (c->phase_ == QuicConn::Phase::Gone) release(*c);
  std::vector<std::shared_ptr<QuicConn::StreamState>> streams;
  streams.swap(c->wake_);
  bool conn = std::exchange(c->wakeConn_, false);
  bool ended = c->ended_;
  lk.unlock();
  for (auto& s : streams) s->cv.notify_all();
  if (conn) c->cv_.notify_all();
  // Runs on each later visit too, and after finishEnd, so done_ must accept being closed
  // repeatedly.
  if (ended) c->done_.close();
}

// May run twice on one connection, as on a failed dial, so pointers are nulled and lists cleared
// along the way. Callers need a reference of their own: the ones in conns_ and byCid_ are dropped
// here while the connection's mutex is still locked.
void QuicTransport::release(QuicConn& c) {
  for (const std::string& k : c.cids_) {
    auto it = byCid_.find(k);
    // An ID may since have been registered for another connection, whose entry must stay.
    if (it != byCid_.end() && it->second.get() == &c) byCid_.erase(it);
  }
  c.cids_.clear();
  c.hsToken_.release();
  // The library connection goes before the TLS session it was given as its handle.
  if (c.conn_) ngtcp2_conn_del(c.conn_);
  c.conn_ = nullptr;
  if (c.tls_) gnutls_deinit(c.tls_);
  c.tls_ = nullptr;
  c.phase_ = QuicConn::Phase::Gone;
  c.detached_ = true;
  c.sendReady_.clear();
  c.streamWork_.clear();
  // Whatever waits on a stream learns of the end.
  for (auto& [id, s] : c.streams_) c.wake_.push_back(s);
  auto self = c.shared_from_this();
  conns_.erase(self);
}

void QuicTransport::expire(uint64_t now) {
  // Gathered first because afterWork may erase from conns_, which would upset the loop over it.
  std::vector<std::shared_ptr<QuicConn>> due;
  for (const auto& c : conns_) {
    bool live = c->phase_ == QuicConn::Phase::Handshake || c->phase_ == QuicConn::Phase::Open;
    if (live ? ngtcp2_conn_get_expiry(c->conn_) <= now : c->closeUntil_ <= now) due.push_back(c);
  }
  for (auto& c : due) {
    std::unique_lock lk(c->mu_);
    switch (c->phase_) {
      case QuicConn::Phase::Handshake:
      case QuicConn::Phase::Open: {
        // Drives the library's timers, such as loss detection and delayed acknowledgements. What
        // falls due is written by writeConn below.
        int rv = ngtcp2_conn_handle_expiry(c->conn_, now);
        if (rv == NGTCP2_ERR_IDLE_CLOSE) {
          // After a timeout the connection goes straight to Gone, and no close packet is sent.
          enterQuiet(*c, QuicConn::Phase::Gone, Error("timeout: no recent network activity", Kind::Timeout));
        } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
          enterQuiet(*c, QuicConn::Phase::Gone, Error("timeout: handshake did not complete in time", Kind::Timeout));
        } else if (rv != 0) {
          failConn(*c, rv);
        } else {
          applyWork(*c);
          writeConn(*c);
        }
        break;
      }
      case QuicConn::Phase::Closing:
      case QuicConn::Phase::Draining:
        // The quiet time is over; the afterWork below does the release.
        c->phase_ = QuicConn::Phase::Gone;
        break;
      case QuicConn::Phase::Gone:
        break;
    }
    afterWork(c, lk);
  }
}

// Runs on the I/O thread after its loop has ended, when closed_ already keeps new work and dials
// out. Each kind of waiter is woken with an error: users of connections, callers of accept and
// readers of other datagrams.
void QuicTransport::shutdownAll() {
  std::vector<std::pair<std::shared_ptr<QuicConn>, std::string>> dials;
  {
    std::lock_guard lk(cmdMu_);
    dials.swap(dials_);
    work_.clear();
  }
  // A copy, since afterWork takes connections out of conns_ during the loop.
  std::vector<std::shared_ptr<QuicConn>> all(conns_.begin(), conns_.end());
  for (auto& [c, expect] : dials) all.push_back(c);
  for (auto& c : all) {
    std::unique_lock lk(c->mu_);
    if (c->phase_ == QuicConn::Phase::Handshake || c->phase_ == QuicConn::Phase::Open) {
      // Null for a dial that was never started; it has no peer to tell.
      if (c->conn_) {
        ngtcp2_connection_close_error e{};
        ngtcp2_connection_close_error_default(&e);
        ngtcp2_connection_close_error_set_application_error(&e, 0, nullptr, 0);
        closeConn(*c, e, transportClosed());
      }
    }
    c->endLocked(transportClosed());
    // Skips the quiet period, because no thread remains to answer late packets: the close is sent
    // once and the connection is released.
    c->phase_ = QuicConn::Phase::Gone;
    afterWork(c, lk);  // releases it
  }
  conns_.clear();
  byCid_.clear();
  fed_.clear();
  {
    std::lock_guard lk(lnMu_);
    listening_ = false;
    acceptQ_.clear();
  }
  lnCv_.notify_all();
  {
    std::lock_guard lk(nqMu_);
    nqClosed_ = true;
    nq_.clear();
  }
  nqCv_.notify_all();
}

}  // namespace tdx
