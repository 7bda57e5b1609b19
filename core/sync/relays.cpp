// Relays through a device: a device linked to two others carries a link
// between them. The requester asks the relaying device on a "relay" stream;
// the relaying device opens a "relayed" stream to the target and then only
// copies bytes, while requester and target set up their own TLS link end to
// end over the joined streams. Relays never chain: a relayed link carries no
// relay request, and only a direct link leads to a target.
//
// The service relay: the requester asks the service for a room and dials the
// link as the TLS client; the device told of the room joins it and answers
// as the server. The service sees only TLS records.
#include <algorithm>

#include "core/kit/log.h"
#include "core/net/relay/bufconn.h"
#include "core/sync/relays.h"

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

Relays::Relays(RelayParts parts) : p_(std::move(parts)), roomJoins_(p_.set.roomJoins), carried_(p_.set.carried) {}

std::vector<std::shared_ptr<LinkInfo>> Relays::candidates(const std::string& target) const {
  std::vector<std::shared_ptr<LinkInfo>> out;
  for (const auto& rec : p_.links.all()) {
    if (rec->peer == target || rec->path.relayed()) continue;
    auto st = p_.peers.state(rec->peer);
    if (st && st->relay && std::ranges::find(st->reach, target) != st->reach.end()) out.push_back(rec);
  }
  return out;
}

Status Relays::dialVia(const std::shared_ptr<LinkInfo>& via, const std::string& target) {
  const RelaySettings& rs = p_.set;
  auto opened = via->link->Open(Context().withTimeout(rs.streamOpen));
  if (!opened) return fail(opened.error());
  auto s = newSession(std::move(*opened), via->peer, p_.proto, p_.clock);
  s->setDeadline(rs.ask);
  Msg req = openMsg(StreamKind::Relay);
  req.to = target;
  // On every failure the session closes the stream as it goes.
  if (auto w = writeMsg(s->w, req); !w) return w;
  Msg answer;
  if (auto r = readMsg(s->r, answer, kSmallMsgLen); !r) return r;
  if (answer.type != MsgType::Ok) return fail(answer.err.empty() ? "the relaying device refused" : answer.err);
  clearDeadlines(s->conn());
  auto l = secureMux(p_.host.identity(), p_.host.trustFunc(), rawStream(std::move(s)), true, target, relayPathVia(via->peer));
  if (!l) return fail(l.error());
  p_.host.addLink(*l);
  return {};
}

void Relays::serve(const std::shared_ptr<LinkInfo>& rec, std::unique_ptr<Session> s, const std::string& to) {
  const RelaySettings& rs = p_.set;
  // The refusal goes out if it can; the session closes the stream as it goes.
  auto refuse = [&](std::string_view why) {
    s->conn().setWriteDeadline(p_.clock.deadlineAfter(rs.refusalWrite));
    Msg m;
    m.type = MsgType::Err;
    m.err = std::string(why);
    (void)writeMsg(s->w, m);
  };
  bool known = p_.peers.isDevice(to);
  if (!known || to == p_.host.ID() || to == rec->peer) return refuse(kCannotRelay);
  auto target = p_.links.get(to);
  if (rec->path.relayed() || !target || target->path.relayed()) return refuse(kNotReachable);
  // Each relay holds two tasks and its copy buffers for as long as it runs:
  // one at a time between a requester and a target, a few in all.
  Budget::Token place = carried_.take(rec->peer + " " + to);
  if (!place) {
    if (place.firstRefusal())
      logLine("relay from {} to {} refused: as many relays as this device carries", p_.host.deviceName(rec->peer),
              p_.host.deviceName(to));
    return refuse(kNotReachable);
  }

  auto opened = target->link->Open(Context().withTimeout(rs.streamOpen));
  if (!opened) return refuse(kNotReachable);
  auto t = newSession(std::move(*opened), to, p_.proto, p_.clock);
  t->conn().setWriteDeadline(p_.clock.deadlineAfter(rs.openingWrite));
  Msg opening = openMsg(StreamKind::Relayed);
  opening.from = rec->peer;
  if (!writeMsg(t->w, opening)) {
    t.reset();
    return refuse(kNotReachable);
  }
  t->conn().setWriteDeadline(kNoDeadline);

  s->conn().setWriteDeadline(p_.clock.deadlineAfter(rs.openingWrite));
  Msg ok;
  ok.type = MsgType::Ok;
  if (!writeMsg(s->w, ok)) return;  // both sessions close their streams as they go
  clearDeadlines(s->conn());

  logLine("relaying between {} and {}", p_.host.deviceName(rec->peer), p_.host.deviceName(to));
  SpliceSettings ss = rs.splice;
  ss.clock = &p_.clock;
  auto a = rawStream(std::move(s)), b = rawStream(std::move(t));
  splice(*a, *b, ss);
}

void Relays::acceptRelayed(const std::shared_ptr<LinkInfo>& rec, std::unique_ptr<Session> s,
                           const std::string& from) {
  // A relayed link never carries another relay.
  if (rec->path.relayed()) return;
  clearDeadlines(s->conn());
  auto l = secureMux(p_.host.identity(), p_.host.trustFunc(), rawStream(std::move(s)), false, from, relayPathVia(rec->peer));
  if (!l) {
    logLine("relayed connection from {} via {}: {}", p_.host.deviceName(from), p_.host.deviceName(rec->peer), l.error().text());
    return;
  }
  p_.host.addLink(*l);
}

Status Relays::dialService(const std::string& deviceId) {
  std::shared_ptr<Hub> hub = p_.hub();
  if (!hub || !hub->isService()) return fail("not connected to the service");
  auto room = hub->requestRelay(deviceId);
  if (!room) return fail(room.error());
  auto s = hub->joinRoom(room->id, room->token, ctx_);
  if (!s) return fail(s.error());
  auto l = secureMux(p_.host.identity(), p_.host.trustFunc(), std::move(*s), true, deviceId, relayPathVia("service"));
  if (!l) return fail(l.error());
  logLine("connected to {} through the service relay", p_.host.deviceName(deviceId));
  p_.host.addLink(*l);
  return {};
}

void Relays::onServiceRelay(const std::string& from, const std::string& room, const std::string& token) {
  std::shared_ptr<Hub> hub = p_.hub();
  if (!hub || !hub->isService() || room.empty() || token.empty()) return;
  if (p_.stopped() || !p_.peers.isDevice(from)) return;
  // Each join is a task that waits for the room: a flood of notices must
  // not become a flood of tasks and connections. One join per requesting
  // device, a few in all; the rest are dropped.
  auto place = std::make_shared<Budget::Token>(roomJoins_.take(from));
  if (!*place) {
    if (place->firstRefusal())
      logLine("service relay from {}: too many rooms being joined, notices dropped", p_.host.deviceName(from));
    return;
  }
  // The service's message loop hands the notice over and goes on at once.
  p_.tasks.spawn("service-relay", [this, hub, from, room, token, place] {
    auto s = hub->joinRoom(room, token, ctx_);
    if (!s) {
      logLine("service relay from {}: {}", p_.host.deviceName(from), s.error().text());
      return;
    }
    auto l = secureMux(p_.host.identity(), p_.host.trustFunc(), std::move(*s), false, from, relayPathVia("service"));
    if (!l) {
      logLine("service relay from {}: {}", p_.host.deviceName(from), l.error().text());
      return;
    }
    place->release();
    logLine("connected to {} through the service relay", p_.host.deviceName(from));
    p_.host.addLink(*l);
  });
}

}  // namespace tdx
