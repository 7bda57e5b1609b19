// The sign-in screen's state machine over the fake core: presets, the form's
// modes and whether a code was sent, the checks in their order (nothing is
// sent when one fails), what each request sends, and the waiting view.
#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QUrl>

#include <nlohmann/json.hpp>

#include "app/model/app_model.h"
#include "app/pages/signin_controller.h"
#include "app/tests/app_test_util.h"
#include "app/tests/browser.h"

namespace tdx::app {
namespace {

using test::Browser;
using test::eventually;
using test::kOk;
using test::take;
using SignIn::Content;
using SignIn::Mode;
using SignIn::Step;

nlohmann::json lastParams(const char* method) {
  std::string s = take(tdxfake_last_params(method));
  return s.empty() ? nlohmann::json() : nlohmann::json::parse(s);
}

// Until the screen has applied the outcome of every request it sent.
void settle(SignInController& s) { ASSERT_TRUE(eventually([&] { return s.TEST_inFlight() == 0; })); }

class SignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tdxfake_reset();
    unsetenv("TDX_WELCOME");
    setenv("TDX_DATA", "/tmp/tandrelle-signin-test", 1);
    model_ = std::make_unique<AppModel>(ModelSettings{});
    ASSERT_TRUE(test::startNow(*model_));
  }
  void TearDown() override {
    model_.reset();
    unsetenv("TDX_DATA");
    unsetenv("TDX_WELCOME");
    EXPECT_EQ(tdxfake_outstanding(), 0);
  }
  std::unique_ptr<AppModel> model_;
};

TEST_F(SignInTest, PresetsOpenTheFormAsNamedAndAnythingElseOnTheChoice) {
  struct Case {
    const char* value;
    Step step;
    Mode mode;
    bool codeSent;
    const char* email;
    const char* goTitle;
  };
  const Case cases[] = {
      {"email", Step::Email, Mode::Code, false, "", "Send Code"},
      {"code", Step::Email, Mode::Code, true, SignInController::kSampleEmail, "Sign In"},
      {"password", Step::Email, Mode::Password, false, SignInController::kSampleEmail, "Sign In"},
      {"reset", Step::Email, Mode::Reset, true, SignInController::kSampleEmail, "Sign In"},
      {"Code", Step::Choose, Mode::Code, false, "", "Send Code"},
      {"", Step::Choose, Mode::Code, false, "", "Send Code"},
  };
  for (const Case& c : cases) {
    setenv("TDX_WELCOME", c.value, 1);
    SignInController s(*model_);
    EXPECT_EQ(s.step(), c.step) << c.value;
    EXPECT_EQ(s.content(), c.step == Step::Email ? Content::Email : Content::Choose) << c.value;
    EXPECT_EQ(s.mode(), c.mode) << c.value;
    EXPECT_EQ(s.codeSent(), c.codeSent) << c.value;
    EXPECT_EQ(s.email(), c.email) << c.value;
    EXPECT_EQ(s.goTitle(), c.goTitle) << c.value;
  }
  unsetenv("TDX_WELCOME");
  SignInController unset(*model_);
  EXPECT_EQ(unset.step(), Step::Choose);
}

TEST_F(SignInTest, TrimmingAndCountingAsTheUserSeesIt) {
  EXPECT_EQ(SignInController::trimmed(QString::fromUtf8(" \t\u00a0\u2003a b\u3000 ")), "a b");
  EXPECT_EQ(SignInController::trimmed("\nab\n"), "\nab\n");  // line breaks stay
  EXPECT_EQ(SignInController::graphemes("123456"), 6);
  EXPECT_EQ(SignInController::graphemes(QString::fromUtf8("12345e\u0301")), 6);  // 7 code points
  EXPECT_EQ(SignInController::graphemes(QString::fromUtf8("\U0001F1E9\U0001F1EA")), 1);  // one flag
  EXPECT_EQ(SignInController::graphemes(""), 0);
}

// What the screen may ask the core for; the model's pump asks for
// snapshots beside it at any time.
int signInRequests() {
  int n = 0;
  for (const char* m : {"email_code", "email_code_signin", "email_login", "email_reset", "test_sign_in",
                        "sign_in", "cancel_sign_in"})
    n += tdxfake_calls(m);
  return n;
}

