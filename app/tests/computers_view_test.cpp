// The computers page driven like a user over the fake core: its rows in
// order with icons, badge and status, the footer, removal through the row
// menu ("Removing…" until the service's list drops the device) and a removal
// that fails, and the page in both looks.
#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QDir>
#include <QQuickItem>
#include <QTest>

#include <nlohmann/json.hpp>

#include "app/model/app_model.h"
#include "app/shell/shell.h"
#include "app/support/theme.h"
#include "app/support/ui_driver.h"
#include "app/tests/app_test_util.h"
#include "app/tests/ui_fixture.h"

namespace tdx::app {
namespace {

using test::eventually;
using test::textOf;
using test::take;

// The list order (d4, d2, d1, d3, d5) differs from the order the page must show, so a page that
// merely copied the list would fail. Each device has a different state and platform, and d4's name
// is markup.
const char* kComputersInEveryState = R"({
  "signed_in": true, "removed": false, "device_id": "d1", "device_name": "Desk",
  "account": {"id": "acc", "provider": "email", "display": "ann@example.com", "umbrek": true},
  "service": {"connected": true}, "recovered": 0, "network": {},
  "devices": [
    {"id": "d4", "name": "<img src=x>", "state": "waiting", "text": "Waiting to reach <img src=x>", "platform": "linux-server"},
    {"id": "d2", "name": "laptop", "state": "lan", "text": "Connected on this network", "platform": "linux-laptop"},
    {"id": "d1", "name": "Desk", "state": "this", "text": "This computer", "platform": "linux-desktop"},
    {"id": "d3", "name": "Ann's phone", "state": "offline", "text": "Offline", "platform": "android-phone"},
    {"id": "d5", "name": "Studio", "state": "relay", "text": "Connected through the Tandrelle relay", "via": "Tandrelle relay", "platform": "darwin-desktop"}]})";

// The first item under `root` with that object name.
QQuickItem* inside(QQuickItem* root, const char* name) {
  // The search goes down through all descendants, not just direct children. A null root, such as a
  // row that is gone, gives null.
  return root ? root->findChild<QQuickItem*>(name) : nullptr;
}

// Each test gets a fresh fake, model and shell, and starts on the Computers page with its rows
// built. A failed ASSERT in SetUp keeps the test body from running.
class ComputersView : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests compare call counts with exact numbers, so they need a fake that carries nothing
    // over from the test before.
    tdxfake_reset();
    setenv("TDX_DATA", "/tmp/tandrelle-computers-view-test", 1);
    // Set before the model and shell exist, so that launch already finds a signed-in account with
    // its devices.
    tdxfake_set_snapshot(kComputersInEveryState);
    model_ = std::make_unique<AppModel>(ModelSettings{});
    shell_ = std::make_unique<Shell>(*model_, Shell::Options{.useTray = false, .askKeep = [] { return true; }});
    shell_->launch();
    w_ = shell_->mainWindow();
    ASSERT_TRUE(w_);
    ASSERT_TRUE(ui::click(ui::waitFor(w_, "Computers")));
    // The tests look rows up without waiting, so the list has to be there before they begin.
    ASSERT_TRUE(ui::waitFor(w_, "computer-d2"));
  }
  void TearDown() override {
    // The shell was built on a reference to the model, so it goes first.
    shell_.reset();
    model_.reset();
    unsetenv("TDX_DATA");
  }
  // Null when the page has no such row; the removal test waits for exactly that.
  QQuickItem* row(const char* id) { return ui::find(w_, QString("computer-") + id); }
  QString status(const char* id) { return textOf(inside(row(id), "statusText")); }
  // The service sends a list without the device.
  void serviceDrops(const char* id) {
    // Edits the fake's current snapshot, so everything but the dropped device stays as it was.
    auto j = nlohmann::json::parse(take(tdxfake_snapshot()));
    auto& list = j["devices"];
    for (auto it = list.begin(); it != list.end(); ++it)
      if ((*it)["id"] == id) {
        // Erasing invalidates the iterator, so the loop must end here.
        list.erase(it);
        break;
      }
    // The new list is in place before the change is announced; the other way round, a refresh
    // could still read the old one.
    tdxfake_set_snapshot(j.dump().c_str());
    tdxfake_post_change();
  }

  std::unique_ptr<AppModel> model_;
  std::unique_ptr<Shell> shell_;
  QQuickWindow* w_ = nullptr;
};

