// Taking pictures of the application's windows: capturing one as the display
// shows it, judging whether a captured picture is usable, drawing a window's
// scene off-screen at twice its size, and writing PNG files. Each written
// file is reported with a "snapshot: wrote ..." line. Main thread only.
#pragma once

#include <functional>
#include <optional>

#include <QImage>
#include <QString>

class QQuickWindow;

namespace tdx::app {

namespace WindowCapture {

// The window as the display shows it, at the display's pixel scale: the
// display server's own picture of the window where there is one (an X
// server), else the window's scene rendered once more. Only usable images
// are returned.
std::optional<QImage> image(QQuickWindow* window);

// A picture is usable when a 16 x 16 thumbnail of it has more than 128
// pixels that are not fully transparent.
bool usable(const QImage& image);

}  // namespace WindowCapture

namespace Snapshots {

// The pixel scale of drawing off-screen.
inline constexpr int kDrawScale = 2;

// Draws the window's scene off-screen at twice its size in points and
// writes it as a PNG file, with the line "wrote NAME (drawn off-screen)".
// done(true) once the file is written; done(false) when the scene cannot be
// drawn or the file not written (no line then). The window must be shown;
// it may lie outside every screen.
void draw(QQuickWindow* window, const QString& file, std::function<void(bool)> done);

// Writes the image as a PNG file, with the line "wrote NAME (WxH)". False
// when it cannot be encoded or written (no line then).
bool write(const QImage& image, const QString& file);

namespace ActiveLook {
// Makes every window draw in the colours of the active window from now on,
// whether or not it has the focus. Nothing undoes it.
void force();
}  // namespace ActiveLook

}  // namespace Snapshots

}  // namespace tdx::app
