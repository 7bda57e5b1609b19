// The account page's view state and actions: who is signed in and with
// what, signing out, the e-mail choice of accounts at the maker's account
// server, this computer's name (an unsaved edit survives a rename that
// arrives meanwhile), opening at login, staying in the system tray, the
// connection details, how updates come, and deleting the account. One per engine. Main
// thread only.
#pragma once

#include <optional>
#include <string>

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "app/client/records.h"

class QQmlEngine;
class QJSEngine;

namespace tdx::app {

class AppModel;

namespace UpdateModes {
Q_NAMESPACE
QML_NAMED_ELEMENT(UpdateMode)

// The snapshot's "auto", "tell" and "off": install updates, tell of them, or
// do not look.
enum class UpdateMode { Auto, Tell, Off };
Q_ENUM_NS(UpdateMode)

}  // namespace UpdateModes

using UpdateMode = UpdateModes::UpdateMode;

class AccountController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QString headline READ headline NOTIFY changed)
  Q_PROPERTY(QString initials READ initialsText NOTIFY changed)
  Q_PROPERTY(QString signedInWith READ signedInWith NOTIFY changed)
  Q_PROPERTY(bool emailsShown READ emailsShown NOTIFY changed)
  Q_PROPERTY(bool emailsOn READ emailsOn NOTIFY changed)
  Q_PROPERTY(QString name READ name WRITE setName NOTIFY changed)
  Q_PROPERTY(bool canSave READ canSave NOTIFY changed)
  Q_PROPERTY(bool openAtLogin READ openAtLogin NOTIFY changed)
  Q_PROPERTY(bool loginNeedsApproval READ loginNeedsApproval NOTIFY changed)
  Q_PROPERTY(bool keepInTray READ keepInTray NOTIFY changed)
  Q_PROPERTY(bool deleting READ deleting NOTIFY changed)
  // The update mode the snapshot carries.
  Q_PROPERTY(tdx::app::UpdateModes::UpdateMode updateMode READ updateMode NOTIFY changed)
  Q_PROPERTY(bool updatesSupported READ updatesSupported CONSTANT)
  Q_PROPERTY(QString connectionSummary READ connectionSummary NOTIFY changed)
  // Each row a map of label, value and mono.
  Q_PROPERTY(QVariantList connectionRows READ connectionRows NOTIFY changed)

 public:
  explicit AccountController(AppModel& model, QObject* parent = nullptr);
  static AccountController* create(QQmlEngine* qml, QJSEngine* js);

  // The letters on the avatar: "?" for a name without any.
  static QString initials(const QString& name);
  // How the provider reads after "Signed in with "; `tooling` is the
  // screenshot or recording mode, where a test account reads as e-mail.
  static QString providerName(const std::optional<std::string>& provider, bool tooling);
  // A name with the blanks at its ends (spaces and tabs, not line breaks) taken off.
  static QString trimmed(const QString& name);

  QString headline() const;
  QString initialsText() const;
  QString signedInWith() const;
  bool emailsShown() const;
  bool emailsOn() const { return emailsOn_; }
  QString name() const { return name_; }
  void setName(const QString& name);
  QString savedName() const { return savedName_; }
  bool canSave() const;
  bool openAtLogin() const { return openAtLogin_; }
  bool loginNeedsApproval() const { return loginNeedsApproval_; }
  bool keepInTray() const { return keepInTray_; }
  bool deleting() const { return deleting_; }
  UpdateMode updateMode() const;
  bool updatesSupported() const;
  QString connectionSummary() const;
  QVariantList connectionRows() const;

  // The page came on screen (true) or went (false).
  Q_INVOKABLE void shown(bool on);
  Q_INVOKABLE void saveName();
  Q_INVOKABLE void signOut();
  Q_INVOKABLE void deleteAccount();
  Q_INVOKABLE void setEmails(bool on);
  Q_INVOKABLE void setOpenAtLogin(bool on);
  Q_INVOKABLE void setKeepInTray(bool on);
  // The choice shows once a refreshed snapshot carries it; a refused one never does.
  Q_INVOKABLE void setUpdateMode(tdx::app::UpdateModes::UpdateMode mode);

 signals:
  void changed();

 private:
  void snapshotChanged();
  void loadEmails();
  std::optional<std::string> accountId() const;

  AppModel& model_;
  bool shown_ = false;
  QString name_, savedName_;
  std::string lastDeviceName_;
  // The parts of the snapshot the page shows, as it was last told of them:
  // a snapshot that changes none of them (a folder's progress) tells it nothing.
  struct Shown {
    std::optional<Snapshot::Account> account;
    std::string deviceId;
    Snapshot::ServiceState service;
    Snapshot::Network network;
    std::optional<std::string> updates;
    bool operator==(const Shown&) const = default;
  };
  static Shown shownOf(const Snapshot& snap);
  Shown lastShown_;
  bool openAtLogin_ = false;
  bool loginNeedsApproval_ = false;
  bool keepInTray_ = false;
  bool deleting_ = false;
  std::optional<std::string> emailsFor_;
  bool emailsOn_ = false;
  // The account the e-mail choice was last asked for while the page showed.
  std::optional<std::optional<std::string>> emailsKey_;
};

}  // namespace tdx::app
