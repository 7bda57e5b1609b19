/*
 * Runs the sync engine's life cycle: it starts the folders, the network listeners and the
 * connector, keeps the device list, and takes everything down again. Start brings the parts up in
 * dependency order, and the connector then links to peers through hooks that call back into the
 * engine, such as dialTCP. The main lock mu_ guards the configuration and the started and stopped
 * flags, and slow work such as building folders or closing links stays outside it. Network parts
 * are owned by one member and published through an atomic pointer, which is null while the part is
 * absent. Stop ends the work for good, and a stopped engine cannot start again.
 */
#include "core/sync/engine.h"

#include "core/folder/casefold.h"
#include "core/net/connector.h"
#include "core/net/lan.h"
#include "core/net/path_sources.h"
#include "core/net/portmap/portmap.h"
#include "core/net/udp/udpnet.h"
#include "core/sync/engine_settings.h"

#include <nettle/sha2.h>

#include <algorithm>
#include <set>

#include "core/id/encoding.h"
#include "core/kit/fsx.h"
#include "core/kit/heap.h"
#include "core/kit/hostport.h"
#include "core/kit/log.h"

namespace tdx {

const std::vector<std::string>& defaultSTUNServers() {
  // Built once on first use, which C++ makes thread-safe; the reference stays valid until the
  // program exits.
  static const std::vector<std::string> servers = {
      "stun.cloudflare.com:3478",
      "stun.l.google.com:19302",
      "stun1.l.google.com:19302",
  };
  return servers;
}

static Options withDefaults(Options o) {
  // Zero means the default, so switching the LAN or UDP port off takes a negative value, which the
  // "> 0" tests in Start skip. A STUN list that is set but empty is kept as it is.
  if (o.lanPort == 0) o.lanPort = kDefaultLANPort;
  if (o.beaconPort == 0) o.beaconPort = kDefaultBeaconPort;
  if (o.udpPort == 0) o.udpPort = kDefaultUDPPort;
  if (!o.stunServers) o.stunServers = defaultSTUNServers();
  return o;
}

// The temporary settings may end with this call, because the other constructor copies them into
// setOwn_ and reads them from there.
Engine::Engine(Options opt) : Engine(std::move(opt), EngineSettings{}) {}

Engine::Engine(Options opt, const EngineSettings& settings)
    : opt_(withDefaults(std::move(opt))),
      setOwn_(std::make_unique<const EngineSettings>(settings)),
      set_(*setOwn_),
      clock_(*set_.clock),
      dataDir_(opt_.dataDir),
      id_(opt_.identity),
      cfg_(opt_.config),
      onUpdate_(opt_.onUpdate),
      peers_(dataDir_, id_->id, clock_, timers_, set_.cacheSaveDelay),
      puller_(set_, set_.proto, set_.folder.sameTime, clock_, folders_, links_, peers_, timers_, [this] { update(); }),
      server_(set_, set_.folder.sameTime, clock_, folders_),
      onRequest_({set_, set_.proto, set_.folder.sameTime, clock_, folders_, peers_, links_, puller_,
                  [this](const std::string& folderId, bool on) {
                    // A folder ID that matches nothing changes no folder, but the configuration is
                    // still saved and the save's status returned.
                    return withConfig([&](Config& c) {
                      for (Folder& x : c.folders)
                        if (x.id == folderId) x.onRequest = on;
                      return c.save();
                    });
                  },
                  [this] { update(); }}),
      relays_({set_.relay, set_.proto, clock_, *this, links_, peers_, linkTasks_, [this] { return getHub(); },
               [this] { return isStopped(); }}),
      setups_(std::make_unique<SetupStreams>()),
      timers_(clock_) {}

Engine::~Engine() {
  // Stop returns early when it was called before, so the joins are made here again.
  Stop();
  linkTasks_.joinAll();  // their last change notices land on the executor
  puller_.join();
  folderEnds_.joinAll();
  // Comes last, so that tasks still ending above can post their notices.
  jobs_.stop();
}

Status Engine::Start() {
  boundHeapArenas();  // before the engine's threads first allocate
  std::vector<Folder> configured;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return fail("engine stopped");
    if (started_) return fail("engine already started");
    // Set under the same lock as the checks, so of two Start calls at once one fails.
    started_ = true;
    configured = cfg_->folders;
  }
  startFolders(configured);
  if (opt_.lanPort > 0) {
    if (Status lan = startLan(); !lan) {
      // The open fails: the folder tasks already running stop and save.
      Stop();
      return lan;
    }
  }
  if (opt_.udpPort > 0) startUdp();
  // Must follow startUdp, whose port it maps; the connector comes last because it chooses its path
  // sources from the lan_ and udp_ pointers set by then.
  startPortMapper();
  pruner_.start("trash-prune", [this] { pruneLoop(); });
  startConnector();
  return {};
}

