// The state model over the fake core and a fake clock.
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include <QDir>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "app/model/app_model.h"
#include "app/support/folder_access.h"
#include "app/tests/app_test_util.h"

namespace tdx::app {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// The base the tests copy and alter, with the core's snake_case keys. Of the three computers d1 is
// this one, d2 is linked over the local network and d3 is offline, so one other computer counts as
// connected.
const char* kSignedIn = R"({
  "signed_in": true, "removed": false, "device_id": "d1", "device_name": "Desk",
  "service": {"connected": true}, "recovered": 0, "network": {},
  "folders": [{"id": "f1", "label": "Photos", "path": "/home/a/Photos", "status": "Up to date", "files": 1, "bytes": 10}],
  "devices": [{"id": "d1", "name": "Desk", "state": "this", "text": "This computer"},
              {"id": "d2", "name": "laptop", "state": "lan", "text": "Connected on this network"},
              {"id": "d3", "name": "Attic", "state": "offline", "text": "Offline"}]})";

nlohmann::json signedIn() { return nlohmann::json::parse(kSignedIn); }

// Only hands the fake its next answer. A test then steps the pump or posts a change when it wants
// the text fetched.
void setSnapshot(const nlohmann::json& j) { tdxfake_set_snapshot(j.dump().c_str()); }

// The fake core is shared by the whole process, so it is reset before each test. Tests can then
// compare its counts of opens, closes and calls with plain numbers.
class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tdxfake_reset();
    setenv("TDX_DATA", "/tmp/tandrelle-model-test", 1);
  }
  void TearDown() override {
    // The models are locals of the test bodies and already destroyed here, so a text still
    // outstanding was not merely in use.
    unsetenv("TDX_DATA");
    // Every text the core handed out on any path of the model went back once.
    EXPECT_EQ(tdxfake_outstanding(), 0);
    EXPECT_EQ(tdxfake_bad_frees(), 0);
  }
};

// Runs one pump pass: the pump is back in a wait once the count moves on.
void pass(FakeClock& clock, std::chrono::microseconds advance, bool changed) {
  // Read before the step: the pump might be back in its wait at once, and a count taken later
  // would already include it, leaving nothing to wait for. The clock moves before the step too, so
  // that the pass sees the new time. A failed assertion here leaves only this helper, not the
  // calling test.
  int waits = tdxfake_waits();
  clock.advance(advance);
  tdxfake_step(changed ? 1 : 0);
  ASSERT_TRUE(eventually([&] { return tdxfake_waits() > waits; }));
}

TEST_F(ModelTest, PumpFetchesOnChangeAndAfterMoreThanFiveIdleSeconds) {
  FakeClock clock;
  // Set before the start, so that the pump is held from its very first wait and no pass runs until
  // the test steps it.
  tdxfake_stepped(1);
  setSnapshot(signedIn());
  AppModel model({}, &clock);
  ASSERT_TRUE(test::startNow(model));
  ASSERT_EQ(tdxfake_calls("snapshot"), 1);  // the one fetched at start
  EXPECT_TRUE(model.snap().signedIn);
  // The first wait must be counted before pass() reads the number, or pass() would take that wait
  // for the return from its own step.
  ASSERT_TRUE(eventually([] { return tdxfake_waits() >= 1; }));

  pass(clock, 0us, false);  // the first pass fetches without a change notice
  EXPECT_EQ(tdxfake_calls("snapshot"), 2);
  // The limit has to be exceeded: at 5.000 s since the last fetch nothing happens, and 1 ms more
  // brings the third fetch.
  pass(clock, 5s, false);  // exactly 5.0 s: not yet
  EXPECT_EQ(tdxfake_calls("snapshot"), 2);
  pass(clock, 1ms, false);  // 5.001 s
  EXPECT_EQ(tdxfake_calls("snapshot"), 3);
  pass(clock, 100ms, true);  // a change fetches at once and restarts the idle time
  EXPECT_EQ(tdxfake_calls("snapshot"), 4);
  // This is 5.0 s after the change but 5.1 s after the fetch before it. Had the change not
  // restarted the idle time, a fifth fetch would come here.
  pass(clock, 5s, false);
  EXPECT_EQ(tdxfake_calls("snapshot"), 4);

  model.session().stop();
  EXPECT_FALSE(model.session().pumpRunning());
}

