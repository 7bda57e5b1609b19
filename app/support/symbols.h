// The one table from the symbol names the views use ("folder",
// "desktopcomputer", "exclamationmark.triangle", ...) to freedesktop icon
// names. An icon comes from the desktop's icon theme when it has one of that
// name and otherwise from the SVG bundled with the application (see
// resources/NOTICES), so the application looks native on each desktop and
// complete where no theme is installed. Glyphs are drawn in the colour the
// view asks for, so they read in both looks.
#pragma once

#include <string>
#include <vector>

#include <QColor>
#include <QImage>
#include <QObject>
#include <QQuickImageProvider>
#include <QString>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace tdx::app {

struct SymbolInfo {
  const char* symbol;   // the name the views use
  const char* icon;     // the freedesktop icon name
};
const std::vector<SymbolInfo>& symbolTable();
// The freedesktop name for a symbol; empty for one the table lacks.
QString iconNameFor(const QString& symbol);
// The bundled file drawn where the theme lacks the icon.
QString bundledIconFile(const QString& iconName);
// The symbol at that size in that colour (transparent for an unknown one).
QImage symbolImage(const QString& symbol, int size, const QColor& color);

// Serves "image://symbol/NAME?color=%23RRGGBB" to the views.
class SymbolImages : public QQuickImageProvider {
 public:
  SymbolImages() : QQuickImageProvider(QQuickImageProvider::Image) {}
  QImage requestImage(const QString& id, QSize* size, const QSize& requested) override;
};

class Symbols : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
 public:
  using QObject::QObject;
  // The image source of a symbol in a colour.
  Q_INVOKABLE static QString source(const QString& symbol, const QColor& color);
};

}  // namespace tdx::app
