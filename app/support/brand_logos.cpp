#include "app/support/brand_logos.h"

#include <algorithm>

#include <QPainter>

#include "app/support/svg_path.h"
#include "app/support/theme.h"

namespace tdx::app {

// The provider's published four-colour G in its 48 by 48 form, piece by
// piece as the provider draws it: the red upper arc, the blue right-hand part
// with the bar, the yellow left-hand part and the green lower arc.
const std::pair<uint32_t, std::string_view> GoogleLogo::parts[4] = {
    {0xEA4335,
     "M24 9.5c3.54 0 6.71 1.22 9.21 3.6l6.85-6.85C35.9 2.38 30.47 0 24 0 14.62 0 6.51 5.38 2.56 13.22"
     "l7.98 6.19C12.43 13.72 17.74 9.5 24 9.5z"},
    {0x4285F4,
     "M46.98 24.55c0-1.57-.15-3.09-.38-4.55H24v9.02h12.94c-.58 2.96-2.26 5.48-4.78 7.18l7.73 6"
     "c4.51-4.18 7.09-10.36 7.09-17.65z"},
    {0xFBBC05,
     "M10.53 28.59c-.48-1.45-.76-2.99-.76-4.59s.27-3.14.76-4.59l-7.98-6.19C.92 16.46 0 20.12 0 24"
     "c0 3.88.92 7.54 2.56 10.78l7.97-6.19z"},
    {0x34A853,
     "M24 48c6.48 0 11.93-2.13 15.89-5.81l-7.73-6c-2.15 1.45-4.92 2.3-8.16 2.3-6.26 0-11.57-4.22-13.47-9.91"
     "l-7.98 6.19C6.51 42.62 14.62 48 24 48z"},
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
