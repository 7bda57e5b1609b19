// The engine's side of the service connection: the hub, signals and the
// removal of this device from the account (relay rooms: Relays, relays.h).
#include "core/kit/log.h"
#include "core/sync/engine.h"
#include "core/net/udp/udpnet.h"
#include "core/sync/engine_settings.h"

namespace tdx {

std::shared_ptr<Service> Engine::StartService(const std::string& base) {
  ServiceSettings s = set_.service;
  s.clock = &clock_;
  return ::tdx::StartService(*this, base, s);
}

std::string Engine::accountID() const {
  std::lock_guard lk(mu_);
  // An empty string stands for a device without an account.
  return cfg_->account ? cfg_->account->id : std::string();
}

void Engine::setHub(std::shared_ptr<Hub> hub) {
  std::shared_ptr<Hub> old;
  {
    std::lock_guard lk(mu_);
    // old is declared outside the locked block, so if it holds the last reference, the previous
    // hub is destroyed after mu_ is released.
    old = std::exchange(hub_, std::move(hub));
  }
  pokeConnector();
  update();
}

std::shared_ptr<Hub> Engine::getHub() const {
  std::lock_guard lk(mu_);
  return hub_;
}

void Engine::clearHub() {
  std::shared_ptr<Hub> old;
  {
    std::lock_guard lk(mu_);
    old.swap(hub_);
  }
}

void Engine::hubLost(const Hub* hub) {
  std::shared_ptr<Hub> old;
  {
    std::lock_guard lk(mu_);
    // A hub of a newer client stays.
    if (hub_.get() == hub) old.swap(hub_);
  }
  peers_.markOffline();
  update();
}

void Engine::onSignal(const std::string& from, const std::string& data) {
  // Signals from a sender that is not a known device are dropped here. The pointer is loaded once
  // and tested, as there may be no UDP side to pass them to.
  if (!peers_.isDevice(from)) return;
  if (UdpNet* u = udp_.load()) u->onSignal(from, data);
}

void Engine::markRemoved() {
  std::vector<std::shared_ptr<LinkInfo>> open;
  {
    std::lock_guard lk(mu_);
    // A second call ends here, so the save and the closing of links happen once. A failed save is
    // just logged: the flag stays set in memory and the links still close, outside the lock.
    if (cfg_->removed) return;
    cfg_->removed = true;
    if (auto saved = cfg_->save(); !saved) logLine("save config: {}", saved.error().text());
    open = links_.all();
  }
  for (const auto& rec : open) rec->link->Close();
  logLine("this device was removed from the account");
  update();
}

void Engine::onServiceRelay(const std::string& from, const std::string& room, const std::string& token) {
  relays_.onServiceRelay(from, room, token);
}

}  // namespace tdx