TEST_F(ModelTest, PublishesTheFirstSnapshotAndThenOnlyDifferences) {
  tdxfake_set_settle_ms(0);
  setSnapshot(signedIn());
  AppModel model;
  // Attached before the start, so that the publication of the first snapshot is counted as well.
  QSignalSpy published(&model, &AppModel::snapChanged);
  ASSERT_TRUE(test::startNow(model));
  EXPECT_EQ(published.count(), 1);
  EXPECT_EQ(model.snap().deviceName, "Desk");

  // The unchanged snapshot fetched again and again is not published again.
  tdxfake_post_change();
  int calls = tdxfake_calls("snapshot");
  ASSERT_TRUE(eventually([&] { return tdxfake_calls("snapshot") > calls; }));
  // Lets a publication still queued for this thread arrive, otherwise the unchanged count would
  // prove little.
  QCoreApplication::processEvents();
  EXPECT_EQ(published.count(), 1);

  // A posted change is published within about a second.
  auto j = signedIn();
  // Only the status text differs from the published snapshot, which is enough to publish again.
  // The summary line keeps the bare "Syncing" and drops the number of files.
  j["folders"][0]["status"] = "Syncing 3 files";
  setSnapshot(j);
  tdxfake_post_change();
  ASSERT_TRUE(eventually([&] { return published.count() == 2; }, 1500ms));
  EXPECT_EQ(model.statusLine().toStdString(), "Syncing");
  model.session().stop();
}

TEST_F(ModelTest, RunGivesAlertThenCompletionAndThePumpBringsTheChange) {
  setSnapshot(signedIn());
  tdxfake_stepped(1);  // the pump stays out of the way
  AppModel model;
  ASSERT_TRUE(test::startNow(model));
  std::vector<std::string> order;
  // Connected after the start, so the snapshot published by the start itself does not appear in
  // the order.
  QObject::connect(&model.session(), &Session::alertChanged, [&] { order.push_back("alert"); });
  QObject::connect(&model, &AppModel::snapChanged, [&] { order.push_back("refresh"); });
  auto j = signedIn();
  j["device_name"] = "Renamed";
  bool done = false;
  model.session().run(
      &model,
      [&]() -> CoreResult<void> {
        // The core's state changes and the call then fails, so one piece of work gives both an
        // alert and something to refresh.
        setSnapshot(j);
        // The fake refuses an empty name, and its message is the alert's text checked below.
        auto r = Core::call<Nothing>("rename_device", {{"name", ""}});
        if (!r) return std::unexpected(r.error());
        return {};
      },
      [&] {
        order.push_back("then");
        done = true;
      },
      "Could not rename");
  // The completion runs although the work failed, and the alert is already shown by then.
  ASSERT_TRUE(eventually([&] { return done; }));
  // The change comes with the pump's next snapshot, not a second one of its own.
  EXPECT_EQ(order, (std::vector<std::string>{"alert", "then"}));
  tdxfake_step(1);
  ASSERT_TRUE(eventually([&] { return order.size() == 3; }));
  EXPECT_EQ(order.back(), "refresh");
  EXPECT_EQ(model.snap().deviceName, "Renamed");
  ASSERT_TRUE(model.session().alert());
  EXPECT_EQ(model.session().alert()->title, "Could not rename");
  EXPECT_EQ(model.session().alert()->message, "Use a name of 1 to 64 characters.");

  // Without a title the alert says "That didn't work"; a success shows none.
  done = false;
  model.session().run(
      &model, [] { return CoreResult<void>(std::unexpected(CoreError{"boom"})); }, [&] { done = true; });
  ASSERT_TRUE(eventually([&] { return done; }));
  EXPECT_EQ(model.session().alert()->title, "That didn't work");
  // Copied out first, because dismissing by this id takes away the alert that holds it.
  QString shown = model.session().alert()->id;
  model.session().dismissAlert(shown);
  done = false;
  model.session().run(&model, [] { return CoreResult<void>(); }, [&] { done = true; });
  ASSERT_TRUE(eventually([&] { return done; }));
  EXPECT_FALSE(model.session().alert());
  model.session().stop();
}

