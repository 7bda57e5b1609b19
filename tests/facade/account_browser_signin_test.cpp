// Browser sign-in: headless Chromium opens the address that "sign_in"
// returns, signs in at tdxservice's stand-in provider and comes back to the
// loopback server; the flow's answers to wrong, failed and repeated
// callbacks; cancelling.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/facade/app.h"
#include "core/service/http.h"
#include "core/service/signin.h"
#include "core/service/url.h"
#include "tests/support/netns.h"
#include "tests/support/service_proc.h"
#include "tests/support/testutil.h"

namespace tdx {
namespace {

using test::eventually;
using test::ServiceProc;
using test::TempDir;

// Builds the provider list as JSON, with every address on the local service. The first two differ
// in the loopback host, so both redirect forms get tested. The third is a relay provider without a
// token_url: its ID token arrives in the callback itself.
std::string providersFor(const std::string& base) {
  Json list = Json::array();
  for (auto [id, name, loop] : {std::tuple{"google", "Stand-in", "127.0.0.1"}, std::tuple{"microsoft", "Stand-in Two", "localhost"}}) {
    Json p = Json::object();
    p["id"] = id;
    p["name"] = name;
    p["auth_url"] = base + "/idp/authorize";
    p["token_url"] = base + "/idp/token";
    p["client_id"] = "tdx-test-client";
    p["scopes"] = Json::array({"openid", "email"});
    p["loopback"] = loop;
    list.push_back(p);
  }
  Json apple = Json::object();
  apple["id"] = "apple";
  apple["name"] = "Relay";
  apple["auth_url"] = base + "/idp/authorize";
  apple["client_id"] = "relay-client";
  apple["scopes"] = Json::array({"email"});
  apple["loopback"] = "127.0.0.1";
  apple["relay"] = true;
  list.push_back(apple);
  return dumpJson(list);
}

// A failed request is recorded as a test failure but still returns an empty response, so the
// caller's own checks run and fail too instead of crashing.
HttpResponse get(const std::string& url) {
  HttpRequest r;
  r.url = url;
  auto res = httpDo(Context::background().withTimeout(20s), r);
  EXPECT_TRUE(res) << url;
  return res ? *res : HttpResponse{};
}

class BrowserSignIn : public ::testing::Test {
 protected:
  // The service has to be up first, because its base address feeds the environment variable, the
  // provider list and the app's options, all of them set before the app opens.
  void SetUp() override {
    svc_ = std::make_unique<ServiceProc>(tmp_.sub("svc"));
    ASSERT_FALSE(svc_->base().empty());
    ::setenv("TDX_ACCOUNT", svc_->base().c_str(), 1);
    testing::setProviders(providersFor(svc_->base()));
    AppOptions o;
    o.service = svc_->base();
    o.engine.lanPort = o.engine.beaconPort = o.engine.udpPort = -1;
    auto a = App::OpenApp(tmp_.sub("core"), o);
    ASSERT_TRUE(a);
    app_ = *a;
    ASSERT_TRUE(app_->Start());
  }
  // Runs even when SetUp stopped at a failed assertion, hence the null check. The app stops before
  // the provider list is reset, and the service outlives it as a member of the fixture.
  void TearDown() override {
    if (app_) app_->Stop();
    app_.reset();
    testing::setProviders("");
    ::unsetenv("TDX_ACCOUNT");
  }
  Json snap() { return app_->Snapshot(); }

