/*
 * Runs the sign-in form as a small state machine: the step, the mode and whether a code was sent
 * decide the button title, the checks and the core request. Actions change these fields, send work
 * through ask(), and apply the reply in a callback that announces the result. The core's snapshot
 * overrides the local step, so content() shows the wait for as long as a sign-in is named there.
 * Form fields are announced by formChanged, content and error by screenChanged; a change to both
 * must emit both.
 */
#include "app/pages/signin_controller.h"

#include <cstdlib>

#include <QDesktopServices>
#include <QTextBoundaryFinder>
#include <QVariantMap>

#include "app/client/records.h"
#include "app/model/app_model.h"
#include "app/support/scope.h"
#include "app/support/tooling.h"

namespace tdx::app {

namespace {

// Tab is a control character in Unicode, not a space separator, so it needs its own test.
bool isBlank(QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; }

// The outcome of a request that gives nothing back: none, or the failure's sentence.
using Outcome = std::optional<QString>;

Outcome outcomeOf(const CoreResult<void>& r) {
  if (r) return std::nullopt;
  return QString::fromStdString(r.error().message);
}

}  // namespace

SignInController::SignInController(AppModel& model, QObject* parent)
    : QObject(parent), model_(model), recordingToken_(Switches::current().recordingToken()) {
  reset();
  // Content, error text and providers are read from the snapshot on demand, so each new snapshot
  // must make the views read them again.
  connect(&model_, &AppModel::snapChanged, this, &SignInController::screenChanged);
}

SignInController* SignInController::create(QQmlEngine*, QJSEngine* js) {
  Scope& s = Scope::of(js);
  return s.model ? new SignInController(*s.model) : nullptr;
}

void SignInController::reset() {
  // Read again at each reset. Unset, or set to a word not tested below, it leaves the choice of
  // providers.
  const char* preset = std::getenv("TDX_WELCOME");
  const QString p = preset ? QString::fromUtf8(preset) : QString();
  step_ = Step::Choose;
  mode_ = Mode::Code;
  codeSent_ = false;
  email_.clear();
  password_.clear();
  code_.clear();
  error_.reset();
  lastURL_.reset();
  if (p == "email") {
    step_ = Step::Email;
  } else if (p == "code" || p == "password" || p == "reset") {
    step_ = Step::Email;
    mode_ = p == "code" ? Mode::Code : p == "password" ? Mode::Password : Mode::Reset;
    // "reset" and "code" open the form as if the code had already gone out, so go() proceeds to
    // its checks; "password" needs no code.
    codeSent_ = p != "password";
    email_ = kSampleEmail;
  }
  changed();
}

// For " a b " the ends stop at 1 and 4, giving the three characters "a b". A string of blanks ends
// with both equal and gives an empty one.
QString SignInController::trimmed(const QString& s) {
  qsizetype from = 0, to = s.size();
  while (from < to && isBlank(s[from])) ++from;
  while (to > from && isBlank(s[to - 1])) --to;
  return s.mid(from, to - from);
}

// The finder starts at 0 and stops after each cluster, so the stops are the count: "e" with a
// combining accent gives 1, an empty string 0.
int SignInController::graphemes(const QString& s) {
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, s);
  int n = 0;
  while (finder.toNextBoundary() != -1) ++n;
  return n;
}

QString SignInController::goTitle() const {
  // Mirrors the test in go(): outside password mode, the first press sends a code and only a later
  // one signs in.
  return mode_ == Mode::Password || codeSent_ ? "Sign In" : "Send Code";
}

QString SignInController::sentText() const {
  return "We've sent a 6-digit code to " + trimmed(email_) + ".\nIt works for 15 minutes.";
}

QString SignInController::signingIn() const {
  return QString::fromStdString(model_.snap().signingIn.value_or(""));
}

SignInController::Content SignInController::content() const {
  // An empty name stands for no sign-in under way, so this test must come before the local step.
  if (!signingIn().isEmpty()) return Content::Waiting;
  return step_ == Step::Choose ? Content::Choose : Content::Email;
}

QString SignInController::errorText() const {
  switch (content()) {
    case Content::Choose:
      // A local error wins over the one in the snapshot, which appears only beside the choice of
      // providers.
      if (error_) return *error_;
      return QString::fromStdString(model_.snap().signInError.value_or(""));
    case Content::Email: return error_.value_or(QString());
    case Content::Waiting: return {};
  }
  return {};
}

QString SignInController::waitingText() const {
  return "Finish signing in with " + signingIn() + " in your browser.";
}

bool SignInController::removed() const { return model_.snap().removed; }

QVariantList SignInController::providers() const {
  QVariantList out;
  for (const Snapshot::Provider& p : model_.snap().providerList()) {
    // The core's ids are read here, never in the views.
    SignIn::Provider known = p.id == "apple"       ? SignIn::Provider::Apple
                             : p.id == "google"    ? SignIn::Provider::Google
                             : p.id == "microsoft" ? SignIn::Provider::Microsoft
                                                   : SignIn::Provider::OtherProvider;
    // An unknown id still gets a row with its id and name, so it can be passed to signIn(); only
    // its look is plain.
    out.push_back(QVariantMap{{"id", QString::fromStdString(p.id)},
                              {"name", QString::fromStdString(p.name)},
                              {"provider", int(known)}});
  }
  return out;
}

void SignInController::setEmail(const QString& s) {
  // A field writing back the value it was just given stops here instead of emitting again.
  if (s == email_) return;
  email_ = s;
  emit formChanged();
}

void SignInController::setPassword(const QString& s) {
  if (s == password_) return;
  password_ = s;
  emit formChanged();
}