// A page that asked for work and went before it ended is never called back;
// the failure is the session's and still shows.
TEST_F(ModelTest, ACompletionWhoseReceiverWentDoesNotRun) {
  AppModel model;
  ASSERT_TRUE(test::startNow(model));
  // Holds the work back until the page is deleted, which fixes the order this test is about. The
  // work keeps its own copy of the shared future.
  std::promise<void> release;
  auto released = release.get_future().share();
  bool ran = false;
  auto page = std::make_unique<QObject>();
  model.session().run(
      page.get(),
      [released] {
        released.wait();
        return CoreResult<void>(std::unexpected(CoreError{"boom"}));
      },
      [&] { ran = true; });
  page.reset();
  release.set_value();
  // The alert shows that the work has ended, and the events processed next give a completion the
  // chance to run if it were going to.
  ASSERT_TRUE(eventually([&] { return model.session().alert().has_value(); }));
  QCoreApplication::processEvents();
  EXPECT_FALSE(ran);
  model.session().stop();
}

TEST_F(ModelTest, DismissingClearsOnlyTheAlertStillShown) {
  AppModel model;
  model.session().show("First", "one");
  // The second alert takes the place of this one, so the id is out of date when it is dismissed
  // below. A late dismissal must not close an alert that the user has not answered.
  QString first = model.session().alert()->id;
  bool confirmed = false;
  model.session().confirm("Second", "two", "Delete", [&] { confirmed = true; }, true);
  model.session().dismissAlert(first);
  ASSERT_TRUE(model.session().alert());
  EXPECT_EQ(model.session().alert()->title, "Second");
  EXPECT_TRUE(model.session().alert()->destructive);
  // Confirming runs the stored action and clears the alert, so no separate dismissal is needed.
  model.session().confirmAlert(model.session().alert()->id);
  EXPECT_TRUE(confirmed);
  EXPECT_FALSE(model.session().alert());
}

TEST_F(ModelTest, StopClosesTheCoreOnce) {
  AppModel model;
  model.session().stop();  // before start: nothing to close
  EXPECT_EQ(tdxfake_closes(), 0);
  // The second start finds the model already started and opens nothing, hence one open and, after
  // two stops, one close.
  test::startNow(model);
  ASSERT_TRUE(test::startNow(model));
  EXPECT_EQ(tdxfake_opens(), 1);
  model.session().stop();
  model.session().stop();
  EXPECT_EQ(tdxfake_closes(), 1);
}

TEST_F(ModelTest, AFailedOpenStartsNothing) {
  tdxfake_set_open_reply(R"({"error":"cannot open a network port: in use"})");
  AppModel model;
  // True although opening failed: it says that the start has come to its end, and startError()
  // tells how.
  ASSERT_TRUE(test::startNow(model));
  EXPECT_EQ(model.session().startError(), "cannot open a network port: in use");
  EXPECT_FALSE(model.session().pumpRunning());
  EXPECT_EQ(tdxfake_calls("snapshot"), 0);
  EXPECT_EQ(model.statusLine().toStdString(), "Could not start");
  EXPECT_EQ(model.statusTone(), Tone::Problem);
  EXPECT_EQ(model.menuBarSymbol().toStdString(), "exclamationmark.arrow.triangle.2.circlepath");
  model.session().stop();
  // A core that never opened is not closed either.
  EXPECT_EQ(tdxfake_closes(), 0);
}

