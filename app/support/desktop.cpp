/*
 * Keeps the application's ties to the desktop session in two places: an autostart file, whose
 * presence and content are the whole state of opening at login, and one settings key that
 * remembers what closing the window means. Nothing is cached, so each query reads the file or the
 * settings again and sees changes made outside the application. windowClosed joins the stored
 * choice with the caller's hooks. The web addresses are built from the given hosts on each call.
 */
#include "app/support/desktop.h"

#include <cstdlib>

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>

namespace tdx::app {

namespace LoginItem {

std::string entryPath() {
  QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
  return (config + "/autostart/tandrelle.desktop").toStdString();
}

bool isEnabled() {
  QFile f(QString::fromStdString(entryPath()));
  if (!f.open(QIODevice::ReadOnly)) return false;
  // An entry counts as enabled unless one of these two lines switches it off, which lets a desktop
  // disable it while the file stays. A missing or unreadable file has already counted as off.
  for (const QByteArray& raw : f.readAll().split('\n')) {
    QByteArray line = raw.trimmed();
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  }
  return true;
}

bool needsApproval() { return false; }

// Escapes in two passes, quoting first and the entry format second. The path /opt/a$b/50% becomes
// "/opt/a\$b/50%%" after the first pass and "/opt/a\\$b/50%%" after the second, quotes included. A
// backslash in the path ends up as four. Swapping the passes would leave the backslashes added by
// the quoting unescaped.
std::string execLine(const std::string& program) {
  std::string out = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
    if (c == '%') out += '%';  // a lone "%" would start a field code
  }
  out += '"';
  // The entry format reads "\\" as one backslash before the quoting above,
  // and a line break, carriage return or tab only in its escaped form: a
  // raw one would end the line and start a key of the path's choosing.
  std::string escaped;
  for (char c : out) {
    switch (c) {
      case '\\': escaped += "\\\\"; break;
      case '\n': escaped += "\\n"; break;
      case '\r': escaped += "\\r"; break;
      case '\t': escaped += "\\t"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

std::expected<void, std::string> set(bool on) {
  QString path = QString::fromStdString(entryPath());
  if (!on) {
    // Removing an entry that does not exist counts as success, so switching off twice is harmless.
    if (QFile::exists(path) && !QFile::remove(path)) return std::unexpected("Could not remove " + entryPath() + ".");
    return {};
  }
  if (!QDir().mkpath(QFileInfo(path).absolutePath()))
    return std::unexpected("Could not create the folder of " + entryPath() + ".");
  // QSaveFile writes to a temporary file and replaces the entry only in commit, so a failed write
  // leaves the old entry whole. commit also reports an earlier write error, which is why the
  // result of write is not looked at.
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return std::unexpected(f.errorString().toStdString());
  std::string text = "[Desktop Entry]\nType=Application\nName=Tandrelle\nExec=" +
                     execLine(QCoreApplication::applicationFilePath().toStdString()) +
                     "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  f.write(text.data(), qint64(text.size()));
  if (!f.commit()) return std::unexpected(f.errorString().toStdString());
  return {};
}

void openSettings() {
  QString dir = QFileInfo(QString::fromStdString(entryPath())).absolutePath();
  QDesktopServices::openUrl(QUrl::fromLocalFile(dir));
}

}  // namespace LoginItem

namespace MenuBarStay {

constexpr const char* kKey = "KeepInMenuBar";

std::optional<bool> choice() {
  // A default QSettings finds its store by the organisation and application names set on
  // QCoreApplication, so these must be set before the first use.
  QSettings settings;
  QVariant v = settings.value(kKey);
  // The settings file keeps a Boolean as its text; anything else reads as unset.
  if (v.typeId() == QMetaType::Bool) return v.toBool();
  if (v.typeId() == QMetaType::QString) {
    if (v.toString() == "true") return true;
    if (v.toString() == "false") return false;
  }
  return std::nullopt;
}

// Clearing the choice removes the key, so the next windowClosed asks again.
void setChoice(std::optional<bool> keep) {
  QSettings settings;
  if (keep)
    settings.setValue(kKey, *keep);
  else
    settings.remove(kKey);
}

// Asks only while no choice is stored, then calls exactly one of keepRunning and quit. The answer
// is stored before acting on it, so quitting does not lose it. A hook that gets called must not be
// empty, as an empty std::function throws.
void windowClosed(const Hooks& hooks) {
  std::optional<bool> keep = choice();
  if (!keep) {
    keep = hooks.askKeep();
    setChoice(keep);
  }
  if (*keep)
    hooks.keepRunning();
  else
    hooks.quit();
}

const Texts& texts(bool tray) {
  static const Texts inTray{
      .question = "Keep Tandrelle in the system tray?",
      .explanation = "Your folders sync only while Tandrelle is running. It can stay in the system tray after you "
                     "close its window, where you can open it again or quit. You can change this on the Account page.",
      .keepButton = "Keep in System Tray",
      .quitButton = "Quit Tandrelle",
      .switchTitle = "Keep in the system tray",
      .switchExplanation = "When you close the window, Tandrelle stays in the system tray and folders keep syncing. "
                           "Off: closing the window quits it.",
  };
  static const Texts inBackground{
      .question = "Keep Tandrelle running in the background?",
      .explanation = "Your folders sync only while Tandrelle is running. It can keep running in the background after "
                     "you close its window; starting Tandrelle again opens the window. You can change this on the "
                     "Account page.",
      .keepButton = "Keep Running",
      .quitButton = "Quit Tandrelle",
      .switchTitle = "Keep running in the background",
      .switchExplanation = "When you close the window, Tandrelle keeps running in the background and folders keep "
                           "syncing; starting Tandrelle again opens the window. Off: closing the window quits it.",
  };
  return tray ? inTray : inBackground;
}

}  // namespace MenuBarStay

namespace Links {

// The path is appended as it is, so a host must carry its scheme and no trailing slash.
QUrl privacy(const LinkHosts& hosts) { return QUrl(QString::fromStdString(hosts.serviceWeb + "/privacy")); }
QUrl otherDevices(const LinkHosts& hosts) { return QUrl(QString::fromStdString(hosts.website + "/download")); }

}  // namespace Links

namespace AboutLinks {
QUrl help(const LinkHosts& hosts) { return QUrl(QString::fromStdString(hosts.website + "/help")); }
QUrl support(const LinkHosts& hosts) { return QUrl(QString::fromStdString(hosts.maker + "/support?app=tandrelle")); }
QUrl privacy(const LinkHosts& hosts) { return QUrl(QString::fromStdString(hosts.website + "/privacy")); }
// Names match exactly, case included; an unknown name gives no address instead of a default page.
std::optional<QUrl> byName(const std::string& name, const LinkHosts& hosts) {
  if (name == "help") return help(hosts);
  if (name == "support") return support(hosts);
  if (name == "privacy") return privacy(hosts);
  return std::nullopt;
}
}  // namespace AboutLinks

}  // namespace tdx::app
