// The sign-in screen's state and actions: the choice of providers, the
// e-mail form with its modes (a code by e-mail, a password, a password
// reset) and whether a code was sent, the checks of the form in their fixed
// order, and the waiting view while a sign-in runs in the browser. One per
// engine; the screen resets it each time it comes up.
//
// Every provider signs in through the browser. The screen never switches
// itself away: the next snapshot that is signed in replaces it. Requests run
// off the main thread and their outcome is applied back on it. Main thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace tdx::app {

class AppModel;

// Where the sign-in screen stands, as the views compare it.
namespace SignIn {
Q_NAMESPACE
QML_NAMED_ELEMENT(SignIn)

// The choice of providers, or the e-mail form. Not registered for the views:
// they read `content`, whose keys would clash with these in QML's one scope.
enum class Step { Choose, Email };
// What the e-mail form signs in with: a code by e-mail, a password, or a
// code and a new password.
enum class Mode { Code, Password, Reset };
Q_ENUM_NS(Mode)
// What fills the screen below the heading: the step, or the wait while a
// sign-in runs in the browser.
enum class Content { Waiting, Choose, Email };
Q_ENUM_NS(Content)
// The providers the screen draws in their own look; any other is plain.
enum class Provider { OtherProvider, Apple, Google, Microsoft };
Q_ENUM_NS(Provider)

}  // namespace SignIn

class SignInController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(tdx::app::SignIn::Mode mode READ mode NOTIFY formChanged)
  Q_PROPERTY(bool codeSent READ codeSent NOTIFY formChanged)
  Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY formChanged)
  Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY formChanged)
  Q_PROPERTY(QString code READ code WRITE setCode NOTIFY formChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY formChanged)
  Q_PROPERTY(QString goTitle READ goTitle NOTIFY formChanged)
  Q_PROPERTY(QString sentText READ sentText NOTIFY formChanged)
  Q_PROPERTY(bool canOpenAgain READ canOpenAgain NOTIFY formChanged)
  Q_PROPERTY(tdx::app::SignIn::Content content READ content NOTIFY screenChanged)
  // The red line under the controls of the content shown; empty for none.
  Q_PROPERTY(QString errorText READ errorText NOTIFY screenChanged)
  Q_PROPERTY(QString waitingText READ waitingText NOTIFY screenChanged)
  Q_PROPERTY(bool removed READ removed NOTIFY screenChanged)
  Q_PROPERTY(QVariantList providers READ providers NOTIFY screenChanged)

 public:
  using Step = SignIn::Step;
  using Mode = SignIn::Mode;
  using Content = SignIn::Content;

  // Starts from the preset named by TDX_WELCOME.
  explicit SignInController(AppModel& model, QObject* parent = nullptr);
  static SignInController* create(QQmlEngine* qml, QJSEngine* js);

  // Back to the start of a new screen: the preset of TDX_WELCOME, or the
  // choice of providers. The screen calls it each time it comes up.
  Q_INVOKABLE void reset();

  // The address the presets fill in.
  static constexpr const char* kSampleEmail = "you@example.com";
  static constexpr const char* kRemovedNotice =
      "This computer was removed from your account. Sign in again to sync with your other computers.";

  // Spaces and tabs (any Unicode space) off both ends; line breaks stay.
  static QString trimmed(const QString& s);
  // Characters as the user sees them: grapheme clusters.
  static int graphemes(const QString& s);

  Q_INVOKABLE void signIn(const QString& providerId);
  Q_INVOKABLE void openAgain();
  Q_INVOKABLE void cancelSignIn();
  Q_INVOKABLE void continueWithEmail();
  Q_INVOKABLE void otherWays();
  Q_INVOKABLE void go();
  Q_INVOKABLE void sendCode();
  Q_INVOKABLE void forgotPassword();
  Q_INVOKABLE void switchMode(tdx::app::SignIn::Mode m);

  Step step() const { return step_; }
  Mode mode() const { return mode_; }
  bool codeSent() const { return codeSent_; }
  QString email() const { return email_; }
  QString password() const { return password_; }
  QString code() const { return code_; }
  bool busy() const { return busy_; }
  QString goTitle() const;
  QString sentText() const;
  bool canOpenAgain() const { return lastURL_.has_value(); }
  const std::optional<QString>& error() const { return error_; }
  const std::optional<QUrl>& lastURL() const { return lastURL_; }
  Content content() const;
  QString errorText() const;
  QString waitingText() const;
  bool removed() const;
  QVariantList providers() const;

  void setEmail(const QString& s);
  void setPassword(const QString& s);
  void setCode(const QString& s);

  // The recording mode's token, which a password sign-in then sends instead.
  void TEST_setRecordingToken(std::optional<std::string> token) { recordingToken_ = std::move(token); }
  // Requests sent whose outcome is not applied yet.
  int TEST_inFlight() const { return inFlight_; }

 signals:
  void formChanged();
  void screenChanged();

 private:
  void setError(std::optional<QString> e);
  void changed();
  QString signingIn() const;
  // A request off the main thread; `then` gets its outcome back on it.
  template <class T>
  void ask(std::function<T()> work, std::function<void(T)> then);

  AppModel& model_;
  Step step_ = Step::Choose;
  Mode mode_ = Mode::Code;
  bool codeSent_ = false;
  QString email_, password_, code_;
  bool busy_ = false;
  std::optional<QString> error_;
  std::optional<QUrl> lastURL_;
  std::optional<std::string> recordingToken_;
  int inFlight_ = 0;
};

}  // namespace tdx::app
