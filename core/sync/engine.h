// Engine: the sync engine of one open core. It owns and wires the
// components that do the work: the peer table (devices, trust, advertised
// states, the peer cache), the link registry, the folder table, the puller
// and the sync server; it runs the control stream of each link and starts
// the transports. The facade builds it at open, starts it once and stops it
// once; an engine is never started again.
//
// Lock order, the one place it is written:
//   Engine::mu_  ->  at most one of  PeerTable::mu_, LinkRegistry::mu_,
//                    FolderTable::mu_, Puller::mu_
//   Puller::mu_  ->  the timer service's lock (a retry is armed under it)
//   PeerTable::writeMu_  ->  PeerTable::mu_
//   FilesOnRequest::fetchMu_ is held with no other lock
// No component holds its lock while taking another component's, and none
// calls into a link or waits on folder work under its lock; a folder's own
// lock is never taken under any of these (the summary has a lock of its own
// that folder work does not hold). mu_ makes registering a link atomic with
// the device list and with stop; it is never held across anything that
// blocks on a link, a folder or a peer. Outward calls (the change callback,
// closing links and transports) happen with no lock held. The connector's
// and the LAN transport's locks come before none of these: they reach the
// engine only through LinkHost.
//
// Tasks: one folder task per folder; the trash pruning loop; per registered
// link one accepting task, one control task and one that waits for the
// link's end; one task per accepted stream; the puller's workers; the
// executor that runs change notices; the connector's loop and its attempts,
// and the LAN transport's tasks. Stop ends and joins the folder tasks, links,
// workers, connectivity and the pruning loop; the destructor joins the rest.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>

#include "core/kit/executor.h"
#include "core/kit/timer.h"
#include "core/net/host.h"
#include "core/service/host.h"
#include "core/sync/files_on_request.h"
#include "core/sync/folder_table.h"
#include "core/sync/link_registry.h"
#include "core/sync/options.h"
#include "core/sync/peer_table.h"
#include "core/sync/puller.h"
#include "core/sync/relays.h"
#include "core/sync/sync_server.h"

namespace tdx {

// The engine's and its transports' settings (engine_settings.h).
struct EngineSettings;
// The transports and the connector, owned by the engine while it runs.
class Connector;
class LanNet;
class PortMapper;
class SetupStreams;
class UdpNet;
// The rendezvous-service client (service.h) and a device row (connector.h).
class Service;
struct PeerStatus;

// A folder another device offers that this device does not sync.
struct NetFolder {
  FolderInfo info;
  std::string from;
  std::string fromId;
  bool reachable = false;

  Json toJson() const;
};

// The transports while the engine runs; each is none when off (the UDP
// transport also when it failed to start, the port mapper with NoPortMap or
// without the UDP transport).
struct Transports {
  LanNet* lan = nullptr;
  UdpNet* udp = nullptr;
  PortMapper* portMapper = nullptr;
};

namespace test {
class EngineAccess;
}

class CleanPath;  // clean_path.h

// The facade's side is public. The transports and the service client reach
// the engine only through LinkHost and ServiceHost, whose overrides are
// private except the two the facade calls as well (SetDevices, markRemoved).
class Engine final : public LinkHost, public ServiceHost {
 public:
  explicit Engine(Options opt);
  Engine(Options opt, const EngineSettings& settings);
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Status Start();
  // Safe to call more than once and from any thread.
  void Stop();
  bool isStopped() const;
  // Closed when the engine stops.
  const Signal& stopSignal() const { return stopCh_; }
  // The hang watchdog's probe: takes and at once releases each of the
  // engine's own locks in the engine's order, never two at once, so it can
  // only wait, never deadlock.
  void probeLocks();

  // Runs fn under the main lock with the shared configuration: the one way
  // the facade changes the configuration.
  template <class F>
  auto withConfig(F&& fn) {
    std::lock_guard lk(mu_);
    return fn(*cfg_);
  }

  // The account and its devices (peers.cpp, hub.cpp).
  // Replaces the account's device list; links to devices that left it or
  // changed their key close.
  void SetDevices(const std::vector<Device>& list) override;
  // This device was removed from the account: every link closes and none is
  // made again.
  void markRemoved() override;
  // One row per device of the account, in the order of Devices().
  std::vector<PeerStatus> PeerStatuses() const;
  // Makes every control stream send this device's state again soon.
  void kickAll() { links_.kickAll(); }
  // Builds a rendezvous-service client for base and starts its loop.
  std::shared_ptr<Service> StartService(const std::string& base);
  // The facade's sign-out and account deletion: no hub from now on.
  void clearHub();
  Transports transports() const { return {lan_.load(), udp_.load(), portMap_.load()}; }

  // The folder table (folders.cpp).
  std::vector<std::shared_ptr<FolderState>> Folders() const;
  // The first conflict of path with a folder synced here, or empty.
  std::string pathConflict(const CleanPath& path) const;
  Status AddFolder(const Folder& f);
  Status RemoveFolder(const std::string& folderId);
  std::vector<NetFolder> NetworkFolders() const;
  // The folder's status sentence.
  std::string StatusOf(const std::string& folderId) const;
  // Folder ID to the display names of the peers whose last state lists it
  // (cached states of devices not linked now included).
  std::map<std::string, std::vector<std::string>> folderHolders() const;

  // Files on request: listing, pinning, fetching and freeing files.
  FilesOnRequest& onRequest() { return onRequest_; }

 private:
  friend class test::EngineAccess;

