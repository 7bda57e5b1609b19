// The connector keeps every other device of the account linked by the best
// path it can get and describes each device's connection as a device row.
// It decides when a device is tried (a pass every few seconds and soon after
// a poke, back-off after failures, a slow retry for a direct path while only
// a relay links the device, everything at once after a network change) and
// in which order the paths are tried: the LAN, the last QUIC address, hole
// punching, relays through devices, the service's relay.
//
// Each kind of path is a PathSource; a transport that is not running has
// none, or one whose hooks are empty.
//
// Threads: the loop (run) and at most one attempt task per device, joined by
// stop (or the destructor). mu_ is held only for map and field work. Lock
// order: mu_ before the engine's main lock and before the LAN transport's
// lock.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/net/hostaddrs.h"
#include "core/kit/clock.h"
#include "core/kit/error.h"
#include "core/kit/json_fwd.h"
#include "core/kit/signal.h"
#include "core/kit/slot.h"
#include "core/kit/task.h"
#include "core/net/path_source.h"

namespace tdx {

class LinkHost;

struct ConnectorSettings {
  Dur passEvery = 3s;
  Dur pokeSettle = 100ms;         // pokes within it collapse into one pass
  Dur fingerprintEvery = 15s;     // least time between two network comparisons
  Dur firstBackoff = 10s;         // doubled on each failure
  Dur maxBackoff = 30min;
  Dur upgradeEvery = 10min;       // a relayed device is tried for a direct path at most this often
  Dur quicFresh = 15min;          // the last QUIC address is tried while the last link ended this recently
  Dur lanDial = 3s;
  Dur punchWait = 3s;             // the larger ID waits before hole punching (not on upgrades)
  Dur offerRecent = 10min;        // a peer's hole-punching offer counts this long
  Dur punchLimit = 60s;
  Dur relayWait = 20s;            // the larger ID waits before the service relay
};

// One device row of the snapshot.
// Where a device of the account stands, as its row shows it. Written as
// "this", "lan", "direct", "relay", "connecting", "waiting" or "offline" by
// deviceStateText only.
enum class DeviceState { This, Lan, Direct, Relay, Connecting, Waiting, Offline };
std::string_view deviceStateText(DeviceState s);

struct PeerStatus {
  std::string id;
  std::string name;
  DeviceState state = DeviceState::Offline;
  std::string text;
  std::string via;
  std::string path;
  int64_t lastSeen = 0;
  std::string detail;
  std::string platform;

  Json toJson() const;
  bool operator==(const PeerStatus&) const = default;
};

// The platform label as a device row shows it: the bare phone labels get "-phone".
std::string rowPlatform(const std::string& label);

// The network fingerprint: the sorted addresses that are neither loopback
// nor link-local, joined with ",".
std::string networkFingerprint(const std::vector<IfAddr>& addrs);

class Connector {
 public:
  struct ConnState {
    bool busy = false;
    Mono nextTry{};
    Dur backoff{};
    Mono lastDirect{};
    bool waiting = false;
    std::string lastErr;
  };

  // sources in the order they are tried within their kind of reach; addrs
  // gives this computer's interface addresses, for the network fingerprint.
  Connector(LinkHost& e, std::vector<std::unique_ptr<PathSource>> sources, ConnectorSettings settings,
            const Clock& clock, std::function<std::vector<IfAddr>()> addrs = [] { return interfaceAddrs(); });
  ~Connector();
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  // The loop: passes, network checks and pokes until stop closes.
  void run(Signal& stop);
  // Asks for a pass soon; never waits.
  void poke();
  // Starts an attempt task for every device that is due.
  void pass();
  // Compares the network fingerprint when it is due; true when it changed.
  bool checkNetwork();
  void resetAll();
  void resetPeer(const std::string& id);
  void setErr(const std::string& id, const std::string& text);
  // A copy of a device's state (all clear when there is none).
  ConnState state(const std::string& id) const;
  // Whether the service lists the device online or its beacon is fresh.
  bool reachable(const Device& d) const;
  // The device rows, one per device of e's list in its order; with no
  // connector (before the engine starts) every other device is offline.
  static std::vector<PeerStatus> rows(const LinkHost& e, const Connector* c);
  // Waits for the running attempts to end.
  void joinAttempts();
  // Ends the loop's wait and joins every attempt; no attempt starts after it.
  void stop();

 private:
  friend class ConnAttempt;
  void attempt(bool upgrade, const Device& d);
  bool tryConnect(bool upgrade, const Device& d);
  // Tries every source of one kind of reach; true when one linked the device.
  bool tryReach(Reach r, const ConnAttempt& a);
  bool linkedDirectly(const std::string& id) const;
  bool linkedAtAll(const std::string& id) const;

  LinkHost& e_;
  std::vector<std::unique_ptr<PathSource>> sources_;
  std::function<std::vector<IfAddr>()> addrs_;
  ConnectorSettings set_;
  const Clock& clock_;
  Slot<bool> pokeCh_;
  Signal halt_;  // raised by stop; ends waits inside attempts

  mutable std::mutex mu_;  // guards st_, netFP_, lastCheck_
  std::map<std::string, ConnState> st_;
  std::string netFP_;
  Mono lastCheck_{};
  bool checked_ = false;

  TaskGroup attempts_;
};

}  // namespace tdx
