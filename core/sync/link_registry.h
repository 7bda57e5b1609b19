// The link registry: the one link the engine keeps to each peer device, the
// rules that pick between two links to the same device, and the ping that
// tells a live link from a dead one. Transports hand links to the engine,
// which registers them here; everything that talks to a peer looks its link
// up here.
//
// Owned by the engine; any thread may call it. mu_ guards only the map:
// nothing calls into a link while it is held, and it is never held while
// another lock is taken (the engine's lock order is in engine.h).
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/kit/clock.h"
#include "core/kit/slot.h"
#include "core/net/link.h"
#include "core/sync/proto.h"

namespace tdx {

// A registered link. The peer, ID and path are fixed when a link is set up;
// they are copied here so that code under a table's lock never calls into a
// link.
struct LinkInfo {
  explicit LinkInfo(std::shared_ptr<Link> l)
      : link(std::move(l)), peer(link->Peer()), id(link->ID()), path(link->path()) {}

  std::shared_ptr<Link> link;
  Slot<bool> kick;  // a token makes the link's control task resend this device's state
  // Posts a kick and wakes the control task where it waits on the peer's
  // control stream.
  void wake();

  // The peer's control stream, handed by the task that accepted it to the
  // link's control task, which reads it between its own sends.
  std::mutex ctlMu;  // guards peerCtl and waitingOn; taken before a stream's own locks
  std::unique_ptr<Session> peerCtl;
  Stream* waitingOn = nullptr;  // the stream the control task waits on, while a kick may wake it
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

class LinkRegistry {
 public:
  // Takes and at once releases the lock (the hang watchdog's probe).
  void probe() const { std::lock_guard lk(mu_); }
  // The peer's registered link, or none.
  std::shared_ptr<LinkInfo> get(const std::string& peer) const;
  bool has(const std::string& peer) const;
  // Registers fresh as its peer's link unless the registered one is better
  // and is not dead (a link the caller found not to answer). The link fresh
  // replaces, if any, is left in replaced for the caller to close.
  bool put(const std::shared_ptr<LinkInfo>& fresh, const std::shared_ptr<LinkInfo>& dead,
           std::shared_ptr<LinkInfo>& replaced);
  // Unregisters rec when it is still its peer's link (a replaced link ends
  // after its successor is registered, and must not take it along).
  bool remove(const std::shared_ptr<LinkInfo>& rec);
  // Every registered link, by peer.
  std::vector<std::shared_ptr<LinkInfo>> all() const;
  // The peers linked without a relay, in byte order.
  std::vector<std::string> direct() const;
  // Makes every link's control task send this device's state again soon.
  void kickAll() const;

 private:
  mutable std::mutex mu_;  // guards links_
  std::map<std::string, std::shared_ptr<LinkInfo>> links_;
};

}  // namespace tdx
