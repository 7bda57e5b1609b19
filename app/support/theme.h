// The application's look: light or dark, decided from the desktop's palette
// at start and switchable while the application runs (screenshots show both
// looks). Switching sets the application palette that the Fusion style
// draws with, and every colour the views take from here follows. One per
// process. Main thread only.
#pragma once

#include <QColor>
#include <QFont>
#include <QQuickItem>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;

class QJSEngine;

namespace tdx::app {

class Theme : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY changed)
  Q_PROPERTY(QColor window READ window NOTIFY changed)
  Q_PROPERTY(QColor base READ base NOTIFY changed)
  Q_PROPERTY(QColor sidebar READ sidebar NOTIFY changed)
  Q_PROPERTY(QColor selection READ selection NOTIFY changed)
  Q_PROPERTY(QColor text READ text NOTIFY changed)
  Q_PROPERTY(QColor secondaryText READ secondaryText NOTIFY changed)
  Q_PROPERTY(QColor tertiaryText READ tertiaryText NOTIFY changed)
  Q_PROPERTY(QColor separator READ separator NOTIFY changed)
  Q_PROPERTY(QColor accent READ accent NOTIFY changed)
  Q_PROPERTY(QColor warning READ warning NOTIFY changed)
  Q_PROPERTY(QColor problem READ problem NOTIFY changed)
  // The rest of the palette the style draws controls with: popups take these
  // roles themselves, since they do not follow a palette that changes while
  // they exist.
  Q_PROPERTY(QColor button READ button NOTIFY changed)
  Q_PROPERTY(QColor light READ light NOTIFY changed)
  Q_PROPERTY(QColor midlight READ midlight NOTIFY changed)
  Q_PROPERTY(QColor mid READ mid NOTIFY changed)
  Q_PROPERTY(QColor shade READ shade NOTIFY changed)
  Q_PROPERTY(QColor shadow READ shadow NOTIFY changed)
  Q_PROPERTY(QColor onAccent READ onAccent NOTIFY changed)
  Q_PROPERTY(QColor switchTrack READ switchTrack NOTIFY changed)
  Q_PROPERTY(QColor dim READ dim NOTIFY changed)
  // The About window keeps colours of its own, apart from the pages'.
  Q_PROPERTY(QColor aboutBackground READ aboutBackground NOTIFY changed)
  Q_PROPERTY(QColor aboutName READ aboutName NOTIFY changed)
  Q_PROPERTY(QColor aboutSecondary READ aboutSecondary NOTIFY changed)
  Q_PROPERTY(QFont font READ font NOTIFY changed)
  Q_PROPERTY(QFont fixedFont READ fixedFont NOTIFY changed)
  Q_PROPERTY(int calloutSize READ calloutSize NOTIFY changed)
  Q_PROPERTY(int headlineSize READ headlineSize NOTIFY changed)
  Q_PROPERTY(int titleSize READ titleSize NOTIFY changed)
  // The page's measures, in device-independent pixels: a page's column is at
  // most pageWidth wide and at least pageMargin from the window's sides, its
  // sections sectionSpacing apart; in a card's row the content starts
  // rowInset from the card's edge and ends menuInset before its other one,
  // its items spacing apart, and the words (and the line under the row)
  // start wordsInset in, past the row's icon. A push button's words keep
  // buttonPadding from its sides.
  Q_PROPERTY(int pageWidth READ pageWidth CONSTANT)
  Q_PROPERTY(int pageMargin READ pageMargin CONSTANT)
  Q_PROPERTY(int sectionSpacing READ sectionSpacing CONSTANT)
  Q_PROPERTY(int spacing READ spacing CONSTANT)
  Q_PROPERTY(int rowInset READ rowInset CONSTANT)
  Q_PROPERTY(int menuInset READ menuInset CONSTANT)
  Q_PROPERTY(int wordsInset READ wordsInset CONSTANT)
  Q_PROPERTY(int buttonPadding READ buttonPadding CONSTANT)

 public:
  static Theme& shared();
  static Theme* create(QQmlEngine*, QJSEngine*);

  bool dark() const { return dark_; }
  void setDark(bool dark);

  QColor window() const;
  QColor base() const;
  QColor sidebar() const;
  QColor selection() const;
  QColor text() const;
  QColor secondaryText() const;
  QColor tertiaryText() const;
  QColor separator() const;
  QColor accent() const;
  QColor warning() const;
  QColor problem() const;
  QColor button() const;
  QColor light() const;
  QColor midlight() const;
  QColor mid() const;
  QColor shade() const;  // the palette's Dark role
  QColor shadow() const;
  QColor onAccent() const;     // words and marks over the accent colour
  QColor switchTrack() const;  // an off switch's track, over a card
  QColor dim() const;       // over the window behind a modal dialog
  QColor aboutBackground() const;
  QColor aboutName() const;       // the product's name
  QColor aboutSecondary() const;  // every other word and mark but the links
  QFont font() const { return font_; }
  // The desktop's fixed-width font, for identifiers and the licences: the
  // one the user chose, where a family name would be whatever fontconfig
  // picks for it.
  QFont fixedFont() const;
  int calloutSize() const;   // secondary lines
  int headlineSize() const;  // sheet titles
  int titleSize() const;     // empty states, start error

  // The colour of a status tone.
  Q_INVOKABLE QColor tone(int tone) const;
  // Gives every control under `root` (root included) the theme's palette as
  // its own. A popup's controls keep the palette they were made with when
  // the application palette changes, so popups call this on every change.
  Q_INVOKABLE void dress(QQuickItem* root) const;
  // An sRGB colour from 0xRRGGBB; the bits above 23 are ignored.
  Q_INVOKABLE static QColor hex(quint32 rgb);

 signals:
  void changed();

 private:
  int pageWidth() const { return 760; }
  int pageMargin() const { return 28; }
  int sectionSpacing() const { return 22; }
  int spacing() const { return 12; }
  int rowInset() const { return 12; }
  int menuInset() const { return 8; }
  int wordsInset() const { return 56; }
  int buttonPadding() const { return 12; }
  Theme();
  void applyPalette();

  bool dark_ = false;
  QFont font_;
};

}  // namespace tdx::app
