// The marks of the sign-in providers drawn on their buttons: a four-colour
// G, read from its path data on every drawing, and four coloured squares. Main thread
// (the scene graph's painting).
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

namespace tdx::app {

class GoogleLogo : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
 public:
  explicit GoogleLogo(QQuickItem* parent = nullptr);
  void paint(QPainter* painter) override;

  // The mark's four pieces in drawing order, in its 48 by 48 form.
  static const std::pair<uint32_t, std::string_view> parts[4];
};

class MicrosoftLogo : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
 public:
  explicit MicrosoftLogo(QQuickItem* parent = nullptr);
  void paint(QPainter* painter) override;
};

}  // namespace tdx::app
