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
#include "core/net/link.h"

namespace tdx {

class IgdClient;

// One port mapping held on the router.
struct Mapping {
  std::string proto;   // "udp" or "tcp"
  std::string method;  // "pcp", "nat-pmp" or "upnp": the protocol that made it
  int intPort = 0;
  IPAddr extIP{};
  int extPort = 0;
  Mono expires{};
  IPAddr gw{};                        // PCP and NAT-PMP: where the request went
  std::array<uint8_t, 12> nonce{};    // PCP only
  std::shared_ptr<IgdClient> upnp;    // UPnP only: the service that made it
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
struct PcpReply {
  uint32_t lifetime = 0;
  int extPort = 0;
  IPAddr extIP{};
};
Result<PcpReply> pcpParse(const Bytes& reply, const Nonce& nonce);

Bytes natpmpAddrRequest();
// The router's external IPv4 address.
Result<IPAddr> natpmpAddrParse(const Bytes& reply);
Bytes natpmpMapRequest(const std::string& proto, int intPort, int askedExtPort, uint32_t lifetime);
struct NatpmpReply {
  int extPort = 0;
  uint32_t lifetime = 0;
};
Result<NatpmpReply> natpmpMapParse(const Bytes& reply, uint8_t requestOpcode);

// One request and its reply on the gateway's UDP port, with the tries of
// the settings; "no reply" after the last one. Ends early when ctx does.
Result<Bytes> exchange(const RouterSettings& set, const Context& ctx, const IPAddr& gw, const Bytes& request);

// A lifetime of 0 removes the mapping. The nonce is cur's when cur is a PCP mapping.
Result<Mapping> pcpMap(const RouterSettings& set, const Context& ctx, const IPAddr& gw,
                       const std::optional<IPAddr>& local, const std::string& proto, int intPort,
                       int askedExtPort, Dur lifetime, const Mapping* cur);
// A removal (asked port 0, lifetime 0) also asks the external address first.
Result<Mapping> natpmpMap(const RouterSettings& set, const Context& ctx, const IPAddr& gw,
                          const std::string& proto, int intPort, int askedExtPort, Dur lifetime);

// Whole seconds of a duration, clamped to what the wire carries.
uint32_t wireSeconds(Dur d);

}  // namespace tdx
