/*
 * Keeps one signed-in WebSocket to the rendezvous service and dials again after a loss, until
 * Close or the device's removal from the account. run calls session over and over; session dials,
 * signs the challenge, publishes the connection and passes incoming messages to dispatch. Send and
 * Request write on the published connection; Request also leaves a slot in waiters_, which
 * dispatch fills with the reply or run fills when the session ends. mu_ guards the connection, its
 * state and the waiters. The object must live in a shared_ptr, as StartService makes it, because
 * session hands itself to the host as the hub.
 */
#include "core/service/service.h"

#include "core/id/encoding.h"
#include "core/kit/json.h"
#include "core/kit/log.h"
#include "core/kit/utf8.h"
#include "core/service/url.h"
#include "core/service/websocket.h"
#include "core/kit/text_table.h"

namespace tdx {

const char* const kDefaultServiceBase = "https://rendezvous.tandrelle.app";

const Error& errRemoved() {
  static const Error e("this device was removed from the account", Kind::Removed);
  return e;
}

// ---- messages ---------------------------------------------------------------

namespace {

// Other has no row here: it stands for a word the table lacks, which SvcMsg keeps in otherType so
// that typeText can still show it.
constexpr std::pair<SvcType, std::string_view> kSvcTypes[] = {
    {SvcType::None, ""},
    {SvcType::Challenge, "challenge"},
    {SvcType::Auth, "auth"},
    {SvcType::Ready, "ready"},
    {SvcType::Error, "error"},
    {SvcType::Removed, "removed"},
    {SvcType::Signal, "signal"},
    {SvcType::Devices, "devices"},
    {SvcType::Relay, "relay"},
    {SvcType::Reply, "reply"},
    {SvcType::Rename, "rename"},
    {SvcType::Remove, "remove"},
    {SvcType::DeleteAccount, "delete_account"},
    {SvcType::Token, "token"},
};

}  // namespace

std::string_view svcTypeText(SvcType t) {
  return textOf(kSvcTypes, t);
}

SvcType svcTypeFrom(std::string_view text) {
  return fromText(kSvcTypes, text, SvcType::Other);
}

std::string SvcMsg::typeText() const {
  return type == SvcType::Other ? otherType : std::string(svcTypeText(type));
}

std::string SvcMsg::encode() const {
  Json j = Json::object();
  j["t"] = typeText();
  putStr(j, "nonce", nonce);
  putStr(j, "sig", signature);
  putStr(j, "to", to);
  putStr(j, "from", from);
  if (!data.empty()) {
    auto d = parseJson(data);
    // The data is JSON by contract; text that is not goes as a string rather than be lost.
    j["data"] = d ? *d : Json(data);
  }
  putStr(j, "id", id);
  putStr(j, "name", name);
  putStr(j, "rid", requestId);
  putBool(j, "ok", ok);
  putStr(j, "err", err);
  // An empty list is not written, so parsing this text again leaves hasDevices unset.
  if (!devices.empty()) {
    Json list = Json::array();
    for (const Device& d : devices) list.push_back(d.toJson());
    j["devices"] = std::move(list);
  }
  putStr(j, "token", token);
  return dumpJson(j);
}

Result<SvcMsg> SvcMsg::parse(std::string_view text) {
  auto j = parseJson(text);
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail("json: cannot unmarshal " + std::string(j->type_name()) + " into a message");
  SvcMsg m;
  std::string t = jstr(*j, "t");
  m.type = svcTypeFrom(t);
  if (m.type == SvcType::Other) m.otherType = std::move(t);
  m.nonce = jstr(*j, "nonce");
  m.signature = jstr(*j, "sig");
  m.to = jstr(*j, "to");
  m.from = jstr(*j, "from");
  // "data" is handed on as it arrived: never written again from the tree.
  if (const Json* d = jfind(*j, "data"); d && !d->is_null())
    if (auto raw = jrawMember(*j, text, "data")) m.data = std::string(*raw);
  m.id = jstr(*j, "id");
  m.name = jstr(*j, "name");
  m.requestId = jstr(*j, "rid");
  m.ok = jbool(*j, "ok");
  m.err = jstr(*j, "err");
  if (const Json* d = jfind(*j, "devices"); d && d->is_array()) {
    // Tells a list that arrived empty from no list at all. Entries that are not objects are passed
    // over.
    m.hasDevices = true;
    for (const Json& x : *d)
      if (x.is_object()) m.devices.push_back(Device::fromJson(x));
  }
  m.token = jstr(*j, "token");
  return m;
}

// ---- pure pieces --------------------------------------------------------------

Dur Backoff::next(Dur lasted) {
  // A session that lasted longer than longSession starts the waits afresh; shorter ones go on from
  // the last delay.
  if (lasted > s_.longSession) delay_ = s_.firstRetry;
  Dur wait = delay_;
  // The limit is tested before doubling, so the wait can pass it once. For example, a first retry
  // of 1 s and a limit of 30 s give 1, 2, 4, 8, 16, 32, 32.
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

// The exact bytes that session signs. The nonce ties the signature to one challenge, and the two
// IDs tie it to this account and device.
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
  // Started only once the shared_ptr exists, since session calls shared_from_this. The task holds
  // a plain pointer and so does not keep the Service alive; the destructor joins it instead.
  svc->loop_.start("service", [raw = svc.get()] { raw->run(); });
  return svc;
}

// Holds the host by reference, so the host must outlive the Service. set_.clock is dereferenced
// here and must not be null.
Service::Service(ServiceHost& e, std::string base, std::string account, ServiceSettings s)
    : e_(e), base_(std::move(base)), account_(std::move(account)), set_(s), clock_(*set_.clock),
      ctx_(Context::background().withCancel()) {}

Service::~Service() {
  // Close comes first, as join alone would wait for a loop that nothing has told to stop.
  Close();
  join();
}

void Service::join() { loop_.join(); }

void Service::Close() {
  std::shared_ptr<WsConn> ws;
  {
    std::lock_guard lk(mu_);
    // Set even when there is no connection, so that run also stops between two sessions.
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
    // The copy keeps the connection object alive after the lock is released, even if run moves on
    // to a new session. Success means only that the message was written; no reply is awaited.
    ws = ws_;
  }
  SvcMsg m;
  m.type = SvcType::Signal;
  m.to = deviceId;
  m.data = data;
  return write(Context::background().withTimeout(set_.signalWrite), *ws, m);
}

// Sends m under a fresh request id and blocks until its reply, the context's end or the loss of
// the connection. The check of connected_ and the entry in waiters_ share one lock with run's
// clean-up, so a slot cannot slip in after that clean-up and miss its wake-up. The slot is entered
// before the write, so even a very quick reply finds it.
Result<SvcMsg> Service::Request(const Context& ctx, SvcMsg m) {
  std::shared_ptr<WsConn> ws;
  auto q = std::make_shared<Slot<SvcMsg>>();
  {
    std::lock_guard lk(mu_);
    if (!connected_ || !ws_) return fail("not connected to the service");
    m.requestId = std::to_string(rid_.fetch_add(1) + 1);
    waiters_[m.requestId] = q;
    ws = ws_;
  }
  // Removes the slot on every way out, so a reply that comes after a timeout finds no waiter and
  // is dropped. When dispatch or run has already taken the slot, the erase does nothing.
  struct Forget {
    Service* s;
    std::string rid;
    ~Forget() {
      std::lock_guard lk(s->mu_);
      s->waiters_.erase(rid);
    }
  } forget{this, m.requestId};
  if (auto st = write(ctx, *ws, m); !st) return fail(st.error());
  auto reply = q->takeUntil(ctx.deadline(), &ctx.doneSignal());
  if (!reply) return fail(ctx.err());
  if (!reply->ok) return fail(reply->err.empty() ? std::string("the service refused the request") : reply->err);
  return std::move(*reply);
}

Result<RelayRoom> Service::requestRelay(const std::string& deviceId) {
  SvcMsg m;
  m.type = SvcType::Relay;
  m.to = deviceId;
  auto reply = Request(Context::background().withTimeout(set_.relay.request), std::move(m));
  if (!reply) return fail(reply.error());
  // The reply carries the room in id and its key in token, the same fields that dispatch reads
  // from a Relay message on the other device.
  return RelayRoom{reply->id, reply->token};
}

Result<std::unique_ptr<Stream>> Service::joinRoom(const std::string& room, const std::string& token,
                                                  const Context& life) {
  // Opens a connection of its own to the same base, so the room does not depend on ws_. life
  // decides when it ends, not this client's context.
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
      // Taken in the same locked step that clears connected_; the slots are then filled without
      // the lock held.
      waiting.swap(waiters_);
    }
    // A request whose connection is gone gets no reply: it ends now, not at
    // its deadline.
    for (const auto& [rid, q] : waiting) {
      SvcMsg gone;
      gone.err = "not connected to the service";
      q->post(gone);
    }
    // Also called when the session failed before setHub, so the host has to compare the pointer
    // with the hub it holds. mu_ is not held during the call.
    e_.hubLost(this);
    bool closed;
    {
      std::lock_guard lk(mu_);
      closed = closed_;
    }
    // Removal is final. Other errors, a refused dial included, lead to another try.
    if (err.is(errRemoved()) || ctx_.done() || closed) break;
    logLine("service: {}", err.text());
    // The time counts from before the dial, so a slow connection attempt is part of it.
    Dur wait = backoff.next(clock_.mono() - start);
    if (ctx_.doneSignal().waitFor(wait, clock_)) break;
  }
  done_.close();
}

