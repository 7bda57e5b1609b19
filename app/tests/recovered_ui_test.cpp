// The recovered files page driven like a user over the fake core: the empty
// state, each copy's line, restoring (the file manager shows where the core
// put it), deleting after a confirmation, and showing a copy in the trash.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QTemporaryDir>

#include "app/support/folder_access.h"
#include "app/tests/ui_fixture.h"

namespace tdx::app {
namespace {

using test::eventually;
using test::textOf;
using test::UiApp;
using Json = nlohmann::json;

// Drives the recovered files page through clicks and menu choices over a fake core. Each test
// gives the fake a list of copies and a snapshot with a matching count, opens the page, and then
// acts on a row. Results are read from three places: the items on the page, the paths handed to
// the file manager, and the fake's count of calls per command. Lists are reloaded in the
// background, so checks that depend on a reload poll until it lands. The fake's state outlives a
// test, so the fixture resets it before each one.
Json signedIn(int recovered) {
  Json j = Json::parse(R"({
    "signed_in": true, "removed": false, "device_id": "d1", "device_name": "Desk",
    "service": {"connected": true}, "network": {},
    "folders": [{"id": "f1", "label": "Documents", "path": "/home/u/Documents", "status": "Up to date",
                 "files": 3, "bytes": 1500}],
    "devices": [{"id": "d1", "name": "Desk", "state": "this", "text": "This computer"}]})");
  j["recovered"] = recovered;
  return j;
}

// Builds one entry of the core's recovered list. The path is made from the folder id and rel, for
// example /data/trash/f1/Notes/plan.txt. The name is passed separately and is not checked against
// rel, so callers keep the two in step where it matters. expires is 2,592,000,000 after when,
// which is 30 days in milliseconds.
Json copy(const std::string& name, const std::string& folderId, const std::string& folder, const std::string& rel,
          int64_t size = 1500) {
  return {{"path", "/data/trash/" + folderId + "/" + rel},
          {"folder", folder},
          {"folder_id", folderId},
          {"rel", rel},
          {"name", name},
          {"when", 1'700'000'000'000},
          {"size", size},
          {"expires", 1'702'592'000'000}};
}

// The row of the copy with that file name, and a named item inside it.
QQuickItem* inRow(QQuickWindow* w, const QString& name, const QString& child) {
  QQuickItem* row = ui::find(w, "recovered-" + name);
  if (!row) return nullptr;
  // Every row has children with the same names, so a match counts only if walking up its parents
  // reaches this row. Without that, a click on Restore could land on another copy. The result is
  // null when the row is missing or holds no such item.
  for (QQuickItem* item : ui::findAll(w, child))
    for (QQuickItem* p = item; p; p = p->parentItem())
      if (p == row) return item;
  return nullptr;
}

class RecoveredUiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tdxfake_reset();
    tdxfake_set_settle_ms(0);
    // Set before the test body creates its app, so the app finds the variable pointing into this
    // test's own temporary directory.
    setenv("TDX_DATA", qPrintable(home_.path() + "/data"), 1);
  }
  // Runs after the test body has returned, so its local UiApp is already destroyed when the
  // variable and the folder access state are cleared.
  void TearDown() override {
    unsetenv("TDX_DATA");
    FolderAccess::resetForTesting();
  }
  // Opens the app on the recovered page with these copies.
  void open(UiApp& app, const Json& copies) {
    // Both replies must be in place before refreshNow, which is what makes the app fetch them. The
    // snapshot's count is taken from the list itself, so the two agree.
    tdxfake_set_recovered(copies.dump().c_str());
    tdxfake_set_snapshot(signedIn(int(copies.size())).dump().c_str());
    test::refreshNow(*app.model);
    // A failed assertion here leaves only this helper, not the calling test. Each test therefore
    // waits for a row or the empty state, with an assertion of its own, right after calling open.
    ASSERT_TRUE(ui::waitFor(app.window(), "mainView"));
    ASSERT_TRUE(ui::click(app.window(), "Recovered Files"));
    ASSERT_TRUE(ui::waitFor(app.window(), "recoveredPage"));
  }
  // Lives as long as the fixture, so the data directory outlasts the app and is removed
  // afterwards.
  QTemporaryDir home_;
};

TEST_F(RecoveredUiTest, NothingRecoveredShowsTheEmptyStateAndTheFooter) {
  UiApp app;
  open(app, Json::array());
  QQuickWindow* w = app.window();
  ASSERT_TRUE(ui::waitFor(w, "recoveredEmpty"));
  EXPECT_EQ(textOf(ui::find(w, "emptyTitle")), "Nothing recovered");
  EXPECT_FALSE(ui::find(w, "emptyMessage"));
  EXPECT_EQ(textOf(ui::find(w, "recoveredFooter")),
            "When another computer replaces or deletes a file, the copy that was here is kept for 30 days.");
  // With no copies there is no row, and so no Restore button anywhere in the window.
  EXPECT_FALSE(ui::find(w, "Restore"));
  test::writeShots(w, "recovered-empty");
}

