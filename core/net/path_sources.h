// The connector's path sources. Each tries one kind of path through hooks
// into the transport that carries it, so the connector's decisions can be
// tested with fake transports; an empty hook is a path that does not exist
// here and is skipped.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "core/kit/error.h"
#include "core/net/path_source.h"

namespace tdx {

// The LAN: the address the device's beacon came from, dialled over TCP.
class LanSource final : public PathSource {
 public:
  struct Hooks {
    // Where the device's beacon was heard ("" when not fresh).
    std::function<std::string(const std::string& id)> lanAddr;
    std::function<Status(const std::string& addr, const std::string& id, Dur timeout)> dialTCP;
  };
  explicit LanSource(Hooks h) : h_(std::move(h)) {}
  Reach reach() const override { return Reach::Direct; }
  bool tryPaths(const ConnAttempt& a) override;
  bool hears(const std::string& id) const override;

 private:
  Hooks h_;
};

// The UDP transport: the device's last QUIC address while it is fresh, then
// one hole-punching session as initiator.
class UdpSource final : public PathSource {
 public:
  struct Hooks {
    std::function<Status(const std::string& addr, const std::string& id)> dialQUIC;
    std::function<Status(const std::string& id, Dur limit)> punch;
    // Whether the device offered punching recently.
    std::function<bool(const std::string& id, Dur within)> offeredWithin;
    // Whether the engine holds a hub to signal through.
    std::function<bool()> hubReady;
    std::function<void()> forgetNAT;
  };
  explicit UdpSource(Hooks h) : h_(std::move(h)) {}
  Reach reach() const override { return Reach::Direct; }
  bool tryPaths(const ConnAttempt& a) override;
  void networkChanged() override;

 private:
  Hooks h_;
};

// Relays through other devices of the account, in the order they are offered.
class DeviceRelaySource final : public PathSource {
 public:
  struct Hooks {
    std::function<std::vector<std::string>(const std::string& id)> candidates;
    std::function<Status(const std::string& via, const std::string& id)> dialVia;
  };
  explicit DeviceRelaySource(Hooks h) : h_(std::move(h)) {}
  Reach reach() const override { return Reach::ThroughDevice; }
  bool tryPaths(const ConnAttempt& a) override;

 private:
  Hooks h_;
};

// The rendezvous service's relay, while the engine's hub is the service client.
class ServiceRelaySource final : public PathSource {
 public:
  struct Hooks {
    std::function<bool()> serviceHub;
    std::function<Status(const std::string& id)> dial;
  };
  explicit ServiceRelaySource(Hooks h) : h_(std::move(h)) {}
  Reach reach() const override { return Reach::ThroughService; }
  bool tryPaths(const ConnAttempt& a) override;

 private:
  Hooks h_;
};

}  // namespace tdx
