// Cores signing in against a real tdxservice on loopback: the test sign-in
// and the join, the device list from the service, renaming and removing
// devices, signing out and deleting the account, e-mail sign-in and
// preferences, and the account token's renewal and its "signed out" end.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/facade/app.h"
#include "core/kit/json.h"
#include "core/service/http.h"
#include "tests/support/service_proc.h"
#include "tests/support/app_access.h"
#include "tests/support/testutil.h"

namespace tdx {
namespace {

using test::eventually;
using test::ServiceProc;
using test::TempDir;

// Shortens the token and reconnect waits so that tests that depend on them finish quickly.
// tokenKeep stays at ten minutes, so a token is not due for renewal in the middle of a test; the
// renewal test lowers it for itself.
AppSettings quick() {
  AppSettings s;
  s.tokenPass = 50ms;
  s.tokenPush = 200ms;
  s.tokenKeep = 600s;
  s.engine.service.firstRetry = 50ms;
  s.engine.service.doubleBelow = 400ms;
  return s;
}

// One started App for the length of a scope. The tests talk to it through app and read its state
// through snapshots, which come fresh with each call, so a check on them can be polled with
// eventually.
struct Core {
  std::shared_ptr<App> app;

  Core(const std::string& dir, const std::string& base, const std::string& name, AppSettings s = quick()) {
    AppOptions o;
    o.service = base;
    // With all three ports at -1 the cores cannot meet on the local network, so what one knows of
    // another has come through the service.
    o.engine.lanPort = o.engine.beaconPort = o.engine.udpPort = -1;
    auto a = App::OpenApp(dir, o, s);
    EXPECT_TRUE(a) << (a ? "" : a.error().text());
    app = *a;
    app->DefaultName(name);
    EXPECT_TRUE(app->Start());
  }
  // Some tests stop the app themselves before the scope ends, so Stop has to accept a second call.
  ~Core() { app->Stop(); }
  Json snap() { return app->Snapshot(); }
  // A key that is absent reads as null, which does not equal true, so a snapshot without a service
  // block counts as not connected.
  bool connected() { return snap()["service"]["connected"] == true; }
  std::vector<std::string> deviceNames() {
    std::vector<std::string> out;
    // Held in a local so that the snapshot outlives the loop over its devices.
    Json s = snap();
    for (const Json& d : jarr(s, "devices")) out.push_back(jstr(d, "name"));
    return out;
  }
  // Gives an empty string for success, so comparing with an expected message also fails when the
  // call went through unexpectedly.
  template <class R>
  std::string err(const R& s) { return s ? std::string() : s.error().text(); }
};

// Gives each test its own service process. The cores are locals of the test body, so they stop
// before TearDown clears the variable and before the service goes away.
class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_ = std::make_unique<ServiceProc>(tmp_.sub("svc"));
    // A fatal failure in SetUp makes gtest skip the test body, so no core is opened against an
    // empty address.
    ASSERT_FALSE(svc_->base().empty());
    ::setenv("TDX_ACCOUNT", svc_->base().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("TDX_ACCOUNT"); }

