// Preloaded into the installed program by installed_app.sh: once the main
// window is up it does what a user would (the application menu's "About
// Tandrelle", then the About window's "Licences"), writes what the windows
// show to the file named by TDX_PROBE_OUT and quits the application.
#include <cstdio>
#include <cstdlib>

#include <QCoreApplication>
#include <QFile>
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

void start() {
  if (!std::getenv("TDX_PROBE_OUT")) return;
  QTimer::singleShot(0, [] { step(0); });
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(start)
