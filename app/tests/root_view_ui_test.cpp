// The views driven like a user over the fake core: the root view's choice of
// screen and its alerts, the sidebar, the folders page (sections, warning,
// rows, menus, the add flow, stopping, allowing access), the join sheet and
// the window's title.
// Each test also leaves its screens in light and dark in build/app-shots.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "app/shell/page_selection.h"
#include "app/support/folder_access.h"
#include "app/support/mark.h"
#include "app/tests/ui_fixture.h"

namespace tdx::app {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::textOf;
using test::UiApp;
using Json = nlohmann::json;

// The base that tests copy and extend: it has no "folders" or "available" key, so both lists start
// out absent. The laptop's "lan" state is what the sidebar later counts as "1 computer connected".
Json signedIn() {
  return Json::parse(R"({
    "signed_in": true, "removed": false, "device_id": "d1", "device_name": "Desk",
    "service": {"connected": true}, "recovered": 0, "network": {},
    "devices": [{"id": "d1", "name": "Desk", "state": "this", "text": "This computer"},
                {"id": "d2", "name": "Laptop", "state": "lan", "text": "Connected on this network"}]})");
}

// The fixed 3 files and 1500 bytes are what a row shows as "3 files · 1.5 KB"; change them and the
// expected detail text must change too.
Json folder(const std::string& id, const std::string& label, const std::string& path,
            const std::string& status = "Up to date") {
  return {{"id", id}, {"label", label}, {"path", path}, {"status", status}, {"files", 3}, {"bytes", 1500}};
}

// Every offer carries from_id "d2", whatever name is passed in from. The tests tell sources apart
// by from and reachable only: "Attic" with false reads "on Attic · offline now".
Json offered(const std::string& id, const std::string& label, const std::string& from, bool reachable,
             const std::string& suggested) {
  return {{"id", id}, {"label", label}, {"from", from}, {"from_id", "d2"}, {"reachable", reachable},
          {"suggested_path", suggested}};
}

// Does not wait for anything, so it suits the time before UiApp is built. With an app running, use
// publish.
void setSnapshot(const Json& j) { tdxfake_set_snapshot(j.dump().c_str()); }

// Sets the fake's snapshot and waits for the model to show it.
void publish(AppModel& model, const Json& j) {
  // The fake must hold the new snapshot before the refresh starts, or the model would fetch the
  // old one.
  setSnapshot(j);
  test::refreshNow(model);
}

// Takes null, so EXPECT_FALSE(shown(...)) passes both for a hidden item and for one that does not
// exist.
bool shown(QQuickItem* item) { return item && item->isVisible(); }

// A colour role of the palette a control draws with.
QColor role(QQuickItem* item, const char* name) {
  // Read by property name through the meta-object system. A null item or one without a palette
  // ends in an invalid QColor, which equals no real theme colour, so the comparison fails instead
  // of crashing.
  QObject* palette = item ? item->property("palette").value<QObject*>() : nullptr;
  return palette ? palette->property(name).value<QColor>() : QColor();
}

// Switches the look there and back while a popup is up: its controls draw
// with the theme's colours in both.
void expectFollowsTheLook(QQuickItem* control, const char* name, QColor (Theme::*colour)() const) {
  Theme& theme = Theme::shared();
  bool was = theme.dark();
  // The other look comes first and the starting one last: from light it goes dark, then light. The
  // theme is shared by the whole process, so it must end as it began. EXPECT does not leave the
  // loop, so that holds after a mismatch too.
  for (bool dark : {!was, was}) {
    theme.setDark(dark);
    EXPECT_EQ(role(control, name), (theme.*colour)()) << name << (dark ? " in dark" : " in light");
  }
}

// Gives each test a reset fake and its own temporary folder. UiApp is a local of the test body, so
// it is gone before TearDown runs and before home_ deletes the folder. Snapshots, replies and
// variables that the start depends on must be set before the body builds its UiApp.
class UiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests compare absolute call counts, such as one "add_folder", so nothing may carry over from
    // the test before.
    tdxfake_reset();
    tdxfake_set_settle_ms(0);
    home_ = std::make_unique<QTemporaryDir>();
    setenv("TDX_DATA", qPrintable(home_->path() + "/data"), 1);
  }
  void TearDown() override {
    unsetenv("TDX_DATA");
    unsetenv("APP_SANDBOX_CONTAINER_ID");
    // Comes after the variable is removed, so FolderAccess starts over in an environment that is
    // no longer confined.
    FolderAccess::resetForTesting();
  }
  std::string dir(const std::string& name) {
    // The name may hold several levels: mkpath makes missing parents, so "home/Photos" works
    // whether or not "home" exists, and asking for an existing folder is fine.
    QString p = home_->path() + "/" + QString::fromStdString(name);
    QDir().mkpath(p);
    return p.toStdString();
  }
  // Signed in, with "Music" offered from the laptop; gives the home folder.
  std::string offerMusic() {
    std::string home = dir("home");
    Json j = signedIn();
    // Only the home folder is made on disk; the suggested "Music" in it is just a path in the
    // offer.
    j["available"] = Json::array({offered("o1", "Music", "Laptop", true, home + "/Music")});
    setSnapshot(j);
    return home;
  }
  std::unique_ptr<QTemporaryDir> home_;
};

