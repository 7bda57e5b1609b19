// Engine: the sync engine of one open core. It owns the account's device
// list, the folder table, the registered links and what each peer last
// advertised. The facade builds it at open, starts it once and stops it once;
// an engine is never started again.
//
// Lock order: mu_ before a folder's lock. No connectivity or service lock is
// taken while mu_ is held, and outward calls (the change callback, closing
// links and transports) happen only after mu_ is released.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/identity.h"
#include "core/kit/signal.h"
#include "core/kit/task.h"

namespace tdx {

// The engine's start options. A port of 0 selects the default; a negative
// port switches that transport off.
struct Options {
  std::string DataDir;
  std::shared_ptr<const Identity> identity;
  std::shared_ptr<Config> config;
  std::function<void()> OnUpdate;
  int LANPort = 0;
  int BeaconPort = 0;
  int UDPPort = 0;
  std::string LANHost;
  std::optional<std::vector<std::string>> STUNServers;
  bool NoPortMap = false;
  bool NoBirthday = false;
  bool ForceRelayOnly = false;
  bool NoLANBeacons = false;
  bool NoPeerRelay = false;
  bool NoServiceRelay = false;
  bool AnyPorts = false;
};

constexpr int kDefaultLANPort = 47781;
constexpr int kDefaultBeaconPort = 47780;
constexpr int kDefaultUDPPort = 47782;
// Public STUN servers used when the options name none.
const std::vector<std::string>& defaultSTUNServers();

class Engine {
 public:
  explicit Engine(Options opt);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Status Start();
  // Safe to call more than once and from any thread.
  void Stop();
  bool isStopped() const;

  const std::string& ID() const { return id_->ID; }
  const Options& options() const { return opt_; }
  const std::shared_ptr<const Identity>& identity() const { return id_; }

  bool trust(const std::string& deviceId, const Bytes& pub) const;
  TrustFunc trustFunc();
  void SetDevices(const std::vector<Device>& list);
  std::vector<Device> Devices() const;
  std::string deviceName(const std::string& deviceId) const;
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
  void update();

 private:
  Options opt_;
  std::string dataDir_;
  std::shared_ptr<const Identity> id_;
  std::shared_ptr<Config> cfg_;
  std::function<void()> onUpdate_;

  mutable std::mutex mu_;  // guards devices_, stopped_, started_ and every change of *cfg_
  std::map<std::string, Device> devices_;
  bool started_ = false;
  bool stopped_ = false;
  Signal stopCh_;

  TaskGroup updates_;  // one short task per change notice
};

}  // namespace tdx
