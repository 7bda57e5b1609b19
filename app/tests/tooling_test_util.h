// Helpers of the tooling tests: a Qt Quick window made from a few lines of
// QML, and reading back pictures and movies.
#pragma once

#include <memory>
#include <set>
#include <string>

#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/tests/app_test_util.h"
#include "app/tests/spawned.h"

namespace tdx::app::test {

// A shown window whose content is the given QML items; it has rendered a
// frame when this returns.
struct QuickWindow {
  QQmlEngine engine;
  std::unique_ptr<QQuickWindow> window;

  explicit QuickWindow(const QString& items, QRect geometry, const QString& windowProperties = {}) {
    QQmlComponent component(&engine);
    component.setData(("import QtQuick\nWindow {\n color: \"white\"\n" + windowProperties + "\n" + items + "\n}").toUtf8(),
                      QUrl("qrc:/test.qml"));
    window.reset(qobject_cast<QQuickWindow*>(component.create()));
    EXPECT_TRUE(window) << component.errorString().toStdString();
    if (!window) return;
    window->setGeometry(geometry);
    bool swapped = false;
    auto c = QObject::connect(window.get(), &QQuickWindow::frameSwapped, window.get(), [&] { swapped = true; });
    window->show();
    EXPECT_TRUE(eventually([&] { return swapped && window->isExposed(); }));
    QObject::disconnect(c);
  }
};

// The number of different colours, up to a limit.
inline size_t colours(const QImage& image, size_t limit = 16) {
  std::set<QRgb> seen;
  QImage rgb = image.convertToFormat(QImage::Format_RGB32);
  for (int y = 0; y < rgb.height() && seen.size() < limit; y += 2)
    for (int x = 0; x < rgb.width() && seen.size() < limit; x += 2) seen.insert(rgb.pixel(x, y));
  return seen.size();
}

// Within a few steps of each channel, as scaling and video coding leave it.
inline bool near(QColor a, QColor b, int slack = 40) {
  return std::abs(a.red() - b.red()) <= slack && std::abs(a.green() - b.green()) <= slack &&
         std::abs(a.blue() - b.blue()) <= slack;
}

// ffprobe's description of a movie file: format, duration, first stream.
inline nlohmann::json probe(const QString& file) {
  Ran p = runToEnd("ffprobe",
                   {"-v", "error", "-show_entries",
                    "format=format_name,duration:format_tags=major_brand:stream=codec_name,width,height,nb_frames",
                    "-of", "json", file},
                   std::chrono::seconds(60));
  if (p.exitCode != 0) {
    ADD_FAILURE() << "ffprobe failed on " << file.toStdString() << ": " << p.err.toStdString();
    return {};
  }
  return nlohmann::json::parse(p.out.toStdString(), nullptr, false);
}

}  // namespace tdx::app::test