void Engine::startFolders(const std::vector<Folder>& configured) {
  // Built outside the main lock: reading an index and probing the file
  // system is folder work.
  std::vector<std::shared_ptr<FolderState>> built;
  for (const Folder& f : configured)
    if (!folders_.has(f.id)) built.push_back(buildFolder(f));
  std::lock_guard lk(mu_);
  for (auto& f : built) {
    // A folder removed meanwhile stays out; stop stops what is in the table.
    bool still = std::ranges::any_of(cfg_->folders, [&](const Folder& x) { return x.id == f->folder().id; });
    // Check, insert and start happen under the lock that Stop holds while it collects the table.
    // So Stop either finds the folder there or has already set stopped_, and the folder is never
    // started. A folder the table refuses is dropped unstarted.
    if (stopped_ || !still || !folders_.insert(f)) continue;
    f->start();
  }
}

Status Engine::startLan() {
  auto dial = [this](const std::string& addr, const std::string& id, Dur timeout) { return dialTCP(addr, id, timeout); };
  auto l = LanNet::start(*this, set_.lan, clock_, dial);
  if (!l) return fail(l.error());
  lanOwn_ = std::move(*l);
  // Published once lanOwn_ holds the object, so a reader that loads a non-null pointer gets a
  // listener that has started.
  lan_.store(lanOwn_.get());
  return {};
}

void Engine::startUdp() {
  PunchDeps deps;
  deps.hub = [this] { return getHub(); };
  deps.dialTCP = [this](const std::string& addr, const std::string& id, Dur timeout) {
    return dialTCP(addr, id, timeout);
  };
  deps.lanPort = [this] {
    // Loaded at each call instead of captured; port 0 stands for no LAN listener.
    LanNet* l = lan_.load();
    return l ? l->port() : 0;
  };
  // The port mapper starts after UDP, so its pointer has to be looked up at each call.
  deps.mapped = [this] { return mapCandidates(portMap_.load()); };
  auto u = UdpNet::start(*this, set_.udp, clock_, std::move(deps));
  if (!u) {
    // Without it the engine still links over the LAN and through relays.
    logLine("direct connections unavailable: {}", u.error().text());
    return;
  }
  udpOwn_ = std::move(*u);
  udp_.store(udpOwn_.get());
}

void Engine::startConnector() {
  std::vector<std::unique_ptr<PathSource>> sources;
  // The hooks keep this raw pointer. Stop closes the LAN and UDP parts but does not destroy them,
  // so the pointers stay valid while the connector's task is still ending.
  if (LanNet* l = lan_.load()) {
    sources.push_back(std::make_unique<LanSource>(LanSource::Hooks{
        .lanAddr = [l](const std::string& id) { return l->lanAddr(id); },
        .dialTCP = [this](const std::string& addr, const std::string& id, Dur timeout) {
          return dialTCP(addr, id, timeout);
        }}));
  }
  if (UdpNet* u = udp_.load()) {
    sources.push_back(std::make_unique<UdpSource>(UdpSource::Hooks{
        .dialQUIC = [u](const std::string& addr, const std::string& id) { return u->dialQUIC(addr, id); },
        .punch = [u](const std::string& id, Dur limit) { return u->connect(Context().withTimeout(limit), id); },
        .offeredWithin = [u](const std::string& id, Dur within) { return u->offeredWithin(id, within); },
        .hubReady = [this] { return getHub() != nullptr; },
        .forgetNAT = [u] { u->forgetNAT(); }}));
  }
  // Both relay sources are added whatever listeners run, so a device without LAN and UDP still has
  // paths to try.
  sources.push_back(std::make_unique<DeviceRelaySource>(DeviceRelaySource::Hooks{
      .candidates = [this](const std::string& id) {
        std::vector<std::string> via;
        for (const auto& rec : relays_.candidates(id)) via.push_back(rec->peer);
        return via;
      },
      .dialVia = [this](const std::string& via, const std::string& id) -> Status {
        // Only a direct link may serve as the hop. No link to the relaying device, or one that is
        // itself relayed, fails as not reachable.
        auto rec = links_.get(via);
        if (!rec || rec->path.relayed()) return fail(std::string(kNotReachable));
        return relays_.dialVia(rec, id);
      }}));
  sources.push_back(std::make_unique<ServiceRelaySource>(ServiceRelaySource::Hooks{
      .serviceHub = [this] {
        auto h = getHub();
        return h && h->isService();
      },
      .dial = [this](const std::string& id) { return relays_.dialService(id); }}));
  connOwn_ = std::make_unique<Connector>(*this, std::move(sources), set_.conn, clock_);
  conn_.store(connOwn_.get());
  connTask_.start("connector", [this] { connOwn_->run(stopCh_); });
}

