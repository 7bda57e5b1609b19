// Relays: links that go through another device of the account or through
// the service. Through a device, the requester asks a device linked to both
// on a "relay" stream; the relaying device opens a "relayed" stream to the
// target and then only copies bytes, while requester and target set up their
// own TLS link end to end. Through the service, the requester asks for a
// room and dials as the TLS client; the device told of the room joins it and
// answers as the server. Every link made goes to the engine (host.addLink).
//
// Owned by the engine; any thread may call it. It has no lock of its own:
// its budgets count for themselves, and what it reads of links and peers
// takes only those components' locks.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/kit/budget.h"
#include "core/kit/clock.h"
#include "core/kit/context.h"
#include "core/kit/task.h"
#include "core/net/host.h"
#include "core/net/hub.h"
#include "core/sync/link_registry.h"
#include "core/sync/peer_table.h"
#include "core/sync/proto.h"
#include "core/sync/relay.h"

namespace tdx {

// What relays take of the engine.
struct RelayParts {
  const RelaySettings& set;
  const ProtoSettings& proto;
  const Clock& clock;
  LinkHost& host;  // this device, its trust, device names, and where links go
  LinkRegistry& links;
  PeerTable& peers;
  TaskGroup& tasks;  // the engine's link tasks: room joins run there
  std::function<std::shared_ptr<Hub>()> hub;  // the service client while one is ready
  std::function<bool()> stopped;
};

class Relays {
 public:
  explicit Relays(RelayParts parts);
  Relays(const Relays&) = delete;
  Relays& operator=(const Relays&) = delete;

  // The links to devices that announce they relay and reach target directly.
  std::vector<std::shared_ptr<LinkInfo>> candidates(const std::string& target) const;
  // A link to target through via (registered on success).
  Status dialVia(const std::shared_ptr<LinkInfo>& via, const std::string& target);
  // On the task of the incoming stream, which they take over: this device
  // relaying between two others, and the target's end of a relayed link.
  void serve(const std::shared_ptr<LinkInfo>& rec, std::unique_ptr<Session> s, const std::string& to);
  void acceptRelayed(const std::shared_ptr<LinkInfo>& rec, std::unique_ptr<Session> s, const std::string& from);

  // Asks the service for a room towards the device, joins it and registers
  // the link made over it.
  Status dialService(const std::string& deviceId);
  // The service told of a room a device asked for: joined on a task.
  void onServiceRelay(const std::string& from, const std::string& room, const std::string& token);
  // Rooms still being joined or set up end now, not at their limits.
  void stop() { ctx_.cancel(); }

 private:
  const RelayParts p_;
  Context ctx_ = Context().withCancel();  // ends the service relay's room connections at stop
  Budget roomJoins_;  // room notices being joined, by requesting device
  Budget carried_;    // relays carried, by requester and target
};

}  // namespace tdx
