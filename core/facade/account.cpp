// The facade's account operations: sign-in with an identity token, the join at the rendezvous service, the account token with its
// cache and task, and the account server's side of signing out and of
// deleting the account.
#include "core/facade/app.h"
#include "core/id/encoding.h"
#include "core/kit/json.h"
#include "core/kit/log.h"
#include "core/kit/platform.h"
#include "core/kit/utf8.h"
#include "core/service/email.h"
#include "core/service/signin.h"

namespace tdx {

// The base without trailing slashes, so a path can be appended without doubling one: "host//"
// becomes "host".
std::string App::serviceBase() const {
  std::string b = opt_.service.empty() ? std::string(kDefaultServiceBase) : opt_.service;
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

// True only after joinMesh has finished, since completeSignIn stores the account with this flag
// off.
bool App::AccountSignedIn() {
  return eng_->withConfig([](Config& c) { return c.account && c.account->umbrek; });
}

// Token and time change together under mu_, so accountToken never judges a new token by an old
// time. An empty token clears the cache, whatever the time says.
void App::setAccountToken(const std::string& token) {
  std::lock_guard lk(mu_);
  acctToken_ = token;
  acctAt_ = settings_.engine.clock->mono();
}

Result<std::string> App::accountToken(const Context& ctx) {
  {
    std::lock_guard lk(mu_);
    if (!acctToken_.empty() && settings_.engine.clock->mono() - acctAt_ < settings_.tokenKeep) return acctToken_;
  }
  // Renewed with mu_ released, so a slow server does not hold up other users of the lock. Two
  // callers may renew at once; the one that finishes last fills the cache. A failed renewal leaves
  // the cache as it was.
  auto t = renewAccountToken(ctx, accountBase(opt_.service), *id_);
  if (!t) return t;
  setAccountToken(*t);
  return t;
}

Status App::signInWith(const std::string& provider, const std::string& token, const std::string& code) {
  return accountSignIn(Context::background().withTimeout(30s), provider, token, code, false);
}

Status App::SignInWithToken(const std::string& token) { return signInWith("test", token, ""); }

Status App::SignInWithApple(const std::string& token, const std::string& code) {
  return signInWith("apple", token, code);
}

// The first of two steps: the identity token is traded for an account token, with which joinMesh
// then enters the rendezvous service. The configuration is not changed until that join has
// succeeded.
Status App::accountSignIn(const Context& ctx, const std::string& provider, const std::string& idToken,
                          const std::string& appleCode, bool browser) {
  std::string name = eng_->withConfig([](Config& c) { return c.name; });
  Json body = Json::object();
  body["app"] = "tandrelle";
  body["pub"] = pubText(*id_);
  body["id_token"] = idToken;
  body["name"] = name;
  body["platform"] = platformName();
  if (!appleCode.empty()) {
    body["apple_code"] = appleCode;
    // Sent only along with a code; the direct sign-ins pass browser as false and leave it out.
    if (browser) body["apple_redirect"] = "browser";
  }
  auto a = accountCall(ctx, accountBase(opt_.service), "POST", "/v1/app/signin", &body, "");
  if (!a) return fail(a.error());
  // An answer without a token counts as a failure, because the join cannot be made without one.
  if (a->token.empty()) return fail("The account server did not sign this device in.");
  return joinMesh(ctx, a->token, provider, tokenDisplay(idToken));
}

// Shared by the token, browser and email sign-ins. The token is cached only once the service has
// accepted it, so a refused join leaves the cache alone.
Status App::joinMesh(const Context& ctx, const std::string& token, const std::string& provider,
                     const std::string& display) {
  std::string name = eng_->withConfig([](Config& c) { return c.name; });
  auto r = joinRequest(ctx, serviceBase(), token, *id_, name, platformName());
  if (!r) return fail(r.error());
  setAccountToken(token);
  if (auto st = completeSignIn(*r, provider, display); !st) return st;
  // Must come after completeSignIn, which writes a fresh account with the flag off, and before
  // startTokenLoop, whose task ends at once when it finds the flag unset.
  eng_->withConfig([](Config& c) {
    if (c.account) c.account->umbrek = true;
    (void)c.save();
  });
  startTokenLoop();
  notify();
  return {};
}

Status App::completeSignIn(const RegisterResult& r, const std::string& provider, const std::string& display) {
  // Checked before anything is stored, so an answer for another device leaves the configuration
  // and the device list untouched.
  if (r.device != id_->id) return fail("the service registered a different device");
  auto saved = eng_->withConfig([&](Config& c) {
    c.account = Account{r.account, provider, display, false};
    c.removed = false;
    return c.save();
  });
  if (!saved) return saved;
  eng_->SetDevices(r.devices);
  startService();
  logLine("signed in: account {}, device {}", r.account, id_->id);
  return {};
}

// Keeps at most one token task: the flag is set under mu_ before the spawn and cleared by the task
// when its loop returns, so a later sign-in can start a new one. Nothing starts once gone_ is
// closed.
void App::startTokenLoop() {
  {
    std::lock_guard lk(mu_);
    if (tokenLoop_ || gone_.closed()) return;
    tokenLoop_ = true;
  }
  tasks_.spawn("account-token", [this] {
    tokenLoop();
    std::lock_guard lk(mu_);
    tokenLoop_ = false;
  });
}

// Hands the account token to the service client in repeated passes. A push is due when the client
// or its generation has changed, or when tokenPush has passed since the last success. The loop
// ends when gone_ closes, when the account no longer qualifies, or when the account server has
// signed the device out.
void App::tokenLoop() {
  const Clock& clock = *settings_.engine.clock;
  std::shared_ptr<Service> pushedTo;
  uint64_t pushedGen = 0;
  Mono pushedAt{};
  for (bool first = true;; first = false) {
    // The first pass skips the wait, so a fresh sign-in need not sit through tokenPass before its
    // first push.
    if (!first && gone_.waitFor(settings_.tokenPass, clock)) return;
    if (gone_.closed()) return;
    bool go = eng_->withConfig([](Config& c) { return c.account && c.account->umbrek && !c.removed; });
    if (!go) return;
    std::shared_ptr<Service> svc;
    {
      std::lock_guard lk(mu_);
      // The copy keeps the client alive during the request even if Stop or SignOut takes svc_ away
      // meanwhile.
      svc = svc_;
    }
    if (!svc || !svc->Connected().first) continue;
    uint64_t gen = svc->generation();
    if (svc == pushedTo && gen == pushedGen && clock.mono() - pushedAt < settings_.tokenPush) continue;
    Context ctx = Context::background().withTimeout(settings_.tokenPushLimit);
    // Closing gone_ cancels a push in flight, so the destructor's join does not wait for the full
    // limit.
    int key = gone_.onClose([ctx] { ctx.cancel(); });
    bool signedOut = false;  // the account server signed this device out
    Status pushed = [&]() -> Status {
      auto t = accountToken(ctx);
      if (!t) {
        // Only a Removed error from fetching the token ends the sign-in. An error from the service
        // request is logged and tried again on the next pass.
        signedOut = t.error().is(Kind::Removed);
        return fail(t.error());
      }
      SvcMsg m;
      m.type = SvcType::Token;
      m.token = *t;
      auto r = svc->Request(ctx, m);
      if (!r) return fail(r.error());
      return {};
    }();
    gone_.removeOnClose(key);
    if (pushed) {
      // Recorded on success only, so a failed push stays due.
      pushedTo = svc;
      pushedGen = gen;
      pushedAt = clock.mono();
      continue;
    }
    const Error& e = pushed.error();
    if (signedOut) {
      logLine("account: this computer was signed out on the Umbrek account");
      // The links close and the client stops, as for a removal by the service.
      eng_->markRemoved();
      std::shared_ptr<Service> gone;
      {
        std::lock_guard lk(mu_);
        gone = std::move(svc_);
        svc_.reset();
        // Kept in retired_ so that Stop can still join it; the close happens outside mu_.
        if (gone) retired_.push_back(gone);
      }
      if (gone) gone->Close();
      eng_->clearHub();
      notify();
      return;
    }
    logLine("account token: {}", e.text());
  }
}

// Best effort: signing out goes on without a token or an answer, and the cached token is dropped
// either way.
void App::accountSignOut() {
  Context ctx = Context::background().withTimeout(10s);
  if (auto t = accountToken(ctx)) (void)accountCall(ctx, accountBase(opt_.service), "DELETE", "/v1/app/device", nullptr, *t);
  setAccountToken("");
}

// Unlike accountSignOut, this reports each failure, and DeleteAccount stops on it before it asks
// the service to delete.
Status App::accountDelete() {
  Context ctx = Context::background().withTimeout(30s);
  auto t = accountToken(ctx);
  if (!t) return fail(t.error());
  auto r = accountCall(ctx, accountBase(opt_.service), "DELETE", "/v1/app/me", nullptr, *t);
  if (!r) return fail(r.error());
  return {};
}

// ---- browser sign-in --------------------------------------------------------------

Result<std::string> App::BeginSignIn(const std::string& providerId) {
  std::optional<Provider> p;
  for (const Provider& x : Providers())
    if (x.id == providerId) p = x;
  if (!p) return fail("sign-in with " + providerId + " is not set up in this build");
  auto flow = StartSignIn(id_->pub.data(), accountBase(opt_.service) + "/v1/app/apple/return", *p, settings_.signIn);
  if (!flow) return fail(flow.error());
  std::shared_ptr<SignInFlow> f = *flow;
  std::shared_ptr<SignInFlow> old;
  {
    std::lock_guard lk(mu_);
    // The newest attempt takes over. The replaced flow is cancelled after the lock is released,
    // and its task then finds another flow in flow_ and leaves the shown state alone.
    old = std::exchange(flow_, f);
    signing_ = p->name;
    signErr_.clear();
  }
  if (old) old->Cancel();
  notify();
  tasks_.spawn("sign-in", [this, f, id = p->id] {
    Context ctx = Context::background().withTimeout(settings_.signInWait);
    int key = gone_.onClose([ctx] { ctx.cancel(); });
    Status outcome = [&]() -> Status {
      auto token = f->Wait(ctx);
      if (!token) return fail(token.error());
      return accountSignIn(ctx, id, *token, f->code(), true);
    }();
    gone_.removeOnClose(key);
    {
      std::lock_guard lk(mu_);
      // Only the current flow may clear the state; otherwise a cancelled older one would wipe the
      // provider name of its successor.
      if (flow_ == f) {
        flow_.reset();
        signing_.clear();
        // A cancelled sign-in ends without an error text; other failures are kept for Snapshot to
        // show.
        if (!outcome && !outcome.error().is(Kind::Cancelled)) signErr_ = outcome.error().text();
      }
    }
    notify();
  });
  // Returned while the task still waits; the outcome arrives later through the change signal.
  return f->URL();
}

// Only cancels. The flow's own task wakes from its wait, clears the state and posts the change.
void App::CancelSignIn() {
  std::shared_ptr<SignInFlow> f;
  {
    std::lock_guard lk(mu_);
    f = flow_;
  }
  if (f) f->Cancel();
}

}  // namespace tdx
