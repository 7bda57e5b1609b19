// One way of reaching a device, as the connector sees it: the LAN, the UDP
// transport (the last QUIC address and hole punching), relays through other
// devices, the service's relay. The connector holds its sources in its order
// of preference and asks each in turn; which kinds run on an attempt, and
// when a relayed link may be replaced, is the connector's to decide, how a
// path is dialled and how long its side waits first is the source's.
//
// Sources are called from the connector's attempt tasks, one attempt per
// device at a time, and never with the connector's lock held.
#pragma once
#include <string>

#include "core/id/config.h"
#include "core/kit/clock.h"

namespace tdx {

class Connector;
class LinkHost;
struct ConnectorSettings;

// How a source's paths reach a device: the connector tries the direct ones
// first, then relays through devices, then the service's relay.
enum class Reach { Direct, ThroughDevice, ThroughService };

// One attempt to link one device, as a source sees it.
class ConnAttempt {
 public:
  ConnAttempt(Connector& c, const Device& d, bool upgrade) : c_(c), d_(d), upgrade_(upgrade) {}

  const Device& device() const { return d_; }
  // The device is linked through a relay already: only a better path helps,
  // and nothing waits.
  bool upgrade() const { return upgrade_; }
  // This device has the larger ID: where both sides would try one path, it
  // waits first and leaves it to the other.
  bool largerId() const;
  LinkHost& host() const;
  const ConnectorSettings& settings() const;
  // Waits on the connector's clock; true when the connector stopped meanwhile.
  bool pause(Dur d) const;
  bool stopped() const;
  bool linkedDirectly() const;
  bool linkedAtAll() const;
  // Why the device is not reached, for its row.
  void failed(const std::string& why) const;

 private:
  Connector& c_;
  const Device& d_;
  bool upgrade_;
};

class PathSource {
 public:
  virtual ~PathSource() = default;
  virtual Reach reach() const = 0;
  // Tries this source's paths to the attempt's device; true when the device
  // is linked, by them or meanwhile by another path.
  virtual bool tryPaths(const ConnAttempt& a) = 0;
  // Whether this source hears the device now (a fresh LAN beacon), which
  // makes it worth trying when the service does not list it online.
  virtual bool hears(const std::string&) const { return false; }
  // The network changed: what the source learnt about it is stale.
  virtual void networkChanged() {}
};

}  // namespace tdx
