#include "core/sync/engine.h"

#include "core/folder/casefold.h"

#include <nettle/sha2.h>

#include <algorithm>

#include "core/id/encoding.h"
#include "core/kit/fsx.h"
#include "core/kit/log.h"

namespace tdx {

const std::vector<std::string>& defaultSTUNServers() {
  static const std::vector<std::string> servers = {
      "stun.cloudflare.com:3478",
      "stun.l.google.com:19302",
      "stun1.l.google.com:19302",
  };
  return servers;
}

static Options withDefaults(Options o) {
  if (o.LANPort == 0) o.LANPort = kDefaultLANPort;
  if (o.BeaconPort == 0) o.BeaconPort = kDefaultBeaconPort;
  if (o.UDPPort == 0) o.UDPPort = kDefaultUDPPort;
  if (!o.STUNServers) o.STUNServers = defaultSTUNServers();
  return o;
}

Engine::Engine(Options opt, EngineSettings settings)
    : opt_(withDefaults(std::move(opt))),
      set_(settings),
      clock_(*set_.clock),
      dataDir_(opt_.DataDir),
      id_(opt_.identity),
      cfg_(opt_.config),
      onUpdate_(opt_.OnUpdate),
      timers_(clock_) {
  loadCache();
}

Engine::~Engine() {
  Stop();
  linkTasks_.joinAll();  // their last change notices land in updates_
  workers_.joinAll();
  updates_.joinAll();
}

Status Engine::Start() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return fail("engine stopped");
    if (started_) return fail("engine already started");
    started_ = true;
    for (const Folder& f : cfg_->folders)
      if (!folders_.contains(f.id)) startFolderLocked(f);
  }
  if (opt_.LANPort > 0) {
    auto dial = [this](const std::string& addr, const std::string& id, Dur timeout) { return dialTCP(addr, id, timeout); };
    auto l = LanNet::start(*this, set_.lan, clock_, dial);
    if (!l) {
      // The open fails: the folder tasks already running stop and save.
      Stop();
      return fail(l.error());
    }
    lanOwn_ = std::move(*l);
    lan_.store(lanOwn_.get());
  }
  pruner_.start("trash-prune", [this] { pruneLoop(); });

  ConnPaths paths;
  if (LanNet* l = lan_.load()) {
    paths.lanAddr = [l](const std::string& id) { return l->lanAddr(id); };
    paths.dialTCP = [this](const std::string& addr, const std::string& id, Dur timeout) {
      return dialTCP(addr, id, timeout);
    };
  }
  connOwn_ = std::make_unique<Connector>(*this, std::move(paths), set_.conn, clock_);
  conn_.store(connOwn_.get());
  connTask_.start("connector", [this] { connOwn_->run(stopCh_); });
  return {};
}

void Engine::Stop() {
  std::vector<std::shared_ptr<LinkInfo>> open;
  std::vector<std::shared_ptr<FolderState>> folders;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    halted_ = true;
    stopCh_.close();
    for (const auto& [id, f] : folders_) {
      f->stop();
      folders.push_back(f);
    }
    for (const auto& [id, rec] : links_) open.push_back(rec);
  }
  // A save waits for a running scan, which the stop signal ends early; it
  // runs outside the main lock so no folder's change callback waits on it.
  for (const auto& f : folders) {
    f->join();
    f->save();
  }
  for (const auto& rec : open) rec->link->Close();
  // Set-ups still running would otherwise hold the stop up to their
  // handshake limit; closing their sockets ends them at once.
  setups_.closeAll();
  if (lanOwn_) lanOwn_->close();
  if (connOwn_) connOwn_->stop();
  connTask_.join();
  linkTasks_.joinAll();
  workers_.joinAll();
  pruner_.join();
  saveCacheNow();
}

bool Engine::isStopped() const {
  std::lock_guard lk(mu_);
  return stopped_;
}

void Engine::update() {
  if (!onUpdate_) return;
  // A notice not yet delivered covers this change too: a pull of many small
  // files must not start a task per file.
  if (updatePending_.exchange(true)) return;
  updates_.spawn("update", [this] {
    updatePending_ = false;
    onUpdate_();
  });
}

bool Engine::trust(const std::string& deviceId, const Bytes& pub) const {
  std::lock_guard lk(mu_);
  if (cfg_->removed) return false;
  auto it = devices_.find(deviceId);
  if (it == devices_.end()) return false;
  if (deviceId == id_->ID) return false;
  return PubText(pub.data(), pub.size()) == it->second.pub;
}

TrustFunc Engine::trustFunc() {
  return [this](const std::string& deviceId, const Bytes& pub) { return trust(deviceId, pub); };
}

