#include "app/support/folder_chooser.h"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QUrl>
#include <QWindow>

#include "app/support/new_folder.h"
#include "app/support/theme.h"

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

// Qt's own folder dialogs in the window, or in every window when there is
// none: each is a popup of the window it shows in, made when it opens (and
// kept by the window after it closes). A desktop's own dialog is none of them.
QObjectList qtDialogs(QWindow* window) {
  QObjectList found;
  const QWindowList windows = window ? QWindowList{window} : QGuiApplication::topLevelWindows();
  for (QWindow* w : windows)
    for (QObject* child : w->children())
      if (child->inherits("QQuickFolderDialogImpl")) found.append(child);
  return found;
}

// What the palette does not reach in Qt's dialog. Its path bar is white in
// every look, under words in the look's own colour: it takes the colour of
// a field in the look. It marks the current folder with a faint tint of the
// highlight and writes its name in the highlighted-text colour, which the
// look keeps for words on the full highlight (white in the light look): on
// the tint the name takes the look's text colour.
void dressParts(QQuickItem* item) {
  if (item->inherits("QQuickFolderBreadcrumbBar")) {
    if (auto* background = item->property("background").value<QQuickItem*>())
      background->setProperty("color", Theme::shared().base());
  } else if (item->inherits("QQuickFileDialogDelegate")) {
    if (auto* palette = item->property("palette").value<QObject*>())
      palette->setProperty("highlightedText", Theme::shared().text());
  }
  for (QQuickItem* child : item->childItems()) dressParts(child);
}

// The dialog's lists: its folders' and its path bar's.
void lists(QQuickItem* item, QList<QQuickItem*>& found) {
  if (item->inherits("QQuickListView")) found.append(item);
  for (QQuickItem* child : item->childItems()) lists(child, found);
}

// Parts of Qt's dialog draw with the light palette whatever the look (what is
// made in it after it opens): dressed in the theme's colours now and at each
// change of look, as the application's own popups are, and its rows again
// whenever the list makes new ones.
void dressInTheLook(QObject* qtDialog) {
  QPointer<QObject> dialog(qtDialog);
  auto root = [dialog]() -> QQuickItem* {
    auto* background = dialog ? dialog->property("background").value<QQuickItem*>() : nullptr;
    return background ? background->parentItem() : nullptr;
  };
  auto dress = [root] {
    if (QQuickItem* item = root()) {
      Theme::shared().dress(item);
      dressParts(item);
    }
  };
  dress();
  QObject::connect(&Theme::shared(), &Theme::changed, qtDialog, dress);
  QList<QQuickItem*> found;
  if (QQuickItem* item = root()) lists(item, found);
  for (QQuickItem* list : found)
    if (auto* rows = list->property("contentItem").value<QQuickItem*>())
      QObject::connect(rows, &QQuickItem::childrenChanged, qtDialog, [rows] { dressParts(rows); });
}

}  // namespace

QQmlComponent* DesktopFolderChooser::component() {
  if (!component_) {
    component_ = new QQmlComponent(&engine_, &engine_);
    // A read-only dialog offers no way to make a new folder.
    component_->setData(
        "import QtQuick.Dialogs\n"
        "FolderDialog {\n"
        "  property bool canCreate: true\n"
        "  property bool qtOwn: false\n"
        "  options: (canCreate ? 0 : FolderDialog.ReadOnly) | (qtOwn ? FolderDialog.DontUseNativeDialog : 0)\n"
        "}",
        QUrl());
  }
  return component_;
}

void DesktopFolderChooser::prepare() { component(); }

void DesktopFolderChooser::offerNewFolder(QObject* qtDialog) {
  if (!newFolder_) {
    engine_.addImportPath("qrc:/qt/qml");
    newFolder_ = new QQmlComponent(&engine_, QUrl("qrc:/qt/qml/Tandrelle/qml/chooser/NewFolderButton.qml"),
                                   &engine_);
  }
  auto* folders = new NewFolder(qtDialog);
  QObject* button = newFolder_->createWithInitialProperties(
      {{"dialog", QVariant::fromValue(qtDialog)}, {"folders", QVariant::fromValue(folders)}});
  if (!button) {
    qWarning("%s", qPrintable(newFolder_->errorString()));
    return;
  }
  button->setParent(qtDialog);
}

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
  dialog->setProperty("qtOwn", kind_ == Kind::QtOwn);
  dialog->setProperty("canCreate", request.canCreate);
  dialog->setProperty("acceptLabel", request.acceptLabel);
  dialog->setProperty("currentFolder", QUrl::fromLocalFile(QString::fromStdString(request.startDir)));
  QWindow* parent = parent_ ? parent_() : nullptr;
  if (parent) dialog->setProperty("parentWindow", QVariant::fromValue(parent));
  auto* answer = new DialogAnswer(dialog, std::move(done));
  QObject::connect(dialog, SIGNAL(accepted()), answer, SLOT(accepted()));
  QObject::connect(dialog, SIGNAL(rejected()), answer, SLOT(rejected()));
  const QObjectList before = qtDialogs(parent);
  QMetaObject::invokeMethod(dialog, "open");
  // Opening makes Qt's own dialog at once; a desktop's own shows nothing here.
  for (QObject* own : qtDialogs(parent)) {
    if (before.contains(own)) continue;
    if (request.canCreate) offerNewFolder(own);
    dressInTheLook(own);
  }
}

}  // namespace tdx::app

#include "folder_chooser.moc"