void Engine::startPortMapper() {
  UdpNet* u = udp_.load();
  // Without a UDP endpoint there is no port to map and no NAT probe to ask, so the mapper is not
  // created.
  if (opt_.noPortMap || !u) return;
  PortMapDeps deps;
  deps.udpPort = [u] { return u->port(); };
  // What the STUN servers see, to tell a router behind another NAT.
  deps.public4 = [u](const Context& ctx) { return u->probeNAT(ctx).public4; };
  deps.tcpPort = [this] {
    LanNet* l = lan_.load();
    return l ? l->port() : 0;
  };
  PortMapSettings s = set_.portMap;
  // The mapper works on its own copy of the settings, set to the engine's clock so that both
  // follow the same time.
  s.clock = &clock_;
  portMapOwn_ = std::make_unique<PortMapper>(std::move(deps), s);
  portMap_.store(portMapOwn_.get());
  portMapTask_.start("portmap", [this] { portMapOwn_->run(portMapCtx_); });
}

void Engine::Stop() {
  std::vector<std::shared_ptr<LinkInfo>> open;
  std::vector<std::shared_ptr<FolderState>> folders;
  std::shared_ptr<Hub> hub;
  {
    std::lock_guard lk(mu_);
    // Only the first call does the work; a later one returns at once.
    if (stopped_) return;
    stopped_ = true;
    // Taking the hub out under the lock leaves hub_ empty for later readers, while the Close
    // itself runs after the lock is released.
    hub.swap(hub_);
    stopCh_.close();
    puller_.halt();
    peers_.halt();
    folders = folders_.all();
    open = links_.all();
  }
  // All folders are told to stop before the first is joined, so they wind down side by side and
  // not one after another.
  for (const auto& f : folders) f->stop();
  // A save waits for a running scan, which the stop signal ends early; it
  // runs outside the main lock so no folder's change callback waits on it.
  for (const auto& f : folders) {
    f->join();
    f->save();
  }
  // Rooms still being joined or set up end now, not at their limits.
  relays_.stop();
  if (hub) hub->Close();
  for (const auto& rec : open) rec->link->Close();
  // Set-ups still running would otherwise hold the stop up to their
  // handshake limit; closing their sockets ends them at once.
  setups_->closeAll();
  // The refresh ends at its next step; close then removes every mapping.
  portMapCtx_.cancel();
  // The mapper's hooks call into the LAN and UDP parts, so its task ends before those are closed.
  portMapTask_.join();
  if (portMapOwn_) portMapOwn_->close();
  if (lanOwn_) lanOwn_->close();
  if (udpOwn_) udpOwn_->close();
  if (connOwn_) connOwn_->stop();
  connTask_.join();
  linkTasks_.joinAll();
  puller_.join();
  folderEnds_.joinAll();
  pruner_.join();
  // Saved after the joins, so that peer changes made by tasks on their way out are included.
  peers_.saveNow();
}

void Engine::probeLocks() {
  { std::lock_guard lk(mu_); }
  // The main lock is already released here, so it is not held while the parts are probed.
  puller_.probe();
  onRequest_.probe();
  folders_.probe();
  links_.probe();
  peers_.probe();
}

bool Engine::isStopped() const {
  std::lock_guard lk(mu_);
  return stopped_;
}

void Engine::update() {
  if (!onUpdate_) return;
  // A notice not yet delivered covers this change too: a pull of many small
  // files must not queue a notice per file.
  if (updatePending_.exchange(true)) return;
  bool posted = jobs_.post([this] {
    // Cleared before the callback runs: a change made during onUpdate_ then queues a new notice
    // and is not lost. Three updates before delivery lead to one call.
    updatePending_ = false;
    onUpdate_();
  });
  // With nothing queued to clear the flag, leaving it set would silence every later update.
  if (!posted) updatePending_ = false;
}

bool Engine::trust(const std::string& deviceId, const Bytes& pub) const {
  {
    std::lock_guard lk(mu_);
    // Once this device is removed from the account, no peer is trusted, whatever the peer table
    // still holds.
    if (cfg_->removed) return false;
  }
  return peers_.trust(deviceId, pub);
}

