// LinkHost: what the transports (LAN, connector, and the transports across
// networks) need of the engine that owns them. The engine implements it, so
// the transports never see the engine's tables or locks. Every method may be
// called from any thread and takes only the engine's own locks.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/id/config.h"
#include "core/id/identity.h"
#include "core/kit/clock.h"
#include "core/net/link.h"

namespace tdx {

// What the transports take of the engine's start options. A port of 0
// selects the default; a negative port switches that transport off.
struct NetOptions {
  int lanPort = 0;
  int beaconPort = 0;
  int udpPort = 0;
  std::string lanHost;
  std::optional<std::vector<std::string>> stunServers;
  bool noBirthday = false;
  bool forceRelayOnly = false;
  bool noLanBeacons = false;
  bool noPeerRelay = false;
  bool noServiceRelay = false;
  bool anyPorts = false;
};

constexpr int kDefaultLANPort = 47781;
constexpr int kDefaultBeaconPort = 47780;
constexpr int kDefaultUDPPort = 47782;

class LinkHost {
 public:
  virtual ~LinkHost() = default;

  virtual const std::string& ID() const = 0;
  virtual const NetOptions& options() const = 0;
  virtual const std::shared_ptr<const Identity>& identity() const = 0;
  // Accepts exactly the account's devices with their listed keys.
  virtual TrustFunc trustFunc() = 0;
  // The tag that devices of one account put in their beacons.
  virtual std::string accountTag() const = 0;
  virtual bool isDevice(const std::string& deviceId) const = 0;
  virtual std::vector<Device> Devices() const = 0;
  virtual std::string deviceName(const std::string& deviceId) const = 0;
  // Stopped, or removed from the account: no connection attempts.
  virtual bool idle() const = 0;
  // Takes ownership of an authenticated link; the registry keeps or closes it.
  virtual void addLink(std::shared_ptr<Link> l) = 0;
  // The path of the device's registered link, or none.
  virtual std::optional<Path> linkPath(const std::string& deviceId) const = 0;
  // The address of the device's last QUIC link while it ended less than fresh ago; "" otherwise.
  virtual std::string lastQUIC(const std::string& deviceId, Dur fresh) const = 0;
  // Something the snapshot shows changed.
  virtual void update() = 0;
};

}  // namespace tdx
