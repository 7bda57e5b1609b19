// The account server under /v1/app/: sign-in with an identity token or by
// e-mail, account tokens with their renewal by a signed challenge, signing a
// device out, deleting the account and the e-mail preference.
#include <gnutls/crypto.h>

#include <cstdio>

#include "core/id/identity.h"
#include "core/service/url.h"
#include "tools/tdxservice/tdxservice.h"

namespace tdxs {

using namespace tdx;

namespace {

constexpr int64_t kCodeSeconds = 600;

std::string bearer(const HttpReq& req) {
  std::string h = req.header("authorization");
  return h.starts_with("Bearer ") ? h.substr(7) : std::string();
}

}  // namespace

// Routes run in order: the provider's return, then the calls that need no token, then those that
// do. An unknown path without a valid token therefore gets 401, and 404 only with one.
HttpRes Service::appCall(const HttpReq& req) {
  const std::string& p = req.path;
  // Handled before the JSON parsing because this request carries a form, which would be refused as
  // unreadable.
  if (p == "/v1/app/apple/return") return appleReturn(req);
  Json body = Json::object();
  if (!req.body.empty()) {
    auto j = parseJson(req.body);
    if (!j || !j->is_object()) return errorRes(400, "The request could not be read.");
    body = std::move(*j);
  }
  if (req.method == "POST" && p == "/v1/app/signin") return signIn(body);
  if (req.method == "POST" && p == "/v1/app/email/code") return emailCode(body);
  if (req.method == "POST" && p == "/v1/app/email/signin") return emailSignIn(body);
  if (req.method == "POST" && p == "/v1/app/token/challenge") {
    std::string dev = jstr(body, "dev");
    auto b = devs_.find(dev);
    if (b == devs_.end() || !account(b->second.account)) return errorRes(401, "signed out");
    if (b->second.signedOut) return errorRes(401, "signed out");
    std::string ch = randText(24);
    // The challenge is tied to this device; the renewal below refuses it for any other.
    challenges_[ch] = dev;
    return jsonRes(200, Json{{"challenge", ch}});
  }
  if (req.method == "POST" && p == "/v1/app/token") {
    std::string dev = jstr(body, "dev"), ch = jstr(body, "challenge");
    auto c = challenges_.find(ch);
    if (c == challenges_.end() || c->second != dev) return errorRes(400, "That challenge is not known.");
    // Spent before the signature is checked, so a failed attempt needs a new challenge.
    challenges_.erase(c);
    auto b = devs_.find(dev);
    // Checked again because the device may have been signed out since it got the challenge.
    if (b == devs_.end() || b->second.signedOut || !account(b->second.account)) return errorRes(401, "signed out");
    // The device signs the prefix and the challenge as one string, and the key is the one stored
    // at sign-in, not one from the request.
    if (!verifySig(b->second.pub, "umbrek-renew|" + ch, jstr(body, "sig")))
      return errorRes(401, "The device key did not match.");
    std::string t = issueToken(b->second.account, dev);
    save();
    return jsonRes(200, Json{{"token", t}, {"account", b->second.account}});
  }

  // Everything below needs an account token.
  const TokenRec* tok = token(bearer(req));
  if (!tok) return errorRes(401, "Sign in again.");
  AccountRec* a = account(tok->account);
  if (req.method == "DELETE" && p == "/v1/app/device") {
    // The binding stays, marked, so no challenge or renewal succeeds until signedIn writes it
    // anew.
    if (auto b = devs_.find(tok->dev); b != devs_.end()) b->second.signedOut = true;
    std::string dev = tok->dev;
    std::erase_if(tokens_, [&](const auto& x) { return x.second.dev == dev; });
    save();
    return jsonRes(200, Json::object());
  }
  if (req.method == "DELETE" && p == "/v1/app/me") {
    // The account's devices leave with it when the rendezvous service hears of it.
    a->email.clear();
    a->verifier.clear();
    a->level.clear();
    std::string id = a->id;
    std::erase_if(devs_, [&](const auto& x) { return x.second.account == id; });
    save();
    return jsonRes(200, Json::object());
  }
  if (p == "/v1/app/emails" && (req.method == "GET" || req.method == "POST")) {
    if (req.method == "POST") {
      const Json* level = jfind(body, "level");
      // A missing, null or non-text level clears the preference, which the reply then shows as
      // null.
      a->level = level && level->is_string() ? level->get<std::string>() : std::string();
      if (!a->level.empty() && jstr(body, "wording").empty()) return errorRes(400, "The consent text is missing.");
      save();
    }
    Json out = Json::object();
    out["address"] = a->email;
    out["level"] = a->level.empty() ? Json(nullptr) : Json(a->level);
    return jsonRes(200, out);
  }
  return errorRes(404, "not found");
}

// Last step of both sign-in ways: binds the device key to the account and issues a token. Signing
// in again with the same key replaces the old binding, which moves the device to this account and
// lifts an earlier sign-out.
HttpRes Service::signedIn(AccountRec& a, const Json& body) {
  std::string pub = jstr(body, "pub");
  auto key = ParsePub(pub);
  if (!key || key->size() != 32) return errorRes(400, "The device key could not be read.");
  std::string dev = devOf(pub);
  devs_[dev] = DevBinding{a.id, pub, false};
  std::string t = issueToken(a.id, dev);
  save();
  return jsonRes(200, Json{{"token", t}, {"account", a.id}, {"device", DeviceIDFromPub(key->data(), key->size())}});
}

HttpRes Service::signIn(const Json& body) {
  if (jstr(body, "app") != "tandrelle") return errorRes(400, "This app is not known.");
  std::string idt = jstr(body, "id_token");
  std::string email, provider;
  if (idt.starts_with("test:")) {
    email = idt.substr(5);
    provider = "test";
  } else {
    email = checkIdToken(idt);
    provider = "oidc";
  }
  // Both branches report failure as an empty address: checkIdToken for a token it refuses, the
  // other when nothing follows "test:".
  if (email.empty()) return errorRes(401, "That sign-in could not be checked.");
  AccountRec* a = accountByEmail(email);
  if (!a) a = &newAccount(email, provider);
  return signedIn(*a, body);
}

HttpRes Service::emailCode(const Json& body) {
  std::string email = jstr(body, "email");
  if (email.find('@') == std::string::npos) return errorRes(400, "Enter a valid e-mail address.");
  uint32_t r = 0;
  gnutls_rnd(GNUTLS_RND_RANDOM, &r, sizeof r);
  char code[8];
  // Leading zeros are kept: a remainder of 42 becomes "000042", six digits that fit the buffer
  // with their terminator.
  std::snprintf(code, sizeof code, "%06u", r % 1000000);
  codes_[email] = Code{code, nowSeconds() + kCodeSeconds};
  std::printf("code %s %s\n", email.c_str(), code);
  std::fflush(stdout);
  return jsonRes(200, Json::object());
}

// With a code, the address is proven, so an account is made if there is none and a new verifier
// may be set. Without one, only an existing account with a matching verifier gets in.
HttpRes Service::emailSignIn(const Json& body) {
  if (jstr(body, "app") != "tandrelle") return errorRes(400, "This app is not known.");
  std::string email = jstr(body, "email");
  if (email.find('@') == std::string::npos) return errorRes(400, "Enter a valid e-mail address.");
  std::string code = jstr(body, "code");
  AccountRec* a = accountByEmail(email);
  if (!code.empty()) {
    auto c = codes_.find(email);
    if (c == codes_.end() || c->second.code != code || c->second.expires < nowSeconds())
      return errorRes(401, "That code is not right. Check the e-mail and try again.");
    codes_.erase(c);
    if (!a) a = &newAccount(email, "email");
    std::string nv = jstr(body, "new_verifier");
    if (!nv.empty()) a->verifier = nv;
    return signedIn(*a, body);
  }
  std::string v = jstr(body, "verifier");
  // The empty check matters: an account without a verifier would otherwise match a request that
  // sends an empty one. Unknown address and wrong password get the same answer.
  if (!a || a->verifier.empty() || a->verifier != v)
    return errorRes(401, "That e-mail address and password don't match.");
  return signedIn(*a, body);
}

HttpRes Service::appleReturn(const HttpReq& req) {
  // The provider's form post goes on to the loopback server named by the
  // port that begins the state.
  auto form = formDecode(req.method == "POST" ? req.body : req.query);
  std::string state = formValue(form, "state");
  size_t dot = state.find('.');
  // A state of "49152.abc" gives port 49152; without a dot, or with letters before it, the port is
  // 0 and refused.
  int port = dot == std::string::npos ? 0 : std::atoi(state.substr(0, dot).c_str());
  if (port <= 0 || port > 65535) return errorRes(400, "The sign-in answer has no valid state.");
  std::vector<std::pair<std::string, std::string>> q = {{"state", state}};
  for (const char* k : {"id_token", "code", "error", "error_description"})
    if (auto v = formValue(form, k); !v.empty()) q.emplace_back(k, v);
  HttpRes r;
  r.status = 302;
  r.contentType = "text/plain";
  // The host is fixed, so the state can choose only the port. Browsers follow a 302 to a POST with
  // a GET, hence the fields go in the query.
  r.headers.emplace_back("Location", "http://127.0.0.1:" + std::to_string(port) + "/?" + formEncode(q));
  return r;
}

}  // namespace tdxs
