/*
 * Two maps under one mutex hold what is known of other devices: the listed devices, replaced whole
 * by setDevices, and a record per peer, which setDevices prunes to the listed IDs. The constructor
 * fills both from the cache file; later changes come from new lists, advertised states, and links
 * that start or end. No change writes the cache by itself: a caller asks through scheduleSave or
 * saveNow. Lookups hand out copies, so no caller keeps a reference into the maps once the lock is
 * released.
 */
#include "core/sync/peer_table.h"

#include "core/id/encoding.h"
#include "core/kit/fsx.h"
#include "core/sync/proto.h"
#include "core/kit/json.h"

namespace tdx {

PeerTable::PeerTable(std::string dataDir, std::string self, const Clock& clock, TimerService& timers, Dur saveDelay)
    : dataDir_(std::move(dataDir)), self_(std::move(self)), clock_(clock), timers_(timers), saveDelay_(saveDelay) {
  load();
}

// Ties an ID to its key: the ID must be the one derived from the parsed public key, so neither a
// list entry nor a cache record can pair an ID with a foreign key. A key that does not parse fails
// too.
static bool keyMatches(const Device& d) {
  auto key = ParsePub(d.pub);
  return key && DeviceIDFromPub(key->data(), key->size()) == d.id;
}

PeerTable::DeviceChange PeerTable::setDevices(const std::vector<Device>& list) {
  std::map<std::string, Device> next;
  for (const Device& d : list) {
    if (d.id.empty() || d.pub.empty() || !keyMatches(d)) continue;
    // An ID listed twice keeps its last valid entry.
    next[d.id] = d;
  }
  DeviceChange out;
  std::lock_guard lk(mu_);
  for (const auto& [id, d] : next) {
    auto cur = devices_.find(id);
    if (!d.online) continue;
    // A device that stays online is reported again only when sameNetwork turns from false to true;
    // the turn back reports nothing.
    if (cur == devices_.end() || !cur->second.online || (d.sameNetwork && !cur->second.sameNetwork))
      out.cameOnline.push_back(id);
  }
  for (const auto& [id, d] : devices_) {
    auto n = next.find(id);
    if (n == next.end() || n->second.pub != d.pub) out.changed.push_back(id);
  }
  // Must run before the move below, which gives up the contents of next. The record goes with its
  // state and last address, so a device that leaves the list and returns starts without them.
  std::erase_if(peers_, [&](const auto& p) { return !next.contains(p.first); });
  devices_ = std::move(next);
  return out;
}

// Keeps the entries and the peer records, so names and trust still work; the next setDevices then
// reports each device listed online as having come online.
void PeerTable::markOffline() {
  std::lock_guard lk(mu_);
  for (auto& [id, d] : devices_) d.online = false;
}

std::vector<Device> PeerTable::devices() const {
  std::vector<Device> out;
  std::lock_guard lk(mu_);
  for (const auto& [id, d] : devices_) out.push_back(d);
  return out;
}

bool PeerTable::isDevice(const std::string& deviceId) const {
  std::lock_guard lk(mu_);
  return devices_.contains(deviceId);
}

bool PeerTable::isOrigin(std::string_view deviceId) const {
  if (deviceId == self_) return true;
  std::lock_guard lk(mu_);
  return devices_.contains(std::string(deviceId));
}

bool PeerTable::trust(const std::string& deviceId, const Bytes& pub) const {
  if (deviceId == self_) return false;
  std::lock_guard lk(mu_);
  auto it = devices_.find(deviceId);
  return it != devices_.end() && PubText(pub.data(), pub.size()) == it->second.pub;
}

std::string PeerTable::name(const std::string& deviceId) const {
  std::lock_guard lk(mu_);
  return nameLocked(deviceId);
}

// The caller holds mu_, which cannot be locked twice by one thread; that is why names() calls this
// and not name().
std::string PeerTable::nameLocked(const std::string& deviceId) const {
  auto it = devices_.find(deviceId);
  if (it != devices_.end() && !it->second.name.empty()) return it->second.name;
  auto p = peers_.find(deviceId);
  if (p != peers_.end() && p->second.state && !p->second.state->name.empty()) return p->second.state->name;
  return "another device";
}

bool PeerTable::setState(const std::string& peer, PeerState st, bool& changed) {
  std::lock_guard lk(mu_);
  // A device that just left the account may still have a frame in flight;
  // its record is gone and must not come back.
  if (!devices_.contains(peer)) return false;
  PeerRecord& rec = peers_[peer];
  // Compared before the move, which empties st. The state is stored even when nothing shown has
  // changed, because its generations may have.
  changed = peerStateChanged(rec.state, st);
  rec.state = std::move(st);
  return true;
}

std::optional<PeerState> PeerTable::state(const std::string& deviceId) const {
  std::lock_guard lk(mu_);
  auto it = peers_.find(deviceId);
  // A record made by linked() before any state arrived also gives none, through its empty state.
  if (it == peers_.end()) return std::nullopt;
  return it->second.state;
}

std::map<std::string, PeerState> PeerTable::states(bool listedOnly) const {
  std::map<std::string, PeerState> out;
  std::lock_guard lk(mu_);
  for (const auto& [id, rec] : peers_)
    if (rec.state && (!listedOnly || devices_.contains(id))) out.emplace(id, *rec.state);
  return out;
}

std::map<std::string, std::string> PeerTable::names() const {
  std::map<std::string, std::string> out;
  std::lock_guard lk(mu_);
  for (const auto& [id, rec] : peers_) out.emplace(id, nameLocked(id));
  return out;
}

void PeerTable::linked(const std::string& peer, const Path& path) {
  std::lock_guard lk(mu_);
  PeerRecord& rec = peers_[peer];
  // A link over another transport leaves the earlier QUIC address in place.
  if (path.net == Transport::Quic && !path.addr.empty()) rec.lastQUIC = path.addr;
}

void PeerTable::unlinked(const std::string& peer) {
  std::lock_guard lk(mu_);
  if (auto it = peers_.find(peer); it != peers_.end()) it->second.linkEnded = clock_.mono();
}

std::string PeerTable::lastQUIC(const std::string& deviceId, Dur fresh) const {
  std::lock_guard lk(mu_);
  auto it = peers_.find(deviceId);
  // linkEnded stays zero until a link has ended, so a first link that is still up gives no
  // address.
  if (it == peers_.end() || it->second.linkEnded == Mono{}) return {};
  // The limit itself is too old: with fresh at 60 s, a link that ended 59 s ago counts and one
  // that ended 60 s ago does not.
  if (clock_.mono() - it->second.linkEnded >= fresh) return {};
  return it->second.lastQUIC;
}

// --- the cache -------------------------------------------------------------------

void PeerTable::scheduleSave() {
  {
    std::lock_guard lk(mu_);
    if (saveArmed_ || halted_) return;
    saveArmed_ = true;
  }
  timers_.after(saveDelay_, [this] {
    {
      std::lock_guard lk(mu_);
      // Disarmed before the tables are copied: a change made during the write can then arm a new
      // timer, where clearing the flag afterwards would lose that request.
      saveArmed_ = false;
    }
    saveNow();
  });
}

void PeerTable::halt() {
  std::lock_guard lk(mu_);
  halted_ = true;
}

void PeerTable::saveNow() {
  // Held from the copy to the rename: a write that copied earlier must never
  // land after one that copied later (the timer's after the stop's).
  std::lock_guard wl(writeMu_);
  Json devices = Json::array();
  Json states = Json::object();
  {
    // Covers only the copying, so the disk write holds up nobody who needs the tables.
    std::lock_guard lk(mu_);
    for (const auto& [id, d] : devices_) devices.push_back(d.toJson());
    for (const auto& [id, rec] : peers_)  // a std::map: keys already sorted
      if (rec.state) states[id] = rec.state->toJson();
  }
  Json file = Json::object();
  file["devices"] = devices.empty() ? Json(nullptr) : std::move(devices);
  file["states"] = std::move(states);
  (void)writeStateFile(joinPath(dataDir_, "peers.json"), dumpJson(file, 1), 0600);
}

// A missing or malformed file leaves the table empty, and a bad entry is skipped without losing
// the others.
void PeerTable::load() {
  auto text = readFile(joinPath(dataDir_, "peers.json"));
  if (!text) return;
  auto j = parseJson(*text);
  if (!j || !j->is_object()) return;
  std::lock_guard lk(mu_);
  // Devices come before states, because a state is kept only for a device already restored.
  for (const Json& dj : jarr(*j, "devices")) {
    if (!dj.is_object()) continue;
    Device d = Device::fromJson(dj);
    if (!keyMatches(d)) continue;
    d.online = false;
    devices_[d.id] = d;
  }
  for (const auto& [id, sj] : jobj(*j, "states").items()) {
    if (!devices_.contains(id) || !sj.is_object()) continue;
    // Read through the wire decoder, so the cache and the control stream
    // accept exactly the same states.
    Json wrap = Json::object();
    wrap["t"] = "state";
    wrap["state"] = sj;
    auto m = Msg::decode(dumpJson(wrap));
    if (!m || !m->state) continue;
    auto kept = limitPeerState(std::move(*m->state));
    if (!kept) continue;
    peers_[id].state = std::move(*kept);
  }
}

}  // namespace tdx
