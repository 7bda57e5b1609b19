// What linked devices tell each other (PeerState), the engine's record of
// each peer (PeerRecord) and of each registered link (LinkInfo), and the rules
// that pick between two links to the same device. The engine operations that
// use them (the link registry and the control stream) live in peers.cpp.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/kit/clock.h"
#include "core/kit/json.h"
#include "core/kit/slot.h"
#include "core/net/link.h"

namespace tdx {

// One folder a device advertises.
struct FolderInfo {
  std::string ID;
  std::string Label;
  std::string Rel;    // left out when empty
  int64_t Gen = 0;
  int64_t Bytes = 0;  // live files only; left out when 0

  Json toJson() const;
  bool operator==(const FolderInfo&) const = default;
};

// What a device advertises to its peers on its control streams.
struct PeerState {
  std::string Name;
  std::vector<FolderInfo> Folders;  // no fixed order; null in JSON when empty
  std::vector<std::string> Reach;   // devices linked without a relay, sorted
  bool Relay = false;

  Json toJson() const;
  bool operator==(const PeerState&) const = default;
};

// Limits on a state received from a peer (or read back from the peer cache):
// a peer must not be able to make this device keep or show unbounded text.
struct PeerStateLimits {
  static constexpr size_t name = 64;
  static constexpr size_t folders = 500;
  static constexpr size_t reach = 200;
  static constexpr size_t label = 200;
  static constexpr size_t rel = 1000;
};

// None when the state breaks a limit as a whole; otherwise the state without
// the folder entries that break one (an ID that is not a safe single name,
// an empty or long label, a long rel), the others in their order.
std::optional<PeerState> limitPeerState(PeerState st);

// Whether a newly received state differs from the stored one in anything
// that is shown or cached: the name, the reach list, and the set of folders
// with their labels and rels. Generations, byte counts and the relay flag
// change all the time and only drive pulls.
bool peerStateChanged(const std::optional<PeerState>& before, const PeerState& after);

// The engine's record of one peer device. Guarded by the engine's main lock.
struct PeerRecord {
  std::map<std::string, int64_t> synced;  // folder ID to the generation last pulled; memory only
  int fails = 0;                          // failed pulls in a row
  Mono failUntil{};                       // no pull starts before this
  uint64_t retry = 0;                     // the pending retry timer (TimerService id), 0 for none
  Mono retryAt{};                         // when it fires
  std::optional<PeerState> state;         // the last accepted advertised state
  std::string lastQUIC;                   // address of the last QUIC link
  Mono linkEnded{};                       // when the last registered link ended
};

// A registered link. The peer, ID and path are fixed when a link is set up;
// they are copied here so that code under the engine's main lock never calls
// into a link.
struct LinkInfo {
  explicit LinkInfo(std::shared_ptr<Link> l)
      : link(std::move(l)), peer(link->Peer()), id(link->ID()), path(link->path()) {}

  std::shared_ptr<Link> link;
  Slot<bool> kick;  // a token makes the link's control task resend this device's state
  const std::string peer;
  const std::string id;
  const Path path;
};

// True when a ranks higher than b, or ranks the same with the smaller link
// ID. Both ends derive the same link IDs, so two devices holding the same
// two links keep the same one.
bool better(const LinkInfo& a, const LinkInfo& b);

// One request and answer on a new "ping" stream, all within limit.
Status pingLink(Link& link, Dur limit, const Clock& clock = Clock::real());

}  // namespace tdx
