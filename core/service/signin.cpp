/*
 * Signs a user in through the system browser and a small HTTP server on the loopback address.
 * StartSignIn opens the listeners, builds the provider's URL and starts the I/O thread. The
 * browser's return reaches handle, which settles the outcome from the query or asks for a code
 * exchange, run in a task. After the page is written, finish records the first outcome and wakes
 * Wait. Connections, acceptors and the closing flag belong to the I/O thread once it runs; the
 * outcome fields are guarded by mu_.
 */
#include <utility>  // before Asio under C++20

#include "core/service/signin.h"

#include <gnutls/crypto.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <list>

#include "core/id/encoding.h"
#include "core/kit/budget.h"
#include "core/kit/json.h"
#include "core/kit/task.h"
#include "core/service/account.h"
#include "core/service/http.h"
#include "core/service/url.h"

#ifndef TDX_GOOGLE_CLIENT_ID
#define TDX_GOOGLE_CLIENT_ID ""
#endif
#ifndef TDX_GOOGLE_CLIENT_SECRET
#define TDX_GOOGLE_CLIENT_SECRET ""
#endif
#ifndef TDX_APPLE_CLIENT_ID
#define TDX_APPLE_CLIENT_ID ""
#endif
#ifndef TDX_MICROSOFT_CLIENT_ID
#define TDX_MICROSOFT_CLIENT_ID ""
#endif

