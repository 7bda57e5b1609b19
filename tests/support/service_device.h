// A device of an account at a tdxservice, played by the test over its own
// WebSocket: signed in, joined and past the challenge, so that it can send
// the service whatever a hostile device of the account could.
#pragma once
#include <memory>
#include <string>

#include "core/id/encoding.h"
#include "core/id/identity.h"
#include "core/kit/json.h"
#include "core/service/account.h"
#include "core/service/http.h"
#include "core/service/service.h"
#include "core/service/websocket.h"

namespace tdx::test {

struct PlayedDevice {
  std::shared_ptr<const Identity> id;
  std::string account;
  std::shared_ptr<WsConn> ws;

  Status send(const std::string& text) { return ws->write(WsMessage{true, text}, Context().withTimeout(20s)); }
  Result<std::string> read(Dur wait = 20s) {
    auto m = ws->read(Context().withTimeout(wait));
    if (!m) return fail(m.error());
    return m->data;
  }
};

inline Result<Json> postToService(const std::string& base, const std::string& path, const Json& body) {
  HttpRequest req;
  req.method = "POST";
  req.url = base + path;
  req.body = dumpJson(body);
  req.headers.emplace_back("Content-Type", "application/json");
  auto res = httpDo(Context().withTimeout(20s), req);
  if (!res) return fail(res.error());
  if (res->status != 200) return fail(res->statusLine + ": " + res->body);
  return parseJson(res->body);
}

// Signs id in with the test identity provider's address, joins the account
// and connects, answering the challenge; ends after "ready".
inline Result<PlayedDevice> playDevice(const std::string& base, const std::string& email,
                                       std::shared_ptr<const Identity> id, const std::string& name) {
  Json signIn{{"app", "tandrelle"}, {"id_token", "test:" + email}, {"pub", pubText(*id)}};
  auto in = postToService(base, "/v1/app/signin", signIn);
  if (!in) return fail(in.error());
  Json join{{"token", jstr(*in, "token")}, {"pub", pubText(*id)}, {"name", name}, {"platform", "linux"}};
  if (auto joined = postToService(base, "/v1/join", join); !joined) return fail(joined.error());
  PlayedDevice d{id, jstr(*in, "account"), nullptr};
  auto url = connectUrl(base, d.account, id->id);
  if (!url) return fail(url.error());
  auto ws = WsConn::dial(*url, Context().withTimeout(20s));
  if (!ws) return fail(ws.error());
  d.ws = *ws;
  d.ws->setReadLimit(1 << 20);
  auto challenge = d.read();
  if (!challenge) return fail(challenge.error());
  auto c = SvcMsg::parse(*challenge);
  if (!c || c->type != SvcType::Challenge) return fail("no challenge: " + *challenge);
  std::string text = authText(c->nonce, d.account, id->id);
  SvcMsg auth;
  auth.type = SvcType::Auth;
  auth.signature = base64UrlEncode(id->Sign(text.data(), text.size()));
  if (auto w = d.send(auth.encode()); !w) return fail(w.error());
  auto ready = d.read();
  if (!ready) return fail(ready.error());
  if (auto r = SvcMsg::parse(*ready); !r || r->type != SvcType::Ready) return fail("not ready: " + *ready);
  return d;
}

}  // namespace tdx::test
