/*
 * Learns how the shared UDP socket looks from outside by asking STUN servers and comparing their
 * answers. probeNAT resolves the servers, runs one stunQuery task per address and hands the
 * answers to classifyNAT, whose result is cached. Each query files a slot under its transaction
 * ID, and deliver posts the matching reply into it, so replies must keep being delivered from
 * another thread while a probe waits. Separately, findNAT64 stores the prefix that synth64 needs;
 * until then synth64 returns nothing.
 */
#include "core/net/stun/nat.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cstring>

#include "core/kit/hostport.h"
#include "core/kit/json.h"
#include "core/kit/log.h"
#include "core/kit/signal.h"
#include "core/kit/task.h"
#include "core/kit/text_table.h"

namespace tdx {

namespace {

// Name lookups run on tasks of the kit's own: glibc's getaddrinfo cannot be
// interrupted, so a caller that gives up stops waiting and the lookup ends by
// itself; the group reaps it as later lookups start, and joins any still
// running when the process ends.
TaskGroup& lookupTasks() {
  static TaskGroup group;
  return group;
}

// Owned jointly by the lookup task and its caller, so it outlives whichever of them finishes
// first.
struct Lookup {
  Signal waiter;  // closed when the lookup ends or its caller gives up
  std::mutex mu;  // guards ended, found
  bool ended = false;
  std::vector<IPAddr> found;
};

bool isMapped(const IPAddr& ip) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), kMapped, 12) == 0;
}

}  // namespace

std::vector<IPAddr> systemLookup(const Context& ctx, const std::string& host, bool v6) {
  auto l = std::make_shared<Lookup>();
  // Everything is captured by value, because the task may still be running after the caller has
  // given up and returned.
  lookupTasks().spawn("lookup", [l, host, v6] {
    addrinfo hints{};
    hints.ai_family = v6 ? AF_INET6 : AF_INET;
    // Without a socket type, getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    std::vector<IPAddr> out;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0) {
      for (addrinfo* a = res; a; a = a->ai_next) {
        UdpAddr u(a->ai_addr, a->ai_addrlen);
        if (u.valid()) out.push_back(u.ip());
      }
      ::freeaddrinfo(res);
    }
    {
      std::lock_guard lk(l->mu);
      l->found = std::move(out);
      l->ended = true;
    }
    // Closed only after the result is stored, so a caller woken by the lookup finds ended set.
    l->waiter.close();
  });
  // Cancelling closes the same signal, so one wait covers both outcomes, and ended tells them
  // apart afterwards. A result that arrives just as ctx ends is still used.
  const int key = ctx.onCancel([l] { l->waiter.close(); });
  l->waiter.wait();
  ctx.removeOnCancel(key);
  std::lock_guard lk(l->mu);
  if (!l->ended) return {};  // given up: the lookup finishes on its own
  return std::move(l->found);
}

namespace {

constexpr std::pair<NatKind, std::string_view> kNatKinds[] = {
    {NatKind::None, ""},         {NatKind::Unknown, "unknown"}, {NatKind::Easy, "easy"},
    {NatKind::Hard, "hard"},     {NatKind::Open, "open"},
};

}  // namespace

std::string_view natKindText(NatKind k) {
  return textOf(kNatKinds, k);
}

NatKind natKindFrom(std::string_view text) {
  return fromText(kNatKinds, text, NatKind::Other);
}

Json NatInfo::toJson() const {
  Json j;
  // The kind is written even when it is empty. The time at is left out, since a monotonic clock
  // reading means nothing on another computer.
  j["kind"] = std::string(natKindText(kind));
  putStr(j, "public4", public4);
  if (!ports.empty()) j["ports"] = ports;
  if (!srflx.empty()) j["srflx"] = srflx;
  return j;
}

