// The recovered files page's actions: putting a copy back (the core moves
// it out of the trash and the file manager shows where it went), deleting
// a copy at once after a confirmation, showing a copy inside the trash, and
// reloading the list whenever the page comes on screen. The rows are the
// state model's recovered list. One per engine. Main thread only.
#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace tdx::app {

class AppModel;
class FileManager;

class RecoveredController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  // A restore waits for the core: the page takes no second one meanwhile.
  Q_PROPERTY(bool restoring READ restoring NOTIFY restoringChanged)

 public:
  RecoveredController(AppModel& model, FileManager* files, QObject* parent = nullptr);
  static RecoveredController* create(QQmlEngine* qml, QJSEngine* js);

  bool restoring() const { return restoring_; }

  Q_INVOKABLE void reload();
  Q_INVOKABLE void restore(const QString& path);
  Q_INVOKABLE void remove(const QString& path);
  Q_INVOKABLE void reveal(const QString& path);

 signals:
  void restoringChanged();

 private:
  void setRestoring(bool on);

  AppModel& model_;
  FileManager* files_;
  bool restoring_ = false;
};

}  // namespace tdx::app