TEST_F(UiTest, AStartErrorWinsOverASignedInSnapshot) {
  // With this snapshot alone the main view would come up, so its absence below shows that the
  // failed open takes precedence.
  setSnapshot(signedIn());
  tdxfake_set_open_reply(R"({"error":"cannot open a network port: in use"})");
  UiApp app;
  QQuickWindow* w = app.window();
  QQuickItem* error = ui::waitFor(w, "startError");
  ASSERT_TRUE(shown(error)) << ui::dump(w).toStdString();
  EXPECT_EQ(textOf(ui::find(w, "startErrorMessage")), "cannot open a network port: in use");
  EXPECT_FALSE(ui::find(w, "mainView"));
  EXPECT_TRUE(ui::find(w, "startErrorQuit"));
  test::writeShots(w, "start-error");
}

TEST_F(UiTest, SignedOutShowsTheSignInScreenAndSigningInTheMainView) {
  UiApp app;
  QQuickWindow* w = app.window();
  ASSERT_TRUE(ui::waitFor(w, "signInView"));
  EXPECT_EQ(w->title(), "Tandrelle");
  publish(*app.model, signedIn());
  ASSERT_TRUE(ui::waitFor(w, "mainView"));
  EXPECT_FALSE(ui::find(w, "signInView"));
  EXPECT_EQ(w->title(), "Folders");
  Json out = signedIn();
  // Only the flag changes; the device list and the rest stay. The choice of screen and title must
  // hang on signed_in alone.
  out["signed_in"] = false;
  publish(*app.model, out);
  EXPECT_TRUE(ui::waitFor(w, "signInView"));
  EXPECT_EQ(w->title(), "Tandrelle");
}

