// The folders page's actions and view state: adding a folder (the folder
// dialog, the local refusal, the grant, the core's check off the main
// thread, the note's confirmation, the add), stopping a folder, allowing
// access again, showing a folder in the file manager, and whether the page
// warns that the service is unreachable. Its rows are the state model's
// folder and offered-folder lists. One per engine. Main thread only.
#pragma once

#include <string>

#include <QObject>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace tdx::app {

class AppModel;
class FolderChooser;
class FileManager;

class FoldersController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(bool showWarning READ showWarning NOTIFY showWarningChanged)
  // A picked folder is being checked by the core.
  Q_PROPERTY(bool checking READ checking NOTIFY checkingChanged)

 public:
  FoldersController(AppModel& model, FolderChooser* chooser, FileManager* files, QObject* parent = nullptr);
  static FoldersController* create(QQmlEngine* qml, QJSEngine* js);

  bool showWarning() const { return showWarning_; }
  bool checking() const { return checking_; }

  Q_INVOKABLE void add();
  // A folder the user picked: checked, confirmed when the core has a note, added.
  void added(const std::string& path);
  Q_INVOKABLE void stop(const QString& folderId);
  Q_INVOKABLE void allowAccess(const QString& folderId);
  Q_INVOKABLE void showInFileManager(const QString& folderId);

 signals:
  void showWarningChanged();
  void checkingChanged();

 private:
  void updateWarning();
  void setChecking(bool on);

  AppModel& model_;
  FolderChooser* chooser_;
  FileManager* files_;
  bool showWarning_ = false;
  bool checking_ = false;
  QTimer warningTimer_;
};

}  // namespace tdx::app
