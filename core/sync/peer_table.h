// The peer table: the account's device list, whom it trusts, what each peer
// last advertised, and the peer cache ("peers.json") that keeps both across
// restarts so that a device offline at start still has a name and folders.
//
// Owned by the engine; any thread may call it. mu_ guards the tables and is
// never held while another lock is taken; writeMu_ orders cache writes and
// is taken before mu_ (the engine's lock order is in engine.h).
#pragma once
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/id/config.h"
#include "core/id/identity.h"
#include "core/kit/clock.h"
#include "core/kit/timer.h"
#include "core/net/link.h"
#include "core/sync/peers.h"

namespace tdx {

// The engine's record of one peer device.
struct PeerRecord {
  std::optional<PeerState> state;  // the last accepted advertised state
  std::string lastQUIC;            // address of the last QUIC link
  Mono linkEnded{};                // when the last registered link ended
};

class PeerTable {
 public:
  // Takes and at once releases the lock (the hang watchdog's probe).
  void probe() const { std::lock_guard lk(mu_); }
  // Reads the peer cache of dataDir; self is this device's ID. A cache save
  // asked for is written saveDelay later on timers.
  PeerTable(std::string dataDir, std::string self, const Clock& clock, TimerService& timers, Dur saveDelay);

  // The device list: entries whose ID does not match their key are dropped.
  struct DeviceChange {
    std::vector<std::string> cameOnline;  // listed online now and not before (or now on the same network)
    std::vector<std::string> changed;     // gone from the list, or listed with another key
  };
  DeviceChange setDevices(const std::vector<Device>& list);
  // In ID order.
  std::vector<Device> devices() const;
  // Every device counts as offline until the service lists it again.
  void markOffline();
  bool isDevice(const std::string& deviceId) const;
  // This device or a listed one: the devices whose versions a peer may name as their origin.
  bool isOrigin(std::string_view deviceId) const;
  // A listed device other than this one whose key is pub.
  bool trust(const std::string& deviceId, const Bytes& pub) const;
  // The device's listed name, else the name it advertised, else "another device".
  std::string name(const std::string& deviceId) const;

  // Accepts a state the peer advertised (already within limits): false when
  // the device is not listed. changed tells whether it differs in anything
  // shown or cached.
  bool setState(const std::string& peer, PeerState st, bool& changed);
  std::optional<PeerState> state(const std::string& deviceId) const;
  // Every peer's advertised state, by device ID (listed devices only when
  // listedOnly).
  std::map<std::string, PeerState> states(bool listedOnly = false) const;
  // The names peers gave, by device ID.
  std::map<std::string, std::string> names() const;

  // A link to the peer was registered, or its registered link ended.
  void linked(const std::string& peer, const Path& path);
  void unlinked(const std::string& peer);
  // The address of the device's last QUIC link while that link ended less
  // than fresh ago; "" otherwise.
  std::string lastQUIC(const std::string& deviceId, Dur fresh) const;

  // The cache: a write soon (a burst is written once), and one at once.
  void scheduleSave();
  void saveNow();
  // No save is scheduled from now on.
  void halt();

 private:
  std::string nameLocked(const std::string& deviceId) const;
  void load();

  const std::string dataDir_;
  const std::string self_;
  const Clock& clock_;
  TimerService& timers_;
  const Dur saveDelay_;

  mutable std::mutex mu_;  // guards devices_, peers_, saveArmed_, halted_
  std::map<std::string, Device> devices_;
  std::map<std::string, PeerRecord> peers_;
  bool saveArmed_ = false;
  bool halted_ = false;
  std::mutex writeMu_;  // one cache write at a time (the timer's and the engine's stop); taken before mu_
};

}  // namespace tdx
