// Engine: the sync engine of one open core. It owns the account's device
// list, the folder table, the registered links and what each peer last
// advertised. The facade builds it at open, starts it once and stops it once;
// an engine is never started again.
//
// Lock order: mu_ before a folder's lock. No connectivity or service lock is
// taken while mu_ is held, and outward calls (the change callback, closing
// links and transports, anything that blocks on a link) happen only after mu_
// is released.
//
// Tasks: per registered link one accepting task, one control task and one
// that waits for the link's end; one task per accepted stream; one short
// task per change notice; the connector's loop and its attempts, and the LAN
// transport's tasks. All are joined by Stop (link tasks, connectivity) and
// the destructor (everything).
#pragma once
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/connector.h"
#include "core/identity.h"
#include "core/kit/clock.h"
#include "core/kit/signal.h"
#include "core/kit/task.h"
#include "core/lan.h"
#include "core/link.h"
#include "core/peers.h"
#include "core/proto.h"

namespace tdx {

// The engine's start options. A port of 0 selects the default; a negative
// port switches that transport off.
struct Options {
  std::string DataDir;
  std::shared_ptr<const Identity> identity;
  std::shared_ptr<Config> config;
  std::function<void()> OnUpdate;
  int LANPort = 0;
  int BeaconPort = 0;
  int UDPPort = 0;
  std::string LANHost;
  std::optional<std::vector<std::string>> STUNServers;
  bool NoPortMap = false;
  bool NoBirthday = false;
  bool ForceRelayOnly = false;
  bool NoLANBeacons = false;
  bool NoPeerRelay = false;
  bool NoServiceRelay = false;
  bool AnyPorts = false;
};

constexpr int kDefaultLANPort = 47781;
constexpr int kDefaultBeaconPort = 47780;
constexpr int kDefaultUDPPort = 47782;
// Public STUN servers used when the options name none.
const std::vector<std::string>& defaultSTUNServers();

// The engine's time limits; tests shrink them.
struct EngineSettings {
  ProtoSettings proto;
  Dur pingLimit = 3s;        // a registered link must answer before a not-better one replaces it
  Dur controlOpen = 20s;     // opening a link's control stream
  Dur controlWrite = 20s;    // each write on it
  Dur controlResend = 30s;   // the state is sent again this often, changed or not
  Dur controlSettle = 150ms; // a burst of kicks within this time sends one state
  const Clock* clock = &Clock::real();
  LanSettings lan;
  ConnectorSettings conn;
};

class Engine {
 public:
  explicit Engine(Options opt, EngineSettings settings = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Status Start();
  // Safe to call more than once and from any thread.
  void Stop();
  bool isStopped() const;

  const std::string& ID() const { return id_->ID; }
  const Options& options() const { return opt_; }
  const std::shared_ptr<const Identity>& identity() const { return id_; }

  bool trust(const std::string& deviceId, const Bytes& pub) const;
  TrustFunc trustFunc();
  void SetDevices(const std::vector<Device>& list);
  std::vector<Device> Devices() const;
  std::string deviceName(const std::string& deviceId) const;
  std::string deviceNameLocked(const std::string& deviceId) const;

  // Runs fn under the main lock with the shared configuration: the one way
  // the facade changes the configuration.
  template <class F>
  auto withConfig(F&& fn) {
    std::lock_guard lk(mu_);
    return fn(*cfg_);
  }

  // The change signal: runs the change callback on a task of its own so no
  // engine code ever waits for it.
  void update();

  // Link registry (peers.cpp). addLink takes ownership of an authenticated
  // link from any transport: it is registered when it is the best link to
  // its peer (or the registered one does not answer a ping), else closed.
  void addLink(std::shared_ptr<Link> l);
  // The registered link of a device, or none.
  std::shared_ptr<linkInfo> link(const std::string& deviceId) const;
  // Makes every control stream send this device's state again soon.
  void kickAll();
  void announce() { kickAll(); }

  // Connectivity (lan.cpp, connector.cpp, engine.cpp).
  // Dials addr over TCP and runs the link set-up expecting the device; the
  // new link goes to the registry.
  Status dialTCP(const std::string& addr, const std::string& expectId, Dur timeout);
  // The tag that devices of one account put in their beacons: 12 hex
  // characters of SHA-256("tdx-lan|" + account ID).
  std::string accountTag() const;
  // Whether the device is on the account's device list.
  bool isDevice(const std::string& deviceId) const;
  // Stopped, or removed from the account: no connection attempts.
  bool idle() const;
  // The address of the device's last QUIC link while that link ended less
  // than fresh ago; "" otherwise.
  std::string lastQUIC(const std::string& deviceId, Dur fresh) const;
  // One row per device of the account, in the order of Devices().
  std::vector<PeerStatus> PeerStatuses() const;
  // The LAN transport while it runs (none when off), and the connector once Start made it.
  lanNet* lan() const { return lan_.load(); }
  connector* conn() const { return conn_.load(); }

  // Control stream and advertised state (peers.cpp).
  PeerState myState() const;
  // Accepts a state a peer sent on its control stream.
  void onPeerState(const std::string& peer, PeerState st);
  // The last state a device advertised, or none.
  std::optional<PeerState> advertised(const std::string& deviceId) const;

 private:
  void linkGone(const std::shared_ptr<linkInfo>& rec);
  void acceptStreams(const std::shared_ptr<linkInfo>& rec);
  void runControl(const std::shared_ptr<linkInfo>& rec);
  void handleStream(const std::shared_ptr<linkInfo>& rec, std::unique_ptr<Stream> s);
  void readControl(session& s);
  PeerState myStateLocked() const;

  // Seams where parts that are not here yet join the engine. Each does what
  // the engine needs until its part arrives.
  // The folder table: the folders this device advertises (none yet). Caller holds mu_.
  std::vector<FolderInfo> advertisedFoldersLocked() const;
  // Serving a peer's "sync" stream; the stream is closed when this returns.
  void serveSync(session& s);
  // Relaying through this device: both take over the stream.
  void serveRelay(const std::shared_ptr<linkInfo>& rec, std::unique_ptr<session> s, const std::string& to);
  void acceptRelayed(const std::shared_ptr<linkInfo>& rec, std::unique_ptr<session> s, const std::string& from);
  // Sync scheduling: queues pulls of the folders whose advertised generation moved.
  void evalPeer(const std::string& peer);
  // The peer cache: a write soon, and one at once.
  void scheduleSave();
  void saveCacheNow();
  // Reads peers.json once, before Start; no lock needed.
  void loadCache();
  // The connector: a nudge to run a pass soon.
  void pokeConnector();

  Options opt_;
  EngineSettings set_;
  const Clock& clock_;
  std::string dataDir_;
  std::shared_ptr<const Identity> id_;
  std::shared_ptr<Config> cfg_;
  std::function<void()> onUpdate_;

  // guards devices_, peers_, links_, stopped_, started_ and every change of *cfg_
  mutable std::mutex mu_;
  std::map<std::string, Device> devices_;
  std::map<std::string, peerState> peers_;
  std::map<std::string, std::shared_ptr<linkInfo>> links_;
  bool started_ = false;
  bool stopped_ = false;
  Signal stopCh_;

  // Set once by Start; link tasks may read them while Start still runs.
  std::unique_ptr<lanNet> lanOwn_;
  std::atomic<lanNet*> lan_{nullptr};
  std::unique_ptr<connector> connOwn_;
  std::atomic<connector*> conn_{nullptr};
  Task connTask_;
  setupStreams setups_;  // TCP set-ups dialled by dialTCP

  TaskGroup linkTasks_;  // per link and per accepted stream
  TaskGroup updates_;    // one short task per change notice
};

}  // namespace tdx
