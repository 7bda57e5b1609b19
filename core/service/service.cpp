#include "core/service/service.h"

#include "core/id/encoding.h"
#include "core/kit/json.h"
#include "core/kit/log.h"
#include "core/kit/utf8.h"
#include "core/service/url.h"
#include "core/service/websocket.h"

namespace tdx {

const char* const kDefaultServiceBase = "https://rendezvous.tandrelle.app";

const Error& errRemoved() {
  static const Error e("this device was removed from the account", Kind::Removed);
  return e;
}

// ---- messages ---------------------------------------------------------------

std::string SvcMsg::encode() const {
  Json j = Json::object();
  j["t"] = Type;
  putStr(j, "nonce", Nonce);
  putStr(j, "sig", Signature);
  putStr(j, "to", To);
  putStr(j, "from", From);
  if (!Data.empty()) {
    auto d = parseJson(Data);
    // Data is JSON by contract; text that is not goes as a string rather than be lost.
    j["data"] = d ? *d : Json(Data);
  }
  putStr(j, "id", Id);
  putStr(j, "name", Name);
  putStr(j, "rid", RequestId);
  putBool(j, "ok", Ok);
  putStr(j, "err", Err);
  if (!Devices.empty()) {
    Json list = Json::array();
    for (const Device& d : Devices) list.push_back(d.toJson());
    j["devices"] = std::move(list);
  }
  putStr(j, "token", Token);
  return dumpJson(j);
}

Result<SvcMsg> SvcMsg::parse(std::string_view text) {
  auto j = parseJson(text);
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail("json: cannot unmarshal " + std::string(j->type_name()) + " into a message");
  SvcMsg m;
  m.Type = jstr(*j, "t");
  m.Nonce = jstr(*j, "nonce");
  m.Signature = jstr(*j, "sig");
  m.To = jstr(*j, "to");
  m.From = jstr(*j, "from");
  // "data" is handed on as it arrived: never written again from the tree.
  if (const Json* d = jfind(*j, "data"); d && !d->is_null())
    if (auto raw = jrawMember(*j, text, "data")) m.Data = std::string(*raw);
  m.Id = jstr(*j, "id");
  m.Name = jstr(*j, "name");
  m.RequestId = jstr(*j, "rid");
  m.Ok = jbool(*j, "ok");
  m.Err = jstr(*j, "err");
  if (const Json* d = jfind(*j, "devices"); d && d->is_array()) {
    m.hasDevices = true;
    for (const Json& x : *d)
      if (x.is_object()) m.Devices.push_back(Device::fromJson(x));
  }
  m.Token = jstr(*j, "token");
  return m;
}

// ---- pure pieces --------------------------------------------------------------

Dur Backoff::next(Dur lasted) {
  if (lasted > s_.longSession) delay_ = s_.firstRetry;
  Dur wait = delay_;
  if (delay_ < s_.doubleBelow) delay_ *= 2;
  return wait;
}

Result<std::string> connectUrl(const std::string& base, const std::string& account, const std::string& device) {
  auto u = parseUrl(base);
  if (!u) return fail(u.error());
  // A secure base keeps TLS: "wss" stays "wss" as "https" becomes it.
  u->scheme = (u->scheme == "https" || u->scheme == "wss") ? "wss" : "ws";
  u->path = "/v1/connect";
  u->query = formEncode({{"account", account}, {"device", device}});
  return u->text();
}

std::string authText(const std::string& nonce, const std::string& account, const std::string& device) {
  return "tdx-auth-v1\n" + nonce + "\n" + account + "\n" + device;
}

static std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// ---- the client -----------------------------------------------------------------

std::shared_ptr<Service> StartService(ServiceHost& e, const std::string& base, ServiceSettings s) {
  std::string account = e.accountID();
  std::string b = trimSlashes(base.empty() ? std::string(kDefaultServiceBase) : base);
  auto svc = std::make_shared<Service>(e, std::move(b), std::move(account), s);
  svc->loop_.start("service", [raw = svc.get()] { raw->run(); });
  return svc;
}

Service::Service(ServiceHost& e, std::string base, std::string account, ServiceSettings s)
    : e_(e), base_(std::move(base)), account_(std::move(account)), set_(s), clock_(*set_.clock),
      ctx_(Context::background().withCancel()) {}

Service::~Service() {
  Close();
  join();
}

void Service::join() { loop_.join(); }

void Service::Close() {
  std::shared_ptr<WsConn> ws;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    ws = ws_;
  }
  // The closing frame goes out before the cancel tears the connection down.
  if (ws) ws->close(1000);
  ctx_.cancel();
}

