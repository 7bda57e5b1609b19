// The UDP transport: one UDP socket per device that carries QUIC links,
// this device's STUN queries and the hole-punching probes, so that the
// address a STUN server sees, the one a peer punches towards and the one
// QUIC uses are the same. It listens for QUIC links, dials them for a given
// device, sorts the datagrams that are not QUIC into STUN answers and
// probes, and looks for a NAT64 prefix once.
//
// The engine starts it once and closes it once. Tasks: the accept loop, the
// read loop of non-QUIC datagrams and the NAT64 lookup, all joined by close.
// mu_ guards the probe sessions; it is held only for table work. Links go to
// the engine through its host interface, from the accept loop itself.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/id/identity.h"
#include "core/kit/budget.h"
#include "core/kit/clock.h"
#include "core/kit/context.h"
#include "core/kit/task.h"
#include "core/net/host.h"
#include "core/net/hub.h"
#include "core/net/portmap/portmap.h"
#include "core/net/punch/signal.h"
#include "core/net/stun/nat.h"
#include "core/net/udp/quic.h"
#include "core/net/udp/socket.h"

namespace tdx {

// The times and numbers of one hole-punching session.
struct PunchSettings {
  Dur answerWait = 8s;         // the initiator's wait for the answer
  Dur responderLimit = 60s;    // a responder session from the offer's arrival
  Dur goWait = 3s;             // the responder's wait for "go"
  Dur afterGo = 150ms;         // the initiator's pause after sending "go"
  int primeTTL = 3;            // far enough to open this side's NAT, not to reach the peer
  int primeBursts = 2;
  Dur primeGap = 15ms;
  Dur pingEvery = 200ms;
  Dur pingFor = 9s;
  Dur firstWait = 9s;          // for a direct link before the birthday method
  Dur birthdayWait = 28s;      // for a direct link during the birthday method
  Dur linkCheck = 100ms;
  Dur tcpDial = 3s;
  Dur claimWait = 20s;         // a claimed socket waits this long for its QUIC connection
  Dur bdayWait = 6s;           // the "easy" side's wait for "bday"
  int bdaySockets = 256;       // extra sockets of the "hard" side, at most
  int bdayBursts = 15;
  Dur bdayBurstEvery = 2s;
  int bdayProbes = 2048;       // probes of the "easy" side, at most
  size_t responders = 8;       // responder tasks at once, one per device
  Dur bdayProbeEvery = 10ms;
  std::function<int()> bdayPort;  // where the easy side's probes go; empty: a secure random port
  // Whether a peer's loopback candidates are followed: only two devices on
  // one computer (tests) reach each other there.
  bool loopbackCandidates = false;
};

struct UdpSettings {
  QuicSettings quic;
  Dur dialLimit = 8s;  // one QUIC dial, handshake included
  NatSettings nat;
  PunchSettings punch;
};

// What hole punching needs of the engine around the transport; an empty
// hook means the thing is absent.
struct PunchDeps {
  std::function<std::shared_ptr<Hub>()> hub;  // the service connection while it is ready
  std::function<Status(const std::string& addr, const std::string& id, Dur timeout)> dialTCP;
  std::function<int()> lanPort;                 // the LAN listener's port, 0 without one
  std::function<std::vector<MapCand>()> mapped;  // the router's mappings
  std::function<std::vector<IfAddr>()> addrs;    // this computer's addresses; empty: interfaceAddrs
};

class PunchSess;

// "no direct path": a punch session ended without a direct link, or direct
// links are switched off.
const Error& errNoPath();

// A hole-punching probe or its answer: magic 0x1E "TDX", kind, the 8-byte
// session ID, the sender's device ID and 16 bytes of HMAC-SHA-256 keyed with
// the session's key over everything before them.
struct Probe {
  int kind = 0;                 // 1 probe, 2 answer
  std::string sid;              // the session ID, 16 lower-case hex characters
  std::string device;           // the sender's device ID
  std::array<uint8_t, 16> mac{};
  std::vector<uint8_t> signedBytes;  // what the MAC covers
};

constexpr int kProbe = 1;
constexpr int kProbeAnswer = 2;

std::vector<uint8_t> makeProbe(int kind, const std::string& deviceId, const Bytes& key, const std::array<uint8_t, 8>& sid);
// None unless the datagram is exactly a probe: the magic, a device ID of at
// most 64 bytes, and a length of 30 plus that ID's.
std::optional<Probe> parseProbe(const uint8_t* d, size_t n);

// What a running punch session offers the read loop (hole punching brings
// the sessions themselves).
class ProbeSession {
 public:
  virtual ~ProbeSession() = default;
  virtual std::string peer() const = 0;
  virtual bool checkMAC(const Probe& p) const = 0;
  virtual void onProbe(const Probe& p, const UdpAddr& from, QuicTransport& on) = 0;
};

class UdpNet {
 public:
  // Opens the shared socket (any free port with the option AnyPorts, else
  // the UDPPort option with its fallbacks), runs QUIC on it with a listener,
  // and starts the accept loop, the read loop and the NAT64 lookup.
  static Result<std::unique_ptr<UdpNet>> start(LinkHost& host, UdpSettings settings, const Clock& clock,
                                               PunchDeps deps = {});
  ~UdpNet();
  UdpNet(const UdpNet&) = delete;
  UdpNet& operator=(const UdpNet&) = delete;

