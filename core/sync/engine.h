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
// Tasks: one folder task per folder; the trash pruning loop; per registered
// link one accepting task, one control task and one that waits for the
// link's end; one task per accepted stream; one sync worker per peer and
// folder with work; one short task per change notice; the connector's loop
// and its attempts, and the LAN transport's tasks. Stop ends and joins the
// folder tasks, links, workers, connectivity and the pruning loop; the
// destructor joins the rest.
//
// jobMu_ and saveMu_ are never held together with mu_ or with each other.
#pragma once
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/id/config.h"
#include "core/net/connector.h"
#include "core/id/identity.h"
#include "core/kit/clock.h"
#include "core/kit/signal.h"
#include "core/kit/task.h"
#include "core/net/host.h"
#include "core/net/lan.h"
#include "core/kit/timer.h"
#include "core/folder/folder.h"
#include "core/folder/trash.h"
#include "core/net/link.h"
#include "core/sync/peers.h"
#include "core/sync/proto.h"

namespace tdx {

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

  // Pulls and back-off.
  Dur backoffUnit = 5s;        // after n failures in a row: unit * 2^min(n, backoffMaxShift)
  int backoffMaxShift = 5;
  Dur retrySlack = 50ms;       // a retry runs this long after the back-off ends
  Dur syncOpen = 20s;          // opening a "sync" stream
  Dur syncHello = 20s;         // writing its "open"
  int pullAhead = 64;          // files asked for before the first of them is taken
  // Serving.
  Dur serveIdle = 120s;        // waiting for the next request on a "sync" stream
  Dur serveChunk = 30s;        // each chunk of a file written
  // Peer cache.
  Dur cacheSaveDelay = 2s;     // a burst of changes is written once, this long after its first
  // Trash pruning (keep, and the period after the first prune).
  TrashSettings trash;
  // Every folder's timing; clock is replaced by the engine's.
  FolderSettings folder;
};

// A folder another device offers that this device does not sync.
struct NetFolder {
  FolderInfo info;
  std::string from;
  std::string fromId;
  bool reachable = false;

  Json toJson() const;
};

// Whether an error is or wraps a network failure or an end of stream, or a
// broken transfer: after one, a pull goes no further.
bool isConnError(const Error& e);

class Engine final : public LinkHost {
 public:
  explicit Engine(Options opt, EngineSettings settings = {});
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Status Start();
  // Safe to call more than once and from any thread.
  void Stop();
  bool isStopped() const;

  const std::string& ID() const override { return id_->ID; }
  const Options& options() const override { return opt_; }
  const std::shared_ptr<const Identity>& identity() const override { return id_; }

  bool trust(const std::string& deviceId, const Bytes& pub) const;
  TrustFunc trustFunc() override;
  void SetDevices(const std::vector<Device>& list);
  std::vector<Device> Devices() const override;
  std::string deviceName(const std::string& deviceId) const override;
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
  void update() override;

  // Link registry (peers.cpp). addLink takes ownership of an authenticated
  // link from any transport: it is registered when it is the best link to
  // its peer (or the registered one does not answer a ping), else closed.
  void addLink(std::shared_ptr<Link> l) override;
  // The registered link of a device, or none.
  std::shared_ptr<LinkInfo> link(const std::string& deviceId) const;
  std::optional<Path> linkPath(const std::string& deviceId) const override;
  // Makes every control stream send this device's state again soon.
  void kickAll();
  void announce() { kickAll(); }

  // Connectivity (lan.cpp, connector.cpp, engine.cpp).
  // Dials addr over TCP and runs the link set-up expecting the device; the
  // new link goes to the registry.
  Status dialTCP(const std::string& addr, const std::string& expectId, Dur timeout);
  // The tag that devices of one account put in their beacons: 12 hex
  // characters of SHA-256("tdx-lan|" + account ID).
  std::string accountTag() const override;
  // Whether the device is on the account's device list.
  bool isDevice(const std::string& deviceId) const override;
  // Stopped, or removed from the account: no connection attempts.
  bool idle() const override;
  // The address of the device's last QUIC link while that link ended less
  // than fresh ago; "" otherwise.
  std::string lastQUIC(const std::string& deviceId, Dur fresh) const override;
  // One row per device of the account, in the order of Devices().
  std::vector<PeerStatus> PeerStatuses() const;
  // The LAN transport while it runs (none when off), and the connector once Start made it.
  LanNet* lan() const { return lan_.load(); }
  Connector* conn() const { return conn_.load(); }