  // LinkHost (engine.cpp, peers.cpp).
  const std::string& ID() const override { return id_->id; }
  const NetOptions& options() const override { return opt_; }
  const std::shared_ptr<const Identity>& identity() const override { return id_; }
  TrustFunc trustFunc() override;
  std::vector<Device> Devices() const override;
  std::string deviceName(const std::string& deviceId) const override;
  // Registers an authenticated link from any transport when it is the best
  // link to its peer (or the registered one does not answer a ping); closes
  // it otherwise.
  void addLink(std::shared_ptr<Link> l) override;
  std::optional<Path> linkPath(const std::string& deviceId) const override;
  // 12 hex characters of SHA-256("tdx-lan|" + account ID).
  std::string accountTag() const override;
  std::string lastQUIC(const std::string& deviceId, Dur fresh) const override {
    return peers_.lastQUIC(deviceId, fresh);
  }
  // The change signal: the change callback runs on the executor, so no
  // engine code ever waits for it.
  void update() override;
  bool isDevice(const std::string& deviceId) const override { return peers_.isDevice(deviceId); }
  // Stopped, or removed from the account: no connection attempts.
  bool idle() const override;

  // ServiceHost (hub.cpp); ID, identity and SetDevices above.
  std::string accountID() const override;
  void setHub(std::shared_ptr<Hub> hub) override;
  void hubLost(const Hub* hub) override;
  void onSignal(const std::string& from, const std::string& data) override;
  void onServiceRelay(const std::string& from, const std::string& room, const std::string& token) override;

  // Control stream and advertised state (control_stream.cpp).
  PeerState myState() const;
  // Accepts a state a peer sent on its control stream.
  void onPeerState(const std::string& peer, PeerState st);

  bool trust(const std::string& deviceId, const Bytes& pub) const;
  // Dials addr over TCP and runs the link set-up expecting the device; the
  // new link goes to the registry.
  Status dialTCP(const std::string& addr, const std::string& expectId, Dur timeout);
  std::shared_ptr<Hub> getHub() const;
  void evalAll() { puller_.evalAll(); }
  void linkGone(const std::shared_ptr<LinkInfo>& rec);
  void acceptStreams(const std::shared_ptr<LinkInfo>& rec);
  void acceptWaiting(const std::shared_ptr<LinkInfo>& rec);
  void runControl(const std::shared_ptr<LinkInfo>& rec);
  // The peer's control stream as the control task reads it.
  struct ControlIn {
    std::unique_ptr<Session> s;
    Mono silentAt{};  // nothing heard by then: the stream is dead
  };
  bool waitControl(LinkInfo& rec, ControlIn& in, Mono until, bool kickable);
  void handleStream(const std::shared_ptr<LinkInfo>& rec, std::unique_ptr<Stream> s);

  // A folder's running state, built without any lock held.
  std::shared_ptr<FolderState> buildFolder(const Folder& f);
  std::string idleStatus(const std::string& folderId) const;
  void pruneLoop();
  // The connector: a nudge to run a pass soon.
  void pokeConnector();
  // Start's steps: the configured folders, then the transports (only the
  // LAN transport's failure fails the start), then the connector over
  // whichever of them run.
  void startFolders(const std::vector<Folder>& configured);
  Status startLan();
  void startUdp();
  // The port mapper and its refresh task; the UDP transport takes them over.
  void startPortMapper();
  void startConnector();

  Options opt_;
  std::unique_ptr<const EngineSettings> setOwn_;
  const EngineSettings& set_;
  const Clock& clock_;
  std::string dataDir_;
  std::shared_ptr<const Identity> id_;
  std::shared_ptr<Config> cfg_;
  std::function<void()> onUpdate_;

  // The main lock: guards started_, stopped_, hub_ and every
  // change of *cfg_, and makes a link's registration one step with the
  // device list and with stop.
  mutable std::mutex mu_;
  std::shared_ptr<Hub> hub_;  // the service client while a session is ready
  bool started_ = false;
  bool stopped_ = false;
  Signal stopCh_;

  // The components. They keep references to timers_, which is declared last
  // so that it stops first.
  PeerTable peers_;
  LinkRegistry links_;
  FolderTable folders_;
  Puller puller_;
  SyncServer server_;
  FilesOnRequest onRequest_;
  Relays relays_;

  // Set once by Start; link tasks may read them while Start still runs.
  std::unique_ptr<LanNet> lanOwn_;
  std::atomic<LanNet*> lan_{nullptr};
  std::unique_ptr<UdpNet> udpOwn_;
  std::atomic<UdpNet*> udp_{nullptr};
  std::unique_ptr<Connector> connOwn_;
  std::atomic<Connector*> conn_{nullptr};
  Task connTask_;
  std::unique_ptr<PortMapper> portMapOwn_;
  std::atomic<PortMapper*> portMap_{nullptr};
  Context portMapCtx_ = Context().withCancel();  // ends the mapper's refresh at Stop
  Task portMapTask_;
  std::unique_ptr<SetupStreams> setups_;  // TCP set-ups dialled by dialTCP

  std::atomic<bool> updatePending_{false};  // a change notice is queued and has not run yet
  TaskGroup linkTasks_;  // per link and per accepted stream
  TaskGroup folderEnds_;  // joins of removed folders
  Executor jobs_{"engine-jobs"};  // change notices
  Task pruner_;
  TimerService timers_;  // retries and the cache save; declared last, so it stops first
};

}  // namespace tdx