TEST_F(ComputersView, RowsIconsBadgeStatusAndFooter) {
  // This computer first, then by name.
  std::vector<std::pair<const char*, qreal>> ys;
  // Names compare without regard to case: "<img src=x>", "Ann's phone", "laptop", "Studio". By
  // character code, "Studio" would come before "laptop".
  for (const char* id : {"d1", "d4", "d3", "d2", "d5"}) {
    QQuickItem* r = row(id);
    ASSERT_TRUE(r) << id;
    // Scene coordinates make the rows comparable whatever their parents.
    ys.push_back({id, r->mapToScene({0, 0}).y()});
  }
  for (size_t i = 1; i < ys.size(); ++i) EXPECT_LT(ys[i - 1].second, ys[i].second) << ys[i].first;

  EXPECT_TRUE(inside(row("d1"), "thisComputerBadge")->isVisible());
  EXPECT_EQ(textOf(inside(row("d1"), "thisComputerBadge")), "This Computer");
  EXPECT_FALSE(inside(row("d2"), "thisComputerBadge")->isVisible());
  EXPECT_FALSE(inside(row("d1"), "computerMenu")->isVisible());
  EXPECT_TRUE(inside(row("d2"), "computerMenu")->isVisible());
  // The snapshot's text for this device is "This computer", yet its row says "Online"; d2 shows
  // the service's text unchanged.
  EXPECT_EQ(status("d1"), "Online");
  EXPECT_EQ(status("d2"), "Connected on this network");

  // Both halves of the platform count: "linux-desktop" gives "pc", but "darwin-desktop" gives
  // "desktopcomputer".
  const std::pair<const char*, const char*> icons[] = {
      {"d1", "pc"}, {"d2", "laptopcomputer"}, {"d3", "iphone"}, {"d4", "server.rack"}, {"d5", "desktopcomputer"}};
  for (const auto& [id, symbol] : icons)
    EXPECT_EQ(inside(row(id), "platformIcon")->property("name").toString(), symbol) << id;

  // A device's name is shown as the characters it is.
  QQuickItem* odd = inside(row("d4"), "computerName");
  EXPECT_EQ(textOf(odd), "<img src=x>");
  // The text property holds the same characters even when they are rendered as markup, so the
  // format is checked too.
  EXPECT_EQ(odd->property("textFormat").toInt(), int(Qt::PlainText));

  EXPECT_EQ(textOf(ui::find(w_, "footerAccount")),
            "Computers signed in as ann@example.com. Files go from one to another directly.");
  for (bool dark : {false, true}) {
    Theme::shared().setDark(dark);
    QDir().mkpath(QString(TDX_BINARY_DIR) + "/app-shots");
    EXPECT_TRUE(ui::writeShot(w_, QString(TDX_BINARY_DIR) + "/app-shots/computers-" + (dark ? "dark" : "light") +
                                      ".png"));
  }
  // The theme is shared by the whole process, so the light look is put back for later tests.
  Theme::shared().setDark(false);
}

TEST_F(ComputersView, RemovalAsksThenShowsRemovingUntilTheServiceDropsIt) {
  ASSERT_TRUE(ui::choose(w_, inside(row("d2"), "computerMenu"), "Remove"));
  ASSERT_TRUE(eventually([&] { return textOf(ui::find(w_, "alertTitle")) == "Remove laptop from your account?"; }));
  // Cancelling sends nothing.
  ASSERT_TRUE(ui::click(w_, "Cancel"));
  ASSERT_TRUE(eventually([&] { return !model_->session().alert(); }));
  EXPECT_EQ(tdxfake_calls("remove_device"), 0);

  ASSERT_TRUE(ui::choose(w_, inside(row("d2"), "computerMenu"), "Remove"));
  ASSERT_TRUE(eventually([&] { return textOf(ui::find(w_, "alertTitle")) == "Remove laptop from your account?"; }));
  // Counted before confirming, so that a higher count later proves a refresh that came after it.
  const int snapshots = tdxfake_calls("snapshot");
  ASSERT_TRUE(ui::click(w_, "alertConfirm"));
  // The snapshot still calls d2 connected, so this status comes from the app's side.
  ASSERT_TRUE(eventually([&] { return status("d2") == "Removing…"; }));
  EXPECT_TRUE(inside(row("d2"), "statusSpinner")->isVisible());
  // The request is answered and the snapshot refreshed after it.
  ASSERT_TRUE(eventually(
      [&] { return tdxfake_calls("remove_device") == 1 && tdxfake_calls("snapshot") > snapshots; }));
  EXPECT_EQ(status("d3"), "Offline");
  ASSERT_TRUE(row("d2"));  // accepted, but the service has not sent its list yet
  EXPECT_EQ(status("d2"), "Removing…");

  serviceDrops("d2");
  ASSERT_TRUE(eventually([&] { return row("d2") == nullptr; }));
  EXPECT_FALSE(model_->session().alert());
}

TEST_F(ComputersView, AFailedRemovalSaysSoAndTheRowComesBack) {
  tdxfake_set_raw("remove_device", R"({"ok":false,"error":"not connected to the service"})");
  ASSERT_TRUE(ui::choose(w_, inside(row("d3"), "computerMenu"), "Remove"));
  ASSERT_TRUE(ui::click(ui::waitFor(w_, "alertConfirm")));
  // The confirmation and the failure use the same title item, so the wait is for the text, not for
  // an alert to be there.
  ASSERT_TRUE(eventually(
      [&] { return textOf(ui::find(w_, "alertTitle")) == "That computer couldn't be removed. Try again."; }));
  // The service's own error text is not passed on to the user.
  EXPECT_EQ(model_->session().alert()->message, "");
  ASSERT_TRUE(ui::click(w_, "OK"));
  ASSERT_TRUE(eventually([&] { return !model_->session().alert(); }));
  EXPECT_EQ(status("d3"), "Offline");
  // The failed request was not sent again.
  EXPECT_EQ(tdxfake_calls("remove_device"), 1);
}

}  // namespace
}  // namespace tdx::app