std::pair<bool, std::string> Service::Connected() const {
  std::lock_guard lk(mu_);
  return {connected_, lastErr_};
}

uint64_t Service::generation() const {
  std::lock_guard lk(mu_);
  return gen_;
}

Status Service::write(const Context& ctx, WsConn& ws, const SvcMsg& m) {
  return ws.write(WsMessage{true, m.encode()}, ctx);
}

Status Service::Send(const std::string& deviceId, const std::string& data) {
  std::shared_ptr<WsConn> ws;
  {
    std::lock_guard lk(mu_);
    if (!connected_ || !ws_) return fail("not connected to the service");
    ws = ws_;
  }
  SvcMsg m;
  m.Type = "signal";
  m.To = deviceId;
  m.Data = data;
  return write(Context::background().withTimeout(set_.signalWrite), *ws, m);
}

Result<SvcMsg> Service::Request(const Context& ctx, SvcMsg m) {
  std::shared_ptr<WsConn> ws;
  auto q = std::make_shared<Slot<SvcMsg>>();
  {
    std::lock_guard lk(mu_);
    if (!connected_ || !ws_) return fail("not connected to the service");
    m.RequestId = std::to_string(rid_.fetch_add(1) + 1);
    waiters_[m.RequestId] = q;
    ws = ws_;
  }
  struct Forget {
    Service* s;
    std::string rid;
    ~Forget() {
      std::lock_guard lk(s->mu_);
      s->waiters_.erase(rid);
    }
  } forget{this, m.RequestId};
  if (auto st = write(ctx, *ws, m); !st) return fail(st.error());
  auto reply = q->takeUntil(ctx.deadline(), &ctx.doneSignal());
  if (!reply) return fail(ctx.err());
  if (!reply->Ok) return fail(reply->Err.empty() ? std::string("the service refused the request") : reply->Err);
  return std::move(*reply);
}

Result<RelayRoom> Service::requestRelay(const std::string& deviceId) {
  SvcMsg m;
  m.Type = "relay";
  m.To = deviceId;
  auto reply = Request(Context::background().withTimeout(set_.relay.request), std::move(m));
  if (!reply) return fail(reply.error());
  return RelayRoom{reply->Id, reply->Token};
}

Result<std::unique_ptr<Stream>> Service::joinRoom(const std::string& room, const std::string& token,
                                                  const Context& life) {
  return dialRoom(base_, room, token, life, set_.relay, WsDialOptions{set_.caFile});
}

void Service::run() {
  Backoff backoff(set_);
  for (;;) {
    if (ctx_.done()) break;
    Mono start = clock_.mono();
    Status st = session();
    Error err = st ? Error("session ended") : st.error();
    std::map<std::string, std::shared_ptr<Slot<SvcMsg>>> waiting;
    {
      std::lock_guard lk(mu_);
      connected_ = false;
      lastErr_ = err.text();
      waiting.swap(waiters_);
    }
    // A request whose connection is gone gets no reply: it ends now, not at
    // its deadline.
    for (const auto& [rid, q] : waiting) {
      SvcMsg gone;
      gone.Err = "not connected to the service";
      q->post(gone);
    }
    e_.hubLost(this);
    bool closed;
    {
      std::lock_guard lk(mu_);
      closed = closed_;
    }
    if (err.is(errRemoved()) || ctx_.done() || closed) break;
    logLine("service: {}", err.text());
    Dur wait = backoff.next(clock_.mono() - start);
    if (ctx_.doneSignal().waitFor(wait, clock_)) break;
  }
  done_.close();
}

