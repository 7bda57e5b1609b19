/*
 * Signs a device in and renews its account token over HTTP with JSON bodies. accountBase picks the
 * server, and callers pass the result in as base. Renewal makes two calls through accountCall,
 * first for a challenge and then to trade its signature for a token; joinRequest talks to the
 * service directly and reads its answer itself. Failures come back as errors whose text is the
 * server's own where it sent one.
 */
#include "core/service/account.h"

#include <nettle/sha2.h>

#include <cstdlib>

#include "core/id/encoding.h"
#include "core/kit/json.h"
#include "core/service/http.h"

namespace tdx {

const char* const kProductionAccountBase = "https://account.tandrelle.app";
const char* const kStagingAccountBase = "https://account.staging.tandrelle.app";

// A non-empty TDX_ACCOUNT wins over everything. Otherwise "staging" anywhere in serviceBase
// selects the staging server.
std::string accountBase(const std::string& serviceBase) {
  if (const char* env = std::getenv("TDX_ACCOUNT"); env && *env) {
    // Paths are appended with their own leading slash, so every trailing one goes: a value ending
    // in "//" loses both.
    std::string b = env;
    while (!b.empty() && b.back() == '/') b.pop_back();
    return b;
  }
  if (serviceBase.find("staging") != std::string::npos) return kStagingAccountBase;
  return kProductionAccountBase;
}

const Error& errNoConnection() {
  static const Error e("No connection. Try again when you're online.", Kind::Connection);
  return e;
}

// The match is on the exact text "signed out"; any other wording is an ordinary refusal.
Error serviceError(const std::string& text) {
  return Error(text, text == "signed out" ? Kind::Removed : Kind::Refused);
}

std::string DeviceNonce(const uint8_t pub[32]) {
  uint8_t d[SHA256_DIGEST_SIZE];
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, 32, pub);
  sha256_digest(&ctx, sizeof d, d);
  return base64UrlEncode(std::span<const uint8_t>(d, sizeof d));
}

std::string pubText(const Identity& id) { return base64UrlEncode(id.pub); }

// The HTTP status alone decides success: anything but 200 fails, 201 and 204 included, and an
// error field in a 200 answer is only passed on. A null body sends none, and an empty token leaves
// out the Authorization header.
Result<AccountAnswer> accountCall(const Context& ctx, const std::string& base, const std::string& method,
                                  const std::string& path, const Json* body, const std::string& token) {
  HttpRequest req;
  req.method = method;
  req.url = base + path;
  if (body) req.body = dumpJson(*body);
  req.headers.emplace_back("Content-Type", "application/json");
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  auto res = httpDo(ctx, req);
  // Whatever stopped the request, a cancelled ctx included, the caller gets this one error.
  if (!res) return fail(errNoConnection());
  AccountAnswer a;
  // A body that is not a JSON object leaves the fields empty without failing; raw still holds it.
  // Parsing precedes the status check because the refusal's text is in the body.
  if (auto j = parseJson(res->body); j && j->is_object()) {
    a.token = jstr(*j, "token");
    a.account = jstr(*j, "account");
    a.device = jstr(*j, "device");
    a.challenge = jstr(*j, "challenge");
    a.error = jstr(*j, "error");
  }
  a.raw = std::move(res->body);
  if (res->status != 200) return fail(serviceError(a.error.empty() ? res->statusLine : a.error));
  return a;
}

Result<RegisterResult> joinRequest(const Context& ctx, const std::string& serviceBase, const std::string& token,
                                   const Identity& id, const std::string& name, const std::string& platform) {
  Json body = Json::object();
  body["token"] = token;
  body["pub"] = pubText(id);
  body["name"] = name;
  body["platform"] = platform;
  HttpRequest req;
  req.method = "POST";
  req.url = serviceBase + "/v1/join";
  req.body = dumpJson(body);
  req.headers.emplace_back("Content-Type", "application/json");
  auto res = httpDo(ctx, req);
  if (!res) return fail(Error("Could not reach the Tandrelle service. Check the internet connection.", Kind::Connection));
  auto j = parseJson(res->body);
  // Checked before the parse result, so a failure with a body that is not JSON still reports its
  // status line.
  if (res->status != 200) {
    std::string err = j ? jstr(*j, "error") : std::string();
    return fail(err.empty() ? res->statusLine : err);
  }
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail("json: cannot unmarshal " + std::string(j->type_name()) + " into the join answer");
  RegisterResult r;
  r.account = jstr(*j, "account");
  r.device = jstr(*j, "device");
  for (const Json& d : jarr(*j, "devices"))
    if (d.is_object()) r.devices.push_back(Device::fromJson(d));
  // An answer without the account is no sign-in, whatever its status says.
  if (r.account.empty()) return fail("The Tandrelle service did not name the account.");
  return r;
}

Result<std::string> renewAccountToken(const Context& ctx, const std::string& base, const Identity& id) {
  Json ask = Json::object();
  // The first 22 base64url characters of the key's hash, which carry 132 of its 256 bits. Both
  // requests must send the same value.
  ask["dev"] = DeviceNonce(id.pub.data()).substr(0, 22);
  auto ch = accountCall(ctx, base, "POST", "/v1/app/token/challenge", &ask, "");
  if (!ch) return fail(ch.error());
  if (ch->challenge.empty()) return fail("The account server sent no challenge.");
  // The signature covers the prefix as well as the challenge: for "abc" the signed text is
  // "umbrek-renew|abc". No token goes with either call; this signature proves the device.
  std::string text = "umbrek-renew|" + ch->challenge;
  Json body = Json::object();
  body["dev"] = ask["dev"];
  body["challenge"] = ch->challenge;
  body["sig"] = base64UrlEncode(id.Sign(text.data(), text.size()));
  auto tok = accountCall(ctx, base, "POST", "/v1/app/token", &body, "");
  if (!tok) return fail(tok.error());
  if (tok->token.empty()) return fail("The account server sent no account token.");
  return tok->token;
}

}  // namespace tdx