  // Ends the lifetime context, the listener, the QUIC transport and the
  // socket, and joins every task. Idempotent.
  void close();

  int port() const { return port_; }
  // "udp :" and the port.
  std::string String() const { return "udp :" + std::to_string(port_); }
  QuicTransport& transport() { return *tr_; }

  // Dials a QUIC link from tr to addr expecting the device, within the dial
  // limit, and hands it to the engine. The dial's error is returned as it is.
  Status dialQUIC(QuicTransport& tr, const UdpAddr& addr, const std::string& expectId);
  // The same from addr's text; an address that is not an IP literal fails.
  Status dialQUIC(const std::string& addr, const std::string& expectId);
  // Takes tr's connections until its listener or this transport closes; cb,
  // when given, learns of each first.
  void acceptLoop(QuicTransport& tr, const std::function<void(const std::shared_ptr<QuicConn>&)>& cb);
  // Sorts one datagram that is not QUIC: a STUN answer or a probe.
  void handlePacket(const uint8_t* d, size_t n, const UdpAddr& from, QuicTransport& on);
  // A raw datagram from the shared socket.
  Result<size_t> writeTo(const void* d, size_t n, const UdpAddr& to) { return tr_->writeTo(d, n, to); }

  // Punch sessions by their 16-character ID.
  void addSession(const std::string& sid, std::shared_ptr<ProbeSession> s);
  void removeSession(const std::string& sid);
  bool hasSession(const std::string& sid);

  // Hole punching. This device's candidates and NAT facts.
  std::pair<std::vector<Cand>, NatInfo> gather(const Context& ctx);
  // Sends one signal to a device through the service.
  Status sendSignal(const std::string& device, const SigMsg& m);
  // One signal from a device of the account; never waits.
  void onSignal(const std::string& from, const std::string& bytes);
  // Whether the device's last offer arrived less than span ago.
  bool offeredWithin(const std::string& device, Dur span);
  // Removes a finished session, unless a newer one took its ID.
  void dropSess(const PunchSess& s);
  // One punch session with the device as initiator; success means it is
  // linked directly.
  Status connect(const Context& ctx, const std::string& device);

  LinkHost& host() { return e_; }
  const UdpSettings& settings() const { return set_; }
  const Clock& clock() const { return clock_; }
  const Context& life() const { return life_; }
  const PunchDeps& deps() const { return deps_; }
  // Held by a session while it changes the shared socket's time-to-live.
  std::mutex& primeMu() { return primeMu_; }
  // Runs a task of a punch session; close joins it. False once the
  // transport closes (the task does not run).
  bool spawn(std::string name, std::function<void()> body);

  // STUN and NAT discovery over the shared socket.
  Result<UdpAddr> stunQuery(const Context& ctx, const UdpAddr& server) { return nat_->stunQuery(ctx, server); }
  NatInfo probeNAT(const Context& ctx) { return nat_->probeNAT(ctx); }
  void forgetNAT() { nat_->forgetNAT(); }
  std::optional<IPAddr> synth64(const IPAddr& v4) const { return nat_->synth64(v4); }
  NatInfo nat() const { return nat_->nat(); }
  bool hasNAT64() const { return nat_->hasNAT64(); }

 private:
  UdpNet(LinkHost& host, UdpSettings settings, const Clock& clock, PunchDeps deps)
      : e_(host), set_(std::move(settings)), clock_(clock), life_(Context().withCancel()), deps_(std::move(deps)) {}
  void readLoop();
  // A device's responder task: answers its offers one after another, always
  // the newest, until none waits.
  void respondLoop(const std::string& from, std::shared_ptr<PunchSess> s, SigMsg offer,
                   const std::shared_ptr<Budget::Token>& place);

  LinkHost& e_;
  const UdpSettings set_;
  const Clock& clock_;
  Context life_;  // the transport's lifetime; close ends it
  int port_ = 0;
  std::shared_ptr<QuicTransport> tr_;
  std::unique_ptr<NatFinder> nat_;

  const PunchDeps deps_;

  std::mutex mu_;  // guards sess_, offers_, responders_
  std::map<std::string, std::shared_ptr<ProbeSession>> sess_;
  std::map<std::string, Mono> offers_;  // device to the arrival of its last offer
  // The responder task of each device that has one: the session it runs and
  // the newest offer's session, filed and waiting for the task. A newer offer
  // ends both older sessions and waits in turn, so offers cannot pile up
  // tasks, sockets or turns at priming.
  struct Responder {
    std::weak_ptr<PunchSess> running;
    std::shared_ptr<PunchSess> next;
    SigMsg offer;  // next's
  };
  std::map<std::string, Responder> responders_;
  Budget responding_{BudgetLimits{set_.punch.responders, 1}};  // responder tasks, by device
  std::mutex primeMu_;
  std::mutex spawnMu_;    // guards closing_: no task starts once close joins them
  bool closing_ = false;
  TaskGroup tasks_;  // punch sessions' tasks; close joins them

  Task acceptTask_, readTask_, nat64Task_;
  bool closed_ = false;  // touched only by the owner's thread
};

}  // namespace tdx
