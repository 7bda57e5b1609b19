/*
 * Keeps the router's port mappings in a table and in step with the ports the transports use. A
 * refresh finds the gateway and this device's address towards it, maps or renews each wanted port,
 * then compares the external addresses with the one STUN reports. Each protocol's result goes into
 * the table, from which candidates and the next pause are read. Refreshes and close exclude each
 * other through one mutex, while a second one guards the table and is released before the mapping
 * requests.
 */
#include "core/net/portmap/portmap.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/kit/fsx.h"
#include "core/kit/log.h"

namespace tdx {

namespace {
bool unspecified(const IPAddr& ip) {
  const uint8_t* from = ip.data() + (isV4(ip) ? 12 : 0);
  return std::all_of(from, ip.data() + ip.size(), [](uint8_t b) { return b == 0; });
}
}  // namespace

PortMapper::PortMapper(PortMapDeps deps, PortMapSettings set)
    : deps_(std::move(deps)), set_(std::move(set)), clock_(*set_.clock) {
  // Expiry times are computed by the protocol code and compared here, so all of them must use one
  // clock.
  set_.router.clock = set_.clock;
  set_.upnp.clock = set_.clock;
  if (!set_.gateway) set_.gateway = [] { return defaultGateway(); };
}

PortMapper::~PortMapper() { close(); }

void PortMapper::run(const Context& ctx) {
  while (!ctx.done()) {
    refresh(ctx);
    poke_.takeUntil(clock_.mono() + pause(), &ctx.doneSignal(), clock_);
  }
}

Dur PortMapper::pause() const {
  std::lock_guard lk(mu_);
  Dur p = set_.maxPause;
  if (maps_.empty()) p = set_.idlePause;
  Mono now = clock_.mono();
  // Renewal comes at half the remaining life, leaving time for another try. With 7200 s left, half
  // is 3600 s and the 20 minute maximum wins; with 600 s left the pause is 300 s. An expired
  // mapping gives a negative value, which the minimum raises to 30 s.
  for (const auto& [proto, m] : maps_) p = std::min<Dur>(p, (m.expires - now) / 2);
  return std::max(p, set_.minPause);
}

void PortMapper::poke() { poke_.post(true); }

void PortMapper::refresh(const Context& ctx) {
  // Taken before mu_, in the same order as in close. A refresh that waited here while close ran
  // then sees closed_ and maps nothing.
  std::lock_guard running(refreshMu_);
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
  }
  std::optional<IPAddr> gw = set_.gateway();
  if (!gw) {
    setStatus("no gateway");
    return;
  }
  std::optional<IPAddr> local = localIPToward(*gw, set_.router.port);
  if (!local) return;

  std::vector<std::pair<std::string, int>> wanted;
  if (int p = deps_.udpPort ? deps_.udpPort() : 0; p > 0) wanted.emplace_back("udp", p);
  if (int p = deps_.tcpPort ? deps_.tcpPort() : 0; p > 0) wanted.emplace_back("tcp", p);

  std::string method;  // of the protocol mapped last in this refresh
  for (const auto& [proto, port] : wanted) {
    if (ctx.done()) return;
    // A copy, so that the router can be asked without mu_ while other threads read the table.
    std::optional<Mapping> cur;
    {
      std::lock_guard lk(mu_);
      if (auto it = maps_.find(proto); it != maps_.end()) cur = it->second;
    }
    const Mapping* curp = cur ? &*cur : nullptr;
    // A renewal asks for the external port already held, so published candidates stay valid. A
    // first TCP mapping asks for 443 and, if that fails, for the port itself: TCP port 7000 is
    // tried as 443, then as 7000. UDP asks for its own port at once.
    int asked = cur ? cur->extPort : (proto == "tcp" ? 443 : port);
    auto m = mapPort(ctx, *gw, local, proto, port, asked, curp);
    // Port 443 gets through most outgoing firewalls, but a router may keep it.
    if (!m && proto == "tcp" && asked == 443 && !ctx.done()) m = mapPort(ctx, *gw, local, proto, port, port, curp);
    if (!m) {
      std::lock_guard lk(mu_);
      // With the entry gone, the next refresh passes no current mapping and so starts again from
      // PCP.
      maps_.erase(proto);
      continue;
    }
    method = m->method;
    if (!usableExternal(m->extIP)) {
      setStatus("double NAT (" + method + " gave " + ipText(m->extIP) + ")");
      // The new mapping is not in the table yet, so it needs its own removal before the table is
      // emptied.
      unmap(*m);
      std::map<std::string, Mapping> dropped;
      {
        std::lock_guard lk(mu_);
        dropped.swap(maps_);
      }
      // The other protocol's mapping goes from the router too, not only from the table.
      for (const auto& [p, old] : dropped) unmap(old);
      return;
    }
    // A mapping of another method (a PCP one that could not be renewed, say)
    // would stay on the router until it expires.
    if (cur && cur->method != m->method && (cur->extIP != m->extIP || cur->extPort != m->extPort)) unmap(*cur);
    if (!cur || cur->extIP != m->extIP || cur->extPort != m->extPort)
      logLine("port mapping: {} {} -> {}:{} via {}", proto, port, ipText(m->extIP), m->extPort, m->method);
    std::lock_guard lk(mu_);
    maps_[proto] = std::move(*m);
  }