std::optional<UdpAddr> resolveUDP(const Context& ctx, const std::string& server, bool v6, const Resolver& resolve) {
  auto hp = splitHostPort(server);
  if (!hp || hp->port == 0) return std::nullopt;  // no port to send to
  const std::string& host = hp->host;
  const int port = hp->port;
  if (auto ip = parseIP(host)) {
    // A literal of the other IP version gives no address at all, and is not passed on to a name
    // lookup.
    if (isMapped(*ip) == v6) return std::nullopt;
    return UdpAddr(*ip, port);
  }
  std::vector<IPAddr> found = resolve ? resolve(ctx, host, v6) : systemLookup(ctx, host, v6);
  for (const IPAddr& ip : found)
    if (isMapped(ip) != v6) return UdpAddr(ip, port);
  return std::nullopt;
}

NatInfo classifyNAT(const std::vector<UdpAddr>& answers, const std::vector<std::string>& local, int ownPort) {
  NatInfo n;
  n.kind = NatKind::Unknown;
  for (const UdpAddr& a : answers) {
    std::string t = normAddr(a).text();
    if (std::find(n.srflx.begin(), n.srflx.end(), t) == n.srflx.end()) n.srflx.push_back(t);
  }
  std::vector<UdpAddr> v4;
  for (const UdpAddr& a : answers)
    if (a.isV4()) v4.push_back(normAddr(a));
  // With IPv6 answers only, srflx is filled but the kind stays Unknown and public4 stays empty.
  if (v4.empty()) return n;
  const UdpAddr& first = v4.front();
  n.public4 = first.ipText();
  n.kind = NatKind::Easy;
  // Two answers that both show port 5000 at the same address leave the kind Easy; ports 5000 and
  // 5001, or two different addresses, make it Hard.
  for (const UdpAddr& a : v4) {
    n.ports.push_back(a.port());
    if (a.port() != first.port() || a.ip() != first.ip()) n.kind = NatKind::Hard;
  }
  // Seeing the socket's own port on one of this computer's own addresses means nothing was
  // translated. This overrides the kind found above, and a single answer is enough for it.
  if (first.port() == ownPort && std::find(local.begin(), local.end(), first.ipText()) != local.end()) {
    n.kind = NatKind::Open;
  } else if (v4.size() == 1 && n.kind == NatKind::Easy) {
    n.kind = NatKind::Unknown;  // one answer cannot tell an easy NAT from a hard one
  }
  return n;
}

NatFinder::NatFinder(NatSettings settings, const Clock& clock, Send send, std::vector<std::string> servers,
                     int ownPort)
    : set_(std::move(settings)), clock_(clock), send_(std::move(send)), servers_(std::move(servers)),
      ownPort_(ownPort) {}

bool NatFinder::deliver(const StunTxID& id, const UdpAddr& mapped) {
  std::shared_ptr<Slot<UdpAddr>> w;
  {
    std::lock_guard lk(mu_);
    auto it = waiters_.find(id);
    if (it == waiters_.end()) return false;
    // The copied pointer keeps the slot alive if the query gives up and unfiles it before the
    // post, which happens outside the lock.
    w = it->second;
  }
  w->post(normAddr(mapped));
  return true;
}

Result<UdpAddr> NatFinder::stunQuery(const Context& ctx, const UdpAddr& server) {
  StunRequest req = stunRequest();
  auto slot = std::make_shared<Slot<UdpAddr>>();
  {
    // Filed before the first send; otherwise a quick reply would find no waiter and be dropped.
    std::lock_guard lk(mu_);
    waiters_[req.id] = slot;
  }
  // Unfiles the slot on every way out, so a reply that comes too late makes deliver return false.
  struct Unfile {
    NatFinder& f;
    StunTxID id;
    ~Unfile() {
      std::lock_guard lk(f.mu_);
      f.waiters_.erase(id);
    }
  } unfile{*this, req.id};
  // Each resend carries the same transaction ID, so a slow reply to an earlier send still counts.
  // A failed send is treated like a lost packet. With the default settings the query gives up
  // after 3 waits of 400 ms, 1.2 s in all.
  for (int i = 0; i < set_.stunSends; ++i) {
    (void)send_(req.bytes.data(), req.bytes.size(), server);
    if (auto got = slot->takeFor(set_.stunRetry, &ctx.doneSignal(), clock_)) return *got;
    if (ctx.done()) return fail(ctx.err());
  }
  return fail("no STUN reply");
}