// Confined, the grants of folders no longer synced go only after a first
// snapshot that arrived; one that fails to decode keeps every grant and the
// empty snapshot, and a bad one later in the pump leaves the good one held.
TEST_F(ModelTest, TheFirstSnapshotPrunesGrantsOnlyWhenItArrived) {
  QTemporaryDir root;
  QDir(root.path()).mkpath("Keep/Photos");
  QDir(root.path()).mkpath("Drop");
  const std::string keep = (root.path() + "/Keep").toStdString(), drop = (root.path() + "/Drop").toStdString();
  // Settings outlive the process, so grants left by an earlier run are removed before any are
  // counted.
  QSettings().remove("folderBookmarks");
  // Marks the process as confined, ahead of the reset and the grants, so that both happen in that
  // state.
  setenv("APP_SANDBOX_CONTAINER_ID", "", 1);
  FolderAccess::resetForTesting();
  FolderAccess::grant(keep);
  FolderAccess::grant(drop);
  auto grants = [] { return QSettings().value("folderBookmarks").toMap().keys(); };
  ASSERT_EQ(grants().size(), 2);

  auto good = signedIn();
  // The synced folder lies inside the granted one. A grant therefore has to be kept for what it
  // contains and not only for an exact match.
  good["folders"][0]["path"] = keep + "/Photos";
  auto bad = good;
  // Still valid JSON, but a fraction cannot be a count, so the decoding of the whole snapshot
  // fails.
  bad["recovered"] = 2.5;
  tdxfake_stepped(1);
  setSnapshot(bad);
  {
    AppModel model;
    ASSERT_TRUE(test::startNow(model));
    EXPECT_EQ(tdxfake_calls("snapshot"), 1);
    // Signed in would be true had any part of the failed snapshot been taken over.
    EXPECT_FALSE(model.snap().signedIn);
    EXPECT_EQ(grants().size(), 2);
    model.session().stop();
  }

  // The next launch gets its snapshot and drops the grant nothing needs.
  tdxfake_reset();
  // Stands in for a new launch: the saved grants are all that is carried over from the first
  // model. The fake was reset too, so its stepping and its snapshot have to be set again.
  FolderAccess::resetForTesting();
  tdxfake_stepped(1);
  setSnapshot(good);
  {
    AppModel model;
    ASSERT_TRUE(test::startNow(model));
    EXPECT_TRUE(model.snap().signedIn);
    EXPECT_EQ(grants(), QStringList{QString::fromStdString(keep)});
    EXPECT_TRUE(FolderAccess::covers(keep + "/Photos"));
    EXPECT_FALSE(FolderAccess::covers(drop));

    auto worse = good;
    worse["device_name"] = "Other";
    // The broken file count also rejects the valid new device name beside it: a snapshot is taken
    // whole or not at all, so the name stays "Desk".
    worse["folders"][0]["files"] = 1.5;
    setSnapshot(worse);
    ASSERT_TRUE(eventually([] { return tdxfake_waits() >= 1; }));
    int waits = tdxfake_waits();
    tdxfake_step(1);
    ASSERT_TRUE(eventually([&] { return tdxfake_waits() > waits; }));
    QCoreApplication::processEvents();
    // One fetch at the start and one in the step, so the bad snapshot did reach the model and was
    // refused there.
    EXPECT_EQ(tdxfake_calls("snapshot"), 2);
    EXPECT_EQ(model.snap().deviceName, "Desk");
    model.session().stop();
  }
  // The variable and the settings are not covered by the fixture's own clean-up and would
  // otherwise leak into later tests.
  unsetenv("APP_SANDBOX_CONTAINER_ID");
  FolderAccess::resetForTesting();
  QSettings().remove("folderBookmarks");
}

