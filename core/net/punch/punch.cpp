/*
 * Tries to open a direct path to one peer by sending it UDP probes and dialing its TCP candidates.
 * On the answering side respond() stores both sides' candidates and NAT facts before run() uses
 * them. run() primes, passes the Go signal, starts the TCP and ping tasks, and turns to the
 * birthday method if no link appears. An incoming probe leads onProbe() to dial QUIC back to its
 * sender. mu_ guards the state shared by these tasks; halt_ wakes their waits and done_ marks the
 * end.
 */
#include "core/net/punch/punch.h"

#include <nettle/hmac.h>
#include <nettle/memops.h>

#include "core/id/encoding.h"
#include "core/kit/log.h"

namespace tdx {

// The peer parameter is already moved from when the name is looked up, so peer_ is used and must
// stay declared before peerName_.
PunchSess::PunchSess(UdpNet& u, std::string peer, std::array<uint8_t, 8> sid, Bytes key, bool initiator)
    : u_(u),
      peer_(std::move(peer)),
      sid_(sid),
      sidStr_(hexEncode(sid)),
      key_(std::move(key)),
      initiator_(initiator),
      peerName_(u.host().deviceName(peer_)) {}

PunchSess::~PunchSess() {
  if (boundKey_) bound_.removeOnCancel(boundKey_);
}

void PunchSess::bindContext(const Context& ctx) {
  std::weak_ptr<PunchSess> w = weak_from_this();
  int key = ctx.onCancel([w] {
    if (auto s = w.lock()) s->halt_.close();
  });
  {
    // Stored before done_ is read below, while finish() closes done_ before reading bound_. In
    // either order one of them sees the other and cancels the context.
    std::lock_guard lk(mu_);
    bound_ = ctx;
    boundKey_ = key;
  }
  // A session that ended before it was bound ends the context at once.
  if (done_.closed()) ctx.cancel();
}

void PunchSess::setRemote(std::vector<Cand> c, std::optional<NatInfo> nat) {
  // What a peer names is checked once, here, for UDP and TCP alike.
  const bool loopback = u_.settings().punch.loopbackCandidates;
  std::vector<Cand> kept = reachableCands(c, loopback);
  if (nat) clearUnreachable(*nat, loopback);
  std::lock_guard lk(mu_);
  remote_ = std::move(kept);
  rnat_ = std::move(nat);
}

void PunchSess::setMine(NatInfo n) {
  std::lock_guard lk(mu_);
  mine_ = std::move(n);
}

size_t PunchSess::extraCount() const {
  std::lock_guard lk(mu_);
  return extra_.size();
}

std::vector<int> PunchSess::extraPorts() const {
  std::lock_guard lk(mu_);
  std::vector<int> out;
  for (const auto& s : extra_) out.push_back(s->port());
  return out;
}

bool PunchSess::claimed() const {
  std::lock_guard lk(mu_);
  return claimed_;
}

std::vector<uint8_t> PunchSess::probe(int kind) const { return makeProbe(kind, u_.host().ID(), key_, sid_); }

bool PunchSess::checkMAC(const Probe& p) const {
  // HMAC-SHA256 over the signed bytes, of which only the first mac.size() are compared; that size
  // must not exceed 32. memeql_sec takes the same time wherever the bytes differ.
  hmac_sha256_ctx ctx;
  hmac_sha256_set_key(&ctx, key_.size(), key_.data());
  hmac_sha256_update(&ctx, p.signedBytes.size(), p.signedBytes.data());
  uint8_t full[32];
  hmac_sha256_digest(&ctx, sizeof full, full);
  return memeql_sec(full, p.mac.data(), p.mac.size()) != 0;
}

bool PunchSess::pause(Dur d) { return halt_.waitFor(d, u_.clock()); }

bool PunchSess::linked() const {
  auto p = u_.host().linkPath(peer_);
  return p && p->rank() >= 3;
}

bool PunchSess::waitLinked(const Context& ctx, Dur duration) {
  const Clock& clock = u_.clock();
  Mono end = clock.deadlineAfter(duration);
  while (clock.mono() < end) {
    if (linked()) return true;
    if (done_.closed()) return linked();
    if (ctx.done()) return false;
    // The wait is cut to the time left: with 50 ms to go and a linkCheck of 200 ms it lasts 50 ms.
    // After a wake by halt_, done_ tells an ended session, which may have a link, from a cancelled
    // context.
    if (halt_.waitFor(std::min<Dur>(u_.settings().punch.linkCheck, end - clock.mono()), clock)) {
      if (done_.closed()) return linked();
      if (ctx.done()) return false;
    }
  }
  return linked();
}

void PunchSess::respond(const SigMsg& offer) {
  Context ctx = u_.life().withTimeout(u_.settings().punch.responderLimit);
  bindContext(ctx);
  // A newer offer of the device may have ended this session before it started.
  if (done_.closed()) {
    ctx.cancel();
    return;
  }
  setRemote(offer.cands, offer.nat);
  auto [cands, nat] = u_.gather(ctx);
  setMine(nat);
  SigMsg ans{SigType::Answer, sidStr_, "", std::move(cands), nat};
  if (u_.sendSignal(peer_, ans)) (void)run(ctx);
  ctx.cancel();
  finish();
}

Status PunchSess::run(const Context& ctx) {
  const PunchSettings& set = u_.settings().punch;
  auto self = shared_from_this();
  // Each side primes before it starts pinging. A Go that never arrives costs the responder goWait,
  // but the attempt still continues.
  if (initiator_) {
    prime();
    (void)u_.sendSignal(peer_, SigMsg{SigType::Go, sidStr_, "", {}, std::nullopt});
    pause(set.afterGo);
  } else {
    prime();
    (void)goCh.takeFor(set.goWait, &halt_, u_.clock());
  }
  if (ctx.done()) return fail(ctx.err());
  if (done_.closed()) return fail(errNoPath());

  u_.spawn("punch-tcp", [self] { self->tcpDials(); });
  u_.spawn("punch-ping", [self, ctx, d = set.pingFor] { self->pinger(ctx, d); });
  if (waitLinked(ctx, set.firstWait)) return {};
  if (ctx.done()) return fail(ctx.err());

  std::string role = birthdayRole();
  if (role.empty() || u_.host().options().noBirthday) return fail(errNoPath());
  {
    // Set before any birthday traffic because onProbe() picks the dialing side by it: an initiator
    // that becomes the hard side stops dialing here.
    std::lock_guard lk(mu_);
    bdayRole_ = role;
  }
  logLine("punch {}: trying the birthday method as the {} side", peerName_, role);
  if (role == "hard") {
    // The sockets must be open before Bday is sent, since that signal starts the other side's
    // probes.
    if (auto r = openBirthdaySockets(); !r) return r;
    (void)u_.sendSignal(peer_, SigMsg{SigType::Bday, sidStr_, "", {}, std::nullopt});
  } else {
    auto got = bday.takeFor(set.bdayWait, &halt_, u_.clock());
    if (ctx.done()) return fail(ctx.err());
    if (!got) return fail(errNoPath());
    u_.spawn("punch-bday", [self, ctx] { self->birthdayProbe(ctx); });
  }
  if (waitLinked(ctx, set.birthdayWait)) return {};
  return fail(errNoPath());
}

void PunchSess::prime() {
  // An ended session takes no turn: the turns are the transport's, one at a time.
  if (halt_.closed()) return;
  const PunchSettings& set = u_.settings().punch;
  std::vector<uint8_t> p = probe(kProbe);
  std::vector<UdpAddr> targets = udpTargets();
  // The TTL belongs to the shared socket, so a second session must not change it midway. Waiting
  // for this lock can take as long as another session's bursts, hence the second look at halt_.
  std::lock_guard lk(u_.primeMu());
  if (halt_.closed()) return;
  int fd = u_.transport().socket().fd();
  setTTL(fd, set.primeTTL);
  for (int i = 0; i < set.primeBursts; ++i) {
    for (const UdpAddr& t : targets) (void)u_.writeTo(p.data(), p.size(), t);
    // Leaves the loop, not the function, so that the TTL is still set back below.
    if (pause(set.primeGap)) break;
  }
  setTTL(fd, 64);
}

void PunchSess::pinger(const Context& ctx, Dur duration) {
  const Clock& clock = u_.clock();
  std::vector<uint8_t> p = probe(kProbe);
  std::vector<UdpAddr> targets = udpTargets();
  Mono start = clock.mono();
  while (clock.mono() - start < duration && !linked()) {
    for (const UdpAddr& t : targets) (void)u_.writeTo(p.data(), p.size(), t);
    if (pause(u_.settings().punch.pingEvery) || ctx.done()) return;
  }
}

void PunchSess::tcpDials() {
  std::vector<std::string> addrs;
  {
    std::lock_guard lk(mu_);
    for (const Cand& c : remote_)
      if (c.type == CandType::Tcp || c.type == CandType::TcpMap) addrs.push_back(c.addr);
  }
  if (!u_.deps().dialTCP) return;
  auto self = shared_from_this();
  for (const std::string& a : addrs) {
    // An address from a peer is an IP literal or nothing: never a name to look up.
    if (!UdpAddr::parse(a)) continue;
    u_.spawn("punch-tcp-dial", [self, a] {
      if (self->linked() || self->done_.closed()) return;
      (void)self->u_.deps().dialTCP(a, self->peer_, self->u_.settings().punch.tcpDial);
    });
  }
}

std::vector<UdpAddr> PunchSess::udpTargets() {
  std::vector<Cand> remote;
  {
    std::lock_guard lk(mu_);
    remote = remote_;
  }
  // An IPv4 candidate adds a second target on the same port when synth64 yields an address, so two
  // IPv4 candidates and one IPv6 give at most five targets.
  std::vector<UdpAddr> out;
  for (const Cand& c : remote) {
    if (c.type == CandType::Tcp || c.type == CandType::TcpMap || c.type == CandType::Other) continue;
    // Only IP literals: a peer's text is never resolved by name (setRemote
    // kept only addresses that may name another computer).
    auto a = UdpAddr::parse(c.addr);
    if (!a) continue;
    out.push_back(normAddr(*a));
    if (a->isV4())
      if (auto v6 = u_.synth64(a->ip())) out.push_back(UdpAddr(*v6, a->port()));
  }
  return out;
}

void PunchSess::onProbe(const Probe& p, const UdpAddr& from, QuicTransport& on) {
  // Answers are not answered in turn, or the two sides would keep replying to each other. The
  // reply leaves by the transport that the probe reached.
  if (p.kind == kProbe) {
    std::vector<uint8_t> ans = probe(kProbeAnswer);
    (void)on.writeTo(ans.data(), ans.size(), from);
  }
  {
    std::lock_guard lk(mu_);
    // The initiator dials until a birthday role is set, then only the easy side does, whoever
    // began the session. Probes that arrive during a dial start no second one.
    if (dialing_ || !((initiator_ && bdayRole_.empty()) || bdayRole_ == "easy")) return;
    dialing_ = true;
  }
  auto self = shared_from_this();
  if (!u_.spawn("punch-dial", [self, from] { self->dial(from); })) {
    // No task will run to clear the flag, and left set it would block later dials.
    std::lock_guard lk(mu_);
    dialing_ = false;
  }
}

void PunchSess::dial(UdpAddr to) {
  if (!linked() && !done_.closed()) {
    if (auto r = u_.dialQUIC(u_.transport(), to, peer_); !r)
      logLine("punch {}: QUIC to {}: {}", peerName_, to.text(), r.error().text());
  }
  std::lock_guard lk(mu_);
  dialing_ = false;
}

void PunchSess::finish() {
  std::call_once(doneOnce_, [&] {
    // Closed before halt_, so that a woken waiter sees the session has ended, and before extra_ is
    // emptied, so that openBirthdaySockets(), which checks done_ under mu_, cannot store sockets
    // afterwards.
    done_.close();
    halt_.close();
    u_.dropSess(*this);
    std::vector<std::unique_ptr<UdpSocket>> extra;
    Context bound;
    {
      std::lock_guard lk(mu_);
      extra.swap(extra_);
      bound = bound_;
    }
    // Closing sockets and cancelling happen outside mu_, so a callback run by cancel() does not
    // find it held.
    extra.clear();
    // What still runs on the session's context (gathering, a dial) ends too.
    bound.cancel();
  });
}

}  // namespace tdx