void SignInController::setCode(const QString& s) {
  if (s == code_) return;
  code_ = s;
  emit formChanged();
}

// T is named at each call because a lambda cannot be deduced as a std::function.
template <class T>
void SignInController::ask(std::function<T()> work, std::function<void(T)> then) {
  ++inFlight_;
  model_.session().ask<T>(this, std::move(work), [this, then = std::move(then)](T outcome) {
    // Lowered before the callback runs, so a count of zero there means no other request is
    // pending.
    --inFlight_;
    then(std::move(outcome));
  });
}

void SignInController::setError(std::optional<QString> e) {
  error_ = std::move(e);
  emit screenChanged();
}

void SignInController::changed() {
  emit formChanged();
  emit screenChanged();
}

void SignInController::signIn(const QString& providerId) {
  setError(std::nullopt);
  ask<CoreResult<SignInStart>>(
      [id = providerId.toStdString()] { return Core::call<SignInStart>("sign_in", {{"provider", id}}); },
            [this](CoreResult<SignInStart> started) {
              if (!started) {
                setError(QString::fromStdString(started.error().message));
              } else {
                QUrl url(QString::fromStdString(started->url), QUrl::StrictMode);
                // A relative reference such as "login/start" is a valid QUrl without a scheme,
                // hence the second test.
                if (url.isValid() && !url.scheme().isEmpty()) {
                  // Kept before the browser is opened, so openAgain() has the address even if that
                  // attempt fails.
                  lastURL_ = url;
                  emit formChanged();
                  QDesktopServices::openUrl(url);
                }
              }
            });
}

void SignInController::openAgain() {
  if (lastURL_) QDesktopServices::openUrl(*lastURL_);
}

void SignInController::cancelSignIn() {
  // A failure is not shown: the waiting view stays until the core says the
  // sign-in ended, and a cancelled one leaves no error.
  ask<CoreResult<void>>([] { return Core::send("cancel_sign_in"); }, [](CoreResult<void>) {});
}

void SignInController::continueWithEmail() {
  error_.reset();
  mode_ = Mode::Code;
  codeSent_ = false;
  step_ = Step::Email;
  changed();
}

// The mode is left alone because continueWithEmail() sets it back to Code on the way in.
void SignInController::otherWays() {
  error_.reset();
  codeSent_ = false;
  code_.clear();
  step_ = Step::Choose;
  changed();
}

// Drops the code and password but keeps the address, which forgotPassword() relies on.
void SignInController::switchMode(Mode m) {
  mode_ = m;
  codeSent_ = false;
  code_.clear();
  password_.clear();
  error_.reset();
  changed();
}

void SignInController::forgotPassword() {
  // The switch comes first because it clears the error and codeSent_, which sendCode() may then
  // set. With no address the form just changes, without an error.
  switchMode(Mode::Reset);
  if (!trimmed(email_).isEmpty()) sendCode();
}

void SignInController::go() {
  // Return in a field while a request runs starts nothing more.
  if (busy_) return;
  // The address and code lose blanks at their ends; the password is taken exactly as typed.
  const QString e = trimmed(email_), c = trimmed(code_), p = password_;
  setError(std::nullopt);
  // Code and Reset take two presses: the first ends here, and once codeSent_ is set the next goes
  // on to the checks.
  if (mode_ != Mode::Password && !codeSent_) return sendCode();
  if (e.isEmpty()) return setError("Enter your email address.");
  // Counted after trimming, so " 123456 " passes and "12345" is refused.
  if (codeSent_ && graphemes(c) != 6) return setError("Enter the 6-digit code from the email.");
  if (mode_ == Mode::Password && p.isEmpty()) return setError("Enter your password.");
  if (mode_ == Mode::Reset && graphemes(p) < 8) return setError("Use a password of at least 8 characters.");

  busy_ = true;
  emit formChanged();
  ask<CoreResult<void>>(
      [mode = mode_, e = e.toStdString(), c = c.toStdString(), p = p.toStdString(), token = recordingToken_] {
        switch (mode) {
          case Mode::Code: return Core::send("email_code_signin", {{"email", e}, {"code", c}});
          case Mode::Password:
            // A recording token replaces both address and password in the request, though the
            // checks above still apply.
            if (token) return Core::send("test_sign_in", {{"token", *token}});
            return Core::send("email_login", {{"email", e}, {"password", p}});
          case Mode::Reset: return Core::send("email_reset", {{"email", e}, {"code", c}, {"password", p}});
        }
        return Core::send("email_code_signin", {{"email", e}, {"code", c}});
      },
      [this](CoreResult<void> r) {
        busy_ = false;
        if (Outcome failure = outcomeOf(r)) {
          // Set directly, not through setError(), because changed() emits both signals once and
          // busy_ needs formChanged too.
          error_ = *failure;
          changed();
          return;
        }
        // Dropped only on success; after a failure it stays for the user to correct.
        password_.clear();
        changed();
      });
}

void SignInController::sendCode() {
  // Tested here as well as in go(), since the views and forgotPassword() call this directly.
  if (busy_) return;
  setError(std::nullopt);
  const QString e = trimmed(email_);
  if (e.isEmpty()) return setError("Enter your email address.");
  busy_ = true;
  emit formChanged();
  ask<CoreResult<void>>(
      [e = e.toStdString()] { return Core::send("email_code", {{"email", e}, {"purpose", "signup"}}); },
            [this](CoreResult<void> r) {
              busy_ = false;
              if (Outcome failure = outcomeOf(r)) {
                error_ = *failure;
              } else {
                // What was typed belonged to an earlier code. A failed resend leaves both the
                // field and codeSent_ as they were.
                code_.clear();
                codeSent_ = true;
              }
              changed();
            });
}

}  // namespace tdx::app
