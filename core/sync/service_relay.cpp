// The service relay, the engine's side: the requester asks the service for
// a room and dials the link as the TLS client; the device told of the room
// joins it and answers as the server. The service sees only TLS records.
#include "core/kit/log.h"
#include "core/sync/engine.h"

namespace tdx {

Status Engine::dialServiceRelay(const std::string& deviceId) {
  std::shared_ptr<Hub> hub = getHub();
  if (!hub || !hub->isService()) return fail("not connected to the service");
  auto room = hub->requestRelay(deviceId);
  if (!room) return fail(room.error());
  auto s = hub->joinRoom(room->id, room->token, relayCtx_);
  if (!s) return fail(s.error());
  auto l = secureMux(id_, trustFunc(), std::move(*s), true, deviceId, relayPathVia("service"));
  if (!l) return fail(l.error());
  logLine("connected to {} through the service relay", deviceName(deviceId));
  addLink(*l);
  return {};
}

void Engine::onServiceRelay(const std::string& from, const std::string& room, const std::string& token) {
  std::shared_ptr<Hub> hub = getHub();
  if (!hub || !hub->isService() || room.empty() || token.empty()) return;
  {
    std::lock_guard lk(mu_);
    if (stopped_ || !peers_.isDevice(from)) return;
  }
  // Each join is a task that waits for the room: a flood of notices must
  // not become a flood of tasks and connections. One join per requesting
  // device, a few in all; the rest are dropped.
  auto place = std::make_shared<Budget::Token>(roomJoins_.take(from));
  if (!*place) {
    if (place->firstRefusal())
      logLine("service relay from {}: too many rooms being joined, notices dropped", deviceName(from));
    return;
  }
  // The service's message loop hands the notice over and goes on at once.
  linkTasks_.spawn("service-relay", [this, hub, from, room, token, place] {
    auto s = hub->joinRoom(room, token, relayCtx_);
    if (!s) {
      logLine("service relay from {}: {}", deviceName(from), s.error().text());
      return;
    }
    auto l = secureMux(id_, trustFunc(), std::move(*s), false, from, relayPathVia("service"));
    if (!l) {
      logLine("service relay from {}: {}", deviceName(from), l.error().text());
      return;
    }
    place->release();
    logLine("connected to {} through the service relay", deviceName(from));
    addLink(*l);
  });
}

}  // namespace tdx