// Runs one connection from dial to loss on the loop's thread and returns only with an error. A
// removal can show itself as status 403 at the dial, in place of the challenge, as the answer to
// the signature or later in the message loop; each case tells the host and returns errRemoved,
// which stops run.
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
    // One deadline covers the challenge, the signed answer and the service's verdict together.
    Context hs = ctx_.withTimeout(set_.handshake);
    auto first = ws->read(hs);
    if (!first) return fail(first.error());
    auto m = SvcMsg::parse(first->data);
    if (!m) return fail(m.error());
    if (m->type == SvcType::Removed) {
      e_.markRemoved();
      return fail(errRemoved());
    }
    if (m->type != SvcType::Challenge || m->nonce.empty()) return fail("unexpected " + quoteText(m->typeText()));
    std::string text = authText(m->nonce, account_, e_.ID());
    Bytes sig = e_.identity()->Sign(text.data(), text.size());
    SvcMsg auth;
    auth.type = SvcType::Auth;
    auth.signature = base64UrlEncode(sig);
    if (auto w = write(hs, *ws, auth); !w) return fail(w.error());
    auto second = ws->read(hs);
    if (!second) return fail(second.error());
    auto r = SvcMsg::parse(second->data);
    if (!r) return fail(r.error());
    if (r->type == SvcType::Removed) {
      e_.markRemoved();
      return fail(errRemoved());
    }
    if (r->type != SvcType::Ready) return fail("sign-in to the service failed: " + r->err);
    ready = std::move(*r);
  }

  {
    // Published only after Ready, so Send and Request cannot write into the handshake. gen_ rises
    // once for each session that gets this far.
    std::lock_guard lk(mu_);
    ws_ = ws;
    connected_ = true;
    lastErr_.clear();
    ++gen_;
  }
  // The host gets the device list and the hub before the loop below reads the first signal.
  e_.SetDevices(ready.devices);
  e_.setHub(shared_from_this());

  Context alive = ctx_.withCancel();
  Task pinger("service-ping", [this, alive, ws] { keepAlive(alive, ws); });
  // Declared after pinger and so destroyed before it: the cancel reaches keepAlive before the task
  // is torn down.
  struct StopPing {
    Context c;
    ~StopPing() { c.cancel(); }
  } stopPing{alive};

  for (;;) {
    auto msg = ws->read(ctx_);
    if (!msg) return fail(msg.error());
    // The plain-text answer to keepAlive's "ping"; it is not JSON and would fail to parse.
    if (msg->data == "pong") continue;
    auto m = SvcMsg::parse(msg->data);
    if (!m) {
      debugf("service: unreadable message ({} bytes): {}", msg->data.size(), m.error().text());
      // One unreadable message is skipped and does not cost the session.
      continue;
    }
    debugf("service <- {} from {} ({} bytes)", m->typeText(), m->from, msg->data.size());
    if (m->type == SvcType::Removed) {
      e_.markRemoved();
      return fail(errRemoved());
    }
    dispatch(*m);
  }
}

