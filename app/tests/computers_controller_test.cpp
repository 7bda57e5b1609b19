// The computers page's controller over the fake core: platform icons, the
// footer, and removal (asked first; "Removing…" until the service's new list
// no longer holds the device; its failure).
#include <gtest/gtest.h>

#include <QTest>

#include <nlohmann/json.hpp>

#include "app/model/app_model.h"
#include "app/pages/computers_controller.h"
#include "app/tests/app_test_util.h"

namespace tdx::app {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::take;

// Drives the computers page's controller over a model that talks to the fake core. Icons and
// footer are checked through static functions, without a model. For removals, remove() puts a
// question on the session, confirming it sends remove_device, and the device counts as being
// removed until a new snapshot lacks it, the request fails or the wait runs out. Replies arrive
// through the event loop, so the tests wait for them with eventually(). In this snapshot d1 is the
// computer itself, and d3 has an empty name and no platform.
const char* kThreeComputers = R"({
  "signed_in": true, "removed": false, "device_id": "d1", "device_name": "Desk",
  "account": {"id": "acc", "provider": "email", "display": "ann@example.com", "umbrek": true},
  "service": {"connected": true}, "recovered": 0, "network": {},
  "devices": [{"id": "d1", "name": "Desk", "state": "this", "text": "This computer", "platform": "linux-desktop"},
              {"id": "d2", "name": "Laptop", "state": "lan", "text": "Connected on this network", "platform": "linux-laptop"},
              {"id": "d3", "name": "", "state": "offline", "text": "Offline"}]})";

// The part after the dash decides first, whatever the system: darwin-phone still gives a phone. A
// desktop depends on the system, giving desktopcomputer for darwin and pc for linux. A missing or
// empty label gives desktopcomputer, while an unmatched one gives pc. Case counts, so linux-Laptop
// is unmatched.
TEST(ComputersPage, PlatformIcons) {
  const std::pair<std::optional<std::string>, const char*> cases[] = {
      {std::nullopt, "desktopcomputer"},   {"", "desktopcomputer"},
      {"darwin-laptop", "laptopcomputer"}, {"darwin-desktop", "desktopcomputer"},
      {"darwin", "desktopcomputer"},       {"ios-phone", "iphone"},
      {"android-phone", "iphone"},         {"ios-tablet", "ipad"},
      {"android-tablet", "ipad"},          {"linux-laptop", "laptopcomputer"},
      {"linux-desktop", "pc"},             {"windows-laptop", "laptopcomputer"},
      {"linux-server", "server.rack"},     {"ios", "pc"},
      {"android", "pc"},                   {"darwin-phone", "iphone"},
      {"linux-Laptop", "pc"},
  };
  for (const auto& [label, symbol] : cases)
    EXPECT_EQ(ComputersController::platformSymbol(label), symbol) << label.value_or("(none)");
}

// No account, an account without a display and an empty display all give the plain sentence.
// Markup in the display is copied into the text unchanged.
TEST(ComputersPage, FooterNamesTheAccountOnlyWhenItHasADisplay) {
  Snapshot s;
  const std::string plain = "Computers signed in to your account. Files go from one to another directly.";
  EXPECT_EQ(ComputersController::footerFor(s).toStdString(), plain);
  s.account = Snapshot::Account{.id = "a", .provider = "email"};
  EXPECT_EQ(ComputersController::footerFor(s).toStdString(), plain);
  s.account->display = "";
  EXPECT_EQ(ComputersController::footerFor(s).toStdString(), plain);
  s.account->display = "<b>ann</b>";
  EXPECT_EQ(ComputersController::footerFor(s).toStdString(),
            "Computers signed in as <b>ann</b>. Files go from one to another directly.");
}

// Starts a model on the three-computer snapshot for each removal test. The controllers are locals
// of the test bodies, so they are gone before TearDown destroys the model they were built on.
class RemovalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tdxfake_reset();
    setenv("TDX_DATA", "/tmp/tandrelle-computers-test", 1);
    // Set before the model starts, so that its first snapshot already holds the three devices.
    tdxfake_set_snapshot(kThreeComputers);
    model_ = std::make_unique<AppModel>(ModelSettings{});
    ASSERT_TRUE(test::startNow(*model_));
  }
  void TearDown() override {
    // The model is destroyed before the count is checked, so the count covers the texts of its
    // whole life.
    model_.reset();
    unsetenv("TDX_DATA");
    EXPECT_EQ(tdxfake_outstanding(), 0);
  }
  // The service sends a list without the device.
  void serviceDrops(const char* id) {
    auto j = nlohmann::json::parse(take(tdxfake_snapshot()));
    auto& list = j["devices"];
    // Erasing invalidates the iterator, so the loop has to stop right after it.
    for (auto it = list.begin(); it != list.end(); ++it)
      if ((*it)["id"] == id) {
        list.erase(it);
        break;
      }
    // The new list must be in place before the change is posted, since the change is what makes
    // the model read again.
    tdxfake_set_snapshot(j.dump().c_str());
    tdxfake_post_change();
  }
  std::unique_ptr<AppModel> model_;
};

