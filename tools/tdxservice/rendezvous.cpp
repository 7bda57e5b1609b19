// The rendezvous service: the join, the device connections with their
// challenge, the device-list pushes, signals, requests and relay rooms.
#include <fcntl.h>

#include <cstdio>

#include "core/id/identity.h"
#include "core/kit/fsx.h"
#include "core/service/service.h"
#include "core/service/url.h"
#include "tools/tdxservice/tdxservice.h"

namespace tdxs {

using namespace tdx;

// A device connection from its upgrade to its close. It enters conns_ only once its challenge is
// answered, so an unproved one is neither shown online nor sent pushes.
struct Service::Conn {
  std::shared_ptr<WsPeer> peer;
  std::string account, device, nonce;
  bool ready = false;
};

// Side 0 asked for the room, side 1 was told of it.
struct Service::Room {
  std::string id;
  // tokens[i] admits side i: the asking device gets tokens[0] in its reply, the other device
  // tokens[1] in its relay message.
  std::string tokens[2];
  std::shared_ptr<WsPeer> side[2];
  bool paired = false;
  bool held[2] = {false, false};  // that side's reading waits for the other side's queue to drain
  UniqueFd record[2];             // with --relay-record: what each side sent
};

Json Service::devicesJson(const AccountRec& a) {
  Json list = Json::array();
  for (const DeviceRec& d : a.devices) {
    Json o = Json::object();
    o["id"] = d.id;
    o["name"] = d.name;
    o["pub"] = d.pub;
    putStr(o, "platform", d.platform);
    putInt(o, "created", d.created);
    putInt(o, "last_seen", d.lastSeen);
    auto c = conns_.find(d.id);
    // conns_ is keyed by device id alone, and one key can join several accounts under the same id,
    // so the account must match too.
    putBool(o, "online", c != conns_.end() && c->second->account == a.id);
    list.push_back(o);
  }
  return list;
}

// Sends the account's current list to each of its verified connections except the device skip. The
// text is built once for all of them; an unknown account sends nothing.
void Service::pushDevices(const std::string& account, const std::string& skip) {
  AccountRec* a = this->account(account);
  if (!a) return;
  std::string msg = dumpJson(Json{{"t", "devices"}, {"devices", devicesJson(*a)}});
  for (const DeviceRec& d : a->devices) {
    if (d.id == skip) continue;
    auto c = conns_.find(d.id);
    if (c != conns_.end() && c->second->ready && c->second->account == account) c->second->peer->send(true, msg);
  }
}

void Service::removeConn(const std::string& device) {
  auto c = conns_.find(device);
  if (c == conns_.end()) return;
  auto conn = c->second;
  // The entry goes first, so onClose no longer finds this connection and neither saves nor pushes
  // a second list. conn keeps the object alive meanwhile.
  conns_.erase(c);
  // A message that still arrives now lands in the auth branch, where it fails because the callers
  // have already deleted the device or its account.
  conn->ready = false;
  conn->peer->send(true, R"({"t":"removed"})");
  conn->peer->close(1000);
}

// Adds the device for the account of a valid token, or refreshes its record when the same key
// joins again: the id comes from the key, so a repeat finds the old entry and keeps its created
// time.
HttpRes Service::join(const HttpReq& req) {
  auto body = parseJson(req.body);
  if (!body || !body->is_object()) return errorRes(400, "The request could not be read.");
  const TokenRec* t = token(jstr(*body, "token"));
  if (!t) return errorRes(401, "The sign-in has expired. Sign in again.");
  std::string pub = jstr(*body, "pub");
  auto key = ParsePub(pub);
  if (!key || key->size() != 32) return errorRes(400, "The device key could not be read.");
  std::string id = DeviceIDFromPub(key->data(), key->size());
  // token() returns a record only if its account exists, so this dereference cannot hit null.
  AccountRec& a = *account(t->account);
  a.removed.erase(id);
  int64_t now = nowSeconds();
  DeviceRec* rec = nullptr;
  for (DeviceRec& d : a.devices)
    if (d.id == id) rec = &d;
  if (!rec) {
    a.devices.push_back(DeviceRec{id, "", pub, "", now, now});
    rec = &a.devices.back();
  }
  rec->name = jstr(*body, "name");
  rec->pub = pub;
  rec->platform = jstr(*body, "platform");
  rec->lastSeen = now;
  save();
  std::printf("join %s %s\n", a.id.c_str(), id.c_str());
  std::fflush(stdout);
  pushDevices(a.id, id);
  return jsonRes(200, Json{{"account", a.id}, {"device", id}, {"devices", devicesJson(a)}});
}

std::optional<WsAccept> Service::connect(const HttpReq& req, HttpRes* refusal) {
  auto q = formDecode(req.query);
  std::string acct = formValue(q, "account"), device = formValue(q, "device");
  AccountRec* a = account(acct);
  bool listed = false;
  if (a)
    for (const DeviceRec& d : a->devices) listed = listed || d.id == device;
  if (!listed) {
    // A device that was removed, or whose account is gone, is told so for good.
    bool removed = !a || a->removed.contains(device);
    *refusal = removed ? errorRes(403, "this device was removed from the account")
                       : errorRes(404, "unknown device");
    return std::nullopt;
  }
  auto conn = std::make_shared<Conn>();
  conn->account = acct;
  conn->device = device;
  // Fresh for each connection, so a signature made for one does not verify on another.
  conn->nonce = randText(24);
  WsAccept acc;
  acc.onOpen = [conn](const std::shared_ptr<WsPeer>& p) {
    conn->peer = p;
    p->send(true, dumpJson(Json{{"t", "challenge"}, {"nonce", conn->nonce}}));
  };
  acc.onMessage = [this, conn](const std::shared_ptr<WsPeer>&, bool, const std::string& data) { onMessage(conn, data); };
  acc.onClose = [this, conn](const std::shared_ptr<WsPeer>&) {
    auto it = conns_.find(conn->device);
    // Only the connection that conns_ holds may clear the entry: one that never passed the
    // challenge, or was replaced by a newer one, must not take the newer one offline.
    if (it == conns_.end() || it->second != conn) return;
    conns_.erase(it);
    if (AccountRec* a = account(conn->account)) {
      for (DeviceRec& d : a->devices)
        if (d.id == conn->device) d.lastSeen = nowSeconds();
      save();
    }
    pushDevices(conn->account);
  };
  return acc;
}

void Service::onMessage(const std::shared_ptr<Conn>& c, const std::string& text) {
  if (c->ready && text == "ping") {
    c->peer->send(true, "pong");
    return;
  }
  auto m = parseJson(text);
  if (!m || !m->is_object()) return;
  std::string t = jstr(*m, "t");
  if (!c->ready) {
    // Looked up again, since the device or its account may have been removed between the upgrade
    // and this message.
    AccountRec* a = account(c->account);
    const DeviceRec* dev = nullptr;
    if (a)
      for (const DeviceRec& d : a->devices)
        if (d.id == c->device) dev = &d;
    // The first JSON object must be a valid auth; anything else ends the connection. The dev test
    // comes before verifySig, which reads dev->pub.
    if (t != "auth" || !dev || !verifySig(dev->pub, authText(c->nonce, c->account, c->device), jstr(*m, "sig"))) {
      c->peer->send(true, dumpJson(Json{{"t", "error"}, {"err", "the device key did not match"}}));
      c->peer->close(1008);
      return;
    }
    // A newer connection of the same device replaces the older one.
    if (auto old = conns_.find(c->device); old != conns_.end()) old->second->peer->drop();
    c->ready = true;
    // The entry must be in place before devicesJson runs, so that the device sees itself online in
    // its first list.
    conns_[c->device] = c;
    c->peer->send(true, dumpJson(Json{{"t", "ready"}, {"devices", devicesJson(*a)}}));
    pushDevices(c->account, c->device);
    return;
  }
  if (t == "signal") {
    auto to = conns_.find(jstr(*m, "to"));
    // A signal to a device that is offline or on another account is dropped without an answer.
    if (to == conns_.end() || to->second->account != c->account) return;
    // The signal's data goes on as the text that came: a tree is never
    // written again (or copied) for another device.
    std::string out = R"({"t":"signal","from":)";
    // The sender is taken from the connection, so a "from" field in the message itself has no
    // effect.
    appendJsonString(out, c->device);
    if (auto d = jrawMember(*m, text, "data")) {
      out += R"(,"data":)";
      out += *d;
    }
    out += '}';
    to->second->peer->send(true, out);
    return;
  }
  if (!jstr(*m, "rid").empty()) request(c, *m);
}

// Runs one request of a verified device and answers with its rid. answer sends the shared reply
// object, so a branch must put its own fields, such as the relay's id and token, in before calling
// it.
void Service::request(const std::shared_ptr<Conn>& c, const Json& m) {
  std::string t = jstr(m, "t");
  Json reply = Json::object();
  reply["t"] = "reply";
  reply["rid"] = jstr(m, "rid");
  auto answer = [&](bool ok, const std::string& err = {}) {
    reply["ok"] = ok;
    if (!err.empty()) reply["err"] = err;
    c->peer->send(true, dumpJson(reply));
  };
  AccountRec* a = account(c->account);
  if (!a) return answer(false, "This account no longer exists.");
  if (t == "remove") {
    std::string id = jstr(m, "id");
    auto it = std::find_if(a->devices.begin(), a->devices.end(), [&](const DeviceRec& d) { return d.id == id; });
    if (it == a->devices.end()) return answer(false, "That device is not on this account.");
    a->devices.erase(it);
    a->removed.insert(id);
    save();
    std::printf("remove %s %s\n", a->id.c_str(), id.c_str());
    std::fflush(stdout);
    answer(true);
    if (id != c->device) removeConn(id);
    pushDevices(a->id, id);
    return;
  }
  if (t == "rename") {
    std::string name = jstr(m, "name");
    if (name.empty() || name.size() > 64) return answer(false, "Use a name of 1 to 64 characters.");
    for (DeviceRec& d : a->devices)
      if (d.id == c->device) d.name = name;
    save();
    answer(true);
    // The renamed device too: its own row shows the name from this list.
    pushDevices(a->id, {});
    return;
  }
  if (t == "delete_account") {
    // Copied because the erase below destroys *a; the ids of the other devices must be gathered
    // before it for the same reason.
    std::string id = a->id;
    std::vector<std::string> others;
    for (const DeviceRec& d : a->devices)
      if (d.id != c->device) others.push_back(d.id);
    accounts_.erase(id);
    std::erase_if(tokens_, [&](const auto& x) { return x.second.account == id; });
    save();
    answer(true);
    for (const auto& d : others) removeConn(d);
    return;
  }
  if (t == "token") {
    const TokenRec* tok = token(jstr(m, "token"));
    if (!tok || tok->account != a->id) return answer(false, "That account token is not valid.");
    return answer(true);
  }
  // Opens a room for two connected devices of one account and hands each its own token; both then
  // come to /v1/relay with the room's id and that token.
  if (t == "relay") {
    auto to = conns_.find(jstr(m, "to"));
    if (to == conns_.end() || to->second->account != a->id || to->first == c->device)
      return answer(false, "That device is not connected to the service.");
    auto room = std::make_shared<Room>();
    room->id = randText(12);
    room->tokens[0] = randText(24);
    room->tokens[1] = randText(24);
    rooms_[room->id] = room;
    // A weak pointer lets a room that closed earlier be freed before the timer fires; the timer
    // then finds nothing to do.
    std::weak_ptr<Room> weak = room;
    srv_.after(std::chrono::seconds(set_.roomSeconds), [this, weak] {
      auto r = weak.lock();
      if (!r || r->paired) return;
      for (auto& s : r->side)
        if (s) s->close(1000);
      rooms_.erase(r->id);
    });
    to->second->peer->send(true, dumpJson(Json{{"t", "relay"}, {"from", c->device}, {"id", room->id}, {"token", room->tokens[1]}}));
    reply["id"] = room->id;
    reply["token"] = room->tokens[0];
    return answer(true);
  }
  answer(false, "unknown request \"" + t + "\"");
}

std::optional<WsAccept> Service::relay(const HttpReq& req, HttpRes* refusal) {
  auto q = formDecode(req.query);
  auto it = rooms_.find(formValue(q, "room"));
  std::string tok = formValue(q, "t");
  int side = -1;
  // The token decides the side. An unknown room, a wrong token and a side already open all get the
  // same 404.
  if (it != rooms_.end() && !tok.empty())
    for (int i = 0; i < 2; ++i)
      if (it->second->tokens[i] == tok && !it->second->side[i]) side = i;
  if (side < 0) {
    *refusal = errorRes(404, "no such room");
    return std::nullopt;
  }
  auto room = it->second;
  WsAccept acc;
  acc.maxMessage = 2 << 20;
  acc.onOpen = [this, room, side](const std::shared_ptr<WsPeer>& p) {
    room->side[side] = p;
    // Whichever side opens second pairs the room, so the order of arrival does not matter. "ready"
    // tells both that binary messages now pass; those sent earlier are discarded.
    if (room->side[0] && room->side[1]) {
      room->paired = true;
      if (!set_.relayRecord.empty())
        for (int i = 0; i < 2; ++i)
          room->record[i] = UniqueFd(::open((set_.relayRecord + "/" + room->id + "." + std::to_string(i)).c_str(),
                                            O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      room->side[0]->send(true, "ready");
      room->side[1]->send(true, "ready");
    }
  };
  acc.onMessage = [this, room, side](const std::shared_ptr<WsPeer>& p, bool text, const std::string& data) {
    if (!room->paired || text) return;
    auto& other = room->side[1 - side];
    if (!other) return;
    if (room->record[side]) (void)writeAll(room->record[side].get(), data);
    other->send(false, data);
    // A side that does not read keeps the other from sending more: the
    // room holds at most its queue and one message per side.
    if (other->queued() >= set_.relayQueue) {
      room->held[side] = true;
      p->pause();
    }
  };
  acc.onDrained = [room, side](const std::shared_ptr<WsPeer>&) {
    // This side's queue is empty, so it is the other side's reading that resumes: held[o] was set
    // when o filled this queue.
    int o = 1 - side;
    if (!room->held[o]) return;
    room->held[o] = false;
    if (room->side[o]) room->side[o]->resume();
  };
  acc.onClose = [this, room, side](const std::shared_ptr<WsPeer>&) {
    // Cleared before the other side is closed, so that side's own onClose finds no peer left to
    // close. The second erase of the room then does nothing.
    room->side[side].reset();
    if (auto other = room->side[1 - side]) other->close(1000);
    rooms_.erase(room->id);
  };
  return acc;
}

}  // namespace tdxs