// Runs on the loop's thread, so a slow host method holds back the next message. A host method must
// not wait here for a Request, because its reply could only be read by this same thread.
void Service::dispatch(const SvcMsg& m) {
  switch (m.type) {
    case SvcType::Signal:
      if (!m.from.empty() && !m.data.empty()) e_.onSignal(m.from, m.data);
      break;
    case SvcType::Devices:
      e_.SetDevices(m.devices);
      break;
    case SvcType::Relay:
      e_.onServiceRelay(m.from, m.id, m.token);
      break;
    case SvcType::Reply: {
      std::shared_ptr<Slot<SvcMsg>> q;
      {
        std::lock_guard lk(mu_);
        auto it = waiters_.find(m.requestId);
        if (it != waiters_.end()) {
          q = it->second;
          // Taken out under the lock and filled outside it. A second reply with the same id finds
          // nothing and is ignored.
          waiters_.erase(it);
        }
      }
      if (q) q->post(m);
      break;
    }
    default:
      break;
  }
}

void Service::keepAlive(const Context& ctx, std::shared_ptr<WsConn> ws) {
  // waitFor gives false when the ping interval has passed and true once the context has ended,
  // which leaves the loop without a last ping.
  while (!ctx.doneSignal().waitFor(set_.ping, clock_)) {
    // A failed write shows itself as a read error of the message loop.
    (void)ws->write(WsMessage{true, "ping"}, ctx.withTimeout(set_.pingWrite));
  }
}

}  // namespace tdx
