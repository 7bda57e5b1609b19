/*
 * Signs a device in to the account server by e-mail address, and reads or changes the account's
 * e-mail preference. The sign-in entries differ mainly in which of code and password they pass to
 * one shared request, whose returned token then goes to h_.join. Preference calls instead need an
 * existing sign-in and ask h_ for a token before each request.
 */
#include "core/facade/email_account.h"

#include "core/kit/json.h"
#include "core/kit/platform.h"
#include "core/kit/utf8.h"
#include "core/service/account.h"
#include "core/service/email.h"

namespace tdx {

namespace {

constexpr const char* kConsent = "Email me about major updates to Tandrelle";

}  // namespace

Status EmailAccount::signIn(const std::string& address, const std::string& password) {
  if (password.empty()) return fail("Enter your password.");
  return signInWith(address, "", password);
}

Status EmailAccount::codeSignIn(const std::string& address, const std::string& code) {
  return signInWith(address, code, "");
}

Status EmailAccount::signUp(const std::string& address, const std::string& code, const std::string& password) {
  return signInWith(address, code, password);
}

Status EmailAccount::reset(const std::string& address, const std::string& code, const std::string& password) {
  return signInWith(address, code, password);
}

Status EmailAccount::sendCode(const std::string& address) {
  Context ctx = Context::background().withTimeout(30s);
  Json body = Json::object();
  body["email"] = NormaliseEmail(address);
  auto r = accountCall(ctx, accountBase(h_.service), "POST", "/v1/app/email/code", &body, "");
  if (!r) return fail(r.error());
  return {};
}

// Which secrets are non-empty picks the request: code and password send the code with a new
// verifier, a code alone sends just the code, and otherwise the password's verifier is sent. The
// password itself is never put into the body.
Status EmailAccount::signInWith(const std::string& address, const std::string& code, const std::string& password) {
  std::string email = NormaliseEmail(address);
  std::string name = h_.deviceName();
  Json body = Json::object();
  body["app"] = "tandrelle";
  body["pub"] = pubText(*h_.id);
  body["email"] = email;
  body["name"] = name;
  body["platform"] = platformName();
  if (!code.empty() && !password.empty()) {
    // Counts code points, not bytes: eight two-byte letters are 16 bytes but 8 points and pass,
    // while four of them are 8 bytes but 4 points and are refused.
    size_t points = 0;
    for (size_t i = 0; i < password.size(); ++points) nextRune(password, i);
    if (points < 8) return fail("Use a password of at least 8 characters.");
    auto v = passwordVerifier(email, password);
    if (!v) return fail(v.error());
    body["code"] = trimSpace(code);
    body["new_verifier"] = *v;
  } else if (!code.empty()) {
    body["code"] = trimSpace(code);
  } else {
    auto v = passwordVerifier(email, password);
    if (!v) return fail(v.error());
    body["verifier"] = *v;
  }
  Context ctx = Context::background().withTimeout(60s);
  auto r = accountCall(ctx, accountBase(h_.service), "POST", "/v1/app/email/signin", &body, "");
  if (!r) return fail(r.error());
  if (r->token.empty()) return fail("The account server did not sign this device in.");
  return h_.join(ctx, r->token, email);
}

Result<std::pair<std::string, std::string>> EmailAccount::preferencesCall(const std::string& method, const Json* body) {
  if (!h_.signedIn()) return fail("Sign in to your Umbrek account first.");
  Context ctx = Context::background().withTimeout(30s);
  auto t = h_.token(ctx);
  if (!t) return fail(t.error());
  auto r = accountCall(ctx, accountBase(h_.service), method, "/v1/app/emails", body, *t);
  if (!r) return fail(r.error());
  // Stays a pair of empty strings when the reply is no JSON object; the call still succeeds then.
  std::pair<std::string, std::string> out;
  if (auto j = parseJson(r->raw); j && j->is_object()) out = {jstr(*j, "address"), jstr(*j, "level")};
  return out;
}

Result<std::pair<std::string, std::string>> EmailAccount::preferences() { return preferencesCall("GET", nullptr); }

Result<std::pair<std::string, std::string>> EmailAccount::setPreferences(bool on) {
  // A level already set is returned unchanged, so switching on does not replace it with "major"; a
  // failed read falls through to the POST.
  if (on) {
    auto cur = preferencesCall("GET", nullptr);
    if (cur && !cur->second.empty()) return cur;
  }
  Json body = Json::object();
  // Off is sent as an explicit null level.
  body["level"] = on ? Json("major") : Json(nullptr);
  body["wording"] = kConsent;
  return preferencesCall("POST", &body);
}

}  // namespace tdx
