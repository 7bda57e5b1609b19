// NAT discovery for the shared UDP socket: STUN queries from that socket,
// the kind of NAT in front of it (one mapping for every destination, one per
// destination, none at all), and the NAT64 prefix of an IPv6-only network.
// The UDP transport owns one NatFinder and feeds it the STUN answers its
// read loop finds.
//
// Threads: any number of queries and probes at once; mu_ is held only for
// table work, never while waiting. The facts are cached for a while so that
// the callers of one punching round share one probe.
#pragma once
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/kit/clock.h"
#include "core/kit/context.h"
#include "core/kit/json_fwd.h"
#include "core/kit/slot.h"
#include "core/net/hostaddrs.h"
#include "core/net/link.h"
#include "core/net/stun/stun.h"
#include "core/net/udp/socket.h"

namespace tdx {

// Name lookups for the addresses of one IP version (IPv4 as IPv4-mapped),
// within ctx. Only names from this device's own settings come here, never
// text from a peer or a packet.
using Resolver = std::function<std::vector<IPAddr>(const Context& ctx, const std::string& host, bool v6)>;
// The system's resolver, abandoning a lookup when ctx ends.
std::vector<IPAddr> systemLookup(const Context& ctx, const std::string& host, bool v6);

struct NatSettings {
  Dur stunRetry = 400ms;   // a query is sent again after this long without an answer
  int stunSends = 3;
  Dur cacheFor = 45s;      // probe results are reused this long
  Dur probeLimit = 2500ms; // one probe, name lookups included
  Dur nat64Limit = 5s;
  Resolver resolve;                              // empty: systemLookup
  std::function<std::vector<IfAddr>()> addrs;    // this computer's addresses; empty: interfaceAddrs
};

// The kind of NAT in front of a socket ("kind" of the NAT facts), read from
// and written as its text ("", "unknown", "easy", "hard", "open") in one
// place each. None is before the first probe; Other a kind a peer sent that
// this device does not know, which is only ever read.
enum class NatKind { None, Unknown, Easy, Hard, Open, Other };
std::string_view natKindText(NatKind k);
NatKind natKindFrom(std::string_view text);

// What the STUN servers saw of the shared socket.
struct NatInfo {
  NatKind kind = NatKind::None;
  std::string public4;         // the public IPv4 address of the first IPv4 answer
  std::vector<int> ports;      // the ports of all IPv4 answers, in server order
  std::vector<std::string> srflx;  // every distinct answer, "ip:port", in server order
  Mono at{};                   // when gathered

  Json toJson() const;
};

// One server text ("host:port", "[v6]:port") as an address of one IP
// version: an IP literal of that version as it is, a name looked up; none
// when it does not split, has no valid port, or has no such address.
std::optional<UdpAddr> resolveUDP(const Context& ctx, const std::string& server, bool v6, const Resolver& resolve);

// The NAT kind of answers in server order (normalised addresses), for a
// socket on ownPort of a computer with the addresses local.
NatInfo classifyNAT(const std::vector<UdpAddr>& answers, const std::vector<std::string>& local, int ownPort);

class NatFinder {
 public:
  // send writes a raw datagram from the shared socket.
  using Send = std::function<Result<size_t>(const void* d, size_t n, const UdpAddr& to)>;
  NatFinder(NatSettings settings, const Clock& clock, Send send, std::vector<std::string> servers, int ownPort);

  // A STUN answer from the read loop: offered to its query's waiter, if
  // any, without waiting. False when nobody waits for it.
  bool deliver(const StunTxID& id, const UdpAddr& mapped);
  // One query to server: its answer, the end of ctx, or "no STUN reply".
  Result<UdpAddr> stunQuery(const Context& ctx, const UdpAddr& server);
  // The NAT facts, from the cache when fresh, else from every server at once.
  NatInfo probeNAT(const Context& ctx);
  // Empties the facts: the next probe asks again.
  void forgetNAT();
  // Looks for a NAT64 prefix once; within the limit, from life.
  void findNAT64(const Context& life);
  // The IPv6 address that reaches an IPv4 address through the NAT64 prefix.
  std::optional<IPAddr> synth64(const IPAddr& v4) const;

  NatInfo nat() const;
  bool hasNAT64() const;
  // This computer's IP addresses as text.
  std::vector<std::string> localIPs() const;

 private:
  const NatSettings set_;
  const Clock& clock_;
  const Send send_;
  const std::vector<std::string> servers_;
  const int ownPort_;

  mutable std::mutex mu_;  // guards waiters_, nat_, nat64_
  std::map<StunTxID, std::shared_ptr<Slot<UdpAddr>>> waiters_;
  NatInfo nat_;
  std::optional<IPAddr> nat64_;  // the first 12 bytes count
};

}  // namespace tdx
