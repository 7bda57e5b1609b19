// The router side of port mapping: one mapping record, the framing of the two
// UDP protocols a home router may speak on port 5351 (PCP MAP and NAT-PMP),
// and their one-request-one-reply exchange. Every call runs in the caller's
// task and opens its own socket, so the refresh and removals never share one.
// Errors only steer the port mapper to the next protocol: nothing here logs.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/id/encoding.h"
#include "core/kit/clock.h"
#include "core/kit/context.h"
#include "core/kit/error.h"

namespace tdx {

// An IP address in 16 bytes; IPv4 is kept in its IPv4-mapped form
// (::ffff:a.b.c.d) and shown in dotted form.
struct IPAddr {
  std::array<uint8_t, 16> b{};

  static IPAddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IPAddr fromV4(const uint8_t* four);
  // Dotted IPv4 or IPv6 text; none when it does not parse.
  static std::optional<IPAddr> parse(std::string_view text);
  bool is4() const;
  std::array<uint8_t, 4> four() const;  // the IPv4 bytes of a mapped address
  bool unspecified() const;             // 0.0.0.0 or ::
  std::string text() const;
  bool operator==(const IPAddr&) const = default;
};

class igdClient;

// One port mapping held on the router.
struct mapping {
  std::string proto;   // "udp" or "tcp"
  std::string method;  // "pcp", "nat-pmp" or "upnp": the protocol that made it
  int intPort = 0;
  IPAddr extIP;
  int extPort = 0;
  Mono expires{};
  IPAddr gw;                          // PCP and NAT-PMP: where the request went
  std::array<uint8_t, 12> nonce{};    // PCP only
  std::shared_ptr<igdClient> upnp;    // UPnP only: the service that made it
};

// Timing of the exchanges on port 5351; tests shrink the tries and move the port.
struct RouterSettings {
  const Clock* clock = &Clock::real();
  int port = 5351;
  // Reply limits of the tries, in order.
  std::vector<Dur> tries{250ms, 500ms, 1000ms};
};

using Nonce = std::array<uint8_t, 12>;

// PCP MAP request (60 bytes) for this device's IPv4 address.
Bytes pcpRequest(const IPAddr& local, const Nonce& nonce, const std::string& proto, int intPort,
                 int askedExtPort, uint32_t lifetime);
struct pcpReply {
  uint32_t lifetime = 0;
  int extPort = 0;
  IPAddr extIP;
};
Result<pcpReply> pcpParse(const Bytes& reply, const Nonce& nonce);

Bytes natpmpAddrRequest();
// The router's external IPv4 address.
Result<IPAddr> natpmpAddrParse(const Bytes& reply);
Bytes natpmpMapRequest(const std::string& proto, int intPort, int askedExtPort, uint32_t lifetime);
struct natpmpReply {
  int extPort = 0;
  uint32_t lifetime = 0;
};
Result<natpmpReply> natpmpMapParse(const Bytes& reply, uint8_t requestOpcode);

// One request and its reply on the gateway's UDP port, with the tries of
// the settings; "no reply" after the last one. Ends early when ctx does.
Result<Bytes> exchange(const RouterSettings& set, const Context& ctx, const IPAddr& gw, const Bytes& request);

// A lifetime of 0 removes the mapping. The nonce is cur's when cur is a PCP mapping.
Result<mapping> pcpMap(const RouterSettings& set, const Context& ctx, const IPAddr& gw,
                       const std::optional<IPAddr>& local, const std::string& proto, int intPort,
                       int askedExtPort, Dur lifetime, const mapping* cur);
// A removal (asked port 0, lifetime 0) also asks the external address first.
Result<mapping> natpmpMap(const RouterSettings& set, const Context& ctx, const IPAddr& gw,
                          const std::string& proto, int intPort, int askedExtPort, Dur lifetime);

// Whole seconds of a duration, clamped to what the wire carries.
uint32_t wireSeconds(Dur d);

}  // namespace tdx
