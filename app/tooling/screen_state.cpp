/*
 * Answers what the screenshot and recording tools need to know of the screen before they show a
 * window. Two functions are pure decisions, chooseScreen() and lockedFrom(); screen() and locked()
 * gather live facts from Qt and the session bus and hand them over. The bus calls block the
 * caller, each for at most kBusTimeoutMs. A cookie from keepAwake() has to be handed back through
 * release().
 */
#include "app/tooling/screen_state.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QGuiApplication>
#include <QScreen>

namespace tdx::app {

namespace {

// A desktop service that does not answer within this is taken as absent.
constexpr int kBusTimeoutMs = 2000;

QDBusMessage screenSaverCall(const char* method) {
  return QDBusMessage::createMethodCall(kScreenSaverService, kScreenSaverPath, kScreenSaverInterface, method);
}

// Asks the bus whether the name has an owner now, so a service that could be started but is not
// running counts as absent.
bool screenSaverPresent() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || !bus.interface()) return false;
  QDBusReply<bool> has = bus.interface()->isServiceRegistered(kScreenSaverService);
  return has.isValid() && has.value();
}

}  // namespace

// "1100x720" gives 1100 by 720, and so does "1100xabcx720", as the middle piece is dropped.
// "1100x720x2" leaves three numbers and gives the fallback, as does "1100X720", because the split
// looks for a small x only.
QSizeF shotSize(const std::optional<std::string>& value, QSizeF fallback) {
  if (!value) return fallback;
  std::vector<double> numbers;
  for (const QString& piece : QString::fromStdString(*value).split('x', Qt::SkipEmptyParts)) {
    bool ok = false;
    double n = piece.toDouble(&ok);
    if (ok) numbers.push_back(n);
  }
  return numbers.size() == 2 ? QSizeF(numbers[0], numbers[1]) : fallback;
}

std::optional<size_t> chooseScreen(const std::vector<ScreenInfo>& screens, const QString& name, QSizeF size) {
  if (!name.isEmpty())
    for (size_t i = 0; i < screens.size(); ++i)
      if (screens[i].name == name) return i;
  std::optional<size_t> best;
  for (size_t i = 0; i < screens.size(); ++i) {
    const ScreenInfo& s = screens[i];
    if (s.visible.width() < size.width() || s.visible.height() < size.height()) continue;
    // The strict comparison keeps the earliest screen on a tie: with fitting screens of scale 1, 2
    // and 2, best goes to index 0, then 1, and stays there.
    if (!best || s.scale > screens[*best].scale) best = i;
  }
  return best;
}

namespace ScreenState {

// An unknown screen saver state counts as unlocked, so a desktop without the service can still be
// captured.
bool lockedFrom(const Session& session) { return !session.display || session.screenSaverActive.value_or(false); }

bool locked() {
  Session session;
  QString platform = QGuiApplication::platformName();
  session.display = (platform == "xcb" || platform.startsWith("wayland")) && QGuiApplication::primaryScreen();
  // The state stays unset when the service is absent or its reply is an error, which lockedFrom()
  // tells apart from a reported "off" only by its default.
  if (session.display && screenSaverPresent()) {
    QDBusReply<bool> active = QDBusConnection::sessionBus().call(screenSaverCall("GetActive"), QDBus::Block,
                                                                 kBusTimeoutMs);
    if (active.isValid()) session.screenSaverActive = active.value();
  }
  return lockedFrom(session);
}

std::optional<uint32_t> keepAwake() {
  if (!screenSaverPresent()) return std::nullopt;
  QDBusConnection bus = QDBusConnection::sessionBus();
  // Counts as the user being active now, as a key press would.
  bus.call(screenSaverCall("SimulateUserActivity"), QDBus::Block, kBusTimeoutMs);
  QDBusMessage inhibit = screenSaverCall("Inhibit");
  inhibit << QStringLiteral("Tandrelle") << QString(kKeepAwakeReason);
  // The reply carries the number that names this one inhibition; UnInhibit needs the same number
  // to end it.
  QDBusReply<uint32_t> cookie = bus.call(inhibit, QDBus::Block, kBusTimeoutMs);
  if (!cookie.isValid()) return std::nullopt;
  return cookie.value();
}

void release(uint32_t cookie) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  QDBusMessage uninhibit = screenSaverCall("UnInhibit");
  uninhibit << cookie;
  bus.call(uninhibit, QDBus::Block, kBusTimeoutMs);
}

ScreenInfo info(const QScreen* screen) {
  return {.name = screen->name(),
          .frame = screen->geometry(),
          .visible = screen->availableGeometry(),
          .scale = screen->devicePixelRatio()};
}

QScreen* screen(const QString& name, QSizeF size) {
  QList<QScreen*> all = QGuiApplication::screens();
  std::vector<ScreenInfo> infos;
  for (QScreen* s : all) infos.push_back(info(s));
  // infos is filled in the order of all, so the index chooseScreen() returns is valid for both
  // lists.
  std::optional<size_t> i = chooseScreen(infos, name, size);
  return i ? all[qsizetype(*i)] : nullptr;
}

}  // namespace ScreenState

}  // namespace tdx::app
