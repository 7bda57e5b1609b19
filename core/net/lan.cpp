/*
 * Links devices of the account over the local network. It listens on a TCP port and announces that
 * port in UDP beacons; a beacon from another device passes accept, is noted by heard and may lead
 * maybeDial to dial the sender. An incoming connection takes the other way: acceptLoop hands it to
 * a task that secures it and gives the link to the engine. The loops and tasks share seen_ and
 * tries_ under mu_, and end through stop_ and the wake_ descriptor. close must join them before
 * the sockets go.
 */
#include "core/net/lan.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

#include "core/net/host.h"
#include "core/kit/hostport.h"
#include "core/kit/log.h"
#include "core/net/link.h"
#include "core/kit/json.h"

namespace tdx {

// ---- beacons -------------------------------------------------------------------

std::string LanBeacon::encode() const {
  std::string out = "{\"m\":";
  appendJsonString(out, magic);
  out += ",\"d\":";
  appendJsonString(out, deviceId);
  out += ",\"p\":";
  appendJsonInt(out, port);
  out += ",\"a\":";
  appendJsonString(out, accountTag);
  out += "}";
  return out;
}

// Checks only that the payload is a JSON object and reads the fields; accept judges the label, the
// port range and the account tag.
std::optional<LanBeacon> LanBeacon::decode(std::string_view payload) {
  auto j = parseJson(payload);
  if (!j || !j->is_object()) return std::nullopt;
  LanBeacon b;
  b.magic = jstr(*j, "m");
  b.deviceId = jstr(*j, "d");
  const Json* p = jfind(*j, "p");
  // A port that is not a whole number is no port: it must not round into range.
  if (p && (p->is_number_integer() || p->is_number_unsigned())) b.port = jnum(*p);
  b.accountTag = jstr(*j, "a");
  return b;
}

std::vector<std::string> broadcastTargets(const std::vector<IfAddr>& addrs) {
  std::vector<std::string> out;
  for (const IfAddr& a : addrs) {
    uint8_t v4[4];
    int maskBits = 0;
    if (a.family == AF_INET) {
      std::memcpy(v4, a.ip.data(), 4);
      maskBits = a.bits;
    } else {
      // An IPv4 address may come in its IPv6-mapped form, ::ffff:a.b.c.d. Other IPv6 addresses are
      // skipped, as IPv6 has no broadcast.
      static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      if (std::memcmp(a.ip.data(), mapped, 12) != 0) continue;
      std::memcpy(v4, a.ip.data() + 12, 4);
      maskBits = std::max(0, a.bits - 96);  // the last 4 bytes of the 16-byte mask
    }
    if (v4[0] == 127) continue;
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, v4, text, sizeof text);
    if (!isLAN(parseIP(text))) continue;
    uint8_t bc[4];
    for (int i = 0; i < 4; ++i) {
      int bits = std::clamp(maskBits - 8 * i, 0, 8);
      uint8_t mask = uint8_t(0xff00 >> bits);
      bc[i] = uint8_t(v4[i] | uint8_t(~mask));
    }
    char out4[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, bc, out4, sizeof out4);
    // Two addresses in one network give the same target, which must not get each beacon twice.
    if (std::find(out.begin(), out.end(), out4) == out.end()) out.emplace_back(out4);
  }
  return out;
}

std::vector<std::string> broadcastTargets() { return broadcastTargets(interfaceAddrs()); }

// ---- set-ups in flight -----------------------------------------------------------

namespace {

// Forwards to a stream that the set-up registry may also close.
class SharedStream : public Stream {
 public:
  explicit SharedStream(std::shared_ptr<FdStream> s) : s_(std::move(s)) {}
  // Closes explicitly, because closeAll may hold a shared pointer at this moment and dropping this
  // one would not end the connection.
  ~SharedStream() override { s_->close(); }
  Result<size_t> read(void* buf, size_t n) override { return s_->read(buf, n); }
  Status write(const void* buf, size_t n) override { return s_->write(buf, n); }
  void close() override { s_->close(); }
  void setReadDeadline(Mono t) override { s_->setReadDeadline(t); }
  void setWriteDeadline(Mono t) override { s_->setWriteDeadline(t); }
  std::string localAddr() const override { return s_->localAddr(); }
  std::string remoteAddr() const override { return s_->remoteAddr(); }