TEST_F(ModelTest, RecoveredFilesFollowTheCount) {
  tdxfake_stepped(1);
  AppModel model;
  ASSERT_TRUE(test::startNow(model));
  QSignalSpy loaded(&model, &AppModel::recoveredChanged);
  auto j = signedIn();
  j["recovered"] = 3;
  int before = tdxfake_calls("recovered");
  // Given to the model directly while the pump is held, so each reload counted below comes from a
  // known call.
  model.apply(Snapshot::decode(camelKeys(j)));
  ASSERT_TRUE(eventually([&] { return loaded.count() == 1; }));
  EXPECT_EQ(tdxfake_calls("recovered"), before + 1);
  EXPECT_TRUE(model.recovered().empty());  // the core answered null
  model.apply(Snapshot::decode(camelKeys(j)));  // same count, list still empty: retried
  ASSERT_TRUE(eventually([&] { return loaded.count() == 2; }));
  EXPECT_EQ(tdxfake_calls("recovered"), before + 2);
  // One entry against a count of 3: what stops the reload further down is that the list is filled,
  // not that the two numbers agree.
  tdxfake_set_recovered(R"([{"path":"/t/a","folder":"F","folder_id":"f","rel":"a","name":"a","when":5,"size":1,"expires":9}])");
  model.reloadRecovered();
  ASSERT_TRUE(eventually([&] { return loaded.count() == 3; }));
  EXPECT_EQ(model.recovered().size(), 1u);
  model.apply(Snapshot::decode(camelKeys(j)));  // same count, list filled: no reload
  QCoreApplication::processEvents();
  // The three calls are the two applies that met an empty list and the explicit reload. The last
  // apply added none.
  EXPECT_EQ(tdxfake_calls("recovered"), before + 3);
  model.session().stop();
}

TEST_F(ModelTest, ARecoveredListThatFailedIsRetriedAtTheNextSnapshotEvenAnUnchangedOne) {
  FakeClock clock;
  tdxfake_stepped(1);
  auto j = signedIn();
  j["recovered"] = 1;
  setSnapshot(j);
  AppModel model({}, &clock);
  ASSERT_TRUE(test::startNow(model));
  ASSERT_TRUE(eventually([] { return tdxfake_waits() >= 1; }));
  pass(clock, 0us, true);  // the pump's first snapshot, read as new
  ASSERT_TRUE(eventually([] { return tdxfake_calls("recovered") >= 1; }));
  QCoreApplication::processEvents();
  EXPECT_TRUE(model.recovered().empty()) << "the core answered null";

  tdxfake_set_recovered(R"([{"path":"/t/a","folder":"F","folder_id":"f","rel":"a","name":"a","when":5,"size":1,"expires":9}])");
  // The same snapshot text again, pass after pass, until the background reload answers.
  EXPECT_TRUE(eventually([&] {
    pass(clock, 0us, true);
    QCoreApplication::processEvents();
    return model.recovered().size() == 1u;
  }));
  int calls = tdxfake_calls("recovered");
  pass(clock, 0us, true);
  QCoreApplication::processEvents();
  EXPECT_EQ(tdxfake_calls("recovered"), calls) << "a filled list is not reloaded";
  model.session().stop();
}

