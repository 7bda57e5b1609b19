// Relays through a device: a device linked to two others carries a link
// between them. The requester asks the relaying device on a "relay" stream;
// the relaying device opens a "relayed" stream to the target and then only
// copies bytes, while requester and target set up their own TLS link end to
// end over the joined streams. Relays never chain: a relayed link carries no
// relay request, and only a direct link leads to a target.
#include <algorithm>

#include "core/kit/log.h"
#include "core/net/relay/bufconn.h"
#include "core/sync/engine.h"

namespace tdx {

namespace {

// The session's stream for raw bytes: bytes that came in with the last
// message belong to what follows it and are read first. The session and its
// buffers go here.
std::unique_ptr<Stream> rawStream(std::unique_ptr<Session> s) {
  auto [conn, ahead] = s->detach();
  return std::make_unique<BufConn>(std::move(conn), std::move(ahead));
}

void clearDeadlines(Stream& s) {
  s.setReadDeadline(kNoDeadline);
  s.setWriteDeadline(kNoDeadline);
}

}  // namespace

std::vector<std::shared_ptr<LinkInfo>> Engine::relayCandidates(const std::string& target) const {
  std::vector<std::shared_ptr<LinkInfo>> out;
  std::lock_guard lk(mu_);
  for (const auto& rec : links_.all()) {
    if (rec->peer == target || rec->path.Kind == "relay") continue;
    auto st = peers_.state(rec->peer);
    if (st && st->Relay && std::ranges::find(st->Reach, target) != st->Reach.end()) out.push_back(rec);
  }
  return out;
}

Status Engine::dialViaRelay(const std::shared_ptr<LinkInfo>& via, const std::string& target) {
  const RelaySettings& rs = set_.relay;
  auto opened = via->link->Open(Context().withTimeout(rs.streamOpen));
  if (!opened) return fail(opened.error());
  auto s = newSession(std::move(*opened), via->peer, set_.proto, clock_);
  s->setDeadline(rs.ask);
  Msg req = openMsg(kKindRelay);
  req.To = target;
  // On every failure the session closes the stream as it goes.
  if (auto w = writeMsg(s->w, req); !w) return w;
  Msg answer;
  if (auto r = readMsg(s->r, answer, kSmallMsgLen); !r) return r;
  if (answer.Type != "ok") return fail(answer.Err.empty() ? "the relaying device refused" : answer.Err);
  clearDeadlines(s->conn());
  auto l = secureMux(id_, trustFunc(), rawStream(std::move(s)), true, target, relayPathVia(via->peer));
  if (!l) return fail(l.error());
  addLink(*l);
  return {};
}

void Engine::serveRelay(const std::shared_ptr<LinkInfo>& rec, std::unique_ptr<Session> s, const std::string& to) {
  const RelaySettings& rs = set_.relay;
  // The refusal goes out if it can; the session closes the stream as it goes.
  auto refuse = [&](std::string_view why) {
    s->conn().setWriteDeadline(clock_.deadlineAfter(rs.refusalWrite));
    Msg m;
    m.Type = "err";
    m.Err = std::string(why);
    (void)writeMsg(s->w, m);
  };
  bool known = false;
  {
    std::lock_guard lk(mu_);
    known = peers_.isDevice(to);
  }
  if (!known || to == ID() || to == rec->peer) return refuse(kCannotRelay);
  auto target = links_.get(to);
  if (rec->path.Kind == "relay" || !target || target->path.Kind == "relay") return refuse(kNotReachable);
  // Each relay holds two tasks and its copy buffers for as long as it runs:
  // one at a time between a requester and a target, a few in all.
  Budget::Token place = carried_.take(rec->peer + " " + to);
  if (!place) {
    if (place.firstRefusal())
      logLine("relay from {} to {} refused: as many relays as this device carries", deviceName(rec->peer),
              deviceName(to));
    return refuse(kNotReachable);
  }

  auto opened = target->link->Open(Context().withTimeout(rs.streamOpen));
  if (!opened) return refuse(kNotReachable);
  auto t = newSession(std::move(*opened), to, set_.proto, clock_);
  t->conn().setWriteDeadline(clock_.deadlineAfter(rs.openingWrite));
  Msg opening = openMsg(kKindRelayed);
  opening.From = rec->peer;
  if (!writeMsg(t->w, opening)) {
    t.reset();
    return refuse(kNotReachable);
  }
  t->conn().setWriteDeadline(kNoDeadline);

  s->conn().setWriteDeadline(clock_.deadlineAfter(rs.openingWrite));
  Msg ok;
  ok.Type = "ok";
  if (!writeMsg(s->w, ok)) return;  // both sessions close their streams as they go
  clearDeadlines(s->conn());

  logLine("relaying between {} and {}", deviceName(rec->peer), deviceName(to));
  SpliceSettings ss = rs.splice;
  ss.clock = &clock_;
  auto a = rawStream(std::move(s)), b = rawStream(std::move(t));
  splice(*a, *b, ss);
}

void Engine::acceptRelayed(const std::shared_ptr<LinkInfo>& rec, std::unique_ptr<Session> s,
                           const std::string& from) {
  // A relayed link never carries another relay.
  if (rec->path.Kind == "relay") return;
  clearDeadlines(s->conn());
  auto l = secureMux(id_, trustFunc(), rawStream(std::move(s)), false, from, relayPathVia(rec->peer));
  if (!l) {
    logLine("relayed connection from {} via {}: {}", deviceName(from), deviceName(rec->peer), l.error().text());
    return;
  }
  addLink(*l);
}

}  // namespace tdx
