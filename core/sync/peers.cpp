// What devices tell each other, and the engine's side of a link: registering
// it and the tasks that serve its streams. The control stream that carries
// states is control_stream.cpp.
#include "core/sync/peers.h"

#include "core/id/config.h"
#include "core/sync/engine.h"
#include "core/sync/engine_settings.h"
#include "core/kit/log.h"
#include "core/sync/proto.h"
#include "core/kit/json.h"

namespace tdx {

Json FolderInfo::toJson() const {
  Json j = Json::object();
  j["id"] = id;
  j["label"] = label;
  putStr(j, "rel", rel);
  j["gen"] = gen;
  putInt(j, "bytes", bytes);
  return j;
}

Json PeerState::toJson() const {
  Json j = Json::object();
  j["name"] = name;
  if (folders.empty()) {
    j["folders"] = nullptr;
  } else {
    Json fs = Json::array();
    for (const auto& f : folders) fs.push_back(f.toJson());
    j["folders"] = std::move(fs);
  }
  if (!reach.empty()) j["reach"] = reach;
  putBool(j, "relay", relay);
  return j;
}

std::optional<PeerState> limitPeerState(PeerState st) {
  using L = PeerStateLimits;
  if (st.name.size() > L::name || st.folders.size() > L::folders || st.reach.size() > L::reach) return std::nullopt;
  // The folder ID becomes a file name on this device (index, cache), so it
  // must be one safe name, not a path.
  std::erase_if(st.folders, [](const FolderInfo& f) {
    return !validFolderId(f.id) || f.label.empty() || f.label.size() > L::label || f.rel.size() > L::rel;
  });
  return st;
}

bool peerStateChanged(const std::optional<PeerState>& before, const PeerState& after) {
  if (!before) return true;
  if (before->folders.size() != after.folders.size()) return true;
  // Compared as maps, so a list that repeats one ID cannot hide a folder
  // that went away.
  auto shown = [](const PeerState& s) {
    std::map<std::string, std::pair<std::string, std::string>> m;
    for (const auto& f : s.folders) m.emplace(f.id, std::pair(f.label, f.rel));
    return m;
  };
  return shown(*before) != shown(after) || before->name != after.name || before->reach != after.reach;
}

// --- Link registry ---

void Engine::addLink(std::shared_ptr<Link> l) {
  auto fresh = std::make_shared<LinkInfo>(l);
  const std::string& peer = fresh->peer;

  // The ping runs before the lock: a slow peer must never hold it.
  std::shared_ptr<LinkInfo> dead;
  if (auto cur = links_.get(peer); cur && !better(*fresh, *cur)) {
    if (!pingLink(*cur->link, set_.pingLimit, clock_)) {
      logLine("old link to {} did not answer; replacing it", deviceName(peer));
      cur->link->Close();
      dead = cur;
    }
  }

  std::shared_ptr<LinkInfo> replaced;
  {
    std::unique_lock lk(mu_);
    bool registered = !stopped_ && !cfg_->removed && peers_.isDevice(peer) && links_.put(fresh, dead, replaced);
    if (!registered) {
      lk.unlock();
      l->Close();
      return;
    }
    peers_.linked(peer, fresh->path);
  }
  puller_.linked(peer);
  if (replaced) replaced->link->Close();
  logLine("linked to {} ({})", deviceName(peer), fresh->path.String());

  // A link that says when the peer opens a stream needs no task waiting to
  // accept one: the engine's jobs take each as it comes.
  std::weak_ptr<LinkInfo> weak = fresh;
  bool told = fresh->link->NotifyIncoming([this, weak] {
    jobs_.post([this, weak] {
      if (auto rec = weak.lock()) acceptWaiting(rec);
    });
  });
  if (!told) linkTasks_.spawn("link-accept", [this, fresh] { acceptStreams(fresh); });
  // The control task ends with the link, and then unregisters it.
  linkTasks_.spawn("link-control", [this, fresh] {
    runControl(fresh);
    fresh->link->Done().wait();
    linkGone(fresh);
  });
  kickAll();  // the set of directly linked devices changed
  update();
}

std::optional<Path> Engine::linkPath(const std::string& deviceId) const {
  if (auto rec = links_.get(deviceId)) return rec->path;
  return std::nullopt;
}

void Engine::linkGone(const std::shared_ptr<LinkInfo>& rec) {
  // A link that was replaced ends after its successor is registered.
  if (links_.remove(rec)) {
    peers_.unlinked(rec->peer);
    logLine("link to {} closed ({})", deviceName(rec->peer), rec->path.String());
  }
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

void Engine::acceptWaiting(const std::shared_ptr<LinkInfo>& rec) {
  for (;;) {
    auto s = rec->link->AcceptReady();
    if (!s) {
      if (!s.error().is(Kind::Timeout)) rec->link->Close();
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
  if (!readMsg(s->r, first, kSmallMsgLen) || first.type != MsgType::Open) return;
  switch (first.kind) {
    case StreamKind::Ctl:
      // The link's control task reads it between its own sends.
      {
        std::lock_guard lk(rec->ctlMu);
        rec->peerCtl = std::move(s);
      }
      rec->wake();
      break;
    case StreamKind::Ping: {
      s->conn().setWriteDeadline(clock_.deadlineAfter(set_.proto.pongWrite));
      Msg pong;
      pong.type = MsgType::Pong;
      (void)writeMsg(s->w, pong);
      break;
    }
    case StreamKind::Sync:
      server_.serve(*s);
      break;
    case StreamKind::Relay:
      relays_.serve(rec, std::move(s), first.to);
      break;
    case StreamKind::Relayed:
      relays_.acceptRelayed(rec, std::move(s), first.from);
      break;
    default:
      break;
  }
  // Any other kind is closed unanswered, as is every stream above once its
  // handler returns (the session closes it).
}

}  // namespace tdx