// The recovered list is asked for in the background: while the core takes
// its time the window goes on, snapshots asking for the same list wait for
// the one on its way, and of two reloads only the last one's answer shows.
TEST_F(ModelTest, RecoveredReloadsRunInTheBackground) {
  tdxfake_stepped(1);
  AppModel model;
  ASSERT_TRUE(test::startNow(model));
  QSignalSpy loaded(&model, &AppModel::recoveredChanged);
  auto j = signedIn();
  j["recovered"] = 1;
  // Keeps calls for the list waiting inside the fake until the hold is lifted, so that both
  // requests are on their way at once.
  tdxfake_hold("recovered", 1);
  int before = tdxfake_calls("recovered");
  model.apply(Snapshot::decode(camelKeys(j)));
  ASSERT_TRUE(eventually([&] { return tdxfake_calls("recovered") == before + 1; }));
  model.apply(Snapshot::decode(camelKeys(j)));  // the same count while the first is on its way
  model.reloadRecovered();                      // the page shows
  // Two calls and not three: the repeated snapshot joined the request already running, while the
  // explicit reload made a new one.
  ASSERT_TRUE(eventually([&] { return tdxfake_calls("recovered") == before + 2; }));
  EXPECT_EQ(loaded.count(), 0);
  // Set before the hold is lifted, so both requests answer with the filled list and one signal
  // instead of two shows that an answer was dropped.
  tdxfake_set_recovered(R"([{"path":"/t/a","folder":"F","folder_id":"f","rel":"a","name":"a","when":5,"size":1,"expires":9}])");
  tdxfake_hold("recovered", 0);
  ASSERT_TRUE(eventually([&] { return loaded.count() == 1; }));
  EXPECT_EQ(model.recovered().size(), 1u);
  EXPECT_EQ(model.recoveredRows()->count(), 1);
  model.session().stop();
}

// The fixtures carry the core's snake_case keys, which are turned into camel case before decoding.
Snapshot snapOf(const nlohmann::json& j) { return Snapshot::decode(camelKeys(j)); }

TEST_F(ModelTest, StatusLines) {
  // Computers reached by "lan" and by "relay" both count as connected and this one does not, so
  // giving d3 the state "relay" makes two.
  struct Case {
    const char* what;
    std::function<void(nlohmann::json&)> change;
    const char* line;
    Tone tone;
  } cases[] = {
      {"signed out", [](auto& j) { j["signed_in"] = false; }, "Not signed in", Tone::Off},
      {"no folders", [](auto& j) { j["folders"] = nullptr; }, "No folders yet", Tone::Off},
      {"one linked", [](auto&) {}, "Up to date · 1 computer connected", Tone::Good},
      {"two linked", [](auto& j) { j["devices"][2]["state"] = "relay"; }, "Up to date · 2 computers connected",
       Tone::Good},
      {"none linked", [](auto& j) { j["devices"][1]["state"] = "offline"; }, "Waiting for your other computers",
       Tone::Waiting},
      {"syncing wins over a problem",
       [](auto& j) {
         // A copy and not a reference, since adding to the array may move its elements. The first
         // folder ends up syncing and the second with a problem.
         auto second = j["folders"][0];
         second["status"] = "Problem: disk full";
         j["folders"].push_back(second);
         j["folders"][0]["status"] = "Syncing";
       },
       "Syncing", Tone::Busy},
      {"missing folder", [](auto& j) { j["folders"][0]["missing"] = true; }, "Needs attention", Tone::Problem},
  };
  for (const Case& c : cases) {
    // A fresh model for each case, so that no status carries over from the one before. It is never
    // started: apply() alone sets the line and the tone.
    AppModel model;
    auto j = signedIn();
    c.change(j);
    model.apply(snapOf(j));
    EXPECT_EQ(model.statusLine().toStdString(), c.line) << c.what;
    EXPECT_EQ(model.statusTone(), c.tone) << c.what;
    EXPECT_EQ(model.menuBarSymbol().toStdString(),
              c.tone == Tone::Problem ? "exclamationmark.arrow.triangle.2.circlepath" : "arrow.triangle.2.circlepath")
        << c.what;
  }
}

