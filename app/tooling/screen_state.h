// The screen as the screenshot and recording tools see it: whether there is
// an unlocked graphical session to capture, keeping the display awake while
// a tool runs, the window size a tool asks for, and the screen it uses.
// Main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QRectF>
#include <QSizeF>
#include <QString>

class QScreen;

namespace tdx::app {

// The window size of TDX_SHOT_SIZE: "WxH" in points. The value is split at
// every "x", empty pieces and pieces that are no number are dropped, and
// exactly two numbers are the size; anything else gives the caller's default.
QSizeF shotSize(const std::optional<std::string>& value, QSizeF fallback);

// What the choice of a screen looks at.
struct ScreenInfo {
  QString name;
  QRectF frame;    // points
  QRectF visible;  // the part windows may use, points
  double scale = 1;
};

// The screen named (whatever its size), else the one with the highest pixel
// scale among those whose visible part holds the size, the earliest on a
// tie; none when no screen fits. Gives an index into screens.
std::optional<size_t> chooseScreen(const std::vector<ScreenInfo>& screens, const QString& name, QSizeF size);

namespace ScreenState {

// Whether the session has a display the tools can capture, and whether its
// screen saver (which locks the screen) is on; unknown when nothing answers.
struct Session {
  bool display = false;
  std::optional<bool> screenSaverActive;
};
bool lockedFrom(const Session& session);
// True when there is no display to capture or its screen is locked.
bool locked();

// Keeps the display from dimming and locking while a tool runs, through the
// desktop's inhibit service on the session bus. The cookie, or none when no
// such service answers.
std::optional<uint32_t> keepAwake();
void release(uint32_t cookie);

ScreenInfo info(const QScreen* screen);
// The application's screens through chooseScreen.
QScreen* screen(const QString& name, QSizeF size);

}  // namespace ScreenState

// The session-bus names of the desktop's screen saver.
inline constexpr const char* kScreenSaverService = "org.freedesktop.ScreenSaver";
inline constexpr const char* kScreenSaverPath = "/org/freedesktop/ScreenSaver";
inline constexpr const char* kScreenSaverInterface = "org.freedesktop.ScreenSaver";
inline constexpr const char* kKeepAwakeReason = "Tandrelle screenshots";

}  // namespace tdx::app
