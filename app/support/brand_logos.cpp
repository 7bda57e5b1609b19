#include "app/support/brand_logos.h"

#include <algorithm>

#include <QPainter>

#include "app/support/svg_path.h"
#include "app/support/theme.h"

namespace tdx::app {

// The project's own drawing of a four-colour "G" (not the provider's
// artwork): a thick ring open at the upper right, cut into four pieces, the
// blue one carrying the bar.
const std::pair<uint32_t, std::string_view> GoogleLogo::parts[4] = {
    {0xEA4335,
     "M40.35 9.28C35.73 4.15 28.96 1.48 22.08 2.08C15.2 2.69 9 6.48 5.34 12.34L12.13 16.58"
     "C14.46 12.85 18.4 10.44 22.78 10.05C27.16 9.67 31.46 11.37 34.4 14.63Z"},
    {0x4285F4, "M43.05 35C44.98 31.66 46 27.86 46 24V20H24V28H37.42C37.1 29.05 36.67 30.05 36.12 31Z"},
    {0xFBBC05, "M5.34 12.34C.89 19.47.89 28.53 5.34 35.66L12.13 31.42C9.29 26.88 9.29 21.12 12.13 16.58Z"},
    {0x34A853,
     "M5.34 35.66C9.44 42.21 16.66 46.13 24.38 46C32.11 45.86 39.19 41.69 43.05 35L36.12 31"
     "C33.67 35.26 29.16 37.91 24.24 38C19.33 38.08 14.73 35.59 12.13 31.42Z"},
};

GoogleLogo::GoogleLogo(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setImplicitSize(16, 16);
  setOpaquePainting(false);
  setAntialiasing(true);
}

void GoogleLogo::paint(QPainter* p) {
  p->setRenderHint(QPainter::Antialiasing);
  const qreal s = std::min(width(), height()) / 48.0;
  p->scale(s, s);
  for (const auto& [rgb, data] : parts) {
    QPainterPath path = SvgPath::parse(data);
    path.setFillRule(Qt::WindingFill);
    p->fillPath(path, Theme::hex(rgb));
  }
}

MicrosoftLogo::MicrosoftLogo(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setImplicitSize(16, 16);
  setOpaquePainting(false);
}

void MicrosoftLogo::paint(QPainter* p) {
  const qreal gap = 1.5 * width() / 16.0;
  const qreal cell = (std::min(width(), height()) - gap) / 2;
  const uint32_t colours[4] = {0xF25022, 0x7FBA00, 0x00A4EF, 0xFFB900};
  for (int i = 0; i < 4; ++i)
    p->fillRect(QRectF((i % 2) * (cell + gap), (i / 2) * (cell + gap), cell, cell), Theme::hex(colours[i]));
}

}  // namespace tdx::app