TEST_F(RemovalTest, AskedFirstThenRemovingUntilTheServiceListsItNoMore) {
  ComputersController page(*model_);
  EXPECT_EQ(page.footer(), "Computers signed in as ann@example.com. Files go from one to another directly.");

  // This computer offers no removal; an unknown ID asks nothing.
  page.remove("d1");
  page.remove("nope");
  EXPECT_FALSE(model_->session().alert());

  page.remove("d2");
  ASSERT_TRUE(model_->session().alert());
  // Copied, because dismissing the alert takes it off the session while its id and texts are still
  // needed here.
  AlertInfo asked = *model_->session().alert();
  EXPECT_EQ(asked.title, "Remove Laptop from your account?");
  EXPECT_EQ(asked.message, "It's signed out and can sign in again later.");
  EXPECT_EQ(asked.confirm, "Remove");
  EXPECT_TRUE(asked.destructive);

  // Cancelling sends nothing and changes nothing.
  model_->session().dismissAlert(asked.id);
  EXPECT_FALSE(page.isRemoving("d2"));
  EXPECT_EQ(tdxfake_calls("remove_device"), 0);

  page.remove("d2");
  // Counted before confirming, so that a higher count later proves a snapshot was taken after the
  // removal was sent.
  const int snapshots = tdxfake_calls("snapshot");
  model_->session().confirmAlert(model_->session().alert()->id);
  // No events have run since the confirmation, so the row is marked at once and not when the reply
  // comes.
  EXPECT_TRUE(page.isRemoving("d2"));
  EXPECT_FALSE(page.isRemoving("d3"));
  // The service accepted and the snapshot was refreshed; its new list has not come yet.
  ASSERT_TRUE(eventually(
      [&] { return tdxfake_calls("remove_device") == 1 && tdxfake_calls("snapshot") > snapshots; }));
  // The refreshed snapshot still lists d2, and neither that nor the accepted request ends the
  // removing state.
  EXPECT_TRUE(page.isRemoving("d2"));
  EXPECT_FALSE(model_->session().alert());

  serviceDrops("d2");
  ASSERT_TRUE(eventually([&] { return !page.isRemoving("d2"); }));
  EXPECT_EQ(model_->snap().deviceList().size(), 2u);
}

// The empty name is inserted as it is, with no substitute text, so the blanks on both sides of it
// meet.
TEST_F(RemovalTest, AnEmptyNameLeavesTwoBlanksInTheQuestion) {
  ComputersController page(*model_);
  page.remove("d3");
  ASSERT_TRUE(model_->session().alert());
  EXPECT_EQ(model_->session().alert()->title, "Remove  from your account?");
}

// The alert shows the page's own sentence with an empty message, and has no confirm button because
// there is nothing to agree to. The call count of one shows that the request is not repeated by
// itself.
TEST_F(RemovalTest, AFailureSaysSoWithoutTheCoresSentenceAndTheRowComesBack) {
  tdxfake_set_raw("remove_device", R"({"ok":false,"error":"That device is not on this account."})");
  ComputersController page(*model_);
  page.remove("d2");
  model_->session().confirmAlert(model_->session().alert()->id);
  EXPECT_TRUE(page.isRemoving("d2"));
  ASSERT_TRUE(eventually([&] { return !page.isRemoving("d2"); }));
  ASSERT_TRUE(model_->session().alert());
  EXPECT_EQ(model_->session().alert()->title, "That computer couldn't be removed. Try again.");
  EXPECT_EQ(model_->session().alert()->message, "");
  EXPECT_FALSE(model_->session().alert()->confirm);
  EXPECT_EQ(tdxfake_calls("remove_device"), 1);

  // No reply at all counts as a failure too.
  tdxfake_set_raw("remove_device", "\x01none");
  // The failure alert is cleared first, so that the alert confirmed below is the new question.
  model_->session().dismissAlert(model_->session().alert()->id);
  page.remove("d2");
  model_->session().confirmAlert(model_->session().alert()->id);
  // Confirming removed the question, so an alert present here can only be the new failure.
  ASSERT_TRUE(eventually([&] { return !page.isRemoving("d2") && model_->session().alert(); }));
  EXPECT_EQ(model_->session().alert()->title, "That computer couldn't be removed. Try again.");
}

// The fake accepts the request but its snapshot goes on listing d2, so only goneWait, cut to 200
// ms here, can end the removing state. Unlike a failure, this raises no alert.
TEST_F(RemovalTest, AnAcceptedRemovalTheServiceNeverConfirmsEndsAfterItsWait) {
  ComputersController page(*model_, {.goneWait = 200ms});
  page.remove("d2");
  model_->session().confirmAlert(model_->session().alert()->id);
  ASSERT_TRUE(eventually([] { return tdxfake_calls("remove_device") == 1; }));
  ASSERT_TRUE(eventually([&] { return !page.isRemoving("d2"); }));
  EXPECT_FALSE(model_->session().alert());
}

// Confirming d2 clears its question, which leaves room for the one about d3 while the first
// removal is still running.
TEST_F(RemovalTest, TwoRemovalsRunSideBySide) {
  ComputersController page(*model_);
  page.remove("d2");
  model_->session().confirmAlert(model_->session().alert()->id);
  page.remove("d3");
  model_->session().confirmAlert(model_->session().alert()->id);
  EXPECT_EQ(page.removingList(), QStringList({"d2", "d3"}));
  // A second press on a row being removed asks nothing.
  page.remove("d2");
  EXPECT_FALSE(model_->session().alert());
  ASSERT_TRUE(eventually([] { return tdxfake_calls("remove_device") == 2; }));
  // Only d3 leaves the list, so d2 has to stay marked although its request was accepted as well.
  serviceDrops("d3");
  ASSERT_TRUE(eventually([&] { return !page.isRemoving("d3"); }));
  EXPECT_TRUE(page.isRemoving("d2"));
}

}  // namespace
}  // namespace tdx::app
