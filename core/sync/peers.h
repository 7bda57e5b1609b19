// What linked devices tell each other on their control streams (PeerState)
// and the limits a received state must keep. The peer table keeps what each
// peer said (peer_table.h); the control stream lives in control_stream.cpp.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/kit/json_fwd.h"

namespace tdx {

// One folder a device advertises.
struct FolderInfo {
  std::string id;
  std::string label;
  std::string rel;    // left out when empty
  int64_t gen = 0;
  int64_t bytes = 0;  // live files only; left out when 0

  Json toJson() const;
  bool operator==(const FolderInfo&) const = default;
};

// What a device advertises to its peers on its control streams.
struct PeerState {
  std::string name;
  std::vector<FolderInfo> folders;  // no fixed order; null in JSON when empty
  std::vector<std::string> reach;   // devices linked without a relay, sorted
  bool relay = false;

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

}  // namespace tdx