  std::string pub = deps_.public4 ? deps_.public4(ctx) : std::string();
  std::optional<IPAddr> pub4 = parseIP(pub);
  // The held mappings are compared with an IPv4 address only. Without one the check is skipped and
  // the mappings stay.
  if (pub4 && !isV4(*pub4)) pub4.reset();
  std::lock_guard lk(mu_);
  for (auto it = maps_.begin(); it != maps_.end();) {
    if (pub4 && it->second.extIP != *pub4) {
      status_ = "double NAT (router says " + ipText(it->second.extIP) + ", STUN sees " + ipText(*pub4) + ")";
      // The removal waits for the router, so it runs as a task and not under mu_. It captures a
      // copy because the next line erases the entry.
      removals_.spawn("portmap-unmap", [this, m = it->second] { unmap(m); });
      it = maps_.erase(it);
    } else {
      ++it;
    }
  }
  // An empty method means this pass mapped nothing, and an earlier, more exact status is kept. If
  // the STUN check dropped every mapping, its double NAT text stays too.
  if (method.empty()) {
    if (status_.empty()) status_ = "no port mapping on this router";
  } else if (!maps_.empty()) {
    status_ = method;
  }
}

// Without a current mapping the three protocols are tried in turn. With one, the protocols before
// its own are skipped, and so is NAT-PMP after a failed PCP renewal: a PCP mapping falls through
// to a UPnP search, and a UPnP one is renewed only through the client that made it.
Result<Mapping> PortMapper::mapPort(const Context& ctx, const IPAddr& gw, const std::optional<IPAddr>& local,
                                    const std::string& proto, int intPort, int askedExtPort, const Mapping* cur) {
  if (!cur || cur->method == "pcp") {
    auto m = pcpMap(set_.router, ctx, gw, local, proto, intPort, askedExtPort, set_.lifetime, cur);
    if (m) return m;
  }
  if (!cur || cur->method == "nat-pmp") {
    auto m = natpmpMap(set_.router, ctx, gw, proto, intPort, askedExtPort, set_.lifetime);
    if (m) return m;
  }
  if (ctx.done()) return fail(ctx.err());
  std::shared_ptr<IgdClient> client = cur && cur->method == "upnp" ? cur->upnp : nullptr;
  return upnpMap(set_.upnp, ctx, client, local.value_or(IPAddr{}), proto, intPort, askedExtPort, set_.lifetime);
}

void PortMapper::unmap(const Mapping& m) {
  // A context of its own lets the removal go ahead even when the refresh that asked for it was
  // cancelled. PCP and NAT-PMP remove by a lifetime of 0, PCP also needing the nonce of the
  // mapping.
  Context bg;
  if (m.method == "pcp") {
    (void)pcpMap(set_.router, bg, m.gw, localIPToward(m.gw, set_.router.port), m.proto, m.intPort, m.extPort, 0s, &m);
  } else if (m.method == "nat-pmp") {
    (void)natpmpMap(set_.router, bg, m.gw, m.proto, m.intPort, 0, 0s);
  } else if (m.method == "upnp" && m.upnp) {
    (void)m.upnp->DeletePortMapping(bg, clock_.mono() + set_.upnp.deleteLimit, "", m.extPort,
                                    m.proto == "tcp" ? "TCP" : "UDP");
  }
}

