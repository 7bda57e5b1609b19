// Preloaded into the installed program by installed_app.sh: once the main
// window is up it does what a user would (the application menu's "About
// Tandrelle", then the About window's "Licences"), writes what the windows
// show to the file named by TDX_PROBE_OUT and quits the application.
// With TDX_PROBE_DIALOG=1 it asks the folders page to add a folder instead,
// as its "Add Folder" button does, and writes which folder dialog opened:
// where the desktop has no native one that is Qt's own, which loads QML
// modules of its own from the installed system.
#include <cstdio>
#include <cstdlib>

#include <QCoreApplication>
#include <QFile>
#include <QQmlEngine>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

namespace {

QQuickWindow* window(const char* name) {
  for (QWindow* w : QGuiApplication::topLevelWindows())
    if (w->objectName() == name && w->isVisible()) return qobject_cast<QQuickWindow*>(w);
  return nullptr;
}

void finish(const QByteArray& text, int code) {
  if (const char* out = std::getenv("TDX_PROBE_OUT")) {
    QFile f(QString::fromLocal8Bit(out));
    if (f.open(QIODevice::WriteOnly)) f.write(text);
  }
  QCoreApplication::exit(code);
}

// What the About window showed, read before it closes (it goes as soon as
// the licences window takes the focus).
QByteArray shownVersion = "?";

void step(int tries) {
  if (tries > 600) return finish("probe: the windows did not appear\n", 3);
  auto again = [tries] { QTimer::singleShot(100, [tries] { step(tries + 1); }); };
  QQuickWindow* licences = window("licences");
  if (licences) {
    QObject* text = licences->findChild<QObject*>("licencesText");
    QByteArray out = "version: " + shownVersion + "\n" + (text ? text->property("text").toString().toUtf8() : QByteArray());
    return finish(out, 0);
  }
  if (QQuickWindow* about = window("about")) {
    if (QObject* version = about->findChild<QObject*>("aboutVersion"))
      shownVersion = version->property("text").toString().toUtf8();
    if (QObject* link = about->findChild<QObject*>("aboutLinkLicences")) QMetaObject::invokeMethod(link, "activate");
    return again();
  }
  if (QQuickWindow* main = window("main")) {
    if (QObject* item = main->findChild<QObject*>("aboutItem")) QMetaObject::invokeMethod(item, "triggered");
  }
  again();
}

// The popup of Qt's own folder dialog, once it shows in the window.
QQuickItem* folderPanel(QQuickItem* item) {
  if (item->isVisible() && item->inherits("QQuickPopupItem") && item->parent() &&
      item->parent()->inherits("QQuickFolderDialogImpl"))
    return item;
  for (QQuickItem* kid : item->childItems())
    if (QQuickItem* found = folderPanel(kid)) return found;
  return nullptr;
}

void dialogStep(int tries, bool asked) {
  if (tries > 600) return finish("probe: the folder dialog did not open\n", 3);
  auto again = [tries, asked] { QTimer::singleShot(100, [tries, asked] { dialogStep(tries + 1, asked); }); };
  QQuickWindow* main = window("main");
  QQmlEngine* engine = main ? qmlEngine(main) : nullptr;
  if (!engine) return again();
  if (!asked) {
    QObject* folders = engine->singletonInstance<QObject*>(qmlTypeId("Tandrelle", 1, 0, "FoldersController"));
    if (!folders) return finish("probe: no folders page\n", 3);
    QMetaObject::invokeMethod(folders, "add");
    return dialogStep(tries + 1, true);
  }
  QQuickItem* root = main->contentItem();
  while (root->parentItem()) root = root->parentItem();  // the overlay with the popups sits beside the content
  if (QQuickItem* panel = folderPanel(root)) {
    QObject* dialog = panel->parent();
    return finish("folder dialog: " + QByteArray(dialog->metaObject()->className()) + " '" +
                      dialog->property("title").toString().toUtf8() + "'\n",
                  0);
  }
  again();
}

void start() {
  if (!std::getenv("TDX_PROBE_OUT")) return;
  if (qEnvironmentVariable("TDX_PROBE_DIALOG") == "1") {
    QTimer::singleShot(0, [] { dialogStep(0, false); });
    return;
  }
  QTimer::singleShot(0, [] { step(0); });
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(start)