  // The folder table (sync.cpp).
  std::vector<std::shared_ptr<FolderState>> Folders() const;
  bool HasFolder(const std::string& folderId) const;
  std::string pathConflict(const std::string& path) const;
  Status AddFolder(const Folder& f);
  Status RemoveFolder(const std::string& folderId);
  std::vector<NetFolder> NetworkFolders() const;
  // The folder's status sentence.
  std::string StatusOf(const std::string& folderId) const;
  void setStatus(const std::string& folderId, const std::string& text);
  // Folder ID to the display names of the peers whose last state lists it
  // (cached states of devices not linked now included).
  std::map<std::string, std::vector<std::string>> folderHolders() const;

  // Sync scheduling.
  void evalAll();
  // The peer's generation of a folder that this device last pulled (0 for none).
  int64_t syncedGen(const std::string& peer, const std::string& folder) const;
  // Sync scheduling: queues pulls of the folders whose advertised generation moved.
  void evalPeer(const std::string& peer);

  // Control stream and advertised state (peers.cpp).
  PeerState myState() const;
  // Accepts a state a peer sent on its control stream.
  void onPeerState(const std::string& peer, PeerState st);
  // The last state a device advertised, or none.
  std::optional<PeerState> advertised(const std::string& deviceId) const;

 private:
  void linkGone(const std::shared_ptr<LinkInfo>& rec);
  void acceptStreams(const std::shared_ptr<LinkInfo>& rec);
  void runControl(const std::shared_ptr<LinkInfo>& rec);
  void handleStream(const std::shared_ptr<LinkInfo>& rec, std::unique_ptr<Stream> s);
  void readControl(Session& s);
  PeerState myStateLocked() const;

  // Seams where parts that are not here yet join the engine. Each does what
  // the engine needs until its part arrives.
  // The folder table: the folders this device advertises (none yet). Caller holds mu_.
  std::vector<FolderInfo> advertisedFoldersLocked() const;
  // Serving a peer's "sync" stream; the stream is closed when this returns.
  void serveSync(Session& s);
  // Relaying through this device: both take over the stream.
  void serveRelay(const std::shared_ptr<LinkInfo>& rec, std::unique_ptr<Session> s, const std::string& to);
  void acceptRelayed(const std::shared_ptr<LinkInfo>& rec, std::unique_ptr<Session> s, const std::string& from);
  // The peer cache: a write soon, and one at once; read once when built.
  void scheduleSave();
  void saveCacheNow();
  void loadCache();

  std::string idleStatusLocked(const std::string& folderId) const;
  void startFolderLocked(const Folder& f);
  Status sendFile(Session& s, FolderState& f, const std::string& rel, std::vector<char>& buf);
  void enqueue(const std::string& peer, const std::string& folder, int64_t gen);
  void syncWorker(const std::string& key);
  void syncWith(const std::string& peer, const std::string& folder, int64_t gen);
  Status pull(FolderState& f, LinkInfo& l, const std::string& name);
  void pruneLoop();
  // The connector: a nudge to run a pass soon.
  void pokeConnector();

  Options opt_;
  EngineSettings set_;
  const Clock& clock_;
  std::string dataDir_;
  std::shared_ptr<const Identity> id_;
  std::shared_ptr<Config> cfg_;
  std::function<void()> onUpdate_;

  // guards devices_, peers_, links_, folders_, status_, stopped_, started_
  // and every change of *cfg_
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<FolderState>> folders_;
  std::map<std::string, std::string> status_;
  std::map<std::string, Device> devices_;
  std::map<std::string, PeerRecord> peers_;
  std::map<std::string, std::shared_ptr<LinkInfo>> links_;
  bool started_ = false;
  bool stopped_ = false;
  Signal stopCh_;

  // Set once by Start; link tasks may read them while Start still runs.
  std::unique_ptr<LanNet> lanOwn_;
  std::atomic<LanNet*> lan_{nullptr};
  std::unique_ptr<Connector> connOwn_;
  std::atomic<Connector*> conn_{nullptr};
  Task connTask_;
  SetupStreams setups_;  // TCP set-ups dialled by dialTCP

  struct Job {
    std::string peer;
    std::string folder;
    int64_t gen = 0;
  };
  std::mutex jobMu_;  // guards pending_, running_; never held with mu_ or saveMu_
  std::map<std::string, Job> pending_;
  std::map<std::string, bool> running_;

  std::mutex saveMu_;  // guards saveArmed_; never held with mu_ or jobMu_
  bool saveArmed_ = false;
  std::mutex writeMu_;  // one peer-cache write at a time (the timer's and Stop's); taken before mu_

  std::atomic<bool> halted_{false};
  std::atomic<bool> updatePending_{false};  // a change notice is started and has not run yet  // set by Stop: no new jobs or timers
  TaskGroup linkTasks_;  // per link and per accepted stream
  TaskGroup updates_;    // one short task per change notice
  TaskGroup workers_;    // one sync worker per peer and folder with work
  Task pruner_;
  TimerService timers_;  // retries and the cache save; declared last, so it stops first
};

}  // namespace tdx
