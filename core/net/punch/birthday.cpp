// The birthday method: many extra sockets on the side whose NAT gives a new
// port per destination, random ports probed from the other side, and the
// first extra socket a probe reaches becomes a QUIC listener for the peer.
#include <gnutls/crypto.h>
#include <poll.h>

#include <set>

#include "core/kit/log.h"
#include "core/net/punch/punch.h"

namespace tdx {

namespace {

std::optional<IPAddr> ipv4Of(const std::string& text) {
  auto ip = parseIP(text);
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!ip || !std::equal(kMapped, kMapped + 12, ip->begin())) return std::nullopt;
  return ip;
}

bool easyKind(NatKind k) { return k == NatKind::Easy || k == NatKind::Open; }

// A uniform port from 1024 to 65534 from the secure random source.
int randomPort() {
  constexpr uint32_t kSpan = 64511;
  constexpr uint32_t kLimit = uint32_t(0x100000000ull / kSpan * kSpan);
  for (;;) {
    uint32_t r = 0;
    gnutls_rnd(GNUTLS_RND_NONCE, &r, sizeof r);
    if (r < kLimit) return 1024 + int(r % kSpan);
  }
}

}  // namespace

std::string PunchSess::birthdayRole() {
  std::lock_guard lk(mu_);
  if (!rnat_ || mine_.public4.empty() || rnat_->public4.empty()) return {};
  // Both sides decide from the same two sets of facts. The method needs the
  // hard side's public IPv4 address to spray at and the easy side's address
  // and port to aim at; without them neither side starts it.
  const NatInfo& hard = mine_.kind == NatKind::Hard ? mine_ : *rnat_;
  const NatInfo& easy = mine_.kind == NatKind::Hard ? *rnat_ : mine_;
  if (!ipv4Of(hard.public4) || !ipv4Of(easy.public4) || easy.ports.empty() || easy.ports.front() <= 0) return {};
  if (mine_.kind == NatKind::Hard && easyKind(rnat_->kind)) return "hard";
  if (easyKind(mine_.kind) && rnat_->kind == NatKind::Hard) return "easy";
  return {};
}

Status PunchSess::openBirthdaySockets() {
  const PunchSettings& set = u_.settings().punch;
  UdpAddr target;
  {
    std::lock_guard lk(mu_);
    auto ip = rnat_ ? ipv4Of(rnat_->public4) : std::nullopt;
    if (!ip || rnat_->ports.empty()) return fail("no address to aim at");
    target = UdpAddr(*ip, rnat_->ports.front());
  }
  std::vector<uint8_t> p = probe(kProbe);
  std::vector<std::unique_ptr<UdpSocket>> socks;
  auto any = parseIP("0.0.0.0");
  for (int i = 0; i < set.bdaySockets; ++i) {
    // Out of descriptors or any other refusal: go on with those already open.
    auto s = UdpSocket::openAt(UdpAddr(*any, 0));
    if (!s) break;
    setTTL((*s)->fd(), set.primeTTL);
    socks.push_back(std::move(*s));
  }
  if (socks.empty()) return fail("cannot open sockets");
  {
    std::lock_guard lk(mu_);
    if (done_.closed()) return fail(errNoPath());
    extra_ = std::move(socks);
  }
  auto self = shared_from_this();
  u_.spawn("punch-bday-read", [self] { self->birthdayRead(); });
  u_.spawn("punch-bday-send", [self, p, target] {
    const PunchSettings& set = self->u_.settings().punch;
    for (int burst = 0; burst < set.bdayBursts && !self->linked(); ++burst) {
      {
        // Sent under the lock: a claim or finish cannot close a socket mid-send.
        std::lock_guard lk(self->mu_);
        for (auto& s : self->extra_) (void)s->sendTo(p.data(), p.size(), target);
      }
      if (self->pause(set.bdayBurstEvery)) return;
    }
  });
  return {};
}

