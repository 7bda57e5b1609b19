#include "app/support/theme.h"

#include "app/support/tone.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QPalette>
#include <QQuickItem>

#include "app/support/scope.h"

namespace tdx::app {

namespace {

QColor mix(const QColor& a, const QColor& b, double t) {
  return QColor::fromRgbF(float(a.redF() * (1 - t) + b.redF() * t), float(a.greenF() * (1 - t) + b.greenF() * t),
                          float(a.blueF() * (1 - t) + b.blueF() * t));
}

}  // namespace

Theme::Theme() {
  // The desktop's own palette decides the look the application starts in.
  dark_ = QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
  font_ = QGuiApplication::font();
  applyPalette();
}

Theme& Theme::shared() {
  static Theme* theme = new Theme();  // lives until the process ends
  return *theme;
}

Theme* Theme::create(QQmlEngine*, QJSEngine*) { return keptByOwner(&shared()); }

void Theme::setDark(bool dark) {
  if (dark == dark_) return;
  dark_ = dark;
  applyPalette();
  emit changed();
}

QFont Theme::fixedFont() const {
  return QFontDatabase::systemFont(QFontDatabase::FixedFont);
}

QColor Theme::window() const { return dark_ ? QColor(0x2a, 0x2b, 0x2e) : QColor(0xf6, 0xf6, 0xf7); }
QColor Theme::base() const { return dark_ ? QColor(0x33, 0x34, 0x38) : QColor(0xff, 0xff, 0xff); }
QColor Theme::sidebar() const { return dark_ ? QColor(0x24, 0x25, 0x28) : QColor(0xec, 0xed, 0xef); }
QColor Theme::selection() const { return dark_ ? QColor(0x3d, 0x5a, 0x80) : QColor(0xd3, 0xe3, 0xf8); }
QColor Theme::text() const { return dark_ ? QColor(0xed, 0xed, 0xef) : QColor(0x1f, 0x20, 0x22); }
// Secondary words stand on the window and the sidebar as well as on cards:
// the light look's paler backgrounds need them a little darker to stay
// readable (4.5:1).
QColor Theme::secondaryText() const { return mix(text(), base(), dark_ ? 0.38 : 0.32); }
QColor Theme::tertiaryText() const { return mix(text(), base(), 0.6); }
QColor Theme::separator() const { return mix(text(), base(), 0.86); }
QColor Theme::accent() const { return dark_ ? QColor(0x5e, 0xa8, 0xf2) : QColor(0x1a, 0x69, 0xcc); }
QColor Theme::warning() const { return dark_ ? QColor(0xf5, 0xa6, 0x23) : QColor(0xd9, 0x7a, 0x00); }
QColor Theme::problem() const { return dark_ ? QColor(0xff, 0xa8, 0xa1) : QColor(0xc7, 0x2b, 0x22); }
QColor Theme::button() const { return dark_ ? QColor(0x3a, 0x3b, 0x40) : QColor(0xf3, 0xf3, 0xf5); }
QColor Theme::light() const { return dark_ ? QColor(0x4a, 0x4b, 0x50) : QColor(0xff, 0xff, 0xff); }
QColor Theme::midlight() const { return dark_ ? QColor(0x40, 0x41, 0x46) : QColor(0xe3, 0xe3, 0xe6); }
// The style draws scroll bars' thumbs and popups' borders in Mid: in the
// dark look it is lighter than the window, or a thumb vanishes into it.
QColor Theme::mid() const { return dark_ ? QColor(0x6a, 0x6b, 0x70) : QColor(0xc4, 0xc4, 0xc8); }
QColor Theme::shade() const { return dark_ ? QColor(0x1c, 0x1c, 0x1f) : QColor(0xa0, 0xa0, 0xa4); }
QColor Theme::shadow() const { return QColor(0, 0, 0, dark_ ? 160 : 90); }
// The dark look's accent is light enough to read on the dark window, too
// light for white words on it: words on it are near black there.
QColor Theme::onAccent() const { return dark_ ? QColor(0x0b, 0x16, 0x24) : QColor(0xff, 0xff, 0xff); }
// On the light look's white cards a pale track and its white knob would
// vanish: the track is dark enough to stand out (3:1) around the knob.
QColor Theme::switchTrack() const { return dark_ ? light() : mix(text(), base(), 0.5); }
QColor Theme::dim() const { return QColor(0, 0, 0, dark_ ? 120 : 70); }
QColor Theme::aboutBackground() const { return hex(dark_ ? 0x1C1C1C : 0xFFFFFF); }
QColor Theme::aboutName() const { return hex(dark_ ? 0xE9E9E9 : 0x222222); }
QColor Theme::aboutSecondary() const { return hex(dark_ ? 0xB7B7B7 : 0x555555); }

int Theme::calloutSize() const {
  int p = font_.pointSize() > 0 ? font_.pointSize() : 10;
  return std::max(8, p - 1);
}
int Theme::headlineSize() const { return calloutSize() + 3; }
int Theme::titleSize() const { return calloutSize() + 6; }

QColor Theme::tone(int tone) const {
  switch (Tone(tone)) {
    case Tone::Good: return dark_ ? QColor(0x4c, 0xc9, 0x6a) : QColor(0x26, 0xa2, 0x69);
    case Tone::Busy: return accent();
    case Tone::Waiting: return warning();
    case Tone::Problem: return problem();
    case Tone::Off: break;
  }
  return tertiaryText();
}

QColor Theme::hex(quint32 rgb) { return QColor::fromRgb((rgb >> 16) & 0xff, (rgb >> 8) & 0xff, rgb & 0xff); }

void Theme::dress(QQuickItem* root) const {
  if (!root) return;
  const QPalette p = QGuiApplication::palette();
  static const std::pair<const char*, QPalette::ColorRole> roles[] = {
      {"window", QPalette::Window},
      {"windowText", QPalette::WindowText},
      {"base", QPalette::Base},
      {"alternateBase", QPalette::AlternateBase},
      {"text", QPalette::Text},
      {"placeholderText", QPalette::PlaceholderText},
      {"button", QPalette::Button},
      {"buttonText", QPalette::ButtonText},
      {"brightText", QPalette::BrightText},
      {"highlight", QPalette::Highlight},
      {"highlightedText", QPalette::HighlightedText},
      {"toolTipBase", QPalette::ToolTipBase},
      {"toolTipText", QPalette::ToolTipText},
      {"link", QPalette::Link},
      {"light", QPalette::Light},
      {"midlight", QPalette::Midlight},
      {"mid", QPalette::Mid},
      {"dark", QPalette::Dark},
      {"shadow", QPalette::Shadow},
  };
  // The palette of a control is an object whose colour roles are
  // properties, with a group of its own for the disabled state.
  auto paint = [&](QObject* group, QPalette::ColorGroup g) {
    if (!group) return;
    for (auto [name, role] : roles) group->setProperty(name, p.color(g, role));
  };
  std::vector<QQuickItem*> todo{root};
  while (!todo.empty()) {
    QQuickItem* item = todo.back();
    todo.pop_back();
    if (item->metaObject()->indexOfProperty("palette") >= 0) {
      if (auto* palette = item->property("palette").value<QObject*>()) {
        // A colour set by the view itself (a destructive button's text) stays.
        const QColor keepText = palette->property("buttonText").value<QColor>();
        const bool ownText = item->property("destructive").isValid();
        paint(palette, QPalette::Active);
        paint(palette->property("inactive").value<QObject*>(), QPalette::Inactive);
        paint(palette->property("disabled").value<QObject*>(), QPalette::Disabled);
        if (ownText) palette->setProperty("buttonText", keepText);
      }
    }
    for (QQuickItem* child : item->childItems()) todo.push_back(child);
  }
}

void Theme::applyPalette() {
  QPalette p;
  p.setColor(QPalette::Window, window());
  p.setColor(QPalette::WindowText, text());
  p.setColor(QPalette::Base, base());
  p.setColor(QPalette::AlternateBase, mix(base(), text(), 0.04));
  p.setColor(QPalette::Text, text());
  p.setColor(QPalette::PlaceholderText, tertiaryText());
  p.setColor(QPalette::Button, button());
  p.setColor(QPalette::ButtonText, text());
  p.setColor(QPalette::BrightText, Qt::white);
  p.setColor(QPalette::Highlight, accent());
  p.setColor(QPalette::HighlightedText, onAccent());
  p.setColor(QPalette::ToolTipBase, base());
  p.setColor(QPalette::ToolTipText, text());
  p.setColor(QPalette::Link, accent());
  p.setColor(QPalette::Light, light());
  p.setColor(QPalette::Midlight, midlight());
  p.setColor(QPalette::Mid, mid());
  p.setColor(QPalette::Dark, shade());
  p.setColor(QPalette::Shadow, shadow());
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    p.setColor(QPalette::Disabled, role, tertiaryText());
  QGuiApplication::setPalette(p);
}

}  // namespace tdx::app
