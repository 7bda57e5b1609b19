// The sign-in screen driven like a user over the fake core: the providers,
// the waiting view, the e-mail form's modes and checks, the removed notice,
// text from the core shown as plain text, and the screen in both looks.
#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QDir>
#include <QQuickItem>

#include <nlohmann/json.hpp>

#include "app/model/app_model.h"
#include "app/shell/shell.h"
#include "app/support/theme.h"
#include "app/support/ui_driver.h"
#include "app/tests/app_test_util.h"
#include "app/tests/browser.h"
#include "app/tests/ui_fixture.h"

namespace tdx::app {
namespace {

using test::Browser;
using test::eventually;
using test::kOk;
using test::textOf;
using test::take;

// Drives the sign-in window with clicks, typed text and keys, and compares what it shows with the
// requests the fake core counted. Each test prepares the fake, calls launch() to build the model
// and shell, then acts and polls, because results arrive through the event loop. Pictures of the
// views are saved along the way but not compared with anything here. The lookup helper looks once
// without waiting, so it belongs after a wait has shown that the view is up.
bool shown(QQuickWindow* w, const QString& name) { return ui::find(w, name) != nullptr; }

// Creates the folder on each call, which also succeeds when it already exists, so a test can run
// alone.
QString shotPath(const QString& name) {
  QDir().mkpath(QString(TDX_BINARY_DIR) + "/app-shots");
  return QString(TDX_BINARY_DIR) + "/app-shots/" + name + ".png";
}

// The name "signin" gives signin-light.png and then signin-dark.png.
void shots(QQuickWindow* w, const QString& name) {
  for (bool dark : {false, true}) {
    Theme::shared().setDark(dark);
    EXPECT_TRUE(ui::writeShot(w, shotPath(name + (dark ? "-dark" : "-light"))));
  }
  // The theme is shared by the whole process, so it goes back to light for the steps and tests
  // that follow.
  Theme::shared().setDark(false);
}

class SignInView : public ::testing::Test {
 protected:
  void SetUp() override {
    tdxfake_reset();
    // A preset such as "code" would open the form directly, and launch() would wait in vain for
    // the choice of providers.
    unsetenv("TDX_WELCOME");
    setenv("TDX_DATA", "/tmp/tandrelle-signin-view-test", 1);
  }
  // Kept out of SetUp() so that a test can first set the snapshot, the replies or the browser that
  // the first view should meet.
  void launch() {
    model_ = std::make_unique<AppModel>(ModelSettings{});
    shell_ = std::make_unique<Shell>(*model_, Shell::Options{.useTray = false, .askKeep = [] { return true; }});
    shell_->launch();
    w_ = shell_->mainWindow();
    ASSERT_TRUE(w_);
    ASSERT_TRUE(ui::waitFor(w_, "Continue with Email"));
    ui::grab(w_);  // laid out and drawn once, as a user first sees it
  }
  void TearDown() override {
    // The shell was built on a reference to the model, so it has to go first.
    shell_.reset();
    model_.reset();
    unsetenv("TDX_DATA");
  }
  std::unique_ptr<AppModel> model_;
  std::unique_ptr<Shell> shell_;
  QQuickWindow* w_ = nullptr;
};

TEST_F(SignInView, EveryProviderSignsInThroughTheBrowserAndTheWaitingViewCancels) {
  // In place before anything is clicked, so its list holds one page after the provider's button
  // and two after opening the page again.
  Browser browser;
  launch();
  for (const char* t : {"Continue with Google", "Continue with Apple", "Continue with Microsoft"})
    EXPECT_TRUE(ui::waitFor(w_, t)) << t;
  shots(w_, "signin");

  ASSERT_TRUE(ui::click(w_, "Continue with Apple"));
  ASSERT_TRUE(ui::waitFor(w_, "waitingText"));
  EXPECT_EQ(textOf(ui::find(w_, "waitingText")), "Finish signing in with Apple in your browser.");
  ASSERT_TRUE(eventually([&] { return browser.opened.size() == 1; }));
  EXPECT_EQ(browser.opened[0].toString(), "https://accounts.invalid/authorize?provider=apple");
  shots(w_, "signin-waiting");
  ASSERT_TRUE(ui::click(w_, "Open the Sign-In Page Again"));
  ASSERT_TRUE(eventually([&] { return browser.opened.size() == 2; }));
  ASSERT_TRUE(ui::click(w_, "Cancel"));
  ASSERT_TRUE(ui::waitFor(w_, "Continue with Email"));
  // Cancelling is not a failure, so the choice comes back without an error line.
  EXPECT_FALSE(shown(w_, "errorLine"));
}

TEST_F(SignInView, TheEmailFormWalksItsModesAndChecksInOrder) {
  tdxfake_set_raw("email_code", kOk);
  launch();
  ASSERT_TRUE(ui::click(w_, "Continue with Email"));
  ASSERT_TRUE(ui::waitFor(w_, "Email"));
  EXPECT_TRUE(shown(w_, "Use a Password Instead"));
  ASSERT_TRUE(ui::click(w_, "Send Code"));
  ASSERT_TRUE(eventually([&] { return textOf(ui::find(w_, "errorLine")) == "Enter your email address."; }));
  EXPECT_EQ(tdxfake_calls("email_code"), 0);

  ASSERT_TRUE(ui::type(w_, "Email", "  ann@example.com "));
  ui::key(w_, Qt::Key_Return);  // Return sends the code
  ASSERT_TRUE(ui::waitFor(w_, "6-digit code"));
  EXPECT_EQ(textOf(ui::find(w_, "sentText")), "We've sent a 6-digit code to ann@example.com.\nIt works for 15 minutes.");
  EXPECT_TRUE(shown(w_, "Sign In"));
  EXPECT_TRUE(shown(w_, "Send a New Code"));
  EXPECT_FALSE(shown(w_, "New password"));

  ASSERT_TRUE(ui::type(w_, "6-digit code", "12345"));
  ASSERT_TRUE(ui::click(w_, "Sign In"));
  ASSERT_TRUE(eventually([&] { return textOf(ui::find(w_, "errorLine")) == "Enter the 6-digit code from the email."; }));
  shots(w_, "signin-code");
  // type() has to replace the field's content here: added to "12345", the code would have 11
  // characters and fail the length check. With six it passes and the request goes out; no reply
  // was set for email_code_signin, so the fake answers as offline.
  ASSERT_TRUE(ui::type(w_, "6-digit code", "123456"));
  ASSERT_TRUE(ui::click(w_, "Sign In"));
  ASSERT_TRUE(eventually(
      [&] { return textOf(ui::find(w_, "errorLine")) == "No connection. Try again when you're online."; }));

  // Back to the choice and in again: code mode, the address kept.
  ASSERT_TRUE(ui::click(w_, "Other Ways to Sign In"));
  ASSERT_TRUE(ui::click(ui::waitFor(w_, "Continue with Email")));
  ASSERT_TRUE(ui::waitFor(w_, "Email"));
  // The spaces are still there although the sent text named the trimmed address: trimming applies
  // to what is sent, not to the field.
  EXPECT_EQ(textOf(ui::find(w_, "Email")), "  ann@example.com ");

  // Password: the address is checked before the password.
  ASSERT_TRUE(ui::click(w_, "Use a Password Instead"));
  ASSERT_TRUE(ui::waitFor(w_, "Password"));
  ASSERT_TRUE(ui::type(w_, "Email", ""));
  // Goes with the empty type() to clear the field, which the address check below depends on.
  ui::key(w_, Qt::Key_Backspace);
  ASSERT_TRUE(ui::click(w_, "Sign In"));
  ASSERT_TRUE(eventually([&] { return textOf(ui::find(w_, "errorLine")) == "Enter your email address."; }));
  ASSERT_TRUE(ui::type(w_, "Email", "ann@example.com"));
  ASSERT_TRUE(ui::click(w_, "Sign In"));
  ASSERT_TRUE(eventually([&] { return textOf(ui::find(w_, "errorLine")) == "Enter your password."; }));
  shots(w_, "signin-password");

  // Forgot Password? sends a code at once; the new password must be long enough.
  ASSERT_TRUE(ui::click(w_, "Forgot Password?"));
  ASSERT_TRUE(ui::waitFor(w_, "New password"));
  ASSERT_TRUE(ui::type(w_, "6-digit code", "654321"));
  // Seven characters, one short of the limit. The address and the six-digit code are valid, so the
  // password check is the one that speaks.
  ASSERT_TRUE(ui::type(w_, "New password", "seven77"));
  ASSERT_TRUE(ui::click(w_, "Sign In"));
  ASSERT_TRUE(
      eventually([&] { return textOf(ui::find(w_, "errorLine")) == "Use a password of at least 8 characters."; }));
  EXPECT_EQ(tdxfake_calls("email_reset"), 0);
  shots(w_, "signin-reset");

  // A sign-in that works: the next snapshot is signed in and the screen goes.
  tdxfake_set_raw("email_reset", kOk);
  auto j = nlohmann::json::parse(take(tdxfake_snapshot()));
  // Typed before the signed-in snapshot is set, because the form disappears once the model has
  // read that snapshot.
  ASSERT_TRUE(ui::type(w_, "New password", "eight888"));
  j["signed_in"] = true;
  tdxfake_set_snapshot(j.dump().c_str());
  ASSERT_TRUE(ui::click(w_, "Sign In"));
  ASSERT_TRUE(ui::waitFor(w_, "mainView"));
  // The count was 0 after the short password, so only the accepted one was sent.
  EXPECT_EQ(tdxfake_calls("email_reset"), 1);
}

TEST_F(SignInView, TheRemovedNoticeAndTheCoresTextsArePlainText) {
  // The snapshot is changed before launch(), so the first view already shows the notice, the error
  // and the single provider.
  auto j = nlohmann::json::parse(take(tdxfake_snapshot()));
  j["removed"] = true;
  j["sign_in_error"] = "<img src=x> <b>failed</b>";
  j["providers"] = nlohmann::json::array({{{"id", "acme"}, {"name", "<i>Acme</i>"}}});
  tdxfake_set_snapshot(j.dump().c_str());
  launch();
  QQuickItem* notice = ui::waitFor(w_, "noticeText");
  ASSERT_TRUE(notice);
  EXPECT_EQ(textOf(notice),
            "This computer was removed from your account. Sign in again to sync with your other computers.");
  QQuickItem* error = ui::find(w_, "errorLine");
  ASSERT_TRUE(error);
  EXPECT_EQ(textOf(error), "<img src=x> <b>failed</b>");
  // The text property reads the same however it is drawn, and a QML Text by default detects markup
  // and renders it. Only the format shows that the tags appear literally.
  EXPECT_EQ(error->property("textFormat").toInt(), int(Qt::PlainText));
  EXPECT_TRUE(shown(w_, "Continue with <i>Acme</i>"));
  shots(w_, "signin-removed");
}

}  // namespace
}  // namespace tdx::app