// Each row: the form as the user left it, and the one line the check shows.
TEST_F(SignInTest, ChecksRunInTheirOrderAndSendNothing) {
  struct Case {
    const char* preset;
    const char* email;
    const char* code;
    const char* password;
    const char* error;
  };
  const Case cases[] = {
      {"password", "", "", "", "Enter your email address."},  // before the empty password
      {"password", " \t ", "", "secret", "Enter your email address."},
      {"password", "ann@example.com", "", "", "Enter your password."},
      {"code", "", "12345", "", "Enter your email address."},
      {"code", "ann@example.com", "12345", "", "Enter the 6-digit code from the email."},
      {"code", "ann@example.com", "1234567", "", "Enter the 6-digit code from the email."},
      {"code", "ann@example.com", " 12345 ", "", "Enter the 6-digit code from the email."},
      {"code", "ann@example.com", "1234e\u0301", "", "Enter the 6-digit code from the email."},
      {"reset", "ann@example.com", "12345", "", "Enter the 6-digit code from the email."},
      {"reset", "ann@example.com", "123456", "", "Use a password of at least 8 characters."},
      {"reset", "ann@example.com", "123456", "seven77", "Use a password of at least 8 characters."},
      {"reset", "ann@example.com", "123456", "secre\u0301t1", "Use a password of at least 8 characters."},
  };
  for (const Case& c : cases) {
    setenv("TDX_WELCOME", c.preset, 1);
    SignInController s(*model_);
    s.setEmail(QString::fromUtf8(c.email));
    s.setCode(QString::fromUtf8(c.code));
    s.setPassword(QString::fromUtf8(c.password));
    int calls = signInRequests();
    s.go();
    EXPECT_EQ(s.errorText(), c.error) << c.preset << " " << c.email << " " << c.code << " " << c.password;
    EXPECT_FALSE(s.busy());
    EXPECT_EQ(signInRequests(), calls) << "sent something for " << c.error;
  }
}

TEST_F(SignInTest, CodeSignInTrimsSendsAndKeepsTheFormOnFailure) {
  tdxfake_set_raw("email_code", kOk);
  SignInController s(*model_);
  s.continueWithEmail();
  EXPECT_EQ(s.content(), Content::Email);
  EXPECT_EQ(s.goTitle(), "Send Code");

  // An empty address is refused by sending a code too.
  s.go();
  EXPECT_EQ(s.errorText(), "Enter your email address.");
  EXPECT_EQ(tdxfake_calls("email_code"), 0);

  s.setEmail("  ann@example.com\t");
  s.go();  // no code yet: sends one
  EXPECT_TRUE(s.busy());
  settle(s);
  EXPECT_FALSE(s.busy());
  EXPECT_EQ(lastParams("email_code"), nlohmann::json({{"email", "ann@example.com"}, {"purpose", "signup"}}));
  EXPECT_TRUE(s.codeSent());
  EXPECT_EQ(s.errorText(), "");
  EXPECT_EQ(s.goTitle(), "Sign In");
  EXPECT_EQ(s.sentText(), "We've sent a 6-digit code to ann@example.com.\nIt works for 15 minutes.");

  // Six characters pass even with a letter; the fake answers as offline.
  s.setCode(" 12a456 ");
  s.go();
  settle(s);
  EXPECT_EQ(lastParams("email_code_signin"), nlohmann::json({{"code", "12a456"}, {"email", "ann@example.com"}}));
  EXPECT_EQ(s.errorText(), "No connection. Try again when you're online.");
  EXPECT_EQ(s.code(), " 12a456 ");
  EXPECT_TRUE(s.codeSent());
  EXPECT_FALSE(s.busy());

  // A new code empties the typed one; a failing send keeps codeSent as it was.
  tdxfake_set_raw("email_code", R"({"ok":false,"error":"Enter a valid e-mail address."})");
  s.sendCode();
  settle(s);
  EXPECT_EQ(s.errorText(), "Enter a valid e-mail address.");
  EXPECT_EQ(s.code(), " 12a456 ");
  tdxfake_set_raw("email_code", kOk);
  s.sendCode();
  settle(s);
  EXPECT_EQ(s.code(), "");
  EXPECT_EQ(s.errorText(), "");
}

