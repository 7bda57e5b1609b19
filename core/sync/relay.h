// Relays through a device of the account: the time limits and the answers of
// a relaying device. The engine's side is Relays (relays.h).
#pragma once
#include <string_view>

#include "core/kit/budget.h"
#include "core/kit/clock.h"
#include "core/net/relay/splice.h"

namespace tdx {

struct RelaySettings {
  Dur streamOpen = 15s;    // opening a stream on a link, on either hop
  Dur ask = 20s;           // the requester's request and the answer to it
  Dur openingWrite = 10s;  // the relaying device's relayed opening, and its "ok"
  Dur refusalWrite = 5s;
  SpliceSettings splice;   // clock is replaced by the engine's
  // Relays this device carries at once: one per requester and target, a
  // few in all. Each holds two tasks and its copy buffers while it lasts.
  BudgetLimits carried{8, 1};
  // Room notices of the service joined at once (each a task that waits for
  // the room): one per requesting device, a few in all.
  BudgetLimits roomJoins{4, 1};
};

// A relaying device's refusals: the target is no device it may relay to
// (not of the account, itself or the requester), or it has no direct link
// to the target.
inline constexpr std::string_view kCannotRelay = "cannot relay to that device";
inline constexpr std::string_view kNotReachable = "not reachable from here";

}  // namespace tdx
