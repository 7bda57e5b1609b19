// The join sheet's state and actions: which offered folder it places, the
// place the user edits, the refusal shown inside the sheet, choosing a
// parent folder, and the join itself (local checks, the core's check off
// the main thread, then "join_folder" through the state model). The sheet
// is open while `open` is true. One per engine. Main thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace tdx::app {

class AppModel;
class FolderChooser;

class JoinController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(bool open READ isOpen NOTIFY openChanged)
  Q_PROPERTY(QString folderId READ folderId NOTIFY folderChanged)
  Q_PROPERTY(QString label READ label NOTIFY folderChanged)
  Q_PROPERTY(QString from READ from NOTIFY folderChanged)
  Q_PROPERTY(QString path READ path WRITE setPath NOTIFY pathChanged)
  Q_PROPERTY(QString problem READ problem NOTIFY problemChanged)
  Q_PROPERTY(bool canSync READ canSync NOTIFY pathChanged)
  Q_PROPERTY(bool checking READ checking NOTIFY checkingChanged)

 public:
  JoinController(AppModel& model, FolderChooser* chooser, QObject* parent = nullptr);
  static JoinController* create(QQmlEngine* qml, QJSEngine* js);

  bool isOpen() const { return open_; }
  QString folderId() const { return folderId_; }
  QString label() const { return label_; }
  QString from() const { return from_; }
  QString path() const { return path_; }
  void setPath(const QString& path);
  QString problem() const { return problem_; }
  bool canSync() const;
  bool checking() const { return checking_; }

  // Opens the sheet for an offered folder of the current snapshot.
  Q_INVOKABLE void begin(const QString& folderId);
  Q_INVOKABLE void sync();
  // "Choose…": a parent folder; the place becomes a folder named after the label in it.
  Q_INVOKABLE void choose();
  Q_INVOKABLE void close();

 signals:
  void openChanged();
  void folderChanged();
  void pathChanged();
  void problemChanged();
  void checkingChanged();

 private:
  void pickParent(const QString& prompt, std::function<void(std::optional<std::string>)> then);
  void checkAndJoin(const std::string& path);
  void setProblem(const QString& text);

  AppModel& model_;
  FolderChooser* chooser_;
  bool open_ = false;
  bool checking_ = false;
  QString folderId_, label_, from_, path_, problem_;
};

}  // namespace tdx::app