 private:
  std::shared_ptr<FdStream> s_;
};

}  // namespace

// The registry keeps only a weak reference, so it never holds a stream open. After closeAll a new
// stream is closed at once, which makes its set-up fail instead of delaying the shutdown.
std::unique_ptr<Stream> SetupStreams::track(std::unique_ptr<FdStream> s, uint64_t& key) {
  std::shared_ptr<FdStream> shared(std::move(s));
  std::lock_guard lk(mu_);
  key = next_++;
  if (closed_) shared->close();
  else live_[key] = shared;
  return std::make_unique<SharedStream>(std::move(shared));
}

void SetupStreams::release(uint64_t key) {
  std::lock_guard lk(mu_);
  live_.erase(key);
}

// Setting closed_ under the lock that track takes leaves no gap for a stream to slip through. The
// streams themselves are closed after the lock is released.
void SetupStreams::closeAll() {
  std::vector<std::shared_ptr<FdStream>> open;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    for (auto& [k, w] : live_)
      if (auto s = w.lock()) open.push_back(std::move(s));
    live_.clear();
  }
  for (auto& s : open) s->close();
}

// ---- the transport ---------------------------------------------------------------

namespace {

// Ports to try, in order: the default gets a few neighbours (not the UDP
// transport's) before any free port; another configured port only any free one.
std::vector<int> listenPorts(int configured, bool anyPorts) {
  // With the default 47781 the order is 47781, 47783 to 47789, then 0; with 5000 it is 5000, then
  // 0. Port 0 lets the system choose.
  if (anyPorts) configured = 0;
  if (configured == 0) return {0};
  std::vector<int> ports{configured};
  if (configured == kDefaultLANPort)
    for (int p = 47783; p <= 47789; ++p) ports.push_back(p);
  ports.push_back(0);
  return ports;
}

Result<UniqueFd> listenTcp(const std::string& host, int port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET6;
  if (host.empty()) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    a->sin6_port = htons(uint16_t(port));
    len = sizeof *a;
  } else if (auto* a4 = reinterpret_cast<sockaddr_in*>(&ss); inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
    family = AF_INET;
    a4->sin_family = AF_INET;
    a4->sin_port = htons(uint16_t(port));
    len = sizeof *a4;
  } else if (auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss); inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(uint16_t(port));
    len = sizeof *a6;
  } else {
    return fail("listen tcp " + joinHostPort(host, port) + ": not an IP address");
  }
  std::string what = "listen tcp " + joinHostPort(host, port);
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd && host.empty()) {
    // No IPv6 on this machine: every IPv4 address instead.
    family = AF_INET;
    ss = {};
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(uint16_t(port));
    len = sizeof *a4;
    fd = UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  }
  if (!fd) return fail(Error::sys(what, errno));
  int one = 1, zero = 0;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // With this off, the one IPv6 socket also takes IPv4 connections, whose peers then appear as
  // mapped addresses.
  if (family == AF_INET6 && host.empty()) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail(Error::sys(what, errno));
  if (::listen(fd.get(), 128) != 0) return fail(Error::sys(what, errno));
  return fd;
}

// Needed because the socket may have been bound to port 0; the beacons must carry the real number.
int boundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

