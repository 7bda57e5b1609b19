// The LAN transport: a TCP listener for links and an IPv4 UDP socket on
// which devices of one account announce themselves every few seconds. A
// device that hears another device of its account dials the port the beacon
// names; the device with the smaller ID dials first, the larger one only
// when no link came a few seconds later.
//
// Threads: one accept loop, one beacon sender, one beacon receiver, one task
// per accepted connection and one per dial, all joined by close (or the
// destructor). Accepted connections are metered by the set-up budget, so
// their tasks and descriptors stay within its caps whatever arrives. mu_ is held only for map work: the engine's main lock is taken
// and released before it, never while it is held. The connector asks lanAddr
// while holding its own lock, so its lock comes before mu_.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/net/hostaddrs.h"
#include "core/net/link.h"
#include "core/kit/budget.h"
#include "core/kit/clock.h"
#include "core/kit/error.h"
#include "core/kit/fsx.h"
#include "core/kit/json_fwd.h"
#include "core/kit/signal.h"
#include "core/kit/stream.h"
#include "core/kit/task.h"

namespace tdx {

class LinkHost;

struct LanSettings {
  Dur beaconEvery = 3s;      // the first beacon goes out at once
  Dur fresh = 15s;           // a sighting counts while its last beacon is younger
  Dur largerIdWait = 4s;     // after first hearing a device at its address
  Dur dialGap = 5s;          // least time between two dials to one device
  Dur dialTimeout = 3s;      // TCP connect of a LAN dial
  Dur acceptPause = 200ms;   // after a failed accept
  Dur readPause = 1s;        // after a failed beacon read
  // Accepted connections whose handshake is still running; one over either
  // cap is closed as soon as it is accepted.
  SetupLimits setups;
  LinkSettings link;  // for the links of accepted connections
  // Where beacons go, each "ip:port". Empty: this computer's directed
  // broadcasts and 255.255.255.255 at the beacon port. Tests on one machine
  // name loopback addresses so that nothing leaves it.
  std::vector<std::string> beaconTo;
};

// One beacon, the payload of one datagram.
struct LanBeacon {
  std::string magic;       // "m": "tdx1"
  std::string deviceId;    // "d": the sender's device ID
  int64_t port = 0;        // "p": the sender's LAN link port
  std::string accountTag;  // "a": the sender's account tag

  // Compact JSON with the keys m, d, p, a in that order.
  std::string encode() const;
  // Keys matched without regard to case, unknown keys ignored; none when
  // the payload is not a JSON object.
  static std::optional<LanBeacon> decode(std::string_view payload);
};

constexpr const char* kBeaconLabel = "tdx1";

// The IPv4 directed-broadcast addresses of this computer's LAN interfaces.
std::vector<std::string> broadcastTargets(const std::vector<IfAddr>& addrs);
std::vector<std::string> broadcastTargets();

// Streams whose link set-up is still running, so that closing the transport
// does not wait for a stalled handshake. Each tracked stream is closed by
// closeAll; one that arrives after it is closed at once.
class SetupStreams {
 public:
  // Wraps s; the wrapper forwards to it and may be handed on (to secureMux).
  std::unique_ptr<Stream> track(std::unique_ptr<FdStream> s, uint64_t& key);
  // The set-up is over: the stream belongs to whoever holds the wrapper.
  void release(uint64_t key);
  void closeAll();

 private:
  std::mutex mu_;  // guards live_, next_, closed_
  std::map<uint64_t, std::weak_ptr<FdStream>> live_;
  uint64_t next_ = 1;
  bool closed_ = false;
};

class LanNet {
 public:
  // How a LAN dial is made: the engine's dialTCP (tests give their own).
  using Dialer = std::function<Status(const std::string& addr, const std::string& id, Dur timeout)>;

  // Listens for links and, when the beacon port is above 0 and beacons are
  // not switched off, announces and hears beacons. Fails only when no TCP
  // port can be opened: "cannot open a network port: %w".
  static Result<std::unique_ptr<LanNet>> start(LinkHost& e, const LanSettings& settings, const Clock& clock,
                                               Dialer dial);
  ~LanNet();
  LanNet(const LanNet&) = delete;
  LanNet& operator=(const LanNet&) = delete;

  // Stops every task of the transport and waits for them; idempotent.
  void close();
  int port() const { return port_; }
  bool beacons() const { return bool(udp_); }
  // "ip:port" where the device's last beacon came from, when it is fresh; "" otherwise.
  std::string lanAddr(const std::string& deviceId) const;

  // A beacon that passed every check, from ip (text form): records the
  // sighting and dials when due. The receiver calls it; tests call it too.
  void heard(const std::string& deviceId, const std::string& ip, int port);
  // Whether a datagram from fromIp is a beacon to act on; its device ID and port.
  bool accept(const std::string& fromIp, std::string_view payload, std::string& id, int& port) const;

 private:
  struct LanSighting {
    std::string addr;
    Mono first{};
    Mono last{};
  };
  LanNet(LinkHost& e, const LanSettings& s, const Clock& clock, Dialer dial)
      : e_(e), set_(s), clock_(clock), dial_(std::move(dial)), setupBudget_({s.setups.total, s.setups.perSource}) {}
  void acceptLoop();
  void beaconSend();
  void beaconRecv();
  void maybeDial(const std::string& deviceId);
  // Waits until fd is readable or the transport closes; false on close.
  bool waitReadable(int fd);

  LinkHost& e_;
  LanSettings set_;
  const Clock& clock_;
  Dialer dial_;
  UniqueFd ln_;
  int port_ = 0;
  int beaconPort_ = 0;
  UniqueFd udp_;
  UniqueFd wake_;  // an eventfd that close makes readable, waking the loops
  Signal stop_;

  mutable std::mutex mu_;  // guards seen_ and tries_
  std::map<std::string, LanSighting> seen_;
  std::map<std::string, Mono> tries_;

  Budget setupBudget_;  // accepted connections still setting up
  Task acceptTask_, sendTask_, recvTask_;
  TaskGroup work_;  // link set-ups of accepted connections, and dials
  SetupStreams setups_;
};

}  // namespace tdx
