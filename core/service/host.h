// ServiceHost: what the rendezvous-service client needs of the engine that
// owns it. The engine implements it, so the client never sees the engine's
// tables or locks. Every method may be called from any thread and takes
// only the engine's own locks.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "core/id/config.h"
#include "core/id/identity.h"
#include "core/net/hub.h"

namespace tdx {

class ServiceHost {
 public:
  virtual ~ServiceHost() = default;
  virtual const std::string& ID() const = 0;
  virtual const std::shared_ptr<const Identity>& identity() const = 0;
  // The configured account's ID, or "" without one.
  virtual std::string accountID() const = 0;
  // Replaces the account's device list.
  virtual void SetDevices(const std::vector<Device>& list) = 0;
  // A session became ready: the hub carries signals from now on.
  virtual void setHub(std::shared_ptr<Hub> hub) = 0;
  // A session of that hub ended: the hub is cleared when it is still the
  // engine's, and every device of the account counts as offline.
  virtual void hubLost(const Hub* hub) = 0;
  virtual void onSignal(const std::string& from, const std::string& data) = 0;
  // Another device opened a relay room towards this one.
  virtual void onServiceRelay(const std::string& from, const std::string& room, const std::string& token) = 0;
  // The service removed this device from the account.
  virtual void markRemoved() = 0;
};

}  // namespace tdx
