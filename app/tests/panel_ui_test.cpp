// The tray panel over the fake core: its header, the first six folders (as
// the accessibility bus reads them too), opening the main window, and where
// it opens on the screen.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QQuickItem>
#include <QTest>
#include <QTemporaryDir>

#include "app/support/folder_access.h"
#include "app/tests/ui_fixture.h"

namespace tdx::app {
namespace {

using test::eventually;
using test::textOf;
using test::UiApp;
using Json = nlohmann::json;

// Builds the snapshot the fake core hands out: this computer, one other and n folders with ids f1
// to fn. Folder 2 has an overlong label and status and is the one that syncs; folder 3 is marked
// missing. A test relying on either must ask for at least that many folders.
Json withFolders(int n) {
  Json j = Json::parse(R"({
    "signed_in": true, "removed": false, "device_id": "d1", "device_name": "Desk",
    "service": {"connected": true}, "recovered": 0, "network": {},
    "devices": [{"id": "d1", "name": "Desk", "state": "this", "text": "This computer"},
                {"id": "d2", "name": "Laptop", "state": "lan", "text": "Connected on this network"}]})");
  // Set before the loop, so n = 0 gives an empty list rather than no key at all.
  j["folders"] = Json::array();
  for (int i = 1; i <= n; ++i)
    j["folders"].push_back({{"id", "f" + std::to_string(i)},
                            {"label", i == 2 ? std::string("A folder with a rather long name that goes on")
                                             : "Folder " + std::to_string(i)},
                            {"path", "/nowhere/Folder " + std::to_string(i)},
                            {"status", i == 2 ? "Syncing 3 files, 12 MB left of a long long way" : "Up to date"},
                            {"missing", i == 3},
                            {"files", 1},
                            {"bytes", 1}});
  return j;
}

class PanelUiTest : public ::testing::Test {
 protected:
  // The fake core and the environment belong to the whole process, so both are set here, before a
  // test body constructs its UiApp.
  void SetUp() override {
    tdxfake_reset();
    tdxfake_set_settle_ms(0);
    setenv("TDX_DATA", qPrintable(home_.path() + "/data"), 1);
  }
  // Runs before home_ is destroyed, so TDX_DATA is gone by the time its directory is deleted.
  void TearDown() override {
    unsetenv("TDX_DATA");
    FolderAccess::resetForTesting();
  }
  // The order matters: the snapshot goes to the fake core, refreshNow brings it into the model,
  // and then the panel opens on it. The panel must be closed beforehand, since togglePanel hides
  // an open one. A failed expectation here doesn't end the test, so the result may still be null.
  QQuickWindow* openPanel(UiApp& app, const Json& snap) {
    tdxfake_set_snapshot(snap.dump().c_str());
    test::refreshNow(*app.model);
    app.shell->togglePanel();
    QQuickWindow* p = app.shell->panel();
    EXPECT_TRUE(p && p->isVisible());
    return p;
  }
  QTemporaryDir home_;
};

TEST_F(PanelUiTest, ListsTheFirstSixFoldersAndOpensThemAndTheMainWindow) {
  UiApp app(true);
  // Seven folders, one more than the panel lists, so that the cut after the sixth shows.
  QQuickWindow* p = openPanel(app, withFolders(7));
  ASSERT_TRUE(ui::waitFor(p, "panelFolder-f1"));
  // Folder 2 alone is syncing, and that is enough for the header to say so.
  EXPECT_EQ(textOf(ui::find(p, "panelStatus")), "Syncing");
  QStringList shown;
  for (QQuickItem* l : ui::findAll(p, "panelFolderLabel")) shown << textOf(l);
  EXPECT_EQ(shown.size(), 6);
  EXPECT_EQ(shown.first(), "Folder 1");
  EXPECT_EQ(shown.last(), "Folder 6");
  EXPECT_FALSE(ui::find(p, "panelFolder-f7"));
  // The long label keeps its room; the status gives way and still fits the row.
  QQuickItem* row = ui::find(p, "panelFolder-f2");
  QQuickItem* label = nullptr;
  // Every row's label has the same object name, so folder 2's is picked by its text; the other
  // labels start with "Folder".
  for (QQuickItem* l : ui::findAll(p, "panelFolderLabel"))
    if (textOf(l).startsWith("A folder")) label = l;
  ASSERT_TRUE(label);
  EXPECT_GE(label->width(), 150);
  QQuickItem* status = nullptr;
  for (QQuickItem* s : ui::findAll(p, "panelFolderStatus"))
    if (textOf(s).startsWith("Syncing")) status = s;
  ASSERT_TRUE(status);
  // The status's right edge, converted to the row's coordinates, must not pass the row's own
  // width.
  EXPECT_LE(status->mapToItem(row, QPointF(status->width(), 0)).x(), row->width());
  test::writeShots(p, "panel");

  // The pointer lights up the row under it and no other.
  auto lit = [&] {
    // Collects the names of the rows whose highlight isn't fully transparent; the highlight's
    // parent is the row.
    QStringList out;
    for (QQuickItem* h : ui::findAll(p, "rowHighlight"))
      if (h->property("color").value<QColor>().alpha() > 0) out << h->parentItem()->objectName();
    return out;
  };
  QQuickItem* f4 = ui::find(p, "panelFolder-f4");
  QTest::mouseMove(p, f4->mapToScene(QPointF(f4->width() / 2, f4->height() / 2)).toPoint());
  EXPECT_TRUE(eventually([&] { return lit() == QStringList{"panelFolder-f4"}; })) << lit().join(",").toStdString();
  QTest::mouseMove(p, QPoint(2, 2));
  EXPECT_TRUE(eventually([&] { return lit().isEmpty(); })) << lit().join(",").toStdString();

  ASSERT_TRUE(ui::click(ui::find(p, "panelFolder-f3")));  // missing, still opened
  // Comparing the whole list also shows that hovering opened nothing.
  EXPECT_EQ(app.files->opened, std::vector<std::string>{"/nowhere/Folder 3"});

  // Over the accessibility bus a row reads as its folder and status, and opens it.
  QQuickItem* first = ui::find(p, "panelFolder-f1");
  QAccessibleInterface* read = QAccessible::queryAccessibleInterface(first);
  ASSERT_TRUE(read && read->actionInterface());
  EXPECT_EQ(read->role(), QAccessible::MenuItem);
  EXPECT_EQ(read->text(QAccessible::Name), "Folder 1");
  EXPECT_EQ(read->text(QAccessible::Description), textOf(first->findChild<QQuickItem*>("panelFolderStatus")));
  read->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(app.files->opened.back(), "/nowhere/Folder 1");

  // Hidden first, so that its being visible later proves the command worked. The panel may have
  // closed when a folder was opened, and is toggled only in that case.
  app.window()->hide();
  if (!p->isVisible()) app.shell->togglePanel();
  ASSERT_TRUE(ui::click(p, "Open Tandrelle"));
  EXPECT_TRUE(app.window()->isVisible());
  EXPECT_FALSE(p->isVisible());
}

TEST_F(PanelUiTest, SignedOutOrWithoutFoldersShowsOnlyTheHeaderAndCommands) {
  UiApp app;
  Json j = withFolders(0);
  QQuickWindow* p = openPanel(app, j);
  ASSERT_TRUE(ui::waitFor(p, "Quit Tandrelle"));
  EXPECT_EQ(textOf(ui::find(p, "panelStatus")), "No folders yet");
  EXPECT_FALSE(ui::find(p, "panelFolders"));
  // The folders stay in the snapshot, so the list's absence below comes from being signed out and
  // not from having nothing to list. The panel is still open and has to follow the change.
  j = withFolders(2);
  j["signed_in"] = false;
  tdxfake_set_snapshot(j.dump().c_str());
  test::refreshNow(*app.model);
  EXPECT_TRUE(eventually([&] { return textOf(ui::find(p, "panelStatus")) == "Not signed in"; }));
  EXPECT_FALSE(ui::find(p, "panelFolders"));
  test::writeShots(p, "panel-signed-out");
}

TEST(PanelPlacement, AtTheTrayIconElseTopRightAlwaysOnScreen) {
  const QRect screen(0, 0, 1920, 1080);
  const QSize panel(330, 300);
  struct Case {
    QRect tray;
    QPoint at;
  };
  // The panel is centred on the icon with a gap of 4, then kept within the screen. An icon at x
  // 1000, 24 wide, has its centre at 1012, so the panel starts at 1012 - 165 = 847. At x 1900 the
  // same sum gives 1745, which would end at 2075, so it is held at 1590.
  for (const Case& c : {
           Case{QRect(), QPoint(1920 - 330 - 8, 8)},                    // no tray geometry: top right
           Case{QRect(1000, 0, 24, 24), QPoint(1012 - 165, 24 + 4)},   // top bar: under the icon
           Case{QRect(1000, 1056, 24, 24), QPoint(1012 - 165, 1056 - 300 - 4)},  // bottom panel: over it
           Case{QRect(1900, 0, 20, 20), QPoint(1920 - 330, 24)},       // at the edge: kept on screen
           Case{QRect(0, 1060, 20, 20), QPoint(0, 1060 - 304)},
           Case{QRect(3000, 500, 20, 20), QPoint(1920 - 330, 500 + 20 + 4)},  // a place off this screen
       })
    EXPECT_EQ(panelPosition(c.tray, screen, panel), c.at) << c.tray.x() << "," << c.tray.y();
}

}  // namespace
}  // namespace tdx::app