Result<UniqueFd> openBeaconSocket(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(Error::sys("listen udp4 :" + std::to_string(port), errno));
  // Other processes on this computer may hold the same port.
  if (auto r = reuseAddr(fd.get()); !r) return fail(r.error());
  int one = 1;
  // Linux refuses to send to a broadcast address without it.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0)
    return fail(Error::sys("setsockopt SO_BROADCAST", errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(uint16_t(port));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return fail(Error::sys("listen udp4 :" + std::to_string(port), errno));
  return fd;
}

}  // namespace

// The first port that opens wins; if none does, the last error is reported. The port and wake_ are
// set before any task starts, since the tasks read them. Failing beacons are only logged, and
// incoming connections still work.
Result<std::unique_ptr<LanNet>> LanNet::start(LinkHost& e, const LanSettings& settings, const Clock& clock, Dialer dial) {
  const NetOptions& o = e.options();
  Error last("no port to try");
  UniqueFd ln;
  for (int port : listenPorts(o.lanPort, o.anyPorts)) {
    auto r = listenTcp(o.lanHost, port);
    if (r) {
      ln = std::move(*r);
      break;
    }
    last = r.error();
  }
  if (!ln) return fail(Error::wrap("cannot open a network port", last));

  std::unique_ptr<LanNet> n(new LanNet(e, settings, clock, std::move(dial)));
  n->ln_ = std::move(ln);
  n->port_ = boundPort(n->ln_.get());
  n->beaconPort_ = o.beaconPort;
  // Nobody reads this descriptor, so one write keeps it readable and wakes both polling loops.
  n->wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  LanNet* self = n.get();
  n->acceptTask_.start("lan-accept", [self] { self->acceptLoop(); });

  if (o.beaconPort > 0 && !o.noLanBeacons) {
    auto udp = openBeaconSocket(o.beaconPort);
    if (!udp) {
      logLine("LAN beacons unavailable: {}", udp.error().text());
    } else {
      n->udp_ = std::move(*udp);
      n->sendTask_.start("lan-beacon-send", [self] { self->beaconSend(); });
      n->recvTask_.start("lan-beacon-recv", [self] { self->beaconRecv(); });
    }
  }
  return n;
}

LanNet::~LanNet() { close(); }

// The order matters. stop_ and wake_ end the loops, and closeAll cuts short the set-ups that work_
// would otherwise wait for. The accept and receive loops are joined before work_ because they
// spawn into it, and the sockets are released last because the loops use them.
void LanNet::close() {
  if (stop_.close() && wake_) {
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }
  setups_.closeAll();
  acceptTask_.join();
  sendTask_.join();
  recvTask_.join();
  work_.joinAll();
  ln_.reset();
  udp_.reset();
}

// Waits without a timeout, so only wake_ ends it on an idle socket. False means stopping, even if
// fd is readable too.
bool LanNet::waitReadable(int fd) {
  for (;;) {
    if (stop_.closed()) return false;
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (stop_.closed()) return false;
    return true;  // readable, or an error the next call reports
  }
}

void LanNet::acceptLoop() {
  for (;;) {
    if (!waitReadable(ln_.get())) return;
    int c = ::accept4(ln_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      // An error such as running out of descriptors leaves the connection queued and the socket
      // readable, so without a pause the loop would spin.
      if (stop_.waitFor(set_.acceptPause, clock_)) return;
      continue;
    }
    auto conn = std::make_unique<FdStream>(c);
    if (e_.options().forceRelayOnly) continue;  // conn closes here
    // Over the budget the connection closes here, before it costs a task.
    auto token = setupBudget_.take(sourceKey(conn->remoteAddr()));
    if (!token) continue;
    struct Held {
      std::unique_ptr<FdStream> conn;
      Budget::Token token;
    };
    // The connection can only be moved, so a shared holder keeps the lambda copyable.
    auto held = std::make_shared<Held>(Held{std::move(conn), std::move(token)});
    work_.spawn("lan-setup", [this, held] {
      // The address is read before the next step moves the connection out of held.
      Path p = pathFor(Transport::Tcp, held->conn->remoteAddr());
      uint64_t key = 0;
      auto s = setups_.track(std::move(held->conn), key);
      auto l = secureMux(e_.identity(), e_.trustFunc(), std::move(s), false, "", p, set_.link);
      // From here closeAll no longer touches the stream; a finished link is the engine's to close.
      setups_.release(key);
      // The budget limits set-ups in progress, so an established link doesn't count against it.
      held->token.release();
      if (l) e_.addLink(*l);
    });
  }
}

void LanNet::beaconSend() {
  for (;;) {
    // Built anew each round, as are the default targets, so a changed account tag or network shows
    // in the next beacon.
    LanBeacon b{kBeaconLabel, e_.ID(), port_, e_.accountTag()};
    std::string payload = b.encode();
    std::vector<std::string> to = set_.beaconTo;
    if (to.empty()) {
      for (auto& t : broadcastTargets()) to.push_back(t + ":" + std::to_string(beaconPort_));
      to.push_back("255.255.255.255:" + std::to_string(beaconPort_));
    }
    for (const auto& t : to) {
      sockaddr_in a{};
      auto hp = splitHostPort(t);
      if (!hp || hp->port == 0 || inet_pton(AF_INET, hp->host.c_str(), &a.sin_addr) != 1) continue;
      a.sin_family = AF_INET;
      a.sin_port = htons(uint16_t(hp->port));
      (void)::sendto(udp_.get(), payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (stop_.waitFor(set_.beaconEvery, clock_)) return;
  }
}

void LanNet::beaconRecv() {
  char buf[2048];
  for (;;) {
    if (!waitReadable(udp_.get())) return;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // A datagram can be dropped between poll and this call. A blocking read would then wait where
    // wake_ can't reach it.
    ssize_t n = ::recvfrom(udp_.get(), buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      if (stop_.waitFor(set_.readPause, clock_)) return;
      continue;
    }
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    std::string id;
    int port = 0;
    if (accept(ip, std::string_view(buf, size_t(n)), id, port)) heard(id, ip, port);
  }
}

// Our own broadcasts come back to us, hence the check against our ID. id and port are written only
// on success, and the port is narrowed to int only after its range check.
bool LanNet::accept(const std::string& fromIp, std::string_view payload, std::string& id, int& port) const {
  if (!isLAN(parseIP(fromIp))) return false;
  auto b = LanBeacon::decode(payload);
  if (!b || b->magic != kBeaconLabel || b->deviceId == e_.ID()) return false;
  if (b->port < 1 || b->port > 65535 || b->deviceId.size() > 64) return false;
  if (b->accountTag != e_.accountTag()) return false;
  if (!e_.isDevice(b->deviceId)) return false;
  id = b->deviceId;
  port = int(b->port);
  return true;
}

void LanNet::heard(const std::string& deviceId, const std::string& ip, int port) {
  {
    std::lock_guard lk(mu_);
    Mono now = clock_.mono();
    std::string addr = joinHostPort(ip, port);
    auto it = seen_.find(deviceId);
    // A new address restarts first, and with it the wait of the larger ID in maybeDial.
    if (it == seen_.end() || it->second.addr != addr) {
      seen_[deviceId] = {addr, now, now};
    } else {
      it->second.last = now;
    }
  }
  // Called after the lock is released, because maybeDial takes mu_ itself.
  maybeDial(deviceId);
}

std::string LanNet::lanAddr(const std::string& deviceId) const {
  std::lock_guard lk(mu_);
  auto it = seen_.find(deviceId);
  if (it == seen_.end() || clock_.mono() - it->second.last >= set_.fresh) return {};
  return it->second.addr;
}

void LanNet::maybeDial(const std::string& deviceId) {
  if (auto rec = e_.linkPath(deviceId); rec && rec->rank() == 3) return;
  std::string addr;
  {
    std::lock_guard lk(mu_);
    auto it = seen_.find(deviceId);
    Mono now = clock_.mono();
    if (it == seen_.end() || now - it->second.last > set_.fresh) return;
    // Keeps two devices from dialling each other at once: of "A" and "B", A dials on the first
    // beacon, while B waits until it has heard A for largerIdWait.
    if (e_.ID() > deviceId && now - it->second.first < set_.largerIdWait) return;
    auto t = tries_.find(deviceId);
    if (t != tries_.end() && now - t->second < set_.dialGap) return;
    // Noted before the dial starts, so beacons arriving meanwhile don't start a second one. The
    // gap runs from the start of a try, whatever its outcome.
    tries_[deviceId] = now;
    addr = it->second.addr;
  }
  if (stop_.closed()) return;
  // A failure is only logged; a beacon heard after dialGap brings the next try.
  work_.spawn("lan-dial", [this, deviceId, addr] {
    if (auto r = dial_(addr, deviceId, set_.dialTimeout); !r)
      logLine("LAN dial to {} at {}: {}", e_.deviceName(deviceId), addr, r.error().text());
  });
}

}  // namespace tdx