void PortMapper::close() {
  // A refresh that is running may still store a mapping: wait for it, so
  // nothing it makes outlives the close on the router.
  std::lock_guard running(refreshMu_);
  std::map<std::string, Mapping> taken;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    taken.swap(maps_);
  }
  {
    TaskGroup group;
    // Removals run side by side, so one slow answer does not hold up the other.
    for (const auto& [proto, m] : taken) group.spawn("portmap-unmap", [this, m] { unmap(m); });
  }
  // Removals from the STUN check use this object and must end before it is destroyed.
  removals_.joinAll();
}

std::string PortMapper::external(const std::string& proto) const {
  std::lock_guard lk(mu_);
  auto it = maps_.find(proto);
  // An expired entry may stay in the table until the next refresh, so it is hidden here.
  if (it == maps_.end() || clock_.mono() >= it->second.expires) return {};
  std::string ip = ipText(it->second.extIP);
  if (ip.find(':') != std::string::npos) ip = "[" + ip + "]";
  return ip + ":" + std::to_string(it->second.extPort);
}

std::string PortMapper::Status() const {
  std::lock_guard lk(mu_);
  return status_;
}

void PortMapper::setStatus(const std::string& text) {
  std::lock_guard lk(mu_);
  status_ = text;
}

bool usableExternal(const std::optional<IPAddr>& ip) {
  if (!ip || unspecified(*ip) || isLAN(ip)) return false;
  const uint8_t* v4 = ip->data() + 12;
  // isLAN leaves out the shared address space of carrier NATs, which is no
  // more reachable from outside than a private network.
  return !(isV4(*ip) && v4[0] == 100 && (v4[1] & 0xc0) == 0x40);
}

std::optional<IPAddr> parseRouteTable(std::string_view table) {
  std::optional<IPAddr> best;
  long bestMetric = 0;
  std::istringstream in{std::string(table)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, dest, gw, flags, refcnt, use, metric, mask;
    if (!(fields >> iface >> dest >> gw >> flags >> refcnt >> use >> metric >> mask)) continue;
    // A default route has destination and mask zero. The table's heading line fails here as well.
    if (dest != "00000000" || mask != "00000000" || gw.size() != 8) continue;
    char* end = nullptr;
    unsigned long fl = std::strtoul(flags.c_str(), &end, 16);
    if (*end || (fl & 0x3) != 0x3) continue;  // up, through a gateway
    unsigned long v = std::strtoul(gw.c_str(), &end, 16);
    if (*end) continue;
    long m = std::strtol(metric.c_str(), &end, 10);
    if (*end) continue;
    // The kernel prints the address as a number in host byte order.
    uint32_t addr = static_cast<uint32_t>(v);
    uint8_t four[4];
    // Copying the number's memory restores network order: on a little-endian machine 0101A8C0 is
    // stored as c0 a8 01 01.
    std::memcpy(four, &addr, 4);
    IPAddr ip = ipV4(four);
    if (unspecified(ip)) continue;
    // The lowest metric wins, and the earlier line on a tie.
    if (!best || m < bestMetric) {
      best = ip;
      bestMetric = m;
    }
  }
  return best;
}

std::optional<IPAddr> defaultGateway() {
  std::ifstream f("/proc/net/route");
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  return parseRouteTable(ss.str());
}

std::optional<IPAddr> localIPToward(const IPAddr& gw, int port) {
  if (!isV4(gw)) return std::nullopt;
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::nullopt;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  std::memcpy(&sa.sin_addr, gw.data() + 12, 4);
  // Connecting a UDP socket sends nothing; it makes the kernel pick the route and source address
  // that getsockname then reads.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) return std::nullopt;
  sockaddr_in me{};
  socklen_t len = sizeof me;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&me), &len) < 0 || me.sin_family != AF_INET)
    return std::nullopt;
  return ipV4(reinterpret_cast<const uint8_t*>(&me.sin_addr));
}

std::vector<MapCand> mapCandidates(const PortMapper* pm) {
  std::vector<MapCand> out;
  if (!pm) return out;
  if (std::string a = pm->external("udp"); !a.empty()) out.push_back({a, "map"});
  if (std::string a = pm->external("tcp"); !a.empty()) out.push_back({a, "tcpmap"});
  return out;
}

}  // namespace tdx
