/*
 * Builds and parses the authenticated probe datagram, and runs the tasks around one shared QUIC
 * transport. A datagram that is not QUIC goes from readLoop to handlePacket, which gives a STUN
 * answer to the NAT finder and a probe to the session filed under its ID. Connections, dialled or
 * accepted, become links handed to the host. start must build the transport and the NAT finder
 * before the tasks that use them; close ends what those tasks wait on before it joins them.
 */
#include "core/net/udp/udpnet.h"

#include <nettle/hmac.h>

#include <cstring>

#include "core/id/encoding.h"
#include "core/net/stun/stun.h"
#include "core/net/udp/qstream.h"

namespace tdx {

namespace {

// The first byte has bit 0x40 clear, while QUIC version 1 packets set it, so a probe can share the
// socket with QUIC.
constexpr uint8_t kMagic[4] = {0x1E, 'T', 'D', 'X'};
constexpr size_t kMaxProbeId = 64;

std::array<uint8_t, 32> hmac(const Bytes& key, const uint8_t* d, size_t n) {
  hmac_sha256_ctx ctx;
  hmac_sha256_set_key(&ctx, key.size(), key.data());
  hmac_sha256_update(&ctx, n, d);
  std::array<uint8_t, 32> out{};
  hmac_sha256_digest(&ctx, out.size(), out.data());
  return out;
}

}  // namespace

// The MAC is computed over what out holds at that point, so every field must be appended before
// it. Only the first 16 of the 32 HMAC bytes are sent; parseProbe counts on exactly that.
std::vector<uint8_t> makeProbe(int kind, const std::string& deviceId, const Bytes& key,
                               const std::array<uint8_t, 8>& sid) {
  std::vector<uint8_t> out(kMagic, kMagic + 4);
  out.push_back(uint8_t(kind));
  out.insert(out.end(), sid.begin(), sid.end());
  out.push_back(uint8_t(deviceId.size()));
  out.insert(out.end(), deviceId.begin(), deviceId.end());
  auto mac = hmac(key, out.data(), out.size());
  out.insert(out.end(), mac.begin(), mac.begin() + 16);
  return out;
}

// The fixed parts are 4 magic, 1 kind, 8 session ID, 1 length and 16 MAC bytes, 30 in all. With a
// 20-byte device ID, n must be 50, the MAC starts at offset 34 and signedBytes holds the first 34
// bytes. The check for 30 comes first, so reading d[13] stays in bounds. The MAC is only copied
// here; handlePacket has the session check it.
std::optional<Probe> parseProbe(const uint8_t* d, size_t n) {
  if (n < 30 || std::memcmp(d, kMagic, 4) != 0) return std::nullopt;
  size_t idLen = d[13];
  if (idLen > kMaxProbeId || n != 30 + idLen) return std::nullopt;
  Probe p;
  p.kind = d[4];
  p.sid = hexEncode(std::span<const uint8_t>(d + 5, 8));
  p.device.assign(reinterpret_cast<const char*>(d + 14), idLen);
  std::memcpy(p.mac.data(), d + 14 + idLen, 16);
  p.signedBytes.assign(d, d + 14 + idLen);
  return p;
}

Result<std::unique_ptr<UdpNet>> UdpNet::start(LinkHost& host, UdpSettings settings, const Clock& clock,
                                              PunchDeps deps) {
  const NetOptions& o = host.options();
  auto sock = listenUDP(o.anyPorts ? 0 : o.udpPort);
  if (!sock) return fail(sock.error());
  // From here on an early return destroys u, whose close copes with a missing transport and with
  // tasks not yet started.
  std::unique_ptr<UdpNet> u(new UdpNet(host, std::move(settings), clock, std::move(deps)));
  u->port_ = (*sock)->port();
  auto tr = QuicTransport::start(std::move(*sock), host.identity(), host.trustFunc(), u->set_.quic);
  if (!tr) return fail(tr.error());  // the socket went with it
  u->tr_ = std::move(*tr);
  u->tr_->listen();
  // The sender and the tasks keep this bare pointer; it stays good because the destructor runs
  // close, which joins the tasks first.
  UdpNet* self = u.get();
  u->nat_ = std::make_unique<NatFinder>(
      u->set_.nat, clock,
      [self](const void* d, size_t n, const UdpAddr& to) { return self->writeTo(d, n, to); },
      o.stunServers.value_or(std::vector<std::string>{}), u->port_);
  u->acceptTask_.start("udp-accept", [self] { self->acceptLoop(*self->tr_, nullptr); });
  u->readTask_.start("udp-read", [self] { self->readLoop(); });
  u->nat64Task_.start("nat64", [self] { self->nat_->findNAT64(self->life_); });
  return u;
}

UdpNet::~UdpNet() { close(); }

void UdpNet::close() {
  if (closed_) return;
  closed_ = true;
  life_.cancel();
  if (tr_) {
    tr_->stopListening();
    tr_->close();
  }
  // readLoop watches no context and leaves only when readNonQuic fails, so the transport has to be
  // closed before these joins.
  acceptTask_.join();
  readTask_.join();
  nat64Task_.join();
  // Sessions wake on the lifetime's end; their tasks and claimed sockets go now.
  {
    // Set under the lock spawn holds while it adds a task: a task is either in the group before
    // joinAll or refused.
    std::lock_guard lk(spawnMu_);
    closing_ = true;
  }
  tasks_.joinAll();
  std::lock_guard lk(mu_);
  sess_.clear();
}

Status UdpNet::dialQUIC(QuicTransport& tr, const UdpAddr& addr, const std::string& expectId) {
  // Derived from life_, so close cuts a running dial short as well as the time limit does.
  Context ctx = life_.withTimeout(set_.dialLimit);
  auto c = tr.dial(addr, expectId, ctx);
  ctx.cancel();
  if (!c) return fail(c.error());
  e_.addLink(std::make_shared<QuicLink>(*c, expectId, pathFor(Transport::Quic, normAddr(addr).text())));
  return {};
}

Status UdpNet::dialQUIC(const std::string& addr, const std::string& expectId) {
  auto a = UdpAddr::parse(addr);
  if (!a) return fail(Error("not a UDP address: " + addr, Kind::Connection));
  return dialQUIC(*tr_, *a, expectId);
}

void UdpNet::acceptLoop(QuicTransport& tr, const std::function<void(const std::shared_ptr<QuicConn>&)>& cb) {
  for (;;) {
    auto c = tr.accept(life_);
    if (!c) return;
    // Called before the checks below, so cb also hears of connections that are then closed.
    if (cb) cb(*c);
    if (e_.options().forceRelayOnly) {
      (*c)->close(0);
      continue;
    }
    const auto& peer = (*c)->peer();
    if (!peer) {
      (*c)->close(1);
      continue;
    }
    e_.addLink(std::make_shared<QuicLink>(*c, *peer, pathFor(Transport::Quic, normAddr((*c)->remote()).text())));
  }
}

void UdpNet::readLoop() {
  uint8_t buf[1500];
  UdpAddr from;
  for (;;) {
    auto n = tr_->readNonQuic(buf, sizeof buf, from);
    if (!n) return;
    handlePacket(buf, *n, from, *tr_);
  }
}

void UdpNet::handlePacket(const uint8_t* d, size_t n, const UdpAddr& from, QuicTransport& on) {
  if (looksLikeSTUN(d, n)) {
    if (auto mapped = parseSTUNResponse(d, n)) nat_->deliver(stunTxID(d), *mapped);
    return;
  }
  auto p = parseProbe(d, n);
  if (!p) return;
  std::shared_ptr<ProbeSession> s;
  {
    std::lock_guard lk(mu_);
    auto it = sess_.find(p->sid);
    if (it == sess_.end()) return;
    // The copied pointer keeps the session alive if it is removed meanwhile, and lets its methods
    // run without mu_.
    s = it->second;
  }
  // The probe must name the device this session is with and carry a valid MAC before the session
  // sees its source address.
  if (p->device != s->peer() || !s->checkMAC(*p)) return;
  s->onProbe(*p, normAddr(from), on);
}

bool UdpNet::spawn(std::string name, std::function<void()> body) {
  std::lock_guard lk(spawnMu_);
  if (closing_) return false;
  tasks_.spawn(std::move(name), std::move(body));
  return true;
}

void UdpNet::addSession(const std::string& sid, std::shared_ptr<ProbeSession> s) {
  std::lock_guard lk(mu_);
  sess_[sid] = std::move(s);
}

bool UdpNet::hasSession(const std::string& sid) {
  std::lock_guard lk(mu_);
  return sess_.contains(sid);
}

void UdpNet::removeSession(const std::string& sid) {
  std::lock_guard lk(mu_);
  sess_.erase(sid);
}

}  // namespace tdx