void Engine::SetDevices(const std::vector<Device>& list) {
  std::map<std::string, Device> next;
  for (const Device& d : list) {
    if (d.id.empty() || d.pub.empty()) continue;
    auto key = ParsePub(d.pub);
    if (!key || DeviceIDFromPub(key->data(), key->size()) != d.id) continue;
    next[d.id] = d;
  }
  std::vector<std::shared_ptr<LinkInfo>> leaving;
  std::vector<std::string> reset;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, d] : next) {
      auto cur = devices_.find(id);
      if (!d.online) continue;
      if (cur == devices_.end() || !cur->second.online || (d.sameNetwork && !cur->second.sameNetwork))
        reset.push_back(id);
    }
    for (const auto& [id, rec] : links_) {
      auto n = next.find(id);
      auto cur = devices_.find(id);
      if (n == next.end() || cur == devices_.end() || n->second.pub != cur->second.pub) leaving.push_back(rec);
    }
    std::erase_if(peers_, [&](const auto& p) { return !next.contains(p.first); });
    devices_ = std::move(next);
  }
  if (Connector* c = conn_.load())
    for (const auto& id : reset) c->resetPeer(id);
  for (const auto& rec : leaving) {
    logLine("closing link to {}: no longer on the account", rec->peer);
    rec->link->Close();
  }
  scheduleSave();
  pokeConnector();
  update();
}

std::vector<Device> Engine::Devices() const {
  std::vector<Device> out;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, d] : devices_) out.push_back(d);
  }
  // One lower-case rule for every name the user sees sorted (labels too).
  std::stable_sort(out.begin(), out.end(),
                   [](const Device& a, const Device& b) { return lowerText(a.name) < lowerText(b.name); });
  return out;
}

std::string Engine::deviceName(const std::string& deviceId) const {
  std::lock_guard lk(mu_);
  return deviceNameLocked(deviceId);
}

std::string Engine::deviceNameLocked(const std::string& deviceId) const {
  auto it = devices_.find(deviceId);
  if (it != devices_.end() && !it->second.name.empty()) return it->second.name;
  auto p = peers_.find(deviceId);
  if (p != peers_.end() && p->second.state && !p->second.state->Name.empty()) return p->second.state->Name;
  return "another device";
}

// Seams. The relay parts that fill these in arrive later; until then the
// engine serves no relay streams.

void Engine::serveRelay(const std::shared_ptr<LinkInfo>&, std::unique_ptr<Session>, const std::string&) {}

void Engine::acceptRelayed(const std::shared_ptr<LinkInfo>&, std::unique_ptr<Session>, const std::string&) {}

void Engine::pokeConnector() {
  if (Connector* c = conn_.load()) c->poke();
}

// ---- connectivity ----------------------------------------------------------------

Status Engine::dialTCP(const std::string& addr, const std::string& expectId, Dur timeout) {
  size_t colon = addr.rfind(':');
  int port = colon == std::string::npos ? 0 : std::atoi(addr.c_str() + colon + 1);
  if (colon == std::string::npos || port <= 0 || port > 65535) return fail("dial tcp " + addr + ": bad address");
  auto c = dialTcp(addr.substr(0, colon), port, Clock::real().deadlineAfter(timeout));
  if (!c) return fail(c.error());
  Path p = pathFor("tcp", (*c)->remoteAddr());
  uint64_t key = 0;
  auto s = setups_.track(std::move(*c), key);
  auto l = secureMux(id_, trustFunc(), std::move(s), true, expectId, p);
  setups_.release(key);
  if (!l) return fail(l.error());
  addLink(*l);
  return {};
}

std::string Engine::accountTag() const {
  std::string text = "tdx-lan|";
  {
    std::lock_guard lk(mu_);
    if (cfg_->account) text += cfg_->account->id;
  }
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, text.size(), reinterpret_cast<const uint8_t*>(text.data()));
  sha256_digest(&ctx, sizeof digest, digest);
  return hexEncode(std::span<const uint8_t>(digest, 6));
}

bool Engine::isDevice(const std::string& deviceId) const {
  std::lock_guard lk(mu_);
  return devices_.contains(deviceId);
}

bool Engine::idle() const {
  std::lock_guard lk(mu_);
  return stopped_ || cfg_->removed;
}

std::string Engine::lastQUIC(const std::string& deviceId, Dur fresh) const {
  std::lock_guard lk(mu_);
  auto it = peers_.find(deviceId);
  if (it == peers_.end() || it->second.linkEnded == Mono{}) return {};
  if (clock_.mono() - it->second.linkEnded >= fresh) return {};
  return it->second.lastQUIC;
}

std::vector<PeerStatus> Engine::PeerStatuses() const { return Connector::rows(*this, conn_.load()); }

}  // namespace tdx