NatInfo NatFinder::probeNAT(const Context& ctx) {
  {
    std::lock_guard lk(mu_);
    // An Unknown result is reused like any other; only None, as before the first probe or after
    // forgetNAT, bypasses the age check.
    if (nat_.kind != NatKind::None && clock_.mono() - nat_.at < set_.cacheFor) return nat_;
  }
  // Lookups and queries share this one limit, so time spent on names is taken from the time left
  // for answers.
  Context bound = ctx.withTimeout(set_.probeLimit);
  std::vector<UdpAddr> targets;
  std::vector<std::string> seen;
  for (const std::string& s : servers_) {
    for (bool v6 : {false, true}) {
      auto a = resolveUDP(bound, s, v6, set_.resolve);
      if (!a) continue;
      std::string ip = a->ipText();
      // Compared by IP without the port, so two names for one server are not mistaken for two
      // separate views of the NAT.
      if (std::find(seen.begin(), seen.end(), ip) != seen.end()) continue;
      seen.push_back(ip);
      targets.push_back(*a);
    }
  }
  // Sized before the tasks start and never resized while they run: each task writes only its own
  // element, so no lock is needed, and the answers keep the server order.
  std::vector<std::optional<UdpAddr>> answers(targets.size());
  {
    std::vector<std::unique_ptr<Task>> queries;
    for (size_t i = 0; i < targets.size(); ++i) {
      queries.push_back(std::make_unique<Task>("stun-query", [&, i] {
        if (auto r = stunQuery(bound, targets[i])) answers[i] = *r;
      }));
    }
  }  // every query task is joined here
  std::vector<UdpAddr> ordered;
  for (auto& a : answers)
    if (a) ordered.push_back(*a);
  NatInfo n = classifyNAT(ordered, localIPs(), ownPort_);
  n.at = clock_.mono();
  bound.cancel();
  std::lock_guard lk(mu_);
  nat_ = n;
  return n;
}

void NatFinder::forgetNAT() {
  std::lock_guard lk(mu_);
  nat_ = NatInfo{};
}

void NatFinder::findNAT64(const Context& life) {
  Context ctx = life.withTimeout(set_.nat64Limit);
  std::vector<IPAddr> found =
      set_.resolve ? set_.resolve(ctx, "ipv4only.arpa", true) : systemLookup(ctx, "ipv4only.arpa", true);
  if (ctx.done()) return;  // abandoned at its limit
  for (const IPAddr& ip : found) {
    if (isMapped(ip)) continue;
    if (ip[12] == 192 && ip[13] == 0 && ip[14] == 0 && (ip[15] == 170 || ip[15] == 171)) {
      IPAddr prefix{};
      std::memcpy(prefix.data(), ip.data(), 12);
      char text[INET6_ADDRSTRLEN] = "";
      inet_ntop(AF_INET6, prefix.data(), text, sizeof text);
      {
        std::lock_guard lk(mu_);
        nat64_ = prefix;
      }
      logLine("NAT64 prefix {}/96", text);
      return;
    }
  }
}

std::optional<IPAddr> NatFinder::synth64(const IPAddr& v4) const {
  std::lock_guard lk(mu_);
  if (!nat64_ || !isMapped(v4)) return std::nullopt;
  IPAddr out = *nat64_;
  std::memcpy(out.data() + 12, v4.data() + 12, 4);
  return out;
}

NatInfo NatFinder::nat() const {
  std::lock_guard lk(mu_);
  return nat_;
}

bool NatFinder::hasNAT64() const {
  std::lock_guard lk(mu_);
  return nat64_.has_value();
}

std::vector<std::string> NatFinder::localIPs() const {
  std::vector<IfAddr> addrs = set_.addrs ? set_.addrs() : interfaceAddrs();
  std::vector<std::string> out;
  for (const IfAddr& a : addrs) out.push_back(a.ipText());
  return out;
}

}  // namespace tdx
