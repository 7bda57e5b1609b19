// A stand-in identity provider for the browser sign-in: an authorization
// page that sends the browser back to the loopback address with a code, and
// a token endpoint that checks the PKCE verifier and returns an ID token.
// Its ID tokens carry an HMAC made with a secret of this service, so the
// account server here can check them.
#include <nettle/hmac.h>
#include <nettle/sha2.h>

#include "core/id/encoding.h"
#include "core/service/url.h"
#include "tools/tdxservice/tdxservice.h"

namespace tdxs {

using namespace tdx;

namespace {

std::string hmacUrl(const std::string& key, std::string_view msg) {
  hmac_sha256_ctx ctx;
  hmac_sha256_set_key(&ctx, key.size(), reinterpret_cast<const uint8_t*>(key.data()));
  hmac_sha256_update(&ctx, msg.size(), reinterpret_cast<const uint8_t*>(msg.data()));
  uint8_t d[SHA256_DIGEST_SIZE];
  hmac_sha256_digest(&ctx, sizeof d, d);
  return base64UrlEncode(std::span<const uint8_t>(d, sizeof d));
}

// The port and path are free, as a local sign-in server takes whatever port it gets; https and
// other hosts are refused.
bool loopbackRedirect(const std::string& uri) {
  auto u = parseUrl(uri);
  return u && u->scheme == "http" && (u->host == "127.0.0.1" || u->host == "localhost" || u->host == "::1");
}

HttpRes grantError(const std::string& code, const std::string& why) {
  return jsonRes(400, Json{{"error", code}, {"error_description", why}});
}

}  // namespace

// Builds header.claims.signature, each part base64url. The HMAC covers the encoded text, not the
// JSON, so checkIdToken can compute it again from the token as received.
std::string Service::makeIdToken(const std::string& email, const std::string& nonce, const std::string& aud) {
  std::string head = base64UrlEncode(asBytes(R"({"alg":"HS256","typ":"JWT"})"));
  Json claims = Json::object();
  claims["iss"] = set_.publicBase + "/idp";
  claims["aud"] = aud;
  claims["sub"] = email;
  claims["email"] = email;
  claims["nonce"] = nonce;
  claims["iat"] = nowSeconds();
  std::string body = base64UrlEncode(asBytes(dumpJson(claims)));
  std::string signing = head + "." + body;
  return signing + "." + hmacUrl(idpSecret_, signing);
}

// Returns the e-mail claim, or an empty string for a token it refuses. For "h.p.s" the dots are at
// 1 and 3: "h.p" is what was signed, "s" the signature and "p" the payload.
std::string Service::checkIdToken(const std::string& token) {
  size_t a = token.find('.'), b = token.rfind('.');
  // No dot at all, or only one.
  if (a == std::string::npos || a == b) return {};
  // Compared before decoding, so claims are read only from a token signed with this secret.
  if (hmacUrl(idpSecret_, token.substr(0, b)) != token.substr(b + 1)) return {};
  auto payload = base64UrlDecode(token.substr(a + 1, b - a - 1));
  if (!payload) return {};
  auto claims = parseJson(std::string(payload->begin(), payload->end()));
  return claims ? jstr(*claims, "email") : std::string();
}

// Answers at once with a redirect, with no page to fill in: the user is the one from the settings.
// The grant keeps what idpToken must compare later.
HttpRes Service::idpAuthorize(const HttpReq& req) {
  auto q = formDecode(req.query);
  std::string redirect = formValue(q, "redirect_uri");
  if (!loopbackRedirect(redirect)) return errorRes(400, "The redirect address must be on this computer.");
  if (formValue(q, "response_type") != "code" || formValue(q, "code_challenge_method") != "S256" ||
      formValue(q, "code_challenge").empty())
    return errorRes(400, "Only the code flow with an S256 challenge is served here.");
  std::string code = randText(24);
  grants_[code] = Grant{redirect, formValue(q, "code_challenge"), formValue(q, "nonce"), formValue(q, "client_id"),
                        set_.idpEmail};
  HttpRes r;
  r.status = 302;
  r.contentType = "text/plain";
  // The state goes back unchanged so the client can match the answer to its request.
  r.headers.emplace_back("Location", redirect + "?" + formEncode({{"code", code}, {"state", formValue(q, "state")}}));
  return r;
}

HttpRes Service::idpToken(const HttpReq& req) {
  auto f = formDecode(req.body);
  if (formValue(f, "grant_type") != "authorization_code") return grantError("unsupported_grant_type", "Only authorization codes are served.");
  auto it = grants_.find(formValue(f, "code"));
  if (it == grants_.end()) return grantError("invalid_grant", "The code is not known or was used.");
  // A copy, because the erase ends the life of the stored grant.
  Grant g = it->second;
  // Erased before the checks, so a code is spent even when one of them fails.
  grants_.erase(it);
  if (formValue(f, "redirect_uri") != g.redirect) return grantError("invalid_grant", "The redirect address does not match.");
  if (formValue(f, "client_id") != g.clientId) return grantError("invalid_client", "The client does not match.");
  // PKCE: the hash of the verifier must equal the challenge given at authorization, which ties
  // this call to the client that began it.
  if (sha256Url(formValue(f, "code_verifier")) != g.challenge) return grantError("invalid_grant", "The code verifier does not match.");
  return jsonRes(200, Json{{"id_token", makeIdToken(g.email, g.nonce, g.clientId)}, {"token_type", "Bearer"}});
}

}  // namespace tdxs
