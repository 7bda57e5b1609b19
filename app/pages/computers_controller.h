// The computers page's state and actions: which devices are being removed,
// the removal itself (asked first, then sent to the service), the footer's
// first line and the icon for a device's platform label.
//
// A removal the service accepted is not over until the service sends the
// account's new device list: the row reads "Removing…" until a snapshot no
// longer lists the device, or until `goneWait` passes without one. One per
// engine. Main thread.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

#include "app/model/app_model.h"

namespace tdx::app {

struct ComputersSettings {
  // How long a removed device's row waits for the service's new device list.
  std::chrono::milliseconds goneWait{30000};
};

class ComputersController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  // The IDs of the devices whose rows read "Removing…".
  // (A map of ID to true, which a binding can look up.)
  Q_PROPERTY(QVariantMap removing READ removingMap NOTIFY removingChanged)
  Q_PROPERTY(QString footer READ footer NOTIFY footerChanged)

 public:
  using Settings = ComputersSettings;
  explicit ComputersController(AppModel& model, Settings settings = {}, QObject* parent = nullptr);
  static ComputersController* create(QQmlEngine* qml, QJSEngine* js);

  static constexpr const char* kRemovingText = "Removing…";
  static constexpr const char* kFailedTitle = "That computer couldn't be removed. Try again.";

  // The symbol for a platform label; the tests are exact and case-sensitive.
  static std::string platformSymbol(const std::optional<std::string>& platform);
  static QString footerFor(const Snapshot& snap);
  // The same for a row of the view, where a missing label reads as empty.
  Q_INVOKABLE QString symbolFor(const QString& platform) const {
    return QString::fromStdString(platformSymbol(platform.toStdString()));
  }

  // Asks, then removes the device from the account. This computer's own row
  // offers no removal, and an ID the snapshot does not list asks nothing.
  Q_INVOKABLE void remove(const QString& id);
  Q_INVOKABLE bool isRemoving(const QString& id) const { return removing_.count(id.toStdString()) > 0; }
  Q_INVOKABLE void openOtherDevices();

  QStringList removingList() const;
  QVariantMap removingMap() const;
  QString footer() const { return footer_; }

 signals:
  void removingChanged();
  void footerChanged();

 private:
  void start(const std::string& id);
  void finished(const std::string& id, bool failed);
  void dropGone();
  void stopWaiting(const std::string& id);

  AppModel& model_;
  Settings settings_;
  std::set<std::string> removing_;  // request running, or waiting for the new device list
  std::map<std::string, QTimer*> waiting_;  // accepted removals, each with its limit
  QString footer_;  // told only when a snapshot changes it
};

}  // namespace tdx::app
