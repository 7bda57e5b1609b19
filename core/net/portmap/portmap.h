// PortMapper: asks the home router to forward a public port to this device,
// one mapping for the UDP transport's port and one for the LAN transport's
// TCP port, trying PCP, then NAT-PMP, then UPnP; keeps them alive, checks
// that the router's external address is public and the one STUN sees, and
// removes them at close. Its external addresses become the "map" and
// "tcpmap" candidates.
//
// Owned by whoever runs the UDP transport. run is its one refresh task;
// external, Status and close may be called from any other thread. mu_ is
// held only for the table and the status, never while the router or STUN is
// asked (the removal tasks of a failed STUN check are started under it).
#pragma once
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/kit/clock.h"
#include "core/kit/context.h"
#include "core/kit/slot.h"
#include "core/kit/task.h"
#include "core/net/portmap/router.h"
#include "core/net/portmap/upnp.h"

namespace tdx {

struct PortMapSettings {
  const Clock* clock = &Clock::real();
  Dur maxPause = 20min;   // between refreshes while mappings are held
  Dur idlePause = 5min;   // between refreshes without a mapping
  Dur minPause = 30s;
  Dur lifetime = 7200s;   // asked of the router (PCP, NAT-PMP lifetime; UPnP lease)
  RouterSettings router;  // clock is replaced by this one's
  UpnpSettings upnp;      // clock is replaced by this one's
  // Where the router is looked for: the default gateway when unset.
  std::function<std::optional<IPAddr>()> gateway;
};

// What the mapper needs of the transports around it.
struct PortMapDeps {
  // The UDP transport's port (0: nothing to map).
  std::function<int()> udpPort;
  // The LAN transport's TCP port while it runs, else 0.
  std::function<int()> tcpPort;
  // The public IPv4 address the STUN servers see ("" when none).
  std::function<std::string(const Context&)> public4;
};

class PortMapper {
 public:
  explicit PortMapper(PortMapDeps deps, PortMapSettings set = {});
  ~PortMapper();
  PortMapper(const PortMapper&) = delete;
  PortMapper& operator=(const PortMapper&) = delete;

  // The refresh loop; returns when ctx ends.
  void run(const Context& ctx);
  // One pass of mapping and checking.
  void refresh(const Context& ctx);
  // One attempt through the protocols, starting with the one that made cur.
  Result<Mapping> mapPort(const Context& ctx, const IPAddr& gw, const std::optional<IPAddr>& local,
                          const std::string& proto, int intPort, int askedExtPort, const Mapping* cur);
  // Asks the router to drop one mapping; errors are ignored.
  void unmap(const Mapping& m);
  // Waits for a refresh that is running, removes every held mapping from
  // the router and returns when all removals ended. Later refreshes do nothing.
  void close();

  // "ip:port" of the live mapping of "udp" or "tcp"; "" when none or expired.
  std::string external(const std::string& proto) const;
  std::string Status() const;
  void setStatus(const std::string& text);
  // Makes run refresh at once.
  void poke();
  // The pause run takes after a refresh.
  Dur pause() const;

 private:
  PortMapDeps deps_;
  PortMapSettings set_;
  const Clock& clock_;

  mutable std::mutex mu_;  // guards maps_, status_, closed_
  std::map<std::string, Mapping> maps_;
  std::string status_;
  bool closed_ = false;

  Slot<bool> poke_;
  // Held for a whole refresh, so close can wait for the one that runs.
  std::mutex refreshMu_;
  TaskGroup removals_;  // removals started by the STUN check
};

// True when ip is a public address: not unspecified, loopback, private,
// link-local or in the shared address space 100.64.0.0/10.
bool usableExternal(const std::optional<IPAddr>& ip);
// The default IPv4 gateway of a routing table in the form of /proc/net/route.
std::optional<IPAddr> parseRouteTable(std::string_view table);
// The default IPv4 gateway of this computer.
std::optional<IPAddr> defaultGateway();
// This device's IPv4 address on the route to gw.
std::optional<IPAddr> localIPToward(const IPAddr& gw, int port = 5351);

// An address candidate from the router's mappings.
struct MapCand {
  std::string addr;  // "ip:port", "[v6]:port"
  std::string type;  // "map" (UDP) or "tcpmap"
  bool operator==(const MapCand&) const = default;
};
// The mapper's "map" and "tcpmap" candidates, in that order; none without a mapper.
std::vector<MapCand> mapCandidates(const PortMapper* pm);

}  // namespace tdx