  // Declared before svc_, so the service is destroyed first and its data directory is still there
  // while it ends.
  TempDir tmp_;
  std::unique_ptr<ServiceProc> svc_;
};

TEST_F(AccountTest, TwoDevicesJoinRenameRemoveAndNeverReconnect) {
  Core a(tmp_.sub("a"), svc_->base(), "Alpha");
  Core b(tmp_.sub("b"), svc_->base(), "Beta");
  // Both cores present the same test address and so land on one account; the ID comparison below
  // confirms it.
  ASSERT_TRUE(a.app->SignInWithToken("test:team@example.com"));
  ASSERT_TRUE(b.app->SignInWithToken("test:team@example.com"));
  Json acct = jobj(a.snap(), "account");
  EXPECT_EQ(jstr(acct, "provider"), "test");
  EXPECT_TRUE(jbool(acct, "umbrek"));
  EXPECT_EQ(jstr(jobj(b.snap(), "account"), "id"), jstr(acct, "id"));
  ASSERT_TRUE(eventually([&] { return a.connected() && b.connected(); }));
  // Each learns of the other from the service alone.
  ASSERT_TRUE(eventually([&] { return a.deviceNames().size() == 2 && b.deviceNames().size() == 2; }));

  ASSERT_TRUE(b.app->RenameDevice("Beta Renamed"));
  EXPECT_TRUE(eventually([&] {
    auto n = a.deviceNames();
    return std::find(n.begin(), n.end(), "Beta Renamed") != n.end();
  }));

  // An unknown ID is refused with a message and leaves the list alone, which the size check after
  // the real removal relies on.
  EXPECT_EQ(a.err(a.app->RemoveDevice("nosuchdevice")), "That device is not on this account.");
  ASSERT_TRUE(a.app->RemoveDevice(b.app->identity().id));
  // The removal is followed from both ends: the removed core flags itself and loses its sign-in,
  // the other's list shrinks to one, and the removed core's connection drops.
  EXPECT_TRUE(eventually([&] { return jbool(b.snap(), "removed") && !jbool(b.snap(), "signed_in"); }));
  EXPECT_TRUE(eventually([&] { return a.deviceNames().size() == 1; }));
  EXPECT_TRUE(eventually([&] { return !b.connected(); }));
  // Counts the service's own output lines that start with "join ", adding 0 or 1 for each line.
  auto joins = [&] {
    size_t n = 0;
    for (const auto& l : svc_->lines()) n += l.starts_with("join ");
    return n;
  };
  // Taken once b is disconnected, so a join by the reopened core would be what raises the count.
  size_t joined = joins();
  // Opened again on its data directory, the removed device does not connect.
  b.app->Stop();
  Core b2(tmp_.sub("b"), svc_->base(), "Beta");
  // That nothing happens cannot be polled for, so the test waits a fixed time: 300 ms is six times
  // the 50 ms first retry.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(b2.connected());
  EXPECT_TRUE(jbool(b2.snap(), "removed"));
  EXPECT_EQ(joins(), joined);
}

TEST_F(AccountTest, ServiceRestartBringsTheConnectionBack) {
  Core a(tmp_.sub("a"), svc_->base(), "Alpha");
  ASSERT_TRUE(a.app->SignInWithToken("test:solo@example.com"));
  ASSERT_TRUE(eventually([&] { return a.connected(); }));
  svc_->restart();
  // The core keeps the address it was opened with, so the service has to come back on that one for
  // the reconnect to work.
  ASSERT_FALSE(svc_->base().empty());
  EXPECT_TRUE(eventually([&] { return a.connected(); }, 30s));
}

TEST_F(AccountTest, SignOutAndDeleteKeepFoldersAndFiles) {
  Core a(tmp_.sub("a"), svc_->base(), "Alpha");
  Core b(tmp_.sub("b"), svc_->base(), "Beta");
  std::string folder = tmp_.sub("docs");
  test::writeText(folder + "/note.txt", "keep me");
  // Added before anyone signs in, so finding it at the end shows that neither the sign-in nor the
  // deletion touched it.
  ASSERT_TRUE(a.app->AddFolder(folder));
  ASSERT_TRUE(a.app->SignInWithToken("test:pair@example.com"));
  ASSERT_TRUE(b.app->SignInWithToken("test:pair@example.com"));
  ASSERT_TRUE(eventually([&] { return a.connected() && b.connected(); }));

  // The temporary third core lives until the end of this statement: it opens, is refused because
  // it never signed in, and stops.
  EXPECT_EQ(a.err(Core(tmp_.sub("c"), svc_->base(), "Gamma").app->DeleteAccount()), "Not signed in.");
  ASSERT_TRUE(b.app->SignOut());
  EXPECT_FALSE(jbool(b.snap(), "signed_in"));
  // Signing out by choice drops the account block from the snapshot, while a device ended from
  // elsewhere keeps it.
  EXPECT_TRUE(jfind(b.snap(), "account") == nullptr);
  EXPECT_TRUE(eventually([&] { return a.deviceNames().size() == 1; }));

  ASSERT_TRUE(a.app->DeleteAccount());
  Json s = a.snap();
  EXPECT_FALSE(jbool(s, "signed_in"));
  // Deleting the account from this device is not reported as having been removed.
  EXPECT_FALSE(jbool(s, "removed"));
  EXPECT_EQ(test::readText(folder + "/note.txt"), "keep me");
  EXPECT_EQ(jarr(s, "folders").size(), 1u);
  // The account is gone at the service: signing in again makes a new one.
  ASSERT_TRUE(a.app->SignInWithToken("test:pair@example.com"));
  EXPECT_NE(jstr(jobj(a.snap(), "account"), "id"), jstr(jobj(s, "account"), "id"));
}

TEST_F(AccountTest, EmailCodePasswordSignUpLoginAndReset) {
  Core a(tmp_.sub("a"), svc_->base(), "Alpha");
  // Spaces and capitals on purpose: the address is typed like this, while the service and the
  // preferences know it as norm.
  const std::string addr = "  Mail.User@Example.COM ";
  const std::string norm = "mail.user@example.com";
  EXPECT_EQ(a.err(a.app->email().signIn(addr, "")), "Enter your password.");
  ASSERT_TRUE(a.app->email().sendCode(addr));
  std::string code = svc_->codeFor(norm);
  ASSERT_EQ(code.size(), 6u);
  // Seven characters, one short of the limit. This refusal and the next must not use up the code,
  // as the sign-up below still succeeds with it.
  EXPECT_EQ(a.err(a.app->email().signUp(addr, code, "seven77")), "Use a password of at least 8 characters.");
  // Seven characters long, so it can never equal the six-character code just received.
  EXPECT_EQ(a.err(a.app->email().codeSignIn(addr, "000000x")), "That code is not right. Check the e-mail and try again.");
  // Eight characters outside ASCII are eight characters.
  const std::string pw = "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";
  ASSERT_TRUE(a.app->email().signUp(addr, "  " + code + " ", pw));
  Json acct = jobj(a.snap(), "account");
  EXPECT_EQ(jstr(acct, "provider"), "email");
  EXPECT_EQ(jstr(acct, "display"), norm);
  EXPECT_TRUE(jbool(acct, "umbrek"));

  auto prefs = a.app->email().preferences();
  ASSERT_TRUE(prefs);
  // The pair holds the normalised address and the chosen level: empty while off, "major" once
  // switched on.
  EXPECT_EQ(prefs->first, norm);
  EXPECT_EQ(prefs->second, "");
  prefs = a.app->email().setPreferences(true);
  ASSERT_TRUE(prefs);
  EXPECT_EQ(prefs->second, "major");
  prefs = a.app->email().setPreferences(false);
  ASSERT_TRUE(prefs);
  EXPECT_EQ(prefs->second, "");

  ASSERT_TRUE(a.app->SignOut());
  EXPECT_EQ(a.err(a.app->email().preferences()), "Sign in to your Umbrek account first.");
  EXPECT_EQ(a.err(a.app->email().signIn(norm, pw + "x")), "That e-mail address and password don't match.");
  ASSERT_TRUE(a.app->email().signIn(addr, pw));
  ASSERT_TRUE(a.app->SignOut());

  // A reset sets a new password with a new code.
  ASSERT_TRUE(a.app->email().sendCode(norm));
  std::string code2;
  // Until the second message arrives codeFor may still return the first code, so the test polls
  // for a different one.
  ASSERT_TRUE(eventually([&] { code2 = svc_->codeFor(norm); return code2 != code; }));
  ASSERT_TRUE(a.app->email().reset(norm, code2, "a new password"));
  ASSERT_TRUE(a.app->SignOut());
  // Tried while signed out, so a refusal can only come from the password that the reset replaced.
  EXPECT_FALSE(a.app->email().signIn(norm, pw));
  EXPECT_TRUE(a.app->email().signIn(norm, "a new password"));
}

TEST_F(AccountTest, TokenIsCachedRenewedAndSignedOutEndsTheDevice) {
  AppSettings s = quick();
  // Short enough for a cached token to run out within the test.
  s.tokenKeep = 300ms;
  Core a(tmp_.sub("a"), svc_->base(), "Alpha", s);
  ASSERT_TRUE(a.app->SignInWithToken("test:tok@example.com"));
  ASSERT_TRUE(eventually([&] { return a.connected(); }));
  // The deadline is fixed here, so the ten seconds cover the three token calls, the sleep between
  // them and the request below together.
  Context ctx = Context::background().withTimeout(10s);
  auto t1 = test::inside(*a.app).accountToken(ctx);
  // Asked for straight after the first and well within 300 ms, so the cached token has to come
  // back unchanged.
  auto t2 = test::inside(*a.app).accountToken(ctx);
  ASSERT_TRUE(t1 && t2);
  EXPECT_EQ(*t1, *t2);
  // Longer than the 300 ms the token is kept, so the next call must fetch a new one.
  std::this_thread::sleep_for(350ms);
  auto t3 = test::inside(*a.app).accountToken(ctx);
  ASSERT_TRUE(t3);
  EXPECT_NE(*t3, *t1);

  // Signed out at the account server from elsewhere: the next renewal is refused.
  HttpRequest del;
  // Sent as a plain HTTP request with the core's current token, so the core itself has no part in
  // signing out and must find out on its own.
  del.method = "DELETE";
  del.url = svc_->base() + "/v1/app/device";
  del.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + *t3}};
  auto r = httpDo(ctx, del);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  ASSERT_TRUE(eventually([&] { return jbool(a.snap(), "removed"); }));
  Json snap = a.snap();
  EXPECT_FALSE(jbool(snap, "signed_in"));
  // The account block stays, so the host can still show which account the device was on.
  EXPECT_TRUE(jfind(snap, "account") != nullptr);
  EXPECT_TRUE(eventually([&] { return !a.connected(); }));
}

}  // namespace
}  // namespace tdx