  // Members are destroyed in reverse order, so the directory is removed only after the app and the
  // service that use it are gone.
  TempDir tmp_;
  std::unique_ptr<ServiceProc> svc_;
  std::shared_ptr<App> app_;
};

TEST_F(BrowserSignIn, ChromiumSignsInThroughTheStandInProvider) {
  if (test::sh("command -v chromium").first != 0) GTEST_SKIP() << "chromium is not installed";
  auto url = app_->BeginSignIn("google");
  ASSERT_TRUE(url) << url.error().text();
  auto u = parseUrl(*url);
  ASSERT_TRUE(u);
  auto q = formDecode(u->query);
  EXPECT_EQ(formValue(q, "prompt"), "select_account");
  // A SHA-256 digest has 32 bytes, or 256 bits; base64url without padding carries 6 bits per
  // character, which makes 43 characters.
  EXPECT_EQ(formValue(q, "code_challenge").size(), 43u);
  EXPECT_EQ(formValue(q, "code_challenge_method"), "S256");
  EXPECT_TRUE(formValue(q, "redirect_uri").starts_with("http://127.0.0.1:"));
  EXPECT_EQ(formValue(q, "nonce").size(), 43u);
  EXPECT_EQ(jstr(snap(), "signing_in"), "Stand-in");

  // The dumped page is the one reached after the redirects, so it should be the loopback server's
  // answer. The quotes keep the shell from splitting the address at each "&".
  auto [rc, dom] = test::sh("timeout 90 chromium --headless --no-sandbox --disable-gpu --no-first-run --user-data-dir=" +
                            tmp_.sub("chrome") + " --dump-dom '" + *url + "'");
  EXPECT_NE(dom.find("Signed in"), std::string::npos) << rc << dom;
  EXPECT_NE(dom.find("You can close this tab and go back to Tandrelle."), std::string::npos);
  // The browser can have its page before the app has finished signing in, so the state is polled.
  ASSERT_TRUE(eventually([&] { return jbool(snap(), "signed_in"); }, 30s)) << dumpJson(snap());
  Json acct = jobj(snap(), "account");
  EXPECT_EQ(jstr(acct, "provider"), "google");
  EXPECT_EQ(jstr(acct, "display"), "browser@example.com");
  EXPECT_TRUE(jfind(snap(), "signing_in") == nullptr);
  EXPECT_TRUE(jfind(snap(), "sign_in_error") == nullptr);
}

TEST_F(BrowserSignIn, WrongStateWaitsOtherPathsAreNotFoundAndCancelLeavesNoError) {
  auto url = app_->BeginSignIn("microsoft");
  ASSERT_TRUE(url);
  auto u = parseUrl(*url);
  std::string redirect = formValue(formDecode(u->query), "redirect_uri");
  ASSERT_TRUE(redirect.starts_with("http://localhost:")) << redirect;
  std::string port = redirect.substr(17, redirect.size() - 18);
  // Both loopback listeners answer on the one port.
  for (const std::string host : {"127.0.0.1", "[::1]"}) {
    // A wrong state gets an explaining page with status 200 but must not end the flow; the
    // signing_in check further down proves that it still waits.
    auto page = get("http://" + host + ":" + port + "/?state=wrong&code=x");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("Sign-in did not match"), std::string::npos) << host;
  }
  auto icon = get("http://127.0.0.1:" + port + "/favicon.ico");
  EXPECT_EQ(icon.status, 404);
  EXPECT_EQ(icon.body, "404 page not found\n");
  EXPECT_EQ(jstr(snap(), "signing_in"), "Stand-in Two");
  app_->CancelSignIn();
  // Cancelling may take a moment to show in the snapshot. It must also leave no sign_in_error,
  // since the user chose it.
  EXPECT_TRUE(eventually([&] { return jfind(snap(), "signing_in") == nullptr; }));
  EXPECT_TRUE(jfind(snap(), "sign_in_error") == nullptr);
  EXPECT_EQ(app_->BeginSignIn("nope").error().text(), "sign-in with nope is not set up in this build");
}

TEST_F(BrowserSignIn, FlowAnswersAndTheirResults) {
  auto providers = Providers();
  ASSERT_EQ(providers.size(), 3u);
  uint8_t pub[32] = {1};
  // Each case sends one callback and checks both sides of it: heading and message are what the
  // browser shows, result is what Wait hands to the program. The query is already form-encoded, so
  // "You+said+no" must come out as "You said no".
  struct Case {
    std::string provider;
    std::string query;  // after "state=<state>&"
    std::string heading;
    std::string message;
    std::string result;  // token, or "error: <text>"
  } cases[] = {
      {"google", "error=access_denied", "Not signed in", "access_denied", "error: access_denied"},
      {"google", "error=x&error_description=You+said+no", "Not signed in", "You said no", "error: You said no"},
      {"google", "", "Not signed in", "The provider did not return a code.", "error: no authorisation code"},
      {"google", "code=unknown", "Not signed in", "The code is not known or was used.",
       "error: The code is not known or was used."},
      {"apple", "id_token=tok123&code=c9", "Signed in", "You can close this tab and go back to Tandrelle.", "tok123"},
      {"apple", "code=c9", "Not signed in", "The provider did not return a sign-in.", "error: no ID token"},
  };
  // Every case starts its own flow, with its own state and port, because a flow keeps the first
  // answer that it accepts.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.query);
    const Provider* p = nullptr;
    for (const auto& x : providers)
      if (x.id == c.provider) p = &x;
    ASSERT_TRUE(p);
    auto flow = StartSignIn(pub, svc_->base() + "/v1/app/apple/return", *p);
    ASSERT_TRUE(flow);
    auto q = formDecode(parseUrl((*flow)->URL())->query);
    std::string state = formValue(q, "state");
    std::string port;
    // A relay provider's redirect does not name the loopback port, so the port is read from the
    // state, up to the first dot: "5000.abc" gives "5000". The other providers have it in the
    // redirect address.
    if (p->relay) {
      EXPECT_EQ(formValue(q, "response_type"), "code id_token");
      EXPECT_EQ(formValue(q, "response_mode"), "form_post");
      // The relay flow sends no code challenge; formValue gives an empty string here.
      EXPECT_EQ(formValue(q, "code_challenge"), "");
      EXPECT_EQ(formValue(q, "prompt"), "");
      port = state.substr(0, state.find('.'));
    } else {
      std::string r = (*flow)->redirect();
      port = r.substr(17, r.size() - 18);
    }
    // An empty query sends the state alone, which is the case of a provider that returns no code.
    auto page = get("http://127.0.0.1:" + port + "/?" + formEncode({{"state", state}}) + (c.query.empty() ? "" : "&" + c.query));
    EXPECT_NE(page.body.find("<h1 style=\"font-weight:600;font-size:1.6rem\">" + c.heading + "</h1>"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("<p>" + c.message + "</p>"), std::string::npos) << page.body;
    // The time limit turns an answer that never arrives into a failed comparison instead of a
    // hanging test.
    auto r = (*flow)->Wait(Context::background().withTimeout(10s));
    // Folds token and error into one string, so a single comparison covers both outcomes.
    EXPECT_EQ(r ? *r : "error: " + r.error().text(), c.result);
    if (p->relay && r) {
      EXPECT_EQ((*flow)->code(), "c9");
      // A second answer shows its page and changes nothing.
      auto again = get("http://127.0.0.1:" + port + "/?" + formEncode({{"state", state}, {"error", "late"}}));
      EXPECT_NE(again.body.find("late"), std::string::npos);
      // Waiting again returns the same token: the first result is kept, and the late error did not
      // replace it.
      EXPECT_EQ(*(*flow)->Wait(Context::background()), "tok123");
    }
  }
}

}  // namespace
}  // namespace tdx