TEST_F(RecoveredUiTest, EachCopyShowsWhereItCameFromWhenAndHowBig) {
  UiApp app;
  open(app, Json::array({copy("plan.txt", "f1", "Documents", "Notes/2024/plan.txt", 2'400'000),
                         copy("top.txt", "f1", "Documents", "top.txt"),
                         copy("odd.txt", "f1", "Documents", "a//b/odd.txt"),
                         copy("gone.txt", "f9", "A folder no longer synced", "x/gone.txt"),
                         copy("a <b>very</b> long name that goes on and on and on and on and on and on.txt", "f1",
                              "Documents", "Deep/er/and/deeper/still/and/further/down/the/tree/is/this.txt")}));
  QQuickWindow* w = app.window();
  ASSERT_TRUE(ui::waitFor(w, "recovered-plan.txt"));
  EXPECT_FALSE(ui::find(w, "recoveredEmpty"));
  struct Case {
    QString name, start, end;
  };
  // The detail line is the folder's name and the directories of rel without the file name, then
  // the time, then the size. "Notes/2024/plan.txt" gives "Documents › Notes › 2024", a file at the
  // top gives the folder alone, and the empty part in "a//b" is skipped. Sizes count in thousands:
  // 1500 is 1.5 KB and 2,400,000 is 2.4 MB.
  for (const Case& c : {Case{"plan.txt", "Documents › Notes › 2024 · ", " · 2.4 MB"},
                        Case{"top.txt", "Documents · ", " · 1.5 KB"},
                        Case{"odd.txt", "Documents › a › b · ", " · 1.5 KB"},
                        Case{"gone.txt", "A folder no longer synced › x · ", " · 1.5 KB"}}) {
    QString detail = textOf(inRow(w, c.name, "recoveredDetail"));
    EXPECT_TRUE(detail.startsWith(c.start) && detail.endsWith(c.end)) << detail.toStdString();
    // Two separators mean three parts. The time in the middle is not compared with a fixed text.
    EXPECT_EQ(detail.count(" · "), 2) << detail.toStdString();
  }
  // Long lines are shortened in the middle on one line, and names are plain text.
  QQuickItem* longName = inRow(w, "a <b>very</b> long name that goes on and on and on and on and on and on.txt",
                               "recoveredName");
  ASSERT_TRUE(longName);
  EXPECT_EQ(longName->property("elide").toInt(), Qt::ElideMiddle);
  // Plain text keeps the <b> in the file name visible as typed instead of turning it into bold.
  EXPECT_EQ(longName->property("textFormat").toInt(), Qt::PlainText);
  EXPECT_EQ(longName->property("lineCount").toInt(), 1);
  test::writeShots(w, "recovered");
}

TEST_F(RecoveredUiTest, RestoreShowsTheReturnedPathAndAFailureSaysWhyAndBothReload) {
  UiApp app;
  open(app, Json::array({copy("plan.txt", "f1", "Documents", "Notes/plan.txt"),
                         copy("gone.txt", "f9", "A folder no longer synced", "gone.txt")}));
  QQuickWindow* w = app.window();
  ASSERT_TRUE(ui::waitFor(w, "recovered-plan.txt"));

  ASSERT_TRUE(ui::click(inRow(w, "plan.txt", "Restore")));
  ASSERT_TRUE(eventually([&] { return !ui::find(w, "recovered-plan.txt"); }));
  // The path is the snapshot's path for folder f1 followed by the copy's rel.
  EXPECT_EQ(app.files->revealed, std::vector<std::string>{"/home/u/Documents/Notes/plan.txt"});
  EXPECT_FALSE(app.model->session().alert());
  // The list is fetched again in the background: the count follows when it answers.
  EXPECT_TRUE(eventually([&] { return app.model->recoveredCount() == 1; })) << app.model->recoveredCount();

  // This copy belongs to f9, which is not among the snapshot's folders, so the fake refuses to
  // restore it.
  ASSERT_TRUE(ui::click(inRow(w, "gone.txt", "Restore")));
  ASSERT_TRUE(eventually([&] { return app.model->session().alert().has_value(); }));
  EXPECT_EQ(app.model->session().alert()->title, "That didn't work");
  EXPECT_EQ(app.model->session().alert()->message, "Its folder is no longer synced on this device.");
  // Still the one path from the first restore: a failed one shows nothing in the file manager.
  EXPECT_EQ(app.files->revealed.size(), 1u);
  EXPECT_TRUE(ui::find(w, "recovered-gone.txt"));

  // A copy that vanished meanwhile leaves the list with the reload after the failure.
  app.model->session().dismissAlert(app.model->session().alert()->id);
  // Earlier steps have already caused reloads, so the check below compares with this count rather
  // than with zero.
  int reloads = tdxfake_calls("recovered");
  tdxfake_set_raw("restore_recovered", R"({"ok":false,"error":"That recovered file is no longer there."})");
  // The app is not told of the change. The page keeps showing the old row, which can still be
  // clicked, until the reload after the failure brings the empty list.
  tdxfake_set_recovered("[]");
  ASSERT_TRUE(ui::click(inRow(w, "gone.txt", "Restore")));
  ASSERT_TRUE(eventually([&] { return app.model->session().alert().has_value(); }));
  EXPECT_EQ(app.model->session().alert()->message, "That recovered file is no longer there.");
  // The reload is asked in the background once the failure is in.
  EXPECT_TRUE(eventually([&] { return tdxfake_calls("recovered") > reloads; })) << tdxfake_calls("recovered");
  EXPECT_TRUE(eventually([&] { return ui::find(w, "recoveredEmpty"); }));
}