TrustFunc Engine::trustFunc() {
  // The check runs when the function is called, so a handshake sees the device list of that
  // moment. The function holds this and must not outlive the engine.
  return [this](const std::string& deviceId, const Bytes& pub) { return trust(deviceId, pub); };
}

void Engine::SetDevices(const std::vector<Device>& list) {
  std::vector<std::shared_ptr<LinkInfo>> leaving;
  PeerTable::DeviceChange change;
  {
    // One step with addLink: a link is never registered to a device that
    // just left the list.
    std::lock_guard lk(mu_);
    // The new list goes in first, so isDevice below already answers from it. A link leaves when
    // its peer is gone or is among the changed devices.
    change = peers_.setDevices(list);
    std::set<std::string> changed(change.changed.begin(), change.changed.end());
    for (const auto& rec : links_.all())
      if (changed.contains(rec->peer) || !peers_.isDevice(rec->peer)) leaving.push_back(rec);
  }
  puller_.keepOnly([this](const std::string& id) { return peers_.isDevice(id); });
  if (Connector* c = conn_.load())
    for (const auto& id : change.cameOnline) c->resetPeer(id);
  // Links are closed only after the main lock is released; the list holds shared pointers, so the
  // records stay alive until then.
  for (const auto& rec : leaving) {
    logLine("closing link to {}: no longer on the account", rec->peer);
    rec->link->Close();
  }
  peers_.scheduleSave();
  pokeConnector();
  update();
}

std::vector<Device> Engine::Devices() const {
  // The sort works on this copy and is stable: "Anna", "bob", "ANNA" becomes "Anna", "ANNA",
  // "bob", with equal names in table order.
  std::vector<Device> out = peers_.devices();
  // One lower-case rule for every name the user sees sorted (labels too).
  std::stable_sort(out.begin(), out.end(),
                   [](const Device& a, const Device& b) { return lowerText(a.name) < lowerText(b.name); });
  return out;
}

std::string Engine::deviceName(const std::string& deviceId) const { return peers_.name(deviceId); }

void Engine::pokeConnector() {
  if (Connector* c = conn_.load()) c->poke();
}

// ---- connectivity ----------------------------------------------------------------

Status Engine::dialTCP(const std::string& addr, const std::string& expectId, Dur timeout) {
  auto hp = splitHostPort(addr);
  if (!hp || hp->port == 0) return fail("dial tcp " + addr + ": bad address");
  // The deadline uses the real clock even when the engine runs on another one. The timeout covers
  // the connect; it is not passed on to secureMux.
  auto c = dialTcp(hp->host, hp->port, Clock::real().deadlineAfter(timeout));
  if (!c) return fail(c.error());
  Path p = pathFor(Transport::Tcp, (*c)->remoteAddr());
  uint64_t key = 0;
  // While tracked, the socket can be closed by Stop through setups_, which ends a handshake that
  // would otherwise hold it up.
  auto s = setups_->track(std::move(*c), key);
  auto l = secureMux(id_, trustFunc(), std::move(s), true, expectId, p);
  // Released before the result is looked at, so a failed handshake leaves no entry behind.
  setups_->release(key);
  if (!l) return fail(l.error());
  addLink(*l);
  return {};
}

std::string Engine::accountTag() const {
  std::string text = "tdx-lan|";
  {
    std::lock_guard lk(mu_);
    // Without an account the prefix alone is hashed, so devices in that state share one tag.
    if (cfg_->account) text += cfg_->account->id;
  }
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, text.size(), reinterpret_cast<const uint8_t*>(text.data()));
  sha256_digest(&ctx, sizeof digest, digest);
  // The first 6 of the 32 digest bytes make a tag of 12 hex characters, the same on each device of
  // the account.
  return hexEncode(std::span<const uint8_t>(digest, 6));
}

bool Engine::idle() const {
  std::lock_guard lk(mu_);
  return stopped_ || cfg_->removed;
}

// --- trash pruning ---------------------------------------------------------------

void Engine::pruneLoop() {
  do {
    // Prunes once right at the start, then after each pruneEvery; closing stopCh_ cuts the wait
    // short and ends the loop.
    pruneTrash(dataDir_, clock_, set_.trash);
  } while (!stopCh_.waitFor(set_.trash.pruneEvery, clock_));
}

// conn_ is null until startConnector has run, so rows must cope with a null connector.
std::vector<PeerStatus> Engine::PeerStatuses() const { return Connector::rows(*this, conn_.load()); }

}  // namespace tdx