namespace tdx {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = beast::error_code;

namespace {

// The providers this build knows; the client identifiers are settings of
// the build, and a provider without one is not offered.
std::string builtInProviders() {
  Json list = Json::array();
  // Writes each entry in the JSON shape that Providers() parses, so the built-in list and an
  // override go through the same reader.
  auto add = [&](const char* id, const char* name, const char* auth, const char* token, const char* client,
                 const char* secret, std::vector<std::string> scopes, const char* loopback, bool relay) {
    Json p = Json::object();
    p["id"] = id;
    p["name"] = name;
    p["auth_url"] = auth;
    putStr(p, "token_url", token);
    p["client_id"] = client;
    putStr(p, "client_secret", secret);
    p["scopes"] = scopes;
    p["loopback"] = loopback;
    putBool(p, "relay", relay);
    list.push_back(p);
  };
  add("google", "Google", "https://accounts.google.com/o/oauth2/v2/auth", "https://oauth2.googleapis.com/token",
      TDX_GOOGLE_CLIENT_ID, TDX_GOOGLE_CLIENT_SECRET, {"openid", "email"}, "127.0.0.1", false);
  add("apple", "Apple", "https://appleid.apple.com/auth/authorize", "", TDX_APPLE_CLIENT_ID, "", {"email"},
      "127.0.0.1", true);
  add("microsoft", "Microsoft", "https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
      "https://login.microsoftonline.com/common/oauth2/v2.0/token", TDX_MICROSOFT_CLIENT_ID, "",
      {"openid", "profile", "email"}, "localhost", false);
  return dumpJson(list);
}

std::mutex providersMu;  // guards providersOverride
std::string providersOverride;

// Escapes in one pass, so the ampersand of an entity just written is not escaped again. Page text
// can come from the query (error_description), so it has to go through here before it is put into
// HTML.
std::string htmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

constexpr const char* kSignedIn = "You can close this tab and go back to Tandrelle.";

}  // namespace

namespace testing {
// Replaces the whole list, not single entries; an empty string brings the built-in list back.
void setProviders(const std::string& json) {
  std::lock_guard lk(providersMu);
  providersOverride = json;
}
}  // namespace testing

// Copies the text under the lock and parses it outside. Text that is not a JSON array gives an
// empty list, and an entry without a client_id is dropped.
std::vector<Provider> Providers() {
  std::string text;
  {
    std::lock_guard lk(providersMu);
    text = providersOverride.empty() ? builtInProviders() : providersOverride;
  }
  std::vector<Provider> out;
  auto j = parseJson(text);
  if (!j || !j->is_array()) return out;
  for (const Json& e : *j) {
    Provider p;
    p.id = jstr(e, "id");
    p.name = jstr(e, "name");
    p.authUrl = jstr(e, "auth_url");
    p.tokenUrl = jstr(e, "token_url");
    p.clientId = jstr(e, "client_id");
    p.clientSecret = jstr(e, "client_secret");
    for (const Json& s : jarr(e, "scopes"))
      if (s.is_string()) p.scopes.push_back(s.get<std::string>());
    p.loopback = jstr(e, "loopback");
    p.relay = jbool(e, "relay");
    if (!p.clientId.empty()) out.push_back(std::move(p));
  }
  return out;
}

// n counts random bytes, not characters: 24 bytes give 32 characters of text and 48 give 64.
std::string randToken(size_t n) {
  Bytes b(n);
  gnutls_rnd(GNUTLS_RND_RANDOM, b.data(), b.size());
  return base64UrlEncode(b);
}

// Picks a name to show from the token's payload: the email, else preferred_username. The signature
// is not checked here, so the result is a label and no proof of identity. A token without exactly
// two dots, or with an unreadable payload, gives an empty string.
std::string tokenDisplay(const std::string& idToken) {
  size_t a = idToken.find('.');
  if (a == std::string::npos) return {};
  size_t b = idToken.find('.', a + 1);
  if (b == std::string::npos || idToken.find('.', b + 1) != std::string::npos) return {};
  // For "aa.bb.cc", a is 2 and b is 5, so the payload is the 2 characters from index 3, "bb".
  auto payload = base64UrlDecode(idToken.substr(a + 1, b - a - 1));
  if (!payload) return {};
  auto j = parseJson(std::string(payload->begin(), payload->end()));
  if (!j || !j->is_object()) return {};
  std::string email = jstr(*j, "email");
  return email.empty() ? jstr(*j, "preferred_username") : email;
}

// Takes plain text and escapes it here; callers must not escape it beforehand.
std::string signInPage(const std::string& heading, const std::string& message) {
  std::string h = htmlEscape(heading), m = htmlEscape(message);
  return "<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"color-scheme\" content=\"light dark\">"
         "<title>" + h + "</title></head>"
         "<body style=\"font:16px/1.5 'Segoe UI Variable','Segoe UI',system-ui,sans-serif;display:grid;"
         "place-items:center;min-height:90vh;margin:0\"><div style=\"max-width:28rem;text-align:center\">"
         "<h1 style=\"font-weight:600;font-size:1.6rem\">" + h + "</h1><p>" + m + "</p></div></body></html>";
}

// ---- the loopback server ------------------------------------------------------------

struct SignInFlow::Answer {
  std::string heading, message;
  bool ends = false;  // the flow ends with token or err once the page is out
  std::string token;
  Error err;
  std::string exchangeCode;  // redeem this first; the outcome decides the page
};

struct SignInFlow::Server {
  struct Conn;
  explicit Server(size_t maxConns) : places({maxConns, maxConns}) {}
  // The open connections, oldest first, each holding a place; on the I/O
  // thread. Declared first: a connection still queued in ioc leaves the list
  // when ioc goes.
  Budget places;
  std::list<Conn*> conns;
  asio::io_context ioc{1};
  // A list, because each pending accept holds a reference to its acceptor and list elements stay
  // where they are when another is added.
  std::list<tcp::acceptor> acceptors;
  Task io;  // runs ioc; the flow's destructor joins it
  TaskGroup exchanges;
  Context ctx = Context::background().withCancel();  // ends running exchanges when the flow goes
  SignInFlow* flow = nullptr;
  bool closing = false;  // on the I/O thread

  // One browser connection. Its pending handlers hold the shared pointer that keeps it alive, so
  // when a handler returns without starting new work the connection is destroyed and leaves the
  // list.
  struct Conn : std::enable_shared_from_this<Conn> {
    Server* srv;
    beast::tcp_stream stream;
    // Kept across requests: bytes read past the end of one request are the start of the next.
    beast::flat_buffer buf;
    std::optional<http::request_parser<http::empty_body>> parser;
    Budget::Token place;
    std::list<Conn*>::iterator at;  // its entry in srv->conns while listed
    bool listed = false;
    // True while a read is pending; admit may drop a connection in this state, but not one busy
    // with an exchange or a page.
    bool waiting = false;  // for a request
    Conn(Server* s, tcp::socket sock, Budget::Token p) : srv(s), stream(std::move(sock)), place(std::move(p)) {
      at = srv->conns.insert(srv->conns.end(), this);
      listed = true;
    }
    ~Conn() { unlist(); }
    // Runs from drop() and again from the destructor; the flag keeps the list entry from being
    // erased twice.
    void unlist() {
      if (listed) srv->conns.erase(at);
      listed = false;
      place.release();
    }
    // Closes the connection now; its pending read ends with an error.
    void drop() {
      // Gives the place back at once, so that admit can take it without waiting for the aborted
      // read to release the connection.
      unlist();
      error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream.socket().close(ignored);
    }

