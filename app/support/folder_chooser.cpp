#include "app/support/folder_chooser.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QUrl>
#include <QWindow>

namespace tdx::app {

namespace {

// Hears the dialog's answer once and then ends with the dialog.
class DialogAnswer : public QObject {
  Q_OBJECT
 public:
  DialogAnswer(QObject* dialog, FolderChooser::Done done) : QObject(dialog), dialog_(dialog), done_(std::move(done)) {}
  ~DialogAnswer() override { finish(std::nullopt); }

 public slots:
  void accepted() {
    QUrl url = dialog_->property("selectedFolder").toUrl();
    // Accepted with no folder picked in the list: the one being looked at,
    // as a user who opened an empty folder and confirmed means it.
    if (url.isEmpty()) url = dialog_->property("currentFolder").toUrl();
    finish(url.isLocalFile() ? std::optional(url.toLocalFile().toStdString()) : std::nullopt);
  }
  void rejected() { finish(std::nullopt); }

 private:
  void finish(std::optional<std::string> folder) {
    if (auto d = std::exchange(done_, nullptr)) {
      dialog_->deleteLater();
      d(std::move(folder));
    }
  }
  QObject* dialog_;
  FolderChooser::Done done_;
};

}  // namespace

QQmlComponent* DesktopFolderChooser::component() {
  if (!component_) {
    component_ = new QQmlComponent(&engine_, &engine_);
    // A read-only dialog offers no way to make a new folder.
    component_->setData(
        "import QtQuick.Dialogs\n"
        "FolderDialog { property bool canCreate: true; options: canCreate ? 0 : FolderDialog.ReadOnly }",
        QUrl());
  }
  return component_;
}

void DesktopFolderChooser::prepare() { component(); }

void DesktopFolderChooser::choose(const FolderRequest& request, Done done) {
  QQmlComponent* made = component();
  QObject* dialog = made->create();
  if (!dialog) {
    qWarning("%s", qPrintable(made->errorString()));
    done(std::nullopt);
    return;
  }
  dialog->setParent(&engine_);  // one never answered goes with the engine
  dialog->setProperty("title", request.title);
  dialog->setProperty("canCreate", request.canCreate);
  dialog->setProperty("acceptLabel", request.acceptLabel);
  dialog->setProperty("currentFolder", QUrl::fromLocalFile(QString::fromStdString(request.startDir)));
  if (QWindow* parent = parent_ ? parent_() : nullptr) dialog->setProperty("parentWindow", QVariant::fromValue(parent));
  auto* answer = new DialogAnswer(dialog, std::move(done));
  QObject::connect(dialog, SIGNAL(accepted()), answer, SLOT(accepted()));
  QObject::connect(dialog, SIGNAL(rejected()), answer, SLOT(rejected()));
  QMetaObject::invokeMethod(dialog, "open");
}

}  // namespace tdx::app

#include "folder_chooser.moc"
