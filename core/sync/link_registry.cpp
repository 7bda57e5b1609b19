/*
 * Keeps one link per peer in a map and settles which link stays when a second one to the same
 * device turns up. Records are compared by pointer, so a caller acts on the very link it saw and
 * not on a successor registered since. Work on the links themselves runs on shared pointers copied
 * out under the mutex, after it is released.
 */
#include "core/sync/link_registry.h"

#include "core/kit/context.h"
#include "core/sync/proto.h"

namespace tdx {

bool better(const LinkInfo& a, const LinkInfo& b) {
  int rankA = a.path.rank(), rankB = b.path.rank();
  if (rankA != rankB) return rankA > rankB;
  return a.id < b.id;
}

Status pingLink(Link& link, Dur limit, const Clock& clock) {
  auto opened = link.Open(Context().withTimeout(limit));
  if (!opened) return fail(opened.error());
  Session s(std::move(*opened), link.Peer(), {}, clock);
  s.setDeadline(limit);
  if (auto w = writeMsg(s.w, openMsg(StreamKind::Ping)); !w) return w;
  Msg m;
  if (auto r = readMsg(s.r, m, kSmallMsgLen); !r) return r;
  if (m.type != MsgType::Pong) return fail("bad pong", Kind::Protocol);
  return {};
}

std::shared_ptr<LinkInfo> LinkRegistry::get(const std::string& peer) const {
  std::lock_guard lk(mu_);
  auto it = links_.find(peer);
  return it == links_.end() ? nullptr : it->second;
}

bool LinkRegistry::has(const std::string& peer) const {
  std::lock_guard lk(mu_);
  return links_.contains(peer);
}

bool LinkRegistry::put(const std::shared_ptr<LinkInfo>& fresh, const std::shared_ptr<LinkInfo>& dead,
                       std::shared_ptr<LinkInfo>& replaced) {
  std::lock_guard lk(mu_);
  auto it = links_.find(fresh->peer);
  // Fresh gets in when the peer has no link, when the registered one is dead, or when fresh is
  // better. With equal ranks, ID "a" displaces "b" but not the reverse, and a full tie keeps the
  // registered link.
  if (it != links_.end() && it->second != dead && !better(*fresh, *it->second)) return false;
  if (it != links_.end()) replaced = it->second;
  links_[fresh->peer] = fresh;
  return true;
}

bool LinkRegistry::remove(const std::shared_ptr<LinkInfo>& rec) {
  std::lock_guard lk(mu_);
  auto it = links_.find(rec->peer);
  if (it == links_.end() || it->second != rec) return false;
  links_.erase(it);
  return true;
}

std::vector<std::shared_ptr<LinkInfo>> LinkRegistry::all() const {
  std::vector<std::shared_ptr<LinkInfo>> out;
  std::lock_guard lk(mu_);
  for (const auto& [peer, rec] : links_) out.push_back(rec);
  return out;
}

std::vector<std::string> LinkRegistry::direct() const {
  std::vector<std::string> out;
  std::lock_guard lk(mu_);
  for (const auto& [peer, rec] : links_)  // a std::map: already in byte order
    if (!rec->path.relayed()) out.push_back(peer);
  return out;
}

void LinkInfo::wake() {
  // The token is posted before the wait is cut short, so a control task that wakes up finds it
  // there.
  kick.post(true);
  std::lock_guard lk(ctlMu);
  if (waitingOn) waitingOn->setReadDeadline(Mono());  // long past: the wait ends now
}

void LinkRegistry::kickAll() const {
  std::vector<std::shared_ptr<LinkInfo>> all;
  {
    std::lock_guard lk(mu_);
    for (const auto& [peer, rec] : links_) all.push_back(rec);
  }
  for (const auto& rec : all) rec->wake();
}

}  // namespace tdx
