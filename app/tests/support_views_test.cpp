// The pieces under the views: list rows changed in place, the SVG path reader,
// folder labels made safe for paths, the folder icon cache, the symbol
// table with its bundled icons and the theme's colours.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <QFile>
#include <QGuiApplication>
#include <QPainter>
#include <QPalette>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "app/model/computer_list.h"
#include "app/model/folder_list.h"
#include "app/model/offered_list.h"
#include "app/model/recovered_file_list.h"
#include "app/support/brand_logos.h"
#include "app/support/folder_icons.h"
#include "app/support/folder_label.h"
#include "app/support/svg_path.h"
#include "app/support/symbols.h"
#include "app/support/theme.h"
#include "app/tests/ui_fixture.h"
#include "tests/support/label_rule_cases.h"

namespace tdx::app {
namespace {

// The key serves as both id and label, so two offers with the same key differ only in who they
// come from.
OfferedFolder offer(const char* key, const char* from) { return {.id = key, .label = key, .from = from}; }

// Reads every row back through the model's own data call and roles, as a view would, so a test
// sees what is shown and not what was passed in. Each row ends in a space, the last one too: two
// rows give "a=1 b=1 ".
std::string keys(const OfferedList& m) {
  std::string out;
  for (int i = 0; i < m.count(); ++i) {
    QModelIndex at = m.index(i);
    out += m.data(at, OfferedList::folderId).toString().toStdString() + "=" +
           m.data(at, OfferedList::from).toString().toStdString() + " ";
  }
  return out;
}

TEST(ListModel, ChangesRowsInPlace) {
  OfferedList m;
  QSignalSpy inserted(&m, &QAbstractItemModel::rowsInserted), removed(&m, &QAbstractItemModel::rowsRemoved),
      moved(&m, &QAbstractItemModel::rowsMoved), changed(&m, &QAbstractItemModel::dataChanged),
      reset(&m, &QAbstractItemModel::modelReset);
  // The spies exist before this first list, so it is counted too: three rows put into an empty
  // model give three insert signals, one for each row rather than one for the range.
  m.show({offer("a", "1"), offer("b", "1"), offer("c", "1")});
  EXPECT_EQ(inserted.count(), 3);

  struct Case {
    const char* what;
    std::vector<OfferedFolder> next;
    std::string rows;
    // Numbers of signals expected for this step alone.
    int inserts, removes, moves, changes;
  };
  // The order matters: each list is compared with the rows the case before it left. "One gone"
  // starts from b=2, and "moved and changed" starts from a, n, c, so c travels to the front in one
  // move and then reports its new value. With "a repeated key" the first c matches the row already
  // there, the second is inserted as a row of its own, and a and n are removed: one insert, two
  // removes.
  std::vector<Case> cases = {
      {"unchanged", {offer("a", "1"), offer("b", "1"), offer("c", "1")}, "a=1 b=1 c=1 ", 0, 0, 0, 0},
      {"one value", {offer("a", "1"), offer("b", "2"), offer("c", "1")}, "a=1 b=2 c=1 ", 0, 0, 0, 1},
      {"one gone", {offer("a", "1"), offer("c", "1")}, "a=1 c=1 ", 0, 1, 0, 0},
      {"one new in the middle", {offer("a", "1"), offer("n", "1"), offer("c", "1")}, "a=1 n=1 c=1 ", 1, 0, 0, 0},
      {"moved and changed", {offer("c", "9"), offer("a", "1"), offer("n", "1")}, "c=9 a=1 n=1 ", 0, 0, 1, 1},
      {"a repeated key", {offer("c", "9"), offer("c", "8")}, "c=9 c=8 ", 1, 2, 0, 0},
      {"empty", {}, "", 0, 2, 0, 0},
  };
  for (auto& c : cases) {
    // Cleared before each step so the counts don't add up over the cases. The reset spy is left
    // out on purpose, as it is judged once for the whole run.
    for (QSignalSpy* s : {&inserted, &removed, &moved, &changed}) s->clear();
    m.show(c.next);
    EXPECT_EQ(keys(m), c.rows) << c.what;
    EXPECT_EQ(inserted.count(), c.inserts) << c.what;
    EXPECT_EQ(removed.count(), c.removes) << c.what;
    EXPECT_EQ(moved.count(), c.moves) << c.what;
    EXPECT_EQ(changed.count(), c.changes) << c.what;
  }
  // A reset would make a view drop its current item and rebuild its rows, so none may occur at any
  // step, the first filling included.
  EXPECT_EQ(reset.count(), 0);
}

TEST(ListModel, NamesOnlyTheChangedRolesByTheirEnumNames) {
  OfferedList m;
  OfferedFolder o = offer("a", "Laptop");
  o.reachable = true;
  m.show({o});
  QSignalSpy changed(&m, &QAbstractItemModel::dataChanged);
  o.reachable = false;
  m.show({o});
  ASSERT_EQ(changed.count(), 1);
  // Argument 2 of dataChanged is the list of roles. Only the reachable flag was altered, but the
  // source text is built from it as well, so both are named, and the unchanged sender is not.
  // Lists compare in order, so the roles must also come in this sequence.
  EXPECT_EQ(changed[0][2].value<QList<int>>(), (QList<int>{OfferedList::reachable, OfferedList::source}));
  EXPECT_EQ(m.data(m.index(0), OfferedList::source).toString(), "on Laptop · offline now");
  // The views read each role by the name its enum key has.
  const QHash<int, QByteArray> names = m.roleNames();
  EXPECT_EQ(names.value(OfferedList::suggestedPath), "suggestedPath");
  EXPECT_EQ(FolderList().roleNames().value(FolderList::displayPath), "displayPath");
  EXPECT_EQ(ComputerList().roleNames().value(ComputerList::linkPath), "linkPath");
  EXPECT_EQ(RecoveredFileList().roleNames().value(RecoveredFileList::rel), "rel");
}

// Writes a path as text that can be compared, with coordinates rounded to whole numbers. Qt stores
// a cubic curve as three elements, of which only the first counts as a curve; the other two get no
// letter, so one curve reads "C2,1 3,2 3,3".
std::string describe(const QPainterPath& p) {
  std::string out;
  for (int i = 0; i < p.elementCount(); ++i) {
    auto e = p.elementAt(i);
    const char* kind = e.isMoveTo() ? "M" : e.isLineTo() ? "L" : e.isCurveTo() ? "C" : "";
    out += std::string(kind) + std::to_string(int(std::lround(e.x))) + "," + std::to_string(int(std::lround(e.y))) + " ";
  }
  return out;
}

TEST(SvgPath, SplitsTokensAsTheMarkWritesThem) {
  using V = std::vector<std::string>;
  // Nothing separates these numbers but their own form: a minus sign, or a second dot within one
  // number, starts the next token. Thus ".14.76" can't be read as one number.
  EXPECT_EQ(SvgPath::tokens(".27-3.14.76-4.59"), (V{".27", "-3.14", ".76", "-4.59"}));
  EXPECT_EQ(SvgPath::tokens("1e-5"), V{"1e-5"});
  EXPECT_EQ(SvgPath::tokens("3,4"), (V{"3", "4"}));
  // Only a small e belongs to a number as its exponent; a capital E comes out as a token of its
  // own, unlike in the case above.
  EXPECT_EQ(SvgPath::tokens("1E5"), (V{"1", "E", "5"}));
  EXPECT_EQ(SvgPath::tokens("-.15-3.09-.38"), (V{"-.15", "-3.09", "-.38"}));
}

TEST(SvgPath, DrawsCommandsAndNeverRunsPastItsInput) {
  struct Case {
    const char* data;
    const char* drawn;
  };
  // Further pairs after a move are lines, so "m10 20 5 5" goes on to 10+5, 20+5. Repeated relative
  // curves count from the end of the one before: the second 1 1 2 2 3 3 starts at 3,3 and gives
  // 4,4 5,5 6,6. The arc is passed over with its numbers, and the line after it is still drawn.
  // Drawing on after a Z makes Qt begin a new subpath, hence the second "M0,0".
  for (Case c : {
           Case{"M10 20L30 40", "M10,20 L30,40 "},
           Case{"m10 20 5 5", "M10,20 L15,25 "},
           Case{"M0 0h5v5H0z", "M0,0 L5,0 L5,5 L0,5 L0,0 "},
           Case{"M0 0A1 2 3L5 5", "M0,0 L5,5 "},
           Case{"M10Z", "M10,0 "},
           // Numbers after a Z are skipped; a command short of numbers draws nothing.
           Case{"M0 0L1 1Z 5 5 L2 2", "M0,0 L1,1 L0,0 M0,0 L2,2 "},
           Case{"M0 0L1", "M0,0 "},
           Case{"M0 0C1 1 2", "M0,0 "},
           Case{"Z Z 1 2 3", ""},
           Case{"", ""},
           Case{"q q q 1", ""},
           // The mark's own forms: relative curves and lines, and runs of
           // numbers that repeat the command before them.
           Case{"m1 1c1 0 2 1 2 2l1-1", "M1,1 C2,1 3,2 3,3 L4,2 "},
           Case{"M0 0c1 1 2 2 3 3 1 1 2 2 3 3", "M0,0 C1,1 2,2 3,3 C4,4 5,5 6,6 "},
           Case{"M0 0H10v4h-2-3", "M0,0 L10,0 L10,4 L8,4 L5,4 "},
           Case{"M0 0l10 0 0 10", "M0,0 L10,0 L10,10 "},
       }) {
    EXPECT_EQ(describe(SvgPath::parse(c.data)), c.drawn) << c.data;
  }
  // The reflected control point of "s" after a curve, and after a line.
  QPainterPath curve = SvgPath::parse("M0 0C0 0 10 0 10 10s10 10 20 10");
  // Element 0 is the move and 1 to 3 are the first curve, so 4 is the first control point of the
  // "s". It mirrors the earlier control point 10,0 about the end 10,10: 2*10-10 = 10 and 2*10-0 =
  // 20.
  EXPECT_EQ(curve.elementAt(4).x, 10);
  EXPECT_EQ(curve.elementAt(4).y, 20);
  QPainterPath line = SvgPath::parse("M0 0L10 10S20 0 30 10");
  // After a line there is no control point to mirror, so the current point 10,10 is used. Here it
  // is element 2, after the move and the line.
  EXPECT_EQ(line.elementAt(2).x, 10);
  EXPECT_EQ(line.elementAt(2).y, 10);
}

TEST(GoogleLogo, DrawsThePublishedMarkPieceByPiece) {
  GoogleLogo logo;
  logo.setSize(QSizeF(48, 48));
  QImage img(48, 48, QImage::Format_ARGB32);
  // A new QImage holds undefined pixels; without this fill the check for a see-through middle
  // would mean nothing.
  img.fill(Qt::transparent);
  QPainter painter(&img);
  logo.paint(&painter);
  painter.end();
  struct Sample {
    int x, y;
    QRgb rgb;
    const char* what;
  };
  for (Sample s : {Sample{24, 5, 0xEA4335, "the red upper arc"}, Sample{42, 26, 0x4285F4, "the blue right-hand part"},
                   Sample{30, 24, 0x4285F4, "the blue bar"}, Sample{5, 24, 0xFBBC05, "the yellow left-hand part"},
                   Sample{24, 43, 0x34A853, "the green lower arc"}}) {
    const QColor c = img.pixelColor(s.x, s.y);
    EXPECT_EQ(c.alpha(), 255) << s.what;
    // QColor's rgb() sets the alpha byte to 0xFF, so it is masked off before comparing with the
    // six-digit colours.
    EXPECT_EQ(c.rgb() & 0xFFFFFF, s.rgb) << s.what << ": " << c.name().toStdString();
  }
  EXPECT_EQ(img.pixelColor(18, 24).alpha(), 0) << "inside the G";
}

TEST(FolderLabel, IsCleanedAsTheCoreCleansANewFoldersLabel) {
  struct Case {
    std::string in, out;
  };
  // Separators are replaced before the ends are trimmed: "../.." becomes ".._..", then "_",
  // whereas ".." trims to nothing and gets the fallback name. The limit of 120 counts bytes: 119 x
  // and a two-byte é make 121, and a cut at 120 would split the é, so it goes entirely.
  for (const Case& c : std::vector<Case>{
           {"Photos", "Photos"},
           {"../..", "_"},
           {"..", "Shared folder"},
           {"a/b\\c:d*e?f\"g<h>i|j", "a_b_c_d_e_f_g_h_i_j"},
           {" .Holiday\t\x01\x7f. ", "Holiday"},
           {"", "Shared folder"},
           {std::string(130, 'x'), std::string(120, 'x')},
           {std::string(119, 'x') + "é", std::string(119, 'x')},  // never half a character
       })
    EXPECT_EQ(cleanFolderLabel(c.in), c.out) << c.in;
}

TEST(FolderLabel, FollowsTheOneLabelRule) {
  for (const auto& c : ::tdx::test::labelRuleCases())
    EXPECT_EQ(cleanFolderLabel(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(FolderIcons, CachesBySizeAndPathAndNeverKeepsANonFolder) {
  QTemporaryDir tmp;
  QDir(tmp.path()).mkpath("Photos");
  std::string photos = (tmp.path() + "/Photos").toStdString(), file = (tmp.path() + "/f").toStdString();
  QFile(QString::fromStdString(file)).open(QIODevice::WriteOnly);
  auto source = std::make_unique<test::CountingIcons>();
  // Kept because the pointer is moved into the cache on the next line; it may be used only while
  // the cache lives.
  test::CountingIcons* counts = source.get();
  FolderIcons icons(std::move(source));

  EXPECT_EQ(icons.icon(photos, 32.0).width(), 32);
  // The size is cut to a whole number for the key, so 32.7 shares "32|" with 32.0; rounding would
  // ask the source for a second icon at 33.
  icons.icon(photos, 32.7);  // the same entry
  EXPECT_EQ(counts->folders.size(), 1u);
  EXPECT_TRUE(icons.cached("32|" + photos));
  icons.icon(photos, 18);
  EXPECT_EQ(counts->folders.size(), 2u);

  // A plain file and a missing path both end at the one generic icon for size 32, so the source is
  // asked for it once, and 32.5 below finds it again.
  icons.icon(file, 32);
  icons.icon(tmp.path().toStdString() + "/none", 32);
  EXPECT_FALSE(icons.cached("32|" + file));
  EXPECT_TRUE(icons.cached("32|<generic>"));
  EXPECT_EQ(counts->generics, 1);
  icons.generic(32.5);
  EXPECT_EQ(counts->generics, 1);
}

TEST(Symbols, EverySymbolHasABundledIconAndTakesTheColourAskedFor) {
  for (const SymbolInfo& s : symbolTable()) {
    EXPECT_TRUE(QFile::exists(bundledIconFile(s.icon))) << s.symbol;
    QImage img = symbolImage(s.symbol, 24, QColor(255, 0, 0));
    int painted = 0;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) {
        QColor c = img.pixelColor(x, y);
        // Pixels on a soft edge are skipped, since their colour is less exact at low alpha.
        if (c.alpha() < 200) continue;
        ++painted;
        EXPECT_TRUE(c.red() >= 250 && c.green() <= 5 && c.blue() <= 5) << s.symbol;
      }
    // Without this an empty image would pass, as the colour check above would never run.
    EXPECT_GT(painted, 5) << s.symbol;
  }
  EXPECT_TRUE(QFile::exists(":/qt/qml/Tandrelle/resources/NOTICES"));
  EXPECT_EQ(Theme::hex(0xFF123456), Theme::hex(0x123456));
  EXPECT_EQ(Theme::hex(0xF25022), QColor(0xF2, 0x50, 0x22));
}

TEST(Theme, WordsAndSwitchesStandOutFromWhatTheyAreDrawnOnInBothLooks) {
  using test::contrast;
  Theme& theme = Theme::shared();
  // The theme is shared by the whole process, so its look is put back at the end. The checks in
  // between are all EXPECT, which goes on after a failure; an ASSERT would return before that.
  const bool wasDark = theme.dark();
  using Colour = QColor (Theme::*)() const;
  // Words and what they are drawn on, with the contrast they need (4.5:1).
  struct Pair {
    const char* what;
    // Pointers to the getters, not colours: they are called after each setDark, so one table
    // serves both looks.
    Colour words, ground;
  };
  const Pair pairs[] = {
      {"text on a card", &Theme::text, &Theme::base},
      {"text on the window", &Theme::text, &Theme::window},
      {"text on the sidebar", &Theme::text, &Theme::sidebar},
      {"text on the selected row", &Theme::text, &Theme::selection},
      {"secondary text on a card", &Theme::secondaryText, &Theme::base},
      {"secondary text on the window (section headers, footers)", &Theme::secondaryText, &Theme::window},
      {"a link on a card", &Theme::accent, &Theme::base},
      {"a link on the window", &Theme::accent, &Theme::window},
      {"words on an accent-filled control", &Theme::onAccent, &Theme::accent},
      {"an error on a card", &Theme::problem, &Theme::base},
      {"an error on the window", &Theme::problem, &Theme::window},
      {"About's name", &Theme::aboutName, &Theme::aboutBackground},
      {"About's other words", &Theme::aboutSecondary, &Theme::aboutBackground},
      {"About's links", &Theme::accent, &Theme::aboutBackground},
  };
  for (bool dark : {false, true}) {
    theme.setDark(dark);
    const char* look = dark ? "dark: " : "light: ";
    for (const Pair& p : pairs)
      EXPECT_GE(contrast((theme.*p.words)(), (theme.*p.ground)()), 4.5) << look << p.what;
    // A destructive button's words are in the error colour, on a face the
    // style draws lighter than the button colour at its top, more so under
    // the pointer.
    EXPECT_GE(contrast(theme.problem(), theme.button().lighter(104).lighter(124)), 4.5)
        << look << "a destructive button's words";
    // The palette the style draws menus and selections with follows.
    const QPalette palette = QGuiApplication::palette();
    EXPECT_GE(contrast(palette.color(QPalette::HighlightedText), palette.color(QPalette::Highlight)), 4.5)
        << look << "a highlighted menu entry";
    // A switch is seen on its card (its track, or its white knob where the
    // track is as dark as the card), and its knob on its track: 3:1, as for
    // any control's outline.
    const QColor knob(0xff, 0xff, 0xff);
    EXPECT_GE(std::max(contrast(theme.switchTrack(), theme.base()), contrast(knob, theme.base())), 3.0)
        << look << "an off switch on its card";
    EXPECT_GE(contrast(knob, theme.switchTrack()), 3.0) << look << "a switch's knob on its track";
  }
  theme.setDark(wasDark);
}

}  // namespace
}  // namespace tdx::app