    void read() {
      // A parser handles a single message, so each request needs a fresh one.
      parser.emplace();
      waiting = true;
      stream.expires_after(srv->flow->set_.headerRead);
      auto self = shared_from_this();
      http::async_read(stream, buf, *parser, [self](error_code ec, size_t) {
        self->waiting = false;
        if (ec) return;
        // The header deadline must not carry over: an exchange may outlast it, and the page write
        // that follows would then time out.
        self->stream.expires_never();
        self->request();
      });
    }

    void request() {
      const auto& req = parser->get();
      std::string target(req.target());
      size_t q = target.find('?');
      // "/?state=x" gives the path "/" and the query "state=x"; without a "?" the whole target is
      // the path.
      std::string path = target.substr(0, q), query = q == std::string::npos ? "" : target.substr(q + 1);
      bool keep = req.keep_alive();
      unsigned version = req.version();
      // Other paths, such as a browser's icon request, get a 404 and leave the flow as it is.
      if (path != "/") {
        write(http::status::not_found, "text/plain; charset=utf-8", "404 page not found\n", version, keep, nullptr);
        return;
      }
      Answer a = srv->flow->handle(query);
      if (a.exchangeCode.empty()) {
        reply(a, version, keep);
        return;
      }
      // The code exchange blocks on the network: it runs in a task and hands
      // its outcome back to the I/O thread.
      auto self = shared_from_this();
      srv->exchanges.spawn("sign-in-exchange", [self, a, version, keep]() mutable {
        Server* s = self->srv;
        auto t = s->flow->exchange(s->ctx.withTimeout(s->flow->set_.exchange), a.exchangeCode);
        a.ends = true;
        if (t) {
          a.heading = "Signed in";
          a.message = kSignedIn;
          a.token = *t;
        } else {
          a.heading = "Not signed in";
          a.message = t.error().text();
          a.err = t.error();
        }
        // The stream belongs to the I/O thread, so the task posts the reply there instead of
        // writing it.
        asio::post(s->ioc, [self, a, version, keep] { self->reply(a, version, keep); });
      });
    }

    void reply(const Answer& a, unsigned version, bool keep) {
      SignInFlow* flow = srv->flow;
      std::function<void()> after;
      // Copies the answer, because the caller's one is gone by the time the write completes.
      if (a.ends) after = [flow, a] { flow->finish(a.token, a.err); };
      write(http::status::ok, "text/html; charset=utf-8", signInPage(a.heading, a.message), version, keep, after);
    }

    void write(http::status st, const char* type, std::string body, unsigned version, bool keep,
               std::function<void()> after) {
      // Shared with the completion handler, since async_write refers to the message until it has
      // finished.
      auto res = std::make_shared<http::response<http::string_body>>(st, version);
      res->set(http::field::content_type, type);
      res->keep_alive(keep);
      res->body() = std::move(body);
      // Derives Content-Length from the body, so it has to come after the body is set.
      res->prepare_payload();
      auto self = shared_from_this();
      http::async_write(stream, *res, [self, res, keep, after](error_code ec, size_t) {
        // The page is out (or the browser went) before the flow ends.
        if (after) after();
        if (ec || !keep || self->srv->closing) {
          error_code ignored;
          self->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
          return;
        }
        self->read();
      });
    }
  };

  // Keeps one accept pending per listener by arming the next from the handler. A failed accept
  // does not stop the listener; closing it does.
  void accept(tcp::acceptor& a) {
    a.async_accept([this, &a](error_code ec, tcp::socket s) {
      if (ec == asio::error::operation_aborted || closing) return;
      if (!ec) admit(std::move(s));
      accept(a);
    });
  }

  // Serves s within the cap on connections: the oldest connection still
  // waiting for its request gives way, or s itself when none waits.
  void admit(tcp::socket s) {
    Budget::Token place = places.take();
    if (!place) {
      // The list runs from oldest to newest, so the first match is the connection that has been
      // open longest among those waiting.
      auto idle = std::find_if(conns.begin(), conns.end(), [](const Conn* c) { return c->waiting; });
      if (idle != conns.end()) {
        (*idle)->drop();
        place = places.take();
      }
    }
    if (!place) {
      error_code ignored;
      s.close(ignored);
      return;
    }
    // The pending read holds the new connection after this temporary pointer goes.
    std::make_shared<Conn>(this, std::move(s), std::move(place))->read();
  }

