/*
 * Holds the engine's start and stop state and the account's device list. SetDevices checks a list
 * and swaps it in whole; trust, Devices and the name lookups read it under mu_. A new list is
 * announced through update once the lock is released, and the callback then runs on a task of its
 * own that the destructor joins.
 */
#include "core/engine.h"

#include <algorithm>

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

// Only 0 selects a default port; a negative one passes through and keeps its transport off. An
// unset STUN list gets the public servers, while a list that is set but empty stays empty.
static Options withDefaults(Options o) {
  if (o.LANPort == 0) o.LANPort = kDefaultLANPort;
  if (o.BeaconPort == 0) o.BeaconPort = kDefaultBeaconPort;
  if (o.UDPPort == 0) o.UDPPort = kDefaultUDPPort;
  if (!o.STUNServers) o.STUNServers = defaultSTUNServers();
  return o;
}

Engine::Engine(Options opt)
    : opt_(withDefaults(std::move(opt))),
      dataDir_(opt_.DataDir),
      id_(opt_.identity),
      cfg_(opt_.config),
      onUpdate_(opt_.OnUpdate) {}

Engine::~Engine() {
  // Stop only marks the engine and closes the stop signal; the join keeps a change callback from
  // outliving the engine.
  Stop();
  updates_.joinAll();
}

Status Engine::Start() {
  std::lock_guard lk(mu_);
  if (stopped_) return fail("engine stopped");
  started_ = true;
  return {};
}

void Engine::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    stopCh_.close();
  }
}

bool Engine::isStopped() const {
  std::lock_guard lk(mu_);
  return stopped_;
}

void Engine::update() {
  if (!onUpdate_) return;
  updates_.spawn("update", onUpdate_);
}

// Needs a listed device whose stored key text equals the offered key. This device's own ID is
// refused even when it is listed.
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
    // The ID must follow from the key, so no entry can claim another device's ID. Of two entries
    // with one ID the later wins.
    if (!key || DeviceIDFromPub(key->data(), key->size()) != d.id) continue;
    next[d.id] = d;
  }
  {
    std::lock_guard lk(mu_);
    devices_ = std::move(next);
  }
  update();
}

std::vector<Device> Engine::Devices() const {
  std::vector<Device> out;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, d] : devices_) out.push_back(d);
  }
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
  };
  // Names that differ only in case, such as "Anna" and "anna", keep the map's ID order, so the
  // result does not vary between calls.
  std::stable_sort(out.begin(), out.end(), [&](const Device& a, const Device& b) { return lower(a.name) < lower(b.name); });
  return out;
}

std::string Engine::deviceName(const std::string& deviceId) const {
  std::lock_guard lk(mu_);
  return deviceNameLocked(deviceId);
}

// The caller holds mu_, which deviceName takes and which cannot be taken twice.
std::string Engine::deviceNameLocked(const std::string& deviceId) const {
  auto it = devices_.find(deviceId);
  if (it != devices_.end() && !it->second.name.empty()) return it->second.name;
  return "another device";
}

}  // namespace tdx