TEST_F(UiTest, AlertsShowOneOkOrConfirmAndCancelAndRunTheActionOnce) {
  setSnapshot(signedIn());
  UiApp app;
  QQuickWindow* w = app.window();
  ASSERT_TRUE(ui::waitFor(w, "mainView"));
  Session& m = app.model->session();

  // The tags in the message would vanish if it were drawn as rich text, so the characters and the
  // text format are both checked.
  m.show("Heads up", "<b>plain</b> text");
  QQuickItem* ok = ui::waitFor(w, "alertOK");
  ASSERT_TRUE(ok);
  EXPECT_EQ(textOf(ok), "OK");
  EXPECT_FALSE(ui::find(w, "alertCancel"));
  EXPECT_EQ(textOf(ui::find(w, "alertMessage")), "<b>plain</b> text");
  EXPECT_EQ(ui::find(w, "alertMessage")->property("textFormat").toInt(), Qt::PlainText);
  test::writeShots(w, "alert");
  expectFollowsTheLook(ok, "button", &Theme::button);
  expectFollowsTheLook(ok, "buttonText", &Theme::text);
  ASSERT_TRUE(ui::click(ok));
  // Checked without waiting: the click itself must clear the alert.
  EXPECT_FALSE(m.alert());

  struct Case {
    bool destructive, confirm;
  };
  // All four pairs, to show that the two are independent: destructive only marks the button, and
  // only the button pressed decides whether the action runs.
  for (Case c : {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
    int runs = 0;
    // The action holds a reference to this round's counter, so it has to run before the round
    // ends. It is read right after the click: 1 for confirm, 0 for cancel.
    m.confirm("Sure?", "Really.", "Go", [&] { ++runs; }, c.destructive);
    QQuickItem* confirm = ui::waitFor(w, "alertConfirm");
    QQuickItem* cancel = ui::waitFor(w, "alertCancel");
    ASSERT_TRUE(confirm && cancel);
    EXPECT_EQ(textOf(confirm), "Go");
    EXPECT_EQ(textOf(cancel), "Cancel");
    EXPECT_EQ(confirm->property("destructive").toBool(), c.destructive);
    EXPECT_FALSE(ui::find(w, "alertOK"));
    ASSERT_TRUE(ui::click(c.confirm ? confirm : cancel));
    EXPECT_FALSE(m.alert());
    EXPECT_EQ(runs, c.confirm ? 1 : 0);
    // The popup's items can outlive the alert for a moment. Without this wait the next round could
    // find and click the old button.
    ASSERT_TRUE(eventually([&] { return !ui::find(w, "alertConfirm"); }));
  }

  // Escape dismisses without running the action.
  int runs = 0;
  // Escape must count as cancel: the alert goes and the counter stays at 0.
  m.confirm("Sure?", "Really.", "Go", [&] { ++runs; });
  ASSERT_TRUE(ui::waitFor(w, "alertConfirm"));
  ui::key(w, Qt::Key_Escape);
  EXPECT_TRUE(eventually([&] { return !m.alert(); }));
  EXPECT_EQ(runs, 0);
}

TEST_F(UiTest, TheSidebarSelectsPagesAndBadgesRecoveredFiles) {
  setSnapshot(signedIn());
  UiApp app;
  QQuickWindow* w = app.window();
  ASSERT_TRUE(ui::waitFor(w, "mainView"));
  QQuickItem* pages = ui::find(w, "pages");
  ASSERT_TRUE(pages);
  PageSelection& selection = app.shell->pages();
  // Each entry's name is also the window title expected for its page. "Folders" comes last because
  // it is the page shown at the start; clicking it first would change nothing and so prove
  // nothing.
  for (auto [mark, page, index] : {std::tuple{"Computers", Page::Devices, 1}, {"Recovered Files", Page::Recovered, 2},
                                   {"Account", Page::Account, 3}, {"Folders", Page::Folders, 0}}) {
    ASSERT_TRUE(ui::click(w, mark)) << mark;
    EXPECT_EQ(selection.page(), page);
    EXPECT_EQ(pages->property("currentIndex").toInt(), index);
    EXPECT_EQ(w->title(), mark) << "the window is named after its page";
  }
  selection.setPage(Page::Devices);  // set by other code: the row, page and title follow
  EXPECT_EQ(pages->property("currentIndex").toInt(), 1);
  EXPECT_EQ(w->title(), "Computers");
  EXPECT_TRUE(ui::find(w, "sidebar-devices")->property("selected").toBool());
  selection.setPage(Page::Folders);

  auto badges = [&] {
    QStringList out;
    // A badge sits two levels below its sidebar entry, so the entry's name is read from the
    // grandparent. Collecting every badge in the window also catches one on the wrong entry.
    for (QQuickItem* b : ui::findAll(w, "badge")) out << b->parentItem()->parentItem()->objectName() + "=" + textOf(b);
    return out;
  };
  // A count of zero means no badge at all, not one that reads "0".
  EXPECT_TRUE(badges().isEmpty());
  Json j = signedIn();
  j["recovered"] = 1;
  publish(*app.model, j);
  EXPECT_EQ(badges(), QStringList{"sidebar-recovered=1"});
}

TEST_F(UiTest, TheSidebarShowsTheWholeStatusWithItsDotByTheFirstLine) {
  Json j = signedIn();
  j["folders"] = Json::array({folder("f1", "Photos", "/home/u/Photos")});
  setSnapshot(j);
  UiApp app;
  QQuickWindow* w = app.window();
  ASSERT_TRUE(ui::waitFor(w, "mainView"));
  QQuickItem* status = ui::find(w, "sidebarStatus");
  ASSERT_TRUE(status);
  ASSERT_TRUE(eventually([&] { return status->property("text").toString() == "Up to date · 1 computer connected"; }));
  QQuickItem* words = nullptr;
  QQuickItem* dot = nullptr;
  // Folder rows use the same object names for their own status, so a match counts only by its
  // place: the text is a direct child of the sidebar status, the dot one level deeper.
  for (QQuickItem* i : ui::findAll(w, "statusText"))
    if (i->parentItem() == status) words = i;
  for (QQuickItem* i : ui::findAll(w, "statusDot"))
    if (i->parentItem()->parentItem() == status) dot = i;
  ASSERT_TRUE(words && dot);
  EXPECT_TRUE(eventually([&] { return words->property("lineCount").toInt() == 2; }));
  EXPECT_FALSE(words->property("truncated").toBool());
  // With two lines, half the text's height is one line. The dot's middle is mapped into the text's
  // coordinates and must fall inside the first: for a text 32 high, a middle at 8 passes, while a
  // dot centred on the whole text, at 16, fails.
  double line = words->height() / 2;
  double dotMiddle = dot->mapToItem(words, QPointF(0, dot->height() / 2)).y();
  EXPECT_GT(dotMiddle, 0);
  EXPECT_LT(dotMiddle, line);
}

TEST_F(UiTest, TheFoldersPageShowsItsSectionsByWhatThereIs) {
  // The warning depends on time since the start, so the test moves time by hand. Declared before
  // app, the clock outlives the app that points to it.
  FakeClock clock;
  Json j = signedIn();
  setSnapshot(j);
  UiApp app(true, &clock);
  QQuickWindow* w = app.window();
  ASSERT_TRUE(ui::waitFor(w, "foldersPage"));
  const QString intro = "Each folder here is kept the same on your other computers that have it.";
  // Keeps two cases apart: "<hidden>" when the section does not exist, "" when it is there but has
  // no footer.
  auto footer = [&](const char* section) {
    QQuickItem* s = ui::find(w, section);
    return s ? s->property("footer").toString() : QString("<hidden>");
  };

  // Nothing yet: the empty state alone.
  EXPECT_TRUE(shown(ui::find(w, "emptyState")));
  EXPECT_EQ(textOf(ui::find(w, "emptyTitle")), "No folders yet");
  EXPECT_TRUE(ui::find(w, "Add Folder…"));
  EXPECT_FALSE(ui::find(w, "hereSection"));
  EXPECT_FALSE(ui::find(w, "offeredSection"));
  test::writeShots(w, "folders-empty");

  // Offered only: their section carries the intro.
  j["available"] = Json::array({offered("o1", "Music", "Laptop", true, "/home/u/Music")});
  publish(*app.model, j);
  EXPECT_FALSE(ui::find(w, "emptyState"));
  EXPECT_EQ(footer("offeredSection"), intro);
  EXPECT_FALSE(ui::find(w, "hereSection"));

  // Folders too: the intro moves under them.
  j["folders"] = Json::array({folder("f1", "Photos", "/home/u/Photos")});
  publish(*app.model, j);
  EXPECT_EQ(footer("hereSection"), intro);
  EXPECT_EQ(footer("offeredSection"), "");

  // The warning: signed in, no service, and more than 8 seconds since the start.
  j["service"]["connected"] = false;
  // Exactly 8 seconds is still too early. The extra millisecond further down crosses the limit,
  // which pins the comparison as "more than", not "at least".
  clock.advance(8s);
  publish(*app.model, j);
  EXPECT_FALSE(ui::find(w, "warningSection"));
  clock.advance(1ms);
  // The service was already down in the last snapshot, so without a new name this one would be
  // identical to it.
  j["device_name"] = "Desk 2";
  publish(*app.model, j);
  EXPECT_TRUE(ui::waitFor(w, "warningSection"));
  test::writeShots(w, "folders-warning");
}

TEST_F(UiTest, RowsShowTheirFolderAndChangeInPlace) {
  std::string photos = dir("Photos");
  Json j = signedIn();
  j["folders"] = Json::array({folder("f1", "<b>Photos</b>", photos, "Syncing 3 files"),
                              folder("f2", "Gone", "/nowhere/Gone"), folder("f3", "Work", dir("Work"))});
  j["folders"][1]["missing"] = true;
  j["folders"][0]["on_devices"] = {"Laptop"};
  j["available"] = Json::array({offered("o1", "Music", "Laptop", true, "/home/u/Music"),
                                offered("o2", "Old", "Attic", false, "/home/u/Old")});
  setSnapshot(j);
  UiApp app(true);  // the shots show the icons a user sees
  QQuickWindow* w = app.window();
  QQuickItem* row = ui::waitFor(w, "folder-f1");
  ASSERT_TRUE(row);
  QQuickItem* label = ui::find(row->window(), "folderLabel");
  ASSERT_TRUE(label);
  EXPECT_EQ(textOf(label), "<b>Photos</b>");  // as the characters, never as markup
  EXPECT_EQ(label->property("textFormat").toInt(), Qt::PlainText);
  // Every row uses the same object names inside, so a plain find could return another row's item.
  // This walks up from each match and takes the first that has r among its ancestors, or is r
  // itself; null if there is none.
  auto in = [&](QQuickItem* r, const char* name) -> QQuickItem* {
    for (QQuickItem* i : ui::findAll(w, name))
      for (QQuickItem* p = i; p; p = p->parentItem())
        if (p == r) return i;
    return nullptr;
  };
  EXPECT_EQ(textOf(in(row, "folderDetail")), "3 files · 1.5 KB · also on Laptop");
  EXPECT_EQ(textOf(in(row, "folderPath")), QString::fromStdString(photos));
  QQuickItem* status = in(row, "folderStatus");
  EXPECT_EQ(status->property("text").toString(), "Syncing 3 files");
  EXPECT_EQ(status->property("tone").toInt(), int(Tone::Busy));
  // A busy tone swaps the dot for the spinner, so exactly one of the two may be visible.
  EXPECT_TRUE(shown(in(row, "statusSpinner")));
  EXPECT_FALSE(shown(in(row, "statusDot")));
  // The fake marks f2 as missing, and only that brings up the badge; f1's folder is there and must
  // not have one.
  EXPECT_TRUE(shown(in(ui::find(w, "folder-f2"), "folderBadge")));  // missing: the unavailable icon
  EXPECT_FALSE(shown(in(row, "folderBadge")));
  EXPECT_EQ(textOf(in(ui::find(w, "offered-o1"), "offeredSource")), "on Laptop");
  EXPECT_EQ(textOf(in(ui::find(w, "offered-o2"), "offeredSource")), "on Attic · offline now");
  test::writeShots(w, "folders");

  // Every status ends at the same place, before the row's menu, and shows whole.
  std::vector<double> ends;
  for (const char* id : {"folder-f1", "folder-f2", "folder-f3"}) {
    QQuickItem* s = in(ui::find(w, id), "folderStatus");
    ASSERT_TRUE(s) << id;
    // The right edge in window coordinates: the item's own width mapped to the scene. The left
    // edges may differ, since "Syncing 3 files" and "Up to date" are not equally long.
    ends.push_back(s->mapToScene(QPointF(s->width(), 0)).x());
    EXPECT_FALSE(in(s, "statusText")->property("truncated").toBool()) << id;
  }
  EXPECT_EQ(ends[0], ends[1]);
  EXPECT_EQ(ends[0], ends[2]);

  // The row menu follows the look while it is open.
  QQuickItem* menuButton = in(row, "folderMenu");
  ASSERT_TRUE(ui::click(menuButton));
  QQuickItem* entry = ui::waitFor(w, "Show in File Manager");
  ASSERT_TRUE(entry);
  // Needs the menu open: the entry belongs to the popup, and the point is that colours change
  // while it is on screen.
  expectFollowsTheLook(entry, "windowText", &Theme::text);
  expectFollowsTheLook(entry, "window", &Theme::window);
  test::writeShots(w, "folders-menu");
  ui::key(w, Qt::Key_Escape);
  EXPECT_TRUE(eventually([&] { return !shown(ui::find(w, "Show in File Manager")); }));

  // One folder's status changes: the same row objects, nothing inserted.
  int64_t inserted = app.model->folders()->insertedRows();
  QQuickItem* before = ui::find(w, "folder-f3");
  j["folders"][0]["status"] = "Up to date";
  publish(*app.model, j);
  // status was looked up before the change. That the same object now has the new tone shows the
  // row was updated, not rebuilt.
  EXPECT_EQ(status->property("tone").toInt(), int(Tone::Good));
  EXPECT_EQ(ui::find(w, "folder-f1"), row);
  EXPECT_EQ(ui::find(w, "folder-f3"), before);
  EXPECT_EQ(app.model->folders()->insertedRows(), inserted);
}

// A sync changes one folder of many while the user has scrolled down and
// opened a row's menu: the list names that row's changed roles only, and
// the place in the list and the open menu stay.
TEST_F(UiTest, ASnapshotChangesOneRowInPlace) {
  Json j = signedIn();
  j["folders"] = Json::array();
  // Forty rows make the list much taller than the window, so there is something to scroll.
  for (int i = 0; i < 40; ++i) {
    std::string id = "f" + std::to_string(i);
    j["folders"].push_back(folder(id, "Folder " + std::to_string(i), dir(id)));
  }
  setSnapshot(j);
  UiApp app;
  QQuickWindow* w = app.window();
  QQuickItem* list = ui::waitFor(w, "foldersScroll");
  ASSERT_TRUE(list);
  ASSERT_TRUE(ui::waitFor(w, "folder-f0"));
  list->setProperty("contentY", 1200);
  QQuickItem* row = nullptr;
  ASSERT_TRUE(eventually([&] {
    // Searches from the last row up and takes the first that lies wholly in view, its top more
    // than 100 below the window's top. find may give null for rows the list has not built, hence
    // the check on r.
    for (int i = 39; i >= 0 && !row; --i)
      if (QQuickItem* r = ui::find(w, QString("folder-f%1").arg(i));
          r && r->isVisible() && r->mapToScene({0, 0}).y() > 100 && r->mapToScene({0, r->height()}).y() < w->height())
        row = r;
    return row != nullptr;
  }));
  const QString id = row->objectName().mid(QString("folder-").size());
  const int at = id.mid(1).toInt();  // "f12" is the thirteenth
  // Read back instead of assuming 1200, since the view may have settled elsewhere. It is compared
  // with this value after the update.
  const qreal scrolled = list->property("contentY").toReal();
  QQuickItem* menuButton = nullptr;
  for (QQuickItem* m : ui::findAll(w, "folderMenu"))
    for (QQuickItem* p = m; p && !menuButton; p = p->parentItem())
      if (p == row) menuButton = m;
  ASSERT_TRUE(ui::click(menuButton));
  ASSERT_TRUE(ui::waitFor(w, "Show in File Manager"));

  // The spies start only now, after scrolling and opening the menu, so they count what the one
  // publish causes.
  QSignalSpy changed(app.model->folders(), &QAbstractItemModel::dataChanged);
  QSignalSpy inserted(app.model->folders(), &QAbstractItemModel::rowsInserted);
  QSignalSpy removed(app.model->folders(), &QAbstractItemModel::rowsRemoved);
  j["folders"][at]["status"] = "Syncing 2 files";
  publish(*app.model, j);
  ASSERT_EQ(changed.count(), 1);
  // The arguments of dataChanged are the first index, the last index and the roles. Both indexes
  // at the same row mean that no neighbour was reported.
  EXPECT_EQ(changed[0][0].value<QModelIndex>().row(), at);
  EXPECT_EQ(changed[0][1].value<QModelIndex>().row(), at);
  // The tone is reported along with the status because it follows from it: "Up to date" is good,
  // "Syncing 2 files" busy. The lists compare in order, so status must come first.
  EXPECT_EQ(changed[0][2].value<QList<int>>(), (QList<int>{FolderList::status, FolderList::tone}));
  EXPECT_EQ(inserted.count() + removed.count(), 0);
  EXPECT_EQ(list->property("contentY").toReal(), scrolled);
  EXPECT_EQ(ui::find(w, row->objectName()), row);
  EXPECT_TRUE(shown(ui::find(w, "Show in File Manager")));
  QQuickItem* status = nullptr;
  for (QQuickItem* s : ui::findAll(w, "folderStatus"))
    for (QQuickItem* p = s; p && !status; p = p->parentItem())
      if (p == row) status = s;
  ASSERT_TRUE(status);
  EXPECT_EQ(status->property("text").toString(), "Syncing 2 files");
  ui::key(w, Qt::Key_Escape);
}

TEST_F(UiTest, AddingAFolderChecksGrantsConfirmsTheNoteAndAdds) {
  std::string home = dir("home");
  setenv("HOME", home.c_str(), 1);
  Json j = signedIn();
  setSnapshot(j);
  UiApp app(true);
  QQuickWindow* w = app.window();
  ASSERT_TRUE(ui::waitFor(w, "foldersPage"));

  // Cancelled: nothing asked of the core.
  app.chooser->answers.push_back(std::nullopt);
  ASSERT_TRUE(ui::click(w, "Add Folder"));
  ASSERT_EQ(app.chooser->requests.size(), 1u);
  EXPECT_EQ(app.chooser->requests[0].acceptLabel, "Sync This Folder");
  EXPECT_EQ(tdxfake_calls("check_folder"), 0);

  // A file: the core's refusal.
  std::string file = home + "/notes.txt";
  // A real file has to exist on disk for the check to refuse the path as a file.
  QFile f(QString::fromStdString(file));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.close();
  app.chooser->answers.push_back(file);
  ASSERT_TRUE(ui::click(w, "Add Folder…"));
  ASSERT_TRUE(eventually([&] { return app.model->session().alert().has_value(); }));
  EXPECT_EQ(app.model->session().alert()->title, "This folder can't be synced");
  EXPECT_EQ(app.model->session().alert()->message, "That is a file, not a folder.");
  // The alert is dismissed by its id, and must be gone before the next step looks for another.
  app.model->session().dismissAlert(app.model->session().alert()->id);

  // A note: asked first; "Cancel" adds nothing, "Sync" adds.
  std::string photos = dir("home/Photos");
  // Replaces the reply to every later check in this test. The empty problem lets the folder
  // through, and the note is what makes the app ask first.
  tdxfake_set_raw("check_folder",
                  R"({"ok":true,"result":{"problem":"","note":"It already contains 3 items. They will be copied to your other devices too."}})");
  // Cancel goes first, while the count of "add_folder" must still be 0; after the sync round it is
  // 1 and could no longer show that cancelling adds nothing.
  for (bool sync : {false, true}) {
    app.chooser->answers.push_back(photos);
    ASSERT_TRUE(ui::click(w, "Add Folder"));
    ASSERT_TRUE(ui::waitFor(w, "alertConfirm"));
    EXPECT_EQ(app.model->session().alert()->title, "Sync “Photos”?");
    EXPECT_EQ(app.model->session().alert()->message,
              "It already contains 3 items. They will be copied to your other devices too.");
    if (!sync) test::writeShots(w, "folders-add-note");
    ASSERT_TRUE(ui::click(w, sync ? "alertConfirm" : "alertCancel"));
    if (sync) ASSERT_TRUE(eventually([] { return tdxfake_calls("add_folder") == 1; }));
    else EXPECT_EQ(tdxfake_calls("add_folder"), 0);
  }
  EXPECT_TRUE(ui::waitFor(w, "hereSection"));
  EXPECT_EQ(app.model->snap().folderList().at(0).path, photos);
}

TEST_F(UiTest, ConfinedTheHomeFolderIsRefusedBeforeTheCoreAndAccessCanBeAllowedAgain) {
  std::string home = dir("home");
  setenv("HOME", home.c_str(), 1);
  // HOME and this variable are both in place before the reset and before UiApp, so FolderAccess
  // starts over with the confined surroundings.
  setenv("APP_SANDBOX_CONTAINER_ID", "", 1);
  FolderAccess::resetForTesting();
  std::string photos = dir("Photos");  // outside the home the application may always reach
  Json j = signedIn();
  j["folders"] = Json::array({folder("f1", "Photos", photos)});
  setSnapshot(j);
  UiApp app;
  QQuickWindow* w = app.window();
  QQuickItem* row = ui::waitFor(w, "folder-f1");
  ASSERT_TRUE(row);

  // Here the refusal comes from the app itself: the alert is there right after the click, with no
  // waiting, and the core's check is never called.
  app.chooser->answers.push_back(FolderAccess::home());
  ASSERT_TRUE(ui::click(w, "Add Folder"));
  ASSERT_TRUE(app.model->session().alert());
  EXPECT_EQ(app.model->session().alert()->message,
            "Your whole home folder cannot be synced. Choose a folder inside it, such as Desktop or Documents.");
  EXPECT_EQ(tdxfake_calls("check_folder"), 0);
  app.model->session().dismissAlert(app.model->session().alert()->id);

  // Not covered: "Needs access" and the extra menu item.
  QQuickItem* status = ui::find(w, "folderStatus");
  // The snapshot still says "Up to date". The app puts its own status over the core's as long as
  // it has no access to the folder.
  EXPECT_EQ(status->property("text").toString(), "Needs access");
  EXPECT_EQ(status->property("tone").toInt(), int(Tone::Problem));
  QQuickItem* menu = ui::find(w, "folderMenu");
  // "home/Other" is neither the folder itself nor one that contains it, so choosing it grants
  // nothing, and the alert names the path that is wanted.
  app.chooser->answers.push_back(dir("home/Other"));
  ASSERT_TRUE(ui::choose(w, menu, "Allow Access…"));
  ASSERT_TRUE(app.model->session().alert());
  EXPECT_EQ(app.model->session().alert()->title, "That's a different folder");
  EXPECT_EQ(app.model->session().alert()->message,
            "Choose “Photos” at " + QString::fromStdString(photos) + ", or a folder that contains it.");
  app.model->session().dismissAlert(app.model->session().alert()->id);
  app.chooser->answers.push_back(photos);
  ASSERT_TRUE(ui::choose(w, menu, "Allow Access…"));
  EXPECT_FALSE(app.model->session().alert());
  // No new snapshot is published: granting access alone must make the row return to the status the
  // core reported.
  EXPECT_TRUE(eventually([&] { return status->property("text").toString() == "Up to date"; }));
}

TEST_F(UiTest, StoppingAFolderAsksThenRemovesItAndShowInFileManagerOpensIt) {
  std::string photos = dir("Photos");
  Json j = signedIn();
  j["folders"] = Json::array({folder("f1", "Photos", photos)});
  setSnapshot(j);
  UiApp app;
  QQuickWindow* w = app.window();
  ASSERT_TRUE(ui::waitFor(w, "folder-f1"));
  QQuickItem* menu = ui::find(w, "folderMenu");
  // Without the confinement variable every folder is reachable, so the menu has no such entry.
  EXPECT_FALSE(ui::find(w, "Allow Access…"));
  ASSERT_TRUE(ui::choose(w, menu, "Show in File Manager"));
  EXPECT_EQ(app.files->opened, std::vector<std::string>{photos});

  // Choosing the entry only raises the question, marked destructive; "remove_folder" is called
  // once the user confirms.
  ASSERT_TRUE(ui::choose(w, menu, "Stop Syncing on This Computer…"));
  ASSERT_TRUE(app.model->session().alert());
  EXPECT_EQ(app.model->session().alert()->title, "Stop syncing “Photos” on this computer?");
  EXPECT_TRUE(app.model->session().alert()->destructive);
  EXPECT_EQ(app.model->session().alert()->confirm, "Stop Syncing");
  ASSERT_TRUE(ui::click(w, "alertConfirm"));
  ASSERT_TRUE(eventually([] { return tdxfake_calls("remove_folder") == 1; }));
  // The test publishes nothing here. The removal itself must lead the app to a list without the
  // folder, and so to the empty state.
  EXPECT_TRUE(eventually([&] { return !ui::find(w, "folder-f1"); }));
  EXPECT_TRUE(ui::find(w, "emptyState"));
}

TEST_F(UiTest, TheJoinSheetPlacesAnOfferedFolder) {
  std::string home = dir("home");
  setenv("HOME", home.c_str(), 1);
  FolderAccess::resetForTesting();
  std::string file = home + "/taken";
  QFile f(QString::fromStdString(file));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.close();
  Json j = signedIn();
  // The label is hostile to paths: a parent reference, a slash, a colon, a control character and a
  // final dot. The sheet shows it unchanged, but must clean it before using it as a folder name.
  // The suggested path is the file made above, so that the first try is refused.
  j["available"] = Json::array({offered("o1", "../Hol:iday\x01.", "Laptop <i>2</i>", true, file)});
  setSnapshot(j);
  UiApp app(true);
  QQuickWindow* w = app.window();
  ASSERT_TRUE(ui::waitFor(w, "offered-o1"));
  ASSERT_TRUE(ui::click(w, "Sync Here…"));
  QQuickItem* sheet = ui::waitFor(w, "joinTitle");
  ASSERT_TRUE(sheet);
  EXPECT_EQ(textOf(sheet), "Sync “../Hol:iday\x01.” Here");
  EXPECT_EQ(textOf(ui::find(w, "joinText")),
            "“../Hol:iday\x01.” from Laptop <i>2</i> will be kept the same here and on your other computers that have it.");
  QQuickItem* path = ui::find(w, "joinPath");
  EXPECT_EQ(textOf(path), QString::fromStdString(file));
  QQuickItem* sync = ui::find(w, "Sync Here");
  ASSERT_TRUE(sync);

  // Blanks only: nothing to sync.
  ASSERT_TRUE(ui::type(path, " \t "));
  EXPECT_FALSE(sync->isEnabled());

  // The core's refusal stays in the sheet.
  ASSERT_TRUE(ui::type(path, "  " + QString::fromStdString(file) + " "));
  ASSERT_TRUE(ui::click(sync));
  ASSERT_TRUE(eventually([&] { return shown(ui::find(w, "joinProblem")); }));
  EXPECT_EQ(textOf(ui::find(w, "joinProblemText")), "That is a file, not a folder.");
  // The check comes before the join, so a refused path never reaches "join_folder".
  EXPECT_EQ(tdxfake_calls("join_folder"), 0);
  test::writeShots(w, "join-sheet");

  // A parent folder: the label, cleaned, names the folder in it; the refusal goes.
  std::string docs = dir("home/Documents");
  app.chooser->answers.push_back(docs);
  ASSERT_TRUE(ui::click(w, "joinChoose"));
  EXPECT_EQ(app.chooser->requests.back().acceptLabel, "Choose");
  EXPECT_EQ(app.chooser->requests.back().startDir, home);
  // What becomes of "../Hol:iday\x01.": the leading dots, the control character and the final dot
  // are gone, and the slash and the colon are each an underscore. The result is one name inside
  // the chosen folder, with no way up out of it.
  EXPECT_EQ(textOf(path), QString::fromStdString(docs + "/_Hol_iday"));
  EXPECT_FALSE(shown(ui::find(w, "joinProblem")));

  ASSERT_TRUE(ui::click(sync));
  // Three steps follow in turn: the join reaches the core, the sheet closes, and the model shows
  // the new folder at the path the sheet had.
  ASSERT_TRUE(eventually([] { return tdxfake_calls("join_folder") == 1; }));
  EXPECT_TRUE(eventually([&] { return !ui::find(w, "joinTitle"); }));
  EXPECT_TRUE(eventually([&] { return app.model->snap().folderList().size() == 1; }));
  EXPECT_EQ(app.model->snap().folderList()[0].path, docs + "/_Hol_iday");
}

TEST_F(UiTest, EscapeClosesTheJoinSheetAndReturnSyncs) {
  std::string home = offerMusic();
  UiApp app;
  QQuickWindow* w = app.window();
  ASSERT_TRUE(ui::click(w, "Sync Here…"));
  ASSERT_TRUE(ui::waitFor(w, "joinTitle"));
  ui::key(w, Qt::Key_Escape);
  ASSERT_TRUE(eventually([&] { return !ui::find(w, "joinTitle"); }));
  // Escape must leave without even checking the suggested path.
  EXPECT_EQ(tdxfake_calls("check_folder"), 0);

  ASSERT_TRUE(ui::click(w, "Sync Here…"));
  // Looked up again after reopening, because the first sheet's items are gone.
  QQuickItem* path = ui::waitFor(w, "joinPath");
  ASSERT_TRUE(ui::type(path, QString::fromStdString(home + "/Tunes")));
  ui::key(w, Qt::Key_Return);
  ASSERT_TRUE(eventually([] { return tdxfake_calls("join_folder") == 1; }));
  EXPECT_TRUE(eventually([&] { return !ui::find(w, "joinTitle"); }));
}

TEST_F(UiTest, ReturnAnywhereInTheJoinSheetPressesSyncHereWhenItIsEnabled) {
  std::string home = offerMusic();
  UiApp app;
  QQuickWindow* w = app.window();
  ASSERT_TRUE(ui::click(w, "Sync Here…"));
  QQuickItem* path = ui::waitFor(w, "joinPath");
  QQuickItem* choose = ui::find(w, "joinChoose");
  ASSERT_TRUE(path && choose);

  // Nothing to sync: Return leaves the sheet as it is.
  ASSERT_TRUE(ui::type(path, " "));
  // Focus moves to the Choose button, which would normally take Return for itself. The empty list
  // of chooser requests then shows that the sheet handled the key instead.
  choose->forceActiveFocus();
  ui::key(w, Qt::Key_Return);
  // Gives anything the key wrongly started a chance to run before the checks that nothing
  // happened.
  QCoreApplication::processEvents();
  EXPECT_TRUE(ui::find(w, "joinTitle"));
  EXPECT_EQ(tdxfake_calls("check_folder"), 0);
  EXPECT_TRUE(app.chooser->requests.empty()) << "the focused button was not pressed";

  ASSERT_TRUE(ui::type(path, QString::fromStdString(home + "/Tunes")));
  choose->forceActiveFocus();
  // The keypad's Enter is a separate key code from Return, so it is tried here as well.
  ui::key(w, Qt::Key_Enter);
  ASSERT_TRUE(eventually([] { return tdxfake_calls("join_folder") == 1; }));
  EXPECT_TRUE(eventually([&] { return !ui::find(w, "joinTitle"); }));
  // Catches a key handled twice, once by the focused item and once by the sheet, which would check
  // the path two times.
  EXPECT_EQ(tdxfake_calls("check_folder"), 1) << "one press, one check";
}

}  // namespace
}  // namespace tdx::app