TEST_F(RecoveredUiTest, DeleteAsksFirstAndShowInFileManagerShowsTheCopyInTheTrash) {
  UiApp app;
  Json first = copy("plan.txt", "f1", "Documents", "Notes/plan.txt");
  open(app, Json::array({first}));
  QQuickWindow* w = app.window();
  ASSERT_TRUE(ui::waitFor(w, "recovered-plan.txt"));
  QQuickItem* menu = inRow(w, "plan.txt", "recoveredMenu");
  ASSERT_TRUE(menu);

  ASSERT_TRUE(ui::choose(w, menu, "Show in File Manager"));
  // The path shown is the copy's own place in the trash, not the place in the folder it came from.
  EXPECT_EQ(app.files->revealed, std::vector<std::string>{first["path"].get<std::string>()});

  ASSERT_TRUE(ui::choose(w, menu, "Delete Now…"));
  ASSERT_TRUE(app.model->session().alert());
  EXPECT_EQ(app.model->session().alert()->title, "Delete this copy now?");
  EXPECT_EQ(app.model->session().alert()->message, "It will not be kept for the rest of the 30 days.");
  EXPECT_EQ(app.model->session().alert()->confirm, "Delete");
  EXPECT_TRUE(app.model->session().alert()->destructive);
  test::writeShots(w, "recovered-delete");
  ASSERT_TRUE(ui::click(w, "alertCancel"));
  // Cancelling must send nothing to the core, and the row stays, so the same menu can be used
  // again below.
  EXPECT_EQ(tdxfake_calls("delete_recovered"), 0);
  EXPECT_TRUE(ui::find(w, "recovered-plan.txt"));

  ASSERT_TRUE(ui::choose(w, menu, "Delete Now…"));
  ASSERT_TRUE(ui::click(w, "alertConfirm"));
  EXPECT_TRUE(eventually([&] { return ui::waitFor(w, "recoveredEmpty", 100); }));
  // Exactly one call after two visits to the dialog: only the confirmed one reached the core.
  EXPECT_EQ(tdxfake_calls("delete_recovered"), 1);
  EXPECT_FALSE(app.model->session().alert());
}

TEST_F(RecoveredUiTest, ADeleteTheCoreRefusesSaysWhyAndReloads) {
  UiApp app;
  open(app, Json::array({copy("plan.txt", "f1", "Documents", "Notes/plan.txt")}));
  QQuickWindow* w = app.window();
  ASSERT_TRUE(ui::waitFor(w, "recovered-plan.txt"));
  tdxfake_set_raw("delete_recovered", R"({"ok":false,"error":"not a recovered file"})");
  int reloads = tdxfake_calls("recovered");
  ASSERT_TRUE(ui::choose(w, inRow(w, "plan.txt", "recoveredMenu"), "Delete Now…"));
  ASSERT_TRUE(ui::click(w, "alertConfirm"));
  const Session& session = app.model->session();
  // Waiting for just any alert would not do, because the confirmation uses the same slot. The
  // title tells the failure from the question that came before it.
  ASSERT_TRUE(eventually([&] { return session.alert() && session.alert()->title == "That didn't work"; }));
  EXPECT_EQ(app.model->session().alert()->message, "not a recovered file");
  // The list is fetched again even though the delete was refused, so the page does not go on
  // showing an outdated row.
  EXPECT_TRUE(eventually([&] { return tdxfake_calls("recovered") > reloads; }));
}

}  // namespace
}  // namespace tdx::app