void PunchSess::birthdayRead() {
  // One task watches every extra socket; each socket is read until its first
  // valid probe, then leaves the session for onExtraProbe.
  struct Hit {
    Probe p;
    UdpAddr from;
    std::unique_ptr<UdpSocket> sock;
  };
  for (;;) {
    std::vector<Hit> hits;
    {
      std::lock_guard lk(mu_);
      if (extra_.empty() || done_.closed()) return;
      std::vector<pollfd> fds;
      for (auto& s : extra_) fds.push_back({s->fd(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 0) > 0) {
        for (size_t i = 0; i < fds.size(); ++i) {
          if (!(fds[i].revents & POLLIN)) continue;
          UdpSocket& s = *extra_[i];
          std::optional<Hit> hit;
          for (;;) {
            auto got = s.receive();
            if (!got || got->empty()) break;
            for (const RecvSlot& r : *got) {
              if (hit || r.truncated || r.segment) continue;
              auto pr = parseProbe(r.data, r.len);
              if (!pr || pr->sid != sidStr_ || pr->device != peer_ || !checkMAC(*pr)) continue;
              hit = Hit{std::move(*pr), normAddr(r.from), nullptr};
            }
            if (hit) break;
          }
          if (hit) {
            hit->sock = std::move(extra_[i]);
            hits.push_back(std::move(*hit));
          }
        }
        std::erase_if(extra_, [](const auto& s) { return !s; });
      }
    }
    for (Hit& h : hits) onExtraProbe(h.p, h.from, std::move(h.sock));
    if (pause(5ms)) return;
  }
}

void PunchSess::onExtraProbe(const Probe& p, const UdpAddr& from, std::unique_ptr<UdpSocket> sock) {
  if (p.kind == kProbe) {
    setTTL(sock->fd(), 64);
    std::vector<uint8_t> ans = probe(kProbeAnswer);
    (void)sock->sendTo(ans.data(), ans.size(), from);
  }
  claim(std::move(sock), from);
}

void PunchSess::claim(std::unique_ptr<UdpSocket> sock, const UdpAddr& from) {
  std::vector<std::unique_ptr<UdpSocket>> others;
  {
    std::lock_guard lk(mu_);
    if (claimed_) return;  // another socket got through first; this one closes here
    claimed_ = true;
    others.swap(extra_);
  }
  others.clear();
  std::string local = sock->localAddr();
  logLine("punch {}: birthday socket {} got through from {}", peerName_, local, from.text());

  // The listener takes only this session's peer.
  TrustFunc trust = u_.host().trustFunc();
  std::string peer = peer_;
  TrustFunc onlyPeer = [trust, peer](const std::string& id, const Bytes& pub) { return id == peer && trust(id, pub); };
  auto tr = QuicTransport::start(std::move(sock), u_.host().identity(), onlyPeer, u_.settings().quic);
  if (!tr) return;  // the socket went with the failed start
  std::shared_ptr<QuicTransport> t = *tr;
  t->listen();
  auto got = std::make_shared<Slot<std::shared_ptr<QuicConn>>>();
  UdpNet& u = u_;
  bool accepting = u.spawn("punch-claim-accept", [&u, t, got] {
    u.acceptLoop(*t, [got](const std::shared_ptr<QuicConn>& c) { (void)got->post(c); });
  });
  bool keeping = accepting && u.spawn("punch-claim-keep", [&u, t, got] {
    Signal& life = u.life().doneSignal();
    auto c = got->takeFor(u.settings().punch.claimWait, &life, u.clock());
    if (c)
      while (!(*c)->done().closed() && !life.closed()) (void)(*c)->done().waitFor(100ms);
    t->stopListening();
    t->close();
  });
  if (!keeping) {
    t->stopListening();
    t->close();
  }
}

void PunchSess::birthdayProbe(const Context& ctx) {
  const PunchSettings& set = u_.settings().punch;
  std::optional<IPAddr> ip;
  {
    std::lock_guard lk(mu_);
    if (rnat_) ip = ipv4Of(rnat_->public4);
  }
  if (!ip) return;
  std::vector<uint8_t> p = probe(kProbe);
  std::set<int> used;
  const Clock& clock = u_.clock();
  Mono next = clock.mono();
  for (int n = 0; n < set.bdayProbes && !linked(); ++n) {
    auto draw = [&] { return set.bdayPort ? set.bdayPort() : randomPort(); };
    int port = draw();
    while (used.contains(port) || port < 1024 || port > 65534) port = draw();
    used.insert(port);
    (void)u_.writeTo(p.data(), p.size(), UdpAddr(*ip, port));
    next += set.bdayProbeEvery;
    if (halt_.waitUntil(next, clock) || ctx.done()) return;
  }
}

}  // namespace tdx