TEST_F(ModelTest, FolderAndDeviceTexts) {
  FakeClock clock;
  AppModel model({}, &clock);
  model.apply(snapOf(signedIn()));
  // A missing folder is a problem whatever its status says. The texts are matched with their case,
  // so "up to date" is not recognised and gives Off, and by their beginning, so "Syncing 2 files"
  // counts as busy.
  struct ToneCase {
    const char* status;
    std::optional<bool> missing;
    Tone tone;
  } tones[] = {{"Up to date", true, Tone::Problem}, {"up to date", std::nullopt, Tone::Off},
               {"Up to date", std::nullopt, Tone::Good}, {"Problem: x", std::nullopt, Tone::Problem},
               {"Syncing 2 files", false, Tone::Busy}, {"Waiting to reach Phone", std::nullopt, Tone::Waiting}};
  for (const ToneCase& c : tones) {
    Folder f{.status = c.status, .missing = c.missing};
    EXPECT_EQ(FolderList::toneOf(f), c.tone) << c.status;
  }

  // Sizes use decimal units: 1500 / 1000 gives 1.5 KB, where 1024 would give about 1.46.
  Folder f{.files = 1, .bytes = 1500};
  EXPECT_EQ(FolderList::detailOf(f), "1 file · 1.5 KB");
  // An empty list reads the same as none at all, without an "also on" part.
  f.onDevices = std::vector<std::string>{};
  EXPECT_EQ(FolderList::detailOf(f), "1 file · 1.5 KB");
  // Capitals sort before small letters, so Zed comes ahead of laptop. Ignoring case would put it
  // last.
  f.onDevices = std::vector<std::string>{"laptop", "Zed", "Attic"};
  EXPECT_EQ(FolderList::detailOf(f), "1 file · 1.5 KB · also on Attic, Zed and laptop");

  ComputerList& computers = *model.computers();
  const bool online = model.snap().service.connected;
  // The row for this computer does not show its own text: it tells whether the service is
  // connected.
  Device self{.state = DeviceState::This, .text = "This computer"};
  EXPECT_EQ(computers.textOf(self, online, clock.nowMs()), "Online");
  EXPECT_EQ(ComputerList::toneOf(self, online), Tone::Good);
  // Times are in milliseconds, so 2 * 3600 * 1000 is two hours. The fake clock stands still, which
  // keeps the wording exact.
  Device offline{.state = DeviceState::Offline, .text = "Offline", .lastSeen = clock.nowMs() - 2 * 3600 * 1000};
  EXPECT_EQ(computers.textOf(offline, online, clock.nowMs()), "Offline · last seen 2 hours ago");
  // Zero means that no time is known, so the "last seen" part is left out.
  offline.lastSeen = 0;
  EXPECT_EQ(computers.textOf(offline, online, clock.nowMs()), "Offline");
  EXPECT_EQ(ComputerList::toneOf(offline, online), Tone::Off);
  EXPECT_EQ(ComputerList::toneOf(Device{.state = DeviceState::Connecting}, online), Tone::Busy);

  auto j = signedIn();
  j["service"]["connected"] = false;
  model.apply(snapOf(j));
  ASSERT_FALSE(model.snap().service.connected);
  EXPECT_EQ(computers.textOf(self, false, clock.nowMs()), "Not connected to the service");
  EXPECT_EQ(ComputerList::toneOf(self, false), Tone::Waiting);
  // The row says so too.
  QModelIndex first = computers.index(0);
  EXPECT_EQ(computers.data(first, ComputerList::text).toString(), "Not connected to the service");
  EXPECT_EQ(computers.data(first, ComputerList::tone).toInt(), int(Tone::Waiting));

  std::vector<std::string> names;
  for (const Device& d : ComputerList::sorted(model.snap().deviceList())) names.push_back(d.name);
  // This computer comes first whatever its name, then the others by name. Plain alphabetical order
  // would put Attic before Desk.
  EXPECT_EQ(names, (std::vector<std::string>{"Desk", "Attic", "laptop"}));
}

