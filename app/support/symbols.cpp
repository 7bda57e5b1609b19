/*
 * Builds the address of a tinted glyph for QML and answers the image request made with it. The
 * symbol and colour travel in the address and are parsed out again; the symbol then becomes an
 * icon name, and that icon is painted and recoloured. An icon found nowhere yields a transparent
 * image, not a failure.
 */
#include "app/support/symbols.h"

#include <QFile>
#include <QIcon>
#include <QPainter>
#include <QUrl>
#include <QUrlQuery>

namespace tdx::app {

const std::vector<SymbolInfo>& symbolTable() {
  static const std::vector<SymbolInfo> table = {
      {"folder", "folder"},
      {"folder.badge.plus", "folder-new"},
      {"plus", "list-add"},
      {"desktopcomputer", "computer"},
      {"laptopcomputer", "computer-laptop"},
      {"pc", "computer"},
      {"ipad", "tablet"},
      {"server.rack", "network-server"},
      {"iphone", "smartphone"},
      {"clock.arrow.circlepath", "document-open-recent"},
      {"person.crop.circle", "user-identity"},
      {"exclamationmark.triangle", "dialog-warning"},
      {"exclamationmark.triangle.fill", "dialog-warning"},
      {"exclamationmark.circle.fill", "dialog-error"},
      {"checkmark.circle", "checkmark"},
      {"ellipsis.circle", "overflow-menu"},
      {"arrow.triangle.2.circlepath", "view-refresh"},
      {"exclamationmark.arrow.triangle.2.circlepath", "view-refresh"},
      {"envelope", "mail-message"},
      {"globe", "globe"},
      {"xmark.circle.fill", "window-close"},
      {"arrow.uturn.backward", "edit-undo"},
      {"trash", "edit-delete"},
      {"chevron.left", "go-previous"},
  };
  return table;
}

QString iconNameFor(const QString& symbol) {
  for (const SymbolInfo& s : symbolTable())
    if (symbol == QLatin1String(s.symbol)) return QString::fromLatin1(s.icon);
  return {};
}

QString bundledIconFile(const QString& iconName) {
  return ":/qt/qml/Tandrelle/resources/icons/" + iconName + ".svg";
}

QImage symbolImage(const QString& symbol, int size, const QColor& color) {
  // Bounds the allocation and avoids an empty image: 0 becomes 1 and 2000 becomes 512.
  size = std::clamp(size, 1, 512);
  QImage out(size, size, QImage::Format_ARGB32_Premultiplied);
  out.fill(Qt::transparent);
  QString name = iconNameFor(symbol);
  if (name.isEmpty()) return out;
  // A symbolic variant first: it is the desktop's own glyph for small sizes.
  QIcon icon = QIcon::fromTheme(name + "-symbolic");
  if (icon.isNull()) icon = QIcon::fromTheme(name);
  if (icon.isNull() && QFile::exists(bundledIconFile(name))) icon = QIcon(bundledIconFile(name));
  if (icon.isNull()) return out;
  QPainter p(&out);
  icon.paint(&p, QRect(0, 0, size, size));
  // Glyphs take the colour asked for, whatever the theme painted them in.
  p.setCompositionMode(QPainter::CompositionMode_SourceIn);
  // SourceIn keeps the painted icon's alpha and replaces its colour, so this has to follow the
  // painting.
  p.fillRect(out.rect(), color);
  return out;
}

QImage SymbolImages::requestImage(const QString& id, QSize* size, const QSize& requested) {
  // The made-up scheme lets QUrl split the id into a path, the symbol, and a query holding the
  // colour.
  QUrl url("x:" + id);
  QString name = url.path();
  QColor color(QUrlQuery(url).queryItemValue("color", QUrl::FullyDecoded));
  if (!color.isValid()) color = Qt::black;
  // The image is square on the longer side: 32 by 20 gives 32 by 32, and no positive side gives
  // 16.
  int edge = std::max(requested.width(), requested.height());
  if (edge <= 0) edge = 16;
  QImage img = symbolImage(name, edge, color);
  if (size) *size = img.size();
  return img;
}

QString Symbols::source(const QString& symbol, const QColor& color) {
  // The colour's "#" must be encoded, or it would start a fragment and the query would lose the
  // colour: opaque red travels as %23ffff0000.
  return "image://symbol/" + symbol + "?color=" + QUrl::toPercentEncoding(color.name(QColor::HexArgb));
}

}  // namespace tdx::app