  // On the I/O thread: no new connections, and the loop ends.
  void close() {
    // Can be reached from finish's timer or from the destructor. Stopping the context makes run()
    // return; handlers still queued are destroyed with it, not run.
    closing = true;
    for (auto& a : acceptors) {
      error_code ec;
      a.close(ec);
    }
    ioc.stop();
  }
};

// The order matters. Cancelling first lets a running exchange end early. The I/O thread is joined
// before the exchanges because it is what spawns them, so none can be added after joinAll. Both
// use the flow through a raw pointer and must be gone before its members are.
SignInFlow::~SignInFlow() {
  if (!srv_) return;
  srv_->ctx.cancel();
  asio::post(srv_->ioc, [s = srv_.get()] { s->close(); });
  srv_->io.join();
  srv_->exchanges.joinAll();
}

Result<std::shared_ptr<SignInFlow>> StartSignIn(const uint8_t pub[32], const std::string& relayReturn,
                                                const Provider& p, SignInSettings s) {
  std::shared_ptr<SignInFlow> f(new SignInFlow());
  f->provider_ = p;
  f->set_ = s;
  f->state_ = randToken(24);
  f->verifier_ = randToken(48);
  f->srv_ = std::make_unique<SignInFlow::Server>(s.maxConnections);
  auto& srv = *f->srv_;
  srv.flow = f.get();

  error_code ec;
  auto& v4 = srv.acceptors.emplace_back(srv.ioc);
  // Port 0 lets the system choose a free port, which is read back below.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  v4.open(ep.protocol(), ec);
  if (!ec) v4.bind(ep, ec);
  if (!ec) v4.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen tcp 127.0.0.1:0: " + ec.message());
  int port = v4.local_endpoint().port();
  bool localhost = p.loopback == "localhost";
  if (localhost) {
    auto& v6 = srv.acceptors.emplace_back(srv.ioc);
    // The same port as the IPv4 listener, because the redirect URL can name just one.
    tcp::endpoint ep6(asio::ip::make_address("::1"), static_cast<unsigned short>(port));
    v6.open(ep6.protocol(), ec);
    if (!ec) v6.set_option(asio::ip::v6_only(true), ec);
    if (!ec) v6.bind(ep6, ec);
    if (!ec) v6.listen(asio::socket_base::max_listen_connections, ec);
    // Without IPv6 the IPv4 listener serves alone.
    if (ec) srv.acceptors.pop_back();
  }
  f->redirect_ = "http://" + std::string(localhost ? "localhost" : "127.0.0.1") + ":" + std::to_string(port) + "/";
  // The nonce is derived from the device's public key, and the provider repeats it in the ID
  // token, which ties the token to this device.
  std::string nonce = DeviceNonce(pub);
  std::string scope;
  for (const auto& sc : p.scopes) scope += (scope.empty() ? "" : " ") + sc;
  std::vector<std::pair<std::string, std::string>> q;
  if (p.relay) {
    // The provider answers to relayReturn instead of the loopback address, so the listener's port
    // travels at the front of the state, as in "50123." and 32 random characters. handle compares
    // the whole value.
    f->state_ = std::to_string(port) + "." + randToken(24);
    f->redirect_ = relayReturn;
    q = {{"client_id", p.clientId}, {"nonce", nonce}, {"redirect_uri", f->redirect_}, {"response_mode", "form_post"},
         {"response_type", "code id_token"}, {"scope", scope}, {"state", f->state_}};
  } else {
    // Sends the hash of the verifier; the verifier itself goes out later, in exchange, to show
    // that the same client redeems the code.
    q = {{"client_id", p.clientId}, {"code_challenge", sha256Url(f->verifier_)}, {"code_challenge_method", "S256"},
         {"nonce", nonce}, {"prompt", "select_account"}, {"redirect_uri", f->redirect_}, {"response_type", "code"},
         {"scope", scope}, {"state", f->state_}};
  }
  f->url_ = p.authUrl + "?" + formEncode(q);
  // Armed before the thread starts: with no work pending, run() would return at once.
  for (auto& a : srv.acceptors) srv.accept(a);
  srv.io.start("sign-in-http", [&srv] {
    for (;;) {
      try {
        srv.ioc.run();
        return;
      } catch (...) {
        // A handler never throws on purpose; keep serving.
      }
    }
  });
  return f;
}

// Turns the browser's query into an Answer, on the I/O thread. The state is checked first, then a
// provider error, then the ID token (relay) or the code.
SignInFlow::Answer SignInFlow::handle(const std::string& query) {
  auto q = formDecode(query);
  Answer a;
  // With ends left false, a stray or outdated request gets a page but the flow goes on waiting for
  // the right one.
  if (formValue(q, "state") != state_) {
    a.heading = "Sign-in did not match";
    a.message = "Start again from Tandrelle.";
    return a;
  }
  a.ends = true;
  if (std::string e = formValue(q, "error"); !e.empty()) {
    std::string d = formValue(q, "error_description");
    a.heading = "Not signed in";
    a.message = d.empty() ? e : d;
    a.err = Error(a.message);
    return a;
  }
  if (provider_.relay) {
    if (std::string t = formValue(q, "id_token"); !t.empty()) {
      {
        std::lock_guard lk(mu_);
        // A late answer must not change the code once the outcome is settled.
        if (!finished_) code_ = formValue(q, "code");
      }
      a.heading = "Signed in";
      a.message = kSignedIn;
      a.token = t;
    } else {
      a.heading = "Not signed in";
      a.message = "The provider did not return a sign-in.";
      a.err = Error("no ID token");
    }
    return a;
  }
  if (std::string c = formValue(q, "code"); !c.empty()) {
    a.exchangeCode = c;
    return a;
  }
  a.heading = "Not signed in";
  a.message = "The provider did not return a code.";
  a.err = Error("no authorisation code");
  return a;
}

// Redeems the code, blocking, in a task. The redirect_uri and the verifier must belong to the same
// authorisation request as the code, or the provider refuses it.
Result<std::string> SignInFlow::exchange(const Context& ctx, const std::string& code) {
  std::vector<std::pair<std::string, std::string>> form = {{"client_id", provider_.clientId}};
  if (!provider_.clientSecret.empty()) form.emplace_back("client_secret", provider_.clientSecret);
  form.insert(form.end(), {{"code", code}, {"code_verifier", verifier_}, {"grant_type", "authorization_code"},
                           {"redirect_uri", redirect_}});
  HttpRequest req;
  req.method = "POST";
  req.url = provider_.tokenUrl;
  req.body = formEncode(form);
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  auto res = httpDo(ctx, req);
  if (!res) return fail(res.error());
  std::string idToken, err, desc;
  // Error replies are parsed too, since their JSON holds the reason. The error text is the
  // description, else the error code, else the status line.
  if (auto j = parseJson(res->body); j && j->is_object()) {
    idToken = jstr(*j, "id_token");
    err = jstr(*j, "error");
    desc = jstr(*j, "error_description");
  }
  if (res->status == 200 && !idToken.empty()) return idToken;
  if (!desc.empty()) return fail(desc);
  if (!err.empty()) return fail(err);
  return fail("token request failed: " + res->statusLine);
}

void SignInFlow::finish(std::string token, Error err) {
  {
    std::lock_guard lk(mu_);
    // The first outcome wins: a late cancel or a repeated page changes nothing and starts no
    // second timer.
    if (finished_) return;
    finished_ = true;
    token_ = std::move(token);
    err_ = std::move(err);
  }
  // Closed after the result is stored, so a woken Wait finds it complete.
  done_.close();
  // The server keeps answering a little longer, so the browser's last
  // requests still get their page.
  Server* s = srv_.get();
  Dur after = set_.closeAfter;
  // The timer is created on the I/O thread, and its own handler holds it until it fires.
  asio::post(s->ioc, [s, after] {
    auto t = std::make_shared<asio::steady_timer>(s->ioc, std::chrono::duration_cast<std::chrono::milliseconds>(after));
    t->async_wait([s, t](error_code) { s->close(); });
  });
}

// Has no effect once the flow has an outcome.
void SignInFlow::Cancel() { finish("", Error("sign-in cancelled", Kind::Cancelled)); }

std::string SignInFlow::code() const {
  std::lock_guard lk(mu_);
  return code_;
}

// Blocks until the flow has an outcome. Cancelling ctx ends the whole flow with the context's
// error, not just this wait. An empty error text means success.
Result<std::string> SignInFlow::Wait(const Context& ctx) {
  int key = ctx.onCancel([this, ctx] { finish("", ctx.err()); });
  done_.wait();
  // The callback refers to this flow, so it is taken off before returning.
  ctx.removeOnCancel(key);
  std::lock_guard lk(mu_);
  if (!err_.text().empty()) return fail(err_);
  return token_;
}

}  // namespace tdx