TEST_F(ModelTest, EachSummaryValueIsToldOnlyWhenItChangesAndThePanelListsTheFirstSixFolders) {
  AppModel model;
  QSignalSpy status(&model, &AppModel::statusChanged), signIn(&model, &AppModel::signedInChanged),
      recovered(&model, &AppModel::recoveredCountChanged);
  auto j = signedIn();
  // Adds seven copies to the one folder, f2 to f8, so the panel's six leave two folders out.
  for (int i = 2; i <= 8; ++i) {
    auto f = j["folders"][0];
    f["id"] = "f" + std::to_string(i);
    j["folders"].push_back(f);
  }
  model.apply(snapOf(j));
  EXPECT_EQ(status.count(), 1);
  EXPECT_EQ(signIn.count(), 1);
  auto panelIds = [&] {
    std::vector<std::string> ids;
    FolderList& panel = *model.panelFolders();
    for (int i = 0; i < panel.count(); ++i)
      ids.push_back(panel.data(panel.index(i), FolderList::folderId).toString().toStdString());
    return ids;
  };
  EXPECT_EQ(panelIds(), (std::vector<std::string>{"f1", "f2", "f3", "f4", "f5", "f6"}));

  // A snapshot that changes none of it: no word to the views.
  j["folders"][7]["files"] = 2;
  // The eighth folder is outside the panel and its file count is part of no summary value, so the
  // snapshot is new but neither signal is sent.
  model.apply(snapOf(j));
  EXPECT_EQ(status.count(), 1);
  EXPECT_EQ(signIn.count(), 1);

  // Done before the erase, while index 7 is still f8. The panel moves on to f2 to f7, so f8 stays
  // out of it and yet decides the status line.
  j["folders"][7]["status"] = "Syncing 1 file";
  j["folders"].erase(0);
  model.apply(snapOf(j));
  // The status alone: what hangs on the sign-in is not re-run.
  EXPECT_EQ(status.count(), 2);
  EXPECT_EQ(signIn.count(), 1);
  EXPECT_EQ(model.statusLine().toStdString(), "Syncing");
  EXPECT_EQ(panelIds(), (std::vector<std::string>{"f2", "f3", "f4", "f5", "f6", "f7"}));
  j["signed_in"] = false;
  model.apply(snapOf(j));
  // Signing out changes both the line and the sign-in, so each signal comes once more. The
  // recovered count was 0 all along and is never announced.
  EXPECT_EQ(status.count(), 3);
  EXPECT_EQ(signIn.count(), 2);
  EXPECT_EQ(recovered.count(), 0);
  EXPECT_FALSE(model.signedIn());
  EXPECT_EQ(model.statusLine().toStdString(), "Not signed in");
}

TEST(ModelDataDir, MovesTheOldFolderOnlyWhenTheNewOneIsMissing) {
  QTemporaryDir tmp;
  std::string base = tmp.path().toStdString(), oldDir = base + "/Tandrelle+", newDir = base + "/Tandrelle";
  // With nothing to move, the new path is returned all the same.
  EXPECT_EQ(moveDataDir(oldDir, newDir), newDir);  // neither exists
  QDir().mkpath(QString::fromStdString(oldDir));
  EXPECT_EQ(moveDataDir(oldDir, newDir), newDir);
  EXPECT_TRUE(QDir(QString::fromStdString(newDir)).exists());
  EXPECT_FALSE(QDir(QString::fromStdString(oldDir)).exists());
  // Now both folders exist. The one in use wins and the old one is not merged into it.
  QDir().mkpath(QString::fromStdString(oldDir));
  EXPECT_EQ(moveDataDir(oldDir, newDir), newDir);
  EXPECT_TRUE(QDir(QString::fromStdString(oldDir)).exists());  // left alone
  // A move that fails keeps the old folder in use.
  EXPECT_EQ(moveDataDir(oldDir, base + "/no/such/parent/Tandrelle"), oldDir);

  setenv("TDX_DATA", "", 1);
  EXPECT_EQ(dataDirFromEnvironment(),
            QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation).toStdString() + "/Tandrelle");
  setenv("TDX_DATA", "/x/y", 1);
  // A path that is set is used as it stands, without the "/Tandrelle" added to the default one.
  EXPECT_EQ(dataDirFromEnvironment(), "/x/y");
  unsetenv("TDX_DATA");
}

}  // namespace
}  // namespace tdx::app