TEST_F(SignInTest, ModesSwitchAndClearWhatBelongsToTheOldOne) {
  tdxfake_set_raw("email_code", kOk);
  SignInController s(*model_);
  s.continueWithEmail();
  s.setEmail("ann@example.com");
  s.switchMode(Mode::Password);
  EXPECT_EQ(s.goTitle(), "Sign In");
  s.setPassword("hunter22");
  s.go();
  settle(s);
  EXPECT_EQ(lastParams("email_login"), nlohmann::json({{"email", "ann@example.com"}, {"password", "hunter22"}}));
  EXPECT_EQ(s.errorText(), "No connection. Try again when you're online.");
  EXPECT_EQ(s.password(), "hunter22");  // kept for another try

  // Forgot Password? with an address sends a code at once.
  s.forgotPassword();
  EXPECT_EQ(s.mode(), Mode::Reset);
  EXPECT_EQ(s.password(), "");
  EXPECT_EQ(s.errorText(), "");
  EXPECT_TRUE(s.busy());
  settle(s);
  EXPECT_TRUE(s.codeSent());
  EXPECT_EQ(s.goTitle(), "Sign In");
  s.setCode("654321");
  s.setPassword("eight888");
  s.go();
  settle(s);
  EXPECT_EQ(lastParams("email_reset"),
            nlohmann::json({{"code", "654321"}, {"email", "ann@example.com"}, {"password", "eight888"}}));

  // Without an address it only switches.
  s.setEmail(" ");
  int sent = tdxfake_calls("email_code");
  s.forgotPassword();
  EXPECT_FALSE(s.busy());
  EXPECT_EQ(tdxfake_calls("email_code"), sent);
  EXPECT_EQ(s.goTitle(), "Send Code");
  EXPECT_FALSE(s.codeSent());

  // Other ways and back: code mode with the address still there.
  s.setEmail("ann@example.com");
  s.switchMode(Mode::Password);
  s.otherWays();
  EXPECT_EQ(s.content(), Content::Choose);
  s.continueWithEmail();
  EXPECT_EQ(s.mode(), Mode::Code);
  EXPECT_FALSE(s.codeSent());
  EXPECT_EQ(s.email(), "ann@example.com");
}

TEST_F(SignInTest, ARecordingTokenSignsInWithItInsteadOfThePassword) {
  setenv("TDX_WELCOME", "password", 1);
  SignInController s(*model_);
  s.TEST_setRecordingToken("test:rec@example.com");
  s.setPassword("whatever");
  s.go();
  settle(s);
  EXPECT_EQ(tdxfake_calls("email_login"), 0);
  EXPECT_EQ(lastParams("test_sign_in"), nlohmann::json({{"token", "test:rec@example.com"}}));
}

TEST_F(SignInTest, BrowserSignInWaitsOpensAgainAndCancelsBackToTheChoice) {
  Browser browser;
  SignInController s(*model_);
  ASSERT_EQ(s.providers().size(), 3);
  EXPECT_EQ(s.providers()[1].toMap()["id"], "apple");

  s.continueWithEmail();  // the waiting view shows whatever the step
  s.signIn("apple");
  settle(s);
  // The sign-in's start shows with the pump's next snapshot.
  ASSERT_TRUE(eventually([&] { return s.content() == Content::Waiting; }));
  EXPECT_EQ(s.waitingText(), "Finish signing in with Apple in your browser.");
  ASSERT_EQ(browser.opened.size(), 1);
  EXPECT_EQ(browser.opened[0].toString(), "https://accounts.invalid/authorize?provider=apple");
  EXPECT_TRUE(s.canOpenAgain());
  s.openAgain();
  ASSERT_TRUE(eventually([&] { return browser.opened.size() == 2; }));

  s.cancelSignIn();
  ASSERT_TRUE(eventually([&] { return s.content() == Content::Email; }));
  EXPECT_EQ(s.errorText(), "");

  // A provider the core does not offer: its sentence, no browser.
  s.otherWays();
  s.signIn("github");
  settle(s);
  EXPECT_EQ(s.content(), Content::Choose);
  EXPECT_EQ(s.errorText(), "sign-in with github is not set up in this build");
  EXPECT_EQ(browser.opened.size(), 2);

  // An address that does not parse opens nothing; the earlier page stays.
  tdxfake_set_raw("sign_in", R"({"ok":true,"result":{"url":"http://[::1"}})");
  s.signIn("google");
  settle(s);
  EXPECT_EQ(browser.opened.size(), 2);
  EXPECT_EQ(s.lastURL()->toString(), "https://accounts.invalid/authorize?provider=apple");
}

TEST_F(SignInTest, AFailedBrowserSignInShowsOnTheChoiceUntilTheScreenHasItsOwnError) {
  std::string snap = take(tdxfake_snapshot());
  auto j = nlohmann::json::parse(snap);
  j["sign_in_error"] = "token request failed: 500 Internal Server Error";
  j["removed"] = true;
  tdxfake_set_snapshot(j.dump().c_str());
  test::refreshNow(*model_);
  SignInController s(*model_);
  EXPECT_TRUE(s.removed());
  EXPECT_EQ(s.errorText(), "token request failed: 500 Internal Server Error");
  s.continueWithEmail();
  EXPECT_EQ(s.errorText(), "");  // the form shows only its own
  s.go();
  EXPECT_EQ(s.errorText(), "Enter your email address.");
  s.otherWays();
  EXPECT_EQ(s.errorText(), "token request failed: 500 Internal Server Error");
}

}  // namespace
}  // namespace tdx::app

