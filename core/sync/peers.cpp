// The link registry and the control stream: which link to each peer the
// engine keeps, the tasks that serve it, and the states devices exchange.
#include "core/sync/peers.h"

#include "core/id/config.h"
#include "core/sync/engine.h"
#include "core/kit/log.h"
#include "core/sync/proto.h"

namespace tdx {

Json FolderInfo::toJson() const {
  Json j = Json::object();
  j["id"] = ID;
  j["label"] = Label;
  putStr(j, "rel", Rel);
  j["gen"] = Gen;
  putInt(j, "bytes", Bytes);
  return j;
}

Json PeerState::toJson() const {
  Json j = Json::object();
  j["name"] = Name;
  if (Folders.empty()) {
    j["folders"] = nullptr;
  } else {
    Json fs = Json::array();
    for (const auto& f : Folders) fs.push_back(f.toJson());
    j["folders"] = std::move(fs);
  }
  if (!Reach.empty()) j["reach"] = Reach;
  putBool(j, "relay", Relay);
  return j;
}

std::optional<PeerState> limitPeerState(PeerState st) {
  using L = PeerStateLimits;
  if (st.Name.size() > L::name || st.Folders.size() > L::folders || st.Reach.size() > L::reach) return std::nullopt;
  // The folder ID becomes a file name on this device (index, cache), so it
  // must be one safe name, not a path.
  std::erase_if(st.Folders, [](const FolderInfo& f) {
    return !validFolderId(f.ID) || f.Label.empty() || f.Label.size() > L::label || f.Rel.size() > L::rel;
  });
  return st;
}

bool peerStateChanged(const std::optional<PeerState>& before, const PeerState& after) {
  if (!before) return true;
  if (before->Folders.size() != after.Folders.size()) return true;
  // Compared as maps, so a list that repeats one ID cannot hide a folder
  // that went away.
  auto shown = [](const PeerState& s) {
    std::map<std::string, std::pair<std::string, std::string>> m;
    for (const auto& f : s.Folders) m.emplace(f.ID, std::pair(f.Label, f.Rel));
    return m;
  };
  return shown(*before) != shown(after) || before->Name != after.Name || before->Reach != after.Reach;
}

namespace {
bool betterRanked(int rankA, const std::string& idA, int rankB, const std::string& idB) {
  if (rankA != rankB) return rankA > rankB;
  return idA < idB;
}
}  // namespace

bool better(const LinkInfo& a, const LinkInfo& b) { return betterRanked(a.path.rank(), a.id, b.path.rank(), b.id); }

Status pingLink(Link& link, Dur limit, const Clock& clock) {
  auto opened = link.Open(Context().withTimeout(limit));
  if (!opened) return fail(opened.error());
  Session s(std::move(*opened), link.Peer(), {}, clock);
  s.setDeadline(limit);
  if (auto w = writeMsg(s.w, openMsg(kKindPing)); !w) return w;
  Msg m;
  if (auto r = readMsg(s.r, m); !r) return r;
  if (m.Type != "pong") return fail("bad pong", Kind::Protocol);
  return {};
}

// --- Link registry ---

void Engine::addLink(std::shared_ptr<Link> l) {
  auto fresh = std::make_shared<LinkInfo>(l);
  const std::string& peer = fresh->peer;

  // The ping runs before the lock: a slow peer must never hold it.
  std::shared_ptr<LinkInfo> dead;
  if (auto cur = link(peer); cur && !better(*fresh, *cur)) {
    if (!pingLink(*cur->link, set_.pingLimit, clock_)) {
      logLine("old link to {} did not answer; replacing it", deviceName(peer));
      cur->link->Close();
      dead = cur;
    }
  }

  std::shared_ptr<LinkInfo> replaced;
  std::string name;
  {
    std::unique_lock lk(mu_);
    bool refuse = stopped_ || cfg_->removed || !devices_.contains(peer);
    auto it = links_.find(peer);
    if (!refuse && it != links_.end() && it->second != dead && !better(*fresh, *it->second)) refuse = true;
    if (refuse) {
      lk.unlock();
      l->Close();
      return;
    }
    if (it != links_.end()) replaced = it->second;
    links_[peer] = fresh;
    PeerRecord& ps = peers_[peer];
    ps.fails = 0;
    ps.failUntil = Mono{};
    if (fresh->path.Net == "quic" && !fresh->path.Addr.empty()) ps.lastQUIC = fresh->path.Addr;
    name = deviceNameLocked(peer);
  }
  if (replaced) replaced->link->Close();
  logLine("linked to {} ({})", name, fresh->path.String());

  linkTasks_.spawn("link-accept", [this, fresh] { acceptStreams(fresh); });
  linkTasks_.spawn("link-control", [this, fresh] { runControl(fresh); });
  linkTasks_.spawn("link-end", [this, fresh] {
    fresh->link->Done().wait();
    linkGone(fresh);
  });
  kickAll();  // the set of directly linked devices changed
  update();
}

std::optional<Path> Engine::linkPath(const std::string& deviceId) const {
  if (auto rec = link(deviceId)) return rec->path;
  return std::nullopt;
}

std::shared_ptr<LinkInfo> Engine::link(const std::string& deviceId) const {
  std::lock_guard lk(mu_);
  auto it = links_.find(deviceId);
  return it == links_.end() ? nullptr : it->second;
}

void Engine::kickAll() {
  std::lock_guard lk(mu_);
  for (const auto& [id, rec] : links_) rec->kick.post(true);
}

void Engine::linkGone(const std::shared_ptr<LinkInfo>& rec) {
  std::string name;
  bool unregistered = false;
  {
    std::lock_guard lk(mu_);
    auto it = links_.find(rec->peer);
    // A link that was replaced ends after its successor is registered.
    if (it != links_.end() && it->second == rec) {
      links_.erase(it);
      if (auto p = peers_.find(rec->peer); p != peers_.end()) p->second.linkEnded = clock_.mono();
      name = deviceNameLocked(rec->peer);
      unregistered = true;
    }
  }
  if (unregistered) logLine("link to {} closed ({})", name, rec->path.String());
  kickAll();
  pokeConnector();
  update();
}

void Engine::acceptStreams(const std::shared_ptr<LinkInfo>& rec) {
  for (;;) {
    auto s = rec->link->Accept(Context());
    if (!s) {
      rec->link->Close();
      return;
    }
    auto held = std::make_shared<std::unique_ptr<Stream>>(std::move(*s));
    linkTasks_.spawn("peer-stream", [this, rec, held] { handleStream(rec, std::move(*held)); });
  }
}

void Engine::handleStream(const std::shared_ptr<LinkInfo>& rec, std::unique_ptr<Stream> st) {
  auto s = newSession(std::move(st), rec->peer, set_.proto, clock_);
  s->conn().setReadDeadline(clock_.deadlineAfter(set_.proto.openWait));
  Msg first;
  if (!readMsg(s->r, first) || first.Type != "open") return;
  if (first.Kind == kKindCtl) {
    readControl(*s);
  } else if (first.Kind == kKindPing) {
    s->conn().setWriteDeadline(clock_.deadlineAfter(set_.proto.pongWrite));
    Msg pong;
    pong.Type = "pong";
    (void)writeMsg(s->w, pong);
  } else if (first.Kind == kKindSync) {
    serveSync(*s);
  } else if (first.Kind == kKindRelay) {
    serveRelay(rec, std::move(s), first.To);
  } else if (first.Kind == kKindRelayed) {
    acceptRelayed(rec, std::move(s), first.From);
  }
  // Any other kind is closed unanswered, as is every stream above once its
  // handler returns (the session closes it).
}

void Engine::readControl(Session& s) {
  for (;;) {
    s.conn().setReadDeadline(clock_.deadlineAfter(set_.proto.ctlSilence));
    Msg m;
    // A bad frame ends this stream only; the link and its other streams stay.
    if (!readMsg(s.r, m)) return;
    if (m.Type == "state" && m.State) onPeerState(s.peer(), std::move(*m.State));
  }
}

// --- Control stream ---

void Engine::runControl(const std::shared_ptr<LinkInfo>& rec) {
  Link& l = *rec->link;
  auto opened = l.Open(Context().withTimeout(set_.controlOpen));
  if (!opened) {
    l.Close();
    return;
  }
  Session s(std::move(*opened), rec->peer, set_.proto, clock_);
  s.conn().setWriteDeadline(clock_.deadlineAfter(set_.controlWrite));
  if (!writeMsg(s.w, openMsg(kKindCtl))) {
    l.Close();
    return;
  }

  Mono tick = clock_.deadlineAfter(set_.controlResend);
  std::string last;  // the encoding last sent; empty sends whatever the state is
  for (;;) {
    Msg m;
    m.Type = "state";
    m.State = myState();
    std::string enc = dumpJson(m.State->toJson());
    if (enc != last) {
      s.conn().setWriteDeadline(clock_.deadlineAfter(set_.controlWrite));
      if (!writeMsg(s.w, m)) {
        l.Close();
        return;
      }
      last = std::move(enc);
    }

    auto kicked = rec->kick.takeUntil(tick, &l.Done(), clock_);
    if (l.Done().closed()) return;
    // A kick that finds the resend time already passed counts as the tick:
    // kicks in a steady run must not keep the unchanged state from going out.
    if (kicked && clock_.mono() < tick) {
      // Kicks arriving meanwhile leave one token: a burst costs at most two passes.
      if (l.Done().waitFor(set_.controlSettle, clock_)) return;
      continue;
    }
    tick = clock_.deadlineAfter(set_.controlResend);
    last.clear();  // the periodic send goes out whether or not the state changed
  }
}

PeerState Engine::myState() const {
  std::lock_guard lk(mu_);
  return myStateLocked();
}

PeerState Engine::myStateLocked() const {
  PeerState st;
  st.Name = cfg_->name;
  st.Folders = advertisedFoldersLocked();
  for (const auto& [id, rec] : links_)  // a std::map: already in byte order
    if (rec->path.Kind != "relay") st.Reach.push_back(id);
  st.Relay = true;
  return st;
}

void Engine::onPeerState(const std::string& peer, PeerState st) {
  auto kept = limitPeerState(std::move(st));
  if (!kept) return;
  bool changed = false;
  {
    std::lock_guard lk(mu_);
    // A device that just left the account may still have a frame in flight;
    // its record is gone and must not come back.
    if (!devices_.contains(peer)) return;
    PeerRecord& ps = peers_[peer];
    changed = peerStateChanged(ps.state, *kept);
    ps.state = std::move(*kept);
  }
  if (changed) {
    scheduleSave();
    update();
    pokeConnector();
  }
  evalPeer(peer);
}

std::optional<PeerState> Engine::advertised(const std::string& deviceId) const {
  std::lock_guard lk(mu_);
  auto it = peers_.find(deviceId);
  if (it == peers_.end()) return std::nullopt;
  return it->second.state;
}

}  // namespace tdx