Status Service::session() {
  auto url = connectUrl(base_, account_, e_.ID());
  if (!url) return fail(url.error());
  int refused = 0;
  auto dialed = WsConn::dial(*url, ctx_.withTimeout(set_.open), &refused, WsDialOptions{set_.caFile});
  if (!dialed) {
    if (refused == 403) {
      e_.markRemoved();
      return fail(errRemoved());
    }
    return fail(dialed.error());
  }
  std::shared_ptr<WsConn> ws = std::move(*dialed);
  ws->setReadLimit(set_.maxMessage);
  // Every way out of a session ends its connection at once.
  struct Abort {
    std::shared_ptr<WsConn> ws;
    ~Abort() { ws->abort(); }
  } abortOnExit{ws};

  SvcMsg ready;
  {
    Context hs = ctx_.withTimeout(set_.handshake);
    auto first = ws->read(hs);
    if (!first) return fail(first.error());
    auto m = SvcMsg::parse(first->data);
    if (!m) return fail(m.error());
    if (m->Type == "removed") {
      e_.markRemoved();
      return fail(errRemoved());
    }
    if (m->Type != "challenge" || m->Nonce.empty()) return fail("unexpected " + quoteText(m->Type));
    std::string text = authText(m->Nonce, account_, e_.ID());
    Bytes sig = e_.identity()->Sign(text.data(), text.size());
    SvcMsg auth;
    auth.Type = "auth";
    auth.Signature = base64UrlEncode(sig);
    if (auto w = write(hs, *ws, auth); !w) return fail(w.error());
    auto second = ws->read(hs);
    if (!second) return fail(second.error());
    auto r = SvcMsg::parse(second->data);
    if (!r) return fail(r.error());
    if (r->Type == "removed") {
      e_.markRemoved();
      return fail(errRemoved());
    }
    if (r->Type != "ready") return fail("sign-in to the service failed: " + r->Err);
    ready = std::move(*r);
  }

  {
    std::lock_guard lk(mu_);
    ws_ = ws;
    connected_ = true;
    lastErr_.clear();
    ++gen_;
  }
  e_.SetDevices(ready.Devices);
  e_.setHub(shared_from_this());

  Context alive = ctx_.withCancel();
  Task pinger("service-ping", [this, alive, ws] { keepAlive(alive, ws); });
  struct StopPing {
    Context c;
    ~StopPing() { c.cancel(); }
  } stopPing{alive};

  for (;;) {
    auto msg = ws->read(ctx_);
    if (!msg) return fail(msg.error());
    if (msg->data == "pong") continue;
    auto m = SvcMsg::parse(msg->data);
    if (!m) {
      debugf("service: unreadable message ({} bytes): {}", msg->data.size(), m.error().text());
      continue;
    }
    debugf("service <- {} from {} ({} bytes)", m->Type, m->From, msg->data.size());
    if (m->Type == "removed") {
      e_.markRemoved();
      return fail(errRemoved());
    }
    dispatch(*m);
  }
}

void Service::dispatch(const SvcMsg& m) {
  if (m.Type == "signal") {
    if (!m.From.empty() && !m.Data.empty()) e_.onSignal(m.From, m.Data);
  } else if (m.Type == "devices") {
    e_.SetDevices(m.Devices);
  } else if (m.Type == "relay") {
    e_.onServiceRelay(m.From, m.Id, m.Token);
  } else if (m.Type == "reply") {
    std::shared_ptr<Slot<SvcMsg>> q;
    {
      std::lock_guard lk(mu_);
      auto it = waiters_.find(m.RequestId);
      if (it != waiters_.end()) {
        q = it->second;
        waiters_.erase(it);
      }
    }
    if (q) q->post(m);
  }
}

void Service::keepAlive(const Context& ctx, std::shared_ptr<WsConn> ws) {
  while (!ctx.doneSignal().waitFor(set_.ping, clock_)) {
    // A failed write shows itself as a read error of the message loop.
    (void)ws->write(WsMessage{true, "ping"}, ctx.withTimeout(set_.pingWrite));
  }
}

}  // namespace tdx
