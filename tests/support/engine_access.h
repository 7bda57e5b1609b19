// What tests reach of an engine beyond the facade's side: the engine as its
// transports and its service client see it, and the parts only tests look at.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/sync/engine.h"

namespace tdx::test {

class EngineAccess {
 public:
  explicit EngineAccess(Engine& e) : e_(e) {}

  // The engine as its transports see it.
  const NetOptions& options() const { return host().options(); }
  const std::shared_ptr<const Identity>& identity() const { return host().identity(); }
  TrustFunc trustFunc() { return host().trustFunc(); }
  std::vector<Device> Devices() const { return host().Devices(); }
  std::string deviceName(const std::string& deviceId) const { return host().deviceName(deviceId); }
  void addLink(std::shared_ptr<Link> l) { host().addLink(std::move(l)); }
  std::optional<Path> linkPath(const std::string& deviceId) const { return host().linkPath(deviceId); }
  std::string accountTag() const { return host().accountTag(); }
  std::string lastQUIC(const std::string& deviceId, Dur fresh) const { return host().lastQUIC(deviceId, fresh); }
  // As the service client tells it.
  void onServiceRelay(const std::string& from, const std::string& room, const std::string& token) {
    static_cast<ServiceHost&>(e_).onServiceRelay(from, room, token);
  }


  // The registered link of a device, or none.
  std::shared_ptr<LinkInfo> link(const std::string& deviceId) const { return e_.links_.get(deviceId); }
  // The connector once Start made it.
  Connector* connector() const { return e_.conn_.load(); }
  bool hasFolder(const std::string& folderId) const { return e_.folders_.has(folderId); }
  // How many files peers have asked this device for.
  int64_t filesAsked() const { return e_.server_.gets(); }
  // The peer's generation of a folder that this device last pulled (0 for none).
  int64_t syncedGen(const std::string& peer, const std::string& folder) const {
    return e_.puller_.syncedGen(peer, folder);
  }
  // The last state a device advertised, or none.
  std::optional<PeerState> advertised(const std::string& deviceId) const { return e_.peers_.state(deviceId); }
  PeerState myState() const { return e_.myState(); }
  // As if the peer had sent the state on its control stream.
  void onPeerState(const std::string& peer, PeerState st) { e_.onPeerState(peer, std::move(st)); }
  Relays& relays() { return e_.relays_; }

 private:
  LinkHost& host() const { return e_; }

  Engine& e_;
};

inline EngineAccess inside(Engine& e) { return EngineAccess(e); }

}  // namespace tdx::test
