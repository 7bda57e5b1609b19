// The account page driven like a user over the fake core: who is signed
// in, signing out, the e-mail choice, this computer's name, opening at
// login, staying in the background without a tray, the connection details,
// deleting the account.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QFontMetricsF>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "app/pages/account_controller.h"
#include "app/pages/connection_details.h"
#include "app/support/desktop.h"
#include "app/support/folder_access.h"
#include "app/tests/ui_fixture.h"

namespace tdx::app {
namespace {

using test::eventually;
using test::textOf;
using test::UiApp;
using Json = nlohmann::json;

// The starting point of the fixture's tests: signed in, connected, with one computer whose id
// matches `device_id`. It is parsed anew on each call, so a test can change or drop keys without
// touching another's copy.
Json signedIn() {
  return Json::parse(R"({
    "signed_in": true, "removed": false, "device_id": "abcdefghijklmnop", "device_name": "Desk",
    "account": {"id": "acc1", "provider": "google", "display": "Ann Lee"},
    "service": {"connected": true}, "recovered": 0,
    "network": {"nat": "easy", "portMap": "no gateway", "udpPort": 41000, "tcpPort": 22000},
    "devices": [{"id": "abcdefghijklmnop", "name": "Desk", "state": "this", "text": "This computer"}]})");
}

// Gives each test a reset fake core and a data directory of its own. A test then makes its
// `UiApp`, calls `open()` to reach the account page, and uses `publish()` for later changes to the
// core's state.
class AccountUiTest : public ::testing::Test {
 protected:
  // Runs before the test body creates its `UiApp`, so the app finds the data directory already
  // set. The login entry and the stored background choice are cleared as well, since a test that
  // changed them could otherwise decide how the next one starts.
  void SetUp() override {
    tdxfake_reset();
    tdxfake_set_settle_ms(0);
    setenv("TDX_DATA", qPrintable(home_.path() + "/data"), 1);
    (void)LoginItem::set(false);
    MenuBarStay::setChoice(std::nullopt);
  }
  // The directory is deleted with the fixture, so the variable must not go on naming it for later
  // tests in this process.
  void TearDown() override {
    unsetenv("TDX_DATA");
    FolderAccess::resetForTesting();
  }
  // Opens the app on the account page over this snapshot.
  QQuickWindow* open(UiApp& app, const Json& snap) {
    // Published before the first lookup, because the main view waited for below belongs to the
    // signed-in state; signed out, the window shows the sign-in view. The checks here are EXPECT,
    // since ASSERT cannot be used in a function that returns a value.
    publish(app, snap);
    QQuickWindow* w = app.window();
    w->resize(940, 1180);  // the whole page in sight, and in the screenshots
    EXPECT_TRUE(ui::waitFor(w, "mainView"));
    EXPECT_TRUE(ui::click(w, "Account"));
    EXPECT_TRUE(ui::waitFor(w, "accountPage"));
    return w;
  }
  // Tests read the page straight after this call, so the refresh belongs here and not in a later
  // turn of the event loop.
  void publish(UiApp& app, const Json& snap) {
    tdxfake_set_snapshot(snap.dump().c_str());
    test::refreshNow(*app.model);
  }
  // Outlives the `UiApp`, which is a local of the test body, so the directory is still there while
  // the app shuts down.
  QTemporaryDir home_;
};

TEST(AccountTexts, InitialsAndProviderNames) {
  // Takes the first letter of each of the first two words, in capitals: "studio mac mini" gives
  // SM. Leading punctuation is skipped, so ".mac" gives M, and a text without letters gives a
  // question mark. The script letter in the last case takes two UTF-16 units, so picking a single
  // QChar would cut it in half.
  for (auto [name, initials] : std::initializer_list<std::pair<QString, QString>>{
           {"Studio Mac", "SM"}, {"studio", "S"}, {"studio mac mini", "SM"}, {".mac", "M"}, {"", "?"}, {"   ", "?"},
           {"ann.lee@example.org", "A"}, {"@@..", "?"}, {"élan vital", "ÉV"}, {"𝒜lpha beta", "𝒜B"}})
    EXPECT_EQ(AccountController::initials(name), initials) << name.toStdString();
  struct Case {
    std::optional<std::string> provider;
    bool tooling;
    QString name;
  };
  // The tooling flag matters only where the provider is "test" or absent: it turns "a test
  // account" into "email". A known provider reads the same with it or without it.
  for (const Case& c : {Case{"google", false, "Google"}, Case{"apple", true, "Apple"},
                        Case{"microsoft", false, "Microsoft"}, Case{"email", false, "email"},
                        Case{"test", false, "a test account"}, Case{"test", true, "email"},
                        Case{std::nullopt, false, "a test account"}, Case{std::nullopt, true, "email"}})
    EXPECT_EQ(AccountController::providerName(c.provider, c.tooling), c.name);
  // The blanks cut off go beyond ASCII: U+00A0 is the no-break space and U+2003 the em space. The
  // space inside the name stays.
  EXPECT_EQ(AccountController::trimmed(" \t\u00a0\u2003Studio Mac \t"), "Studio Mac");
  EXPECT_EQ(AccountController::trimmed("\nStudio\n"), "\nStudio\n");  // line breaks are not blanks here
}

// Checks the texts straight from a `Snapshot`, without a window. Each case gives the state first
// and then the expected summary, router, mapping and service texts.
TEST(ConnectionTexts, SummaryAndRowsForEachRouterAndMapping) {
  struct Case {
    bool connected;
    std::optional<std::string> nat, portMap, error;
    std::optional<bool> nat64;
    std::string summary, router, mapping, service;
  };
  const std::string direct = "No address translation: other computers can reach this one directly.";
  // A lost connection decides the summary first: "open" still reads "Offline". When connected, a
  // working port mapping is enough for "Reachable directly", even behind a "hard" router or an
  // unmeasured one. The words are matched by exact case, so "Open" and "UPNP" count as unknown; an
  // unknown mapping is shown as it came with a capital first letter, as "über alles" becomes "Über
  // alles." The NAT64 sentence is added only for true; false reads the same as no value.
  for (const Case& c : {
           Case{true, "hard", "upnp", {}, {}, "Reachable directly",
                "Changes the public port for each connection. Direct connections take longer and may need another "
                "of your computers to pass traffic along.",
                "The router forwards a port to this computer (UPNP).", "Connected"},
           Case{true, "unknown", "no gateway", {}, {}, "Behind a strict router", "Not measured yet.", "No gateway.",
                "Connected"},
           Case{false, "open", {}, "refused", true, "Offline", direct + " IPv6-only network with NAT64.",
                "Not tried yet.", "Not connected (refused)"},
           Case{false, {}, "", "", {}, "Offline", "Not measured yet.", "Not tried yet.", "Not connected"},
           Case{true, {}, "nat-pmp", {}, true, "Reachable directly", "Not measured yet. IPv6-only network with NAT64.",
                "The router forwards a port to this computer (NAT-PMP).", "Connected"},
           Case{true, "easy", "pcp", {}, false, "Reachable directly",
                "Keeps the same public port for each connection, so direct connections usually work.",
                "The router forwards a port to this computer (PCP).", "Connected"},
           Case{true, "Open", "UPNP", {}, {}, "Behind a strict router", "Not measured yet.", "UPNP.", "Connected"},
           Case{true, {}, "über alles", {}, {}, "Behind a strict router", "Not measured yet.", "Über alles.",
                "Connected"},
       }) {
    Snapshot s;
    s.deviceId = "abcdefghijklmnop";
    s.service = {c.connected, c.error};
    // The last two fields are left empty, which the row of ports below shows as 0.
    s.network = {c.nat, c.portMap, c.nat64, {}, {}};
    EXPECT_EQ(Connection::summary(s), c.summary);
    auto rows = Connection::rows(s);
    // An assertion, not an expectation, because the lines below index the rows.
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0].value, c.service);
    EXPECT_EQ(rows[1].value, c.router);
    EXPECT_EQ(rows[2].value, c.mapping);
    EXPECT_EQ(rows[3].value, "UDP 0, TCP 0");
    EXPECT_EQ(rows[4].label, "Computer ID");
    EXPECT_EQ(rows[4].value, "abcdefghijklmnop");
    EXPECT_TRUE(rows[4].mono);
    // Only the identifier is set in a fixed-width font; the other rows are ordinary text.
    EXPECT_FALSE(rows[0].mono || rows[1].mono || rows[2].mono || rows[3].mono);
  }
}

// Goes through one page in steps: the texts of a signed-in account, the details opened by their
// toggle, a snapshot that must not disturb the page, and an account with neither a display name
// nor a connection.
TEST_F(AccountUiTest, TheAccountRowAndTheConnectionDetails) {
  UiApp app;
  QQuickWindow* w = open(app, signedIn());
  EXPECT_EQ(textOf(ui::waitFor(w, "accountName")), "Ann Lee");
  EXPECT_EQ(textOf(ui::find(w, "avatarInitials")), "AL");
  EXPECT_EQ(textOf(ui::find(w, "accountProvider")), "Signed in with Google");
  EXPECT_FALSE(ui::find(w, "emailsBox"));
  EXPECT_EQ(tdxfake_calls("emails"), 0);  // not an account of the maker's account server
  EXPECT_EQ(textOf(ui::find(w, "versionLine")), "Tandrelle " + app.shell->version());

  EXPECT_EQ(textOf(ui::find(w, "connectionSummary")), "Reachable directly");
  EXPECT_FALSE(ui::find(w, "connectionRows"));  // starts closed
  test::writeShots(w, "account");
  ASSERT_TRUE(ui::click(w, "connectionToggle"));
  ASSERT_TRUE(ui::waitFor(w, "connectionRows"));
  QStringList values;
  // The lookup walks the children in order, so the values come out in the order of the rows and
  // can be compared as one list.
  for (QQuickItem* v : ui::findAll(w, "connectionValue")) {
    values << textOf(v);
    // Lets a user select a value with the mouse, to copy it.
    EXPECT_TRUE(v->property("selectByMouse").toBool());
  }
  EXPECT_EQ(values, (QStringList{"Connected",
                                 "Keeps the same public port for each connection, so direct connections usually work.",
                                 "No gateway.", "UDP 41000, TCP 22000", "abcdefghijklmnop"}));
  // The identifier is the last of the five rows.
  QQuickItem* id = ui::findAll(w, "connectionValue").last();
  // The identifier's letters line up in columns: narrow and wide glyphs
  // take the same room (a font's fixed-pitch flag is not what a user sees;
  // some fixed-width fonts leave it unset).
  const QFontMetricsF metrics(id->property("font").value<QFont>());
  for (const char* glyph : {"i", "l", ".", "m", "0"})
    EXPECT_EQ(metrics.horizontalAdvance(glyph), metrics.horizontalAdvance("W")) << glyph;
  test::writeShots(w, "account-connection");

  // A snapshot that changes nothing the page shows tells it nothing.
  auto* page = app.shell->engine().singletonInstance<AccountController*>(
      qmlTypeId("Tandrelle", 1, 0, "AccountController"));
  // This is the instance the QML engine itself holds, so the spy below hears the same signal as
  // the page.
  ASSERT_TRUE(page);
  QSignalSpy told(page, &AccountController::changed);
  Json busy = signedIn();
  // A real change to the model, but in the folders, which the account page does not show.
  busy["folders"] = Json::array({{{"id", "f1"}, {"label", "Photos"}, {"path", "/home/u/Photos"},
                                  {"status", "Syncing 2 files"}, {"files", 1}, {"bytes", 1}}});
  publish(app, busy);
  // Proves that the snapshot reached the model; without this, a count of 0 could just mean that
  // nothing had arrived.
  ASSERT_EQ(app.model->snap().folderList().size(), 1u);
  EXPECT_EQ(told.count(), 0);

  // Without a display name, with a provider the page does not know.
  Json j = signedIn();
  // Replaces the whole account object, so "display" goes with it. The name then falls back to
  // "Signed in" and the initials to a question mark.
  j["account"] = {{"id", "acc1"}, {"provider", "test"}};
  j["service"] = {{"connected", false}, {"error", "no route"}};
  publish(app, j);
  EXPECT_TRUE(eventually([&] { return textOf(ui::find(w, "accountName")) == "Signed in"; }));
  EXPECT_EQ(textOf(ui::find(w, "avatarInitials")), "?");
  EXPECT_EQ(textOf(ui::find(w, "accountProvider")), "Signed in with a test account");
  EXPECT_EQ(textOf(ui::find(w, "connectionSummary")), "Offline");
  EXPECT_EQ(textOf(ui::findAll(w, "connectionValue").first()), "Not connected (no route)");
}

// Asks twice: the first question is cancelled, the second confirmed. The count of calls after each
// answer shows that only the confirmation reaches the core.
TEST_F(AccountUiTest, SignOutAsksThenTheWindowTurnsToSignIn) {
  UiApp app;
  QQuickWindow* w = open(app, signedIn());
  ASSERT_TRUE(ui::click(w, "Sign Out…"));
  ASSERT_TRUE(app.model->session().alert());
  EXPECT_EQ(app.model->session().alert()->title, "Sign out on this computer?");
  EXPECT_EQ(app.model->session().alert()->message,
            "This computer is removed from your account and stops syncing. Your folders and files stay where they "
            "are.");
  EXPECT_EQ(app.model->session().alert()->confirm, "Sign Out");
  EXPECT_TRUE(app.model->session().alert()->destructive);
  // Found by object name or mark, not by the button's words, so this click cannot land on the
  // page's own sign-out button.
  ASSERT_TRUE(ui::click(w, "alertCancel"));
  EXPECT_EQ(tdxfake_calls("sign_out"), 0);
  ASSERT_TRUE(ui::click(w, "Sign Out…"));
  ASSERT_TRUE(ui::click(w, "alertConfirm"));
  // The view changes once the core has signed out and its new state has come back, hence the wait.
  EXPECT_TRUE(ui::waitFor(w, "signInView"));
  EXPECT_EQ(tdxfake_calls("sign_out"), 1);
}

// Runs the deletion twice, first without a connection and then with one. The first answer is held
// back so that the busy state can be looked at; the failure has to leave the page as it was, and
// the second run ends at the sign-in view.
TEST_F(AccountUiTest, DeleteAccountShowsProgressAndAFailureKeepsTheAccount) {
  UiApp app;
  Json j = signedIn();
  // This is what makes the first deletion fail, as the message checked below shows. The last part
  // publishes a connected state, and the same clicks succeed.
  j["service"] = {{"connected", false}};
  QQuickWindow* w = open(app, j);
  auto* page = app.shell->engine().singletonInstance<AccountController*>(
      qmlTypeId("Tandrelle", 1, 0, "AccountController"));
  ASSERT_TRUE(page);
  std::vector<bool> seen;
  QObject::connect(page, &AccountController::changed, [&] {
    // Stores a value only when it differs from the last one stored, so signals sent for other
    // reasons do not count: true, true, false is kept as true, false.
    if (seen.empty() || seen.back() != page->deleting()) seen.push_back(page->deleting());
  });

  ASSERT_TRUE(ui::click(w, "Delete Account…"));
  ASSERT_TRUE(app.model->session().alert());
  EXPECT_EQ(app.model->session().alert()->title, "Delete your Umbrek account?");
  EXPECT_EQ(app.model->session().alert()->confirm, "Delete Account");
  EXPECT_TRUE(app.model->session().alert()->destructive);
  test::writeShots(w, "account-delete");
  // Set before the confirming click; otherwise the answer could arrive before the progress had
  // been checked.
  tdxfake_hold("delete_account", 1);
  ASSERT_TRUE(ui::click(w, "alertConfirm"));
  ASSERT_TRUE(eventually([] { return tdxfake_calls("delete_account") == 1; }));
  EXPECT_TRUE(page->deleting());
  QQuickItem* indicator = ui::waitFor(w, "deletingIndicator");
  ASSERT_TRUE(indicator);
  // The button stays on the page but is disabled while the call runs, so a second deletion cannot
  // be started.
  EXPECT_FALSE(ui::find(w, "Delete Account…")->isEnabled());
  // The style fades the indicator in: the pictures show it once it is there.
  auto* turning = indicator->property("contentItem").value<QQuickItem*>();
  ASSERT_TRUE(turning);
  EXPECT_TRUE(eventually([&] { return turning->opacity() == 1; }));
  test::writeShots(w, "account-deleting");
  tdxfake_hold("delete_account", 0);
  // Releasing the call only lets the answer start its way back, so the alert has to be waited for.
  ASSERT_TRUE(eventually([&] { return app.model->session().alert().has_value(); }));
  EXPECT_EQ(app.model->session().alert()->title, "Account not deleted");
  EXPECT_EQ(app.model->session().alert()->message,
            "Not connected to the Tandrelle service. Check the internet connection and try again.");
  // Waited for separately, since the alert and the end of the busy state need not come in the same
  // step.
  EXPECT_TRUE(eventually([&] { return !page->deleting(); }));
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
  EXPECT_TRUE(ui::find(w, "Delete Account…")->isEnabled());
  EXPECT_TRUE(ui::find(w, "accountPage"));
  // The end of this test checks that no alert is set, so the one from the failure must be gone by
  // then.
  app.model->session().dismissAlert(app.model->session().alert()->id);

  publish(app, signedIn());
  ASSERT_TRUE(ui::click(w, "Delete Account…"));
  ASSERT_TRUE(ui::click(w, "alertConfirm"));
  EXPECT_TRUE(ui::waitFor(w, "signInView"));
  EXPECT_FALSE(app.model->session().alert());
}

// Takes the box through loading, a change that is accepted, a change that is refused, and a switch
// to an account whose choice cannot be loaded.
TEST_F(AccountUiTest, TheEmailChoiceShowsOnlyOnceLoadedForThisAccountAndUndoesARefusal) {
  UiApp app;
  Json j = signedIn();
  // With this flag the page asks the core for the e-mail choice; the plain snapshot lacks it, and
  // there no call is made.
  j["account"]["umbrek"] = true;
  QQuickWindow* w = open(app, j);
  QQuickItem* box = ui::waitFor(w, "emailsBox");
  ASSERT_TRUE(box);
  // The box appears only after its value has loaded, so by now the core has been asked, and just
  // once.
  EXPECT_EQ(tdxfake_calls("emails"), 1);
  EXPECT_FALSE(box->property("checked").toBool());
  EXPECT_EQ(textOf(box), "Email me about major updates to Tandrelle");

  ASSERT_TRUE(ui::click(box));
  EXPECT_TRUE(eventually([] { return tdxfake_calls("set_emails") == 1; }));
  EXPECT_TRUE(box->property("checked").toBool());

  tdxfake_set_raw("set_emails", R"({"ok":false,"error":"No connection. Try again when you're online."})");
  // The click would clear the box. After the refusal it has to be ticked again, because that is
  // the last value the core accepted.
  ASSERT_TRUE(ui::click(box));
  ASSERT_TRUE(eventually([&] { return app.model->session().alert().has_value(); }));
  EXPECT_EQ(app.model->session().alert()->title, "Setting not changed");
  EXPECT_EQ(app.model->session().alert()->message, "No connection. Try again when you're online.");
  EXPECT_TRUE(box->property("checked").toBool());
  app.model->session().dismissAlert(app.model->session().alert()->id);

  // Another account: the box goes at once and stays away while its choice cannot load.
  tdxfake_set_raw("emails", R"({"ok":false,"error":"offline"})");
  // The new id alone makes this another account; the flag that asks for the choice is still set.
  j["account"]["id"] = "acc2";
  publish(app, j);
  // No wait here: the old account's answer must not be seen under the new one, not even while the
  // new choice loads.
  EXPECT_FALSE(ui::find(w, "emailsBox"));
  EXPECT_TRUE(eventually([] { return tdxfake_calls("emails") == 2; }));
  EXPECT_FALSE(ui::find(w, "emailsBox"));
  // A failed load stays silent, unlike a failed change, since the user did not ask for anything.
  EXPECT_FALSE(app.model->session().alert());
}

// Follows the name field through names that need no saving, a save, renames from elsewhere with
// and without a draft, and a refusal. What counts throughout is whether the trimmed text differs
// from the saved name.
TEST_F(AccountUiTest, RenameSavesTheTrimmedNameAndKeepsAnUnsavedEditAcrossARename) {
  UiApp app;
  QQuickWindow* w = open(app, signedIn());
  QQuickItem* field = ui::waitFor(w, "nameField");
  QQuickItem* save = ui::find(w, "Save");
  ASSERT_TRUE(field && save);
  EXPECT_EQ(textOf(field), "Desk");
  EXPECT_FALSE(save->isEnabled());

  // Each of these leaves nothing to save: the first is the saved name once trimmed, and the others
  // hold no name at all.
  for (QString same : {"  Desk\t", "   ", ""}) {
    ASSERT_TRUE(ui::type(field, same));
    EXPECT_FALSE(save->isEnabled()) << same.toStdString();
  }
  // Return is another way to save, so it has to obey the same rule as the disabled button.
  ui::key(w, Qt::Key_Return);
  EXPECT_EQ(tdxfake_calls("rename_device"), 0);

  ASSERT_TRUE(ui::type(field, "  Studio Mac "));
  EXPECT_TRUE(save->isEnabled());
  ui::key(w, Qt::Key_Return);
  // The model holds the trimmed name while the field keeps its blanks, so the comparison that
  // enables Save has to trim as well.
  ASSERT_TRUE(eventually([&] { return app.model->snap().deviceName == "Studio Mac"; }));
  EXPECT_TRUE(eventually([&] { return !save->isEnabled(); }));
  EXPECT_EQ(textOf(field), "  Studio Mac ");  // the echo leaves the text as typed

  // An edit in progress outlives a rename from elsewhere; without one the field follows.
  ASSERT_TRUE(ui::type(field, "Draft"));
  Json j = signedIn();
  j["device_name"] = "Named Elsewhere";
  publish(app, j);
  EXPECT_EQ(textOf(field), "Draft");
  EXPECT_TRUE(save->isEnabled());
  // Typing the name that is now saved ends the draft: nothing differs any more, so the field
  // follows the next rename.
  ASSERT_TRUE(ui::type(field, "Named Elsewhere"));
  EXPECT_FALSE(save->isEnabled());
  j["device_name"] = "Again";
  publish(app, j);
  // Compared at once: with no draft left, the field takes the new name as the snapshot is
  // published.
  EXPECT_EQ(textOf(field), "Again");

  // A refused name becomes the saved one all the same.
  tdxfake_set_raw("rename_device", R"({"ok":false,"error":"Use a name of 1 to 64 characters."})");
  // The refusal is scripted above, so it does not depend on the text; 70 letters simply go with
  // its limit of 64.
  ASSERT_TRUE(ui::type(field, QString(70, 'x')));
  ASSERT_TRUE(ui::click(save));
  ASSERT_TRUE(eventually([&] { return app.model->session().alert().has_value(); }));
  EXPECT_EQ(app.model->session().alert()->title, "That didn't work");
  EXPECT_EQ(app.model->session().alert()->message, "Use a name of 1 to 64 characters.");
  // Save goes off although the core refused, since the field is now compared with the refused
  // name. The text stays for the user to shorten.
  EXPECT_TRUE(eventually([&] { return !save->isEnabled(); }));
  EXPECT_EQ(textOf(field), QString(70, 'x'));
}

// Starts from a mode and an offer that come from the snapshot, then changes the mode twice: once
// accepted, once refused.
TEST_F(AccountUiTest, TheUpdateModeShowsWhatTheSnapshotCarries) {
  UiApp app;
  Json j = signedIn();
  j["updates"] = "tell";
  // The version alone is enough for the line and its button; no files are listed here.
  j["update"] = {{"version", "9.9.0"}};
  QQuickWindow* w = open(app, j);
  // Gathers every mode that is ticked instead of the first one found, so two ticked at once, or
  // none, would fail the comparison as well.
  auto checked = [&] {
    QStringList out;
    for (const char* mode : {"auto", "tell", "off"})
      if (ui::find(w, QString("updateMode-") + mode)->property("checked").toBool()) out << mode;
    return out;
  };
  ASSERT_TRUE(ui::waitFor(w, "updateMode-tell"));
  EXPECT_EQ(checked(), QStringList{"tell"});
  QQuickItem* offer = ui::waitFor(w, "updateOffer");
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->property("title").toString(), "Tandrelle 9.9.0 is available.");
  EXPECT_TRUE(ui::find(w, "Update Now"));
  test::writeShots(w, "account-update");
  // A choice's ring stands out from its card in both looks (3:1, as any
  // control's outline).
  for (bool dark : {false, true}) {
    Theme::shared().setDark(dark);
    // The ring is the control's indicator, and its border is an object of its own that holds the
    // colour.
    auto* ring = ui::find(w, "updateMode-auto")->property("indicator").value<QQuickItem*>();
    ASSERT_TRUE(ring);
    EXPECT_GE(test::contrast(ring->property("border").value<QObject*>()->property("color").value<QColor>(),
                             Theme::shared().base()),
              3.0)
        << (dark ? "dark" : "light");
  }
  // The theme belongs to the whole process, so the loop's dark look must not carry over into other
  // tests.
  Theme::shared().setDark(false);

  ASSERT_TRUE(ui::click(w, "updateMode-off"));
  EXPECT_TRUE(eventually([&] { return checked() == QStringList{"off"}; }));
  EXPECT_EQ(tdxfake_calls("set_update_mode"), 1);
  // Turning updates off takes the offer away as well, although a version was on show a moment ago.
  EXPECT_TRUE(eventually([&] { return !ui::find(w, "updateOffer"); }));

  tdxfake_set_raw("set_update_mode", R"({"ok":false,"error":"The setting could not be saved."})");
  ASSERT_TRUE(ui::click(w, "updateMode-auto"));
  ASSERT_TRUE(eventually([&] { return app.model->session().alert().has_value(); }));
  EXPECT_EQ(app.model->session().alert()->title, "Setting not changed");
  EXPECT_EQ(app.model->session().alert()->message, "The setting could not be saved.");
  // After the refusal the mark is back on the mode the core last accepted, not on the one just
  // clicked.
  EXPECT_EQ(checked(), QStringList{"off"});
}

// Compares both switches with what is stored outside the page, in the login entry and in the
// background choice, after each click. The last part makes the entry impossible to write.
TEST_F(AccountUiTest, OpenAtLoginAndKeepInTrayFollowWhatIsStored) {
  UiApp app;
  QQuickWindow* w = open(app, signedIn());
  QQuickItem* login = ui::waitFor(w, "openAtLogin");
  QQuickItem* keep = ui::find(w, "keepInTray");
  ASSERT_TRUE(login && keep);
  EXPECT_FALSE(login->property("checked").toBool());
  EXPECT_FALSE(keep->property("checked").toBool());  // no answer stored yet
  // No tray here: the row says what closing the window does without one.
  QQuickItem* keepRow = keep->parentItem() ? keep->parentItem()->parentItem() : nullptr;
  // Two levels up from the switch is its row. The title and the explanation are looked up inside
  // it, because the names "settingTitle" and "settingExplanation" say nothing about which setting
  // they belong to.
  ASSERT_TRUE(keepRow);
  EXPECT_EQ(textOf(keepRow->findChild<QQuickItem*>("settingTitle")), "Keep running in the background");
  EXPECT_EQ(textOf(keepRow->findChild<QQuickItem*>("settingExplanation")),
            "When you close the window, Tandrelle keeps running in the background and folders keep syncing; "
            "starting Tandrelle again opens the window. Off: closing the window quits it.");

  ASSERT_TRUE(ui::click(login));
  EXPECT_TRUE(LoginItem::isEnabled());
  EXPECT_TRUE(login->property("checked").toBool());
  ASSERT_TRUE(ui::click(login));
  EXPECT_FALSE(LoginItem::isEnabled());
  EXPECT_FALSE(login->property("checked").toBool());

  ASSERT_TRUE(ui::click(keep));
  // The choice has three states: it starts with no answer, and the two clicks store true and then
  // false. The switch shows no answer and false alike, so the stored value is compared too.
  EXPECT_EQ(MenuBarStay::choice(), true);
  ASSERT_TRUE(ui::click(keep));
  EXPECT_EQ(MenuBarStay::choice(), false);
  EXPECT_FALSE(keep->property("checked").toBool());

  // An entry that cannot be written: the switch shows what is really there.
  std::string entry = LoginItem::entryPath();
  // Cuts the file name off: "/x/autostart/app.desktop" gives "/x/autostart".
  std::string dir = entry.substr(0, entry.rfind('/'));
  // Removes only an empty directory. The entry went with the second click above; if anything else
  // were left inside, the directory would stay and opening the blocker below would fail the test.
  QDir().rmdir(QString::fromStdString(dir));
  // A plain file where the directory should be stops the entry from being written whatever the
  // user's rights are, whereas a read-only directory would not stop root.
  QFile blocker(QString::fromStdString(dir));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  ASSERT_TRUE(ui::click(login));
  ASSERT_TRUE(app.model->session().alert());
  EXPECT_EQ(app.model->session().alert()->title, "Tandrelle won't open at login");
  // The click asked for on, but the switch reads the entry again and finds none.
  EXPECT_FALSE(login->property("checked").toBool());
  // The directory may outlast this test, so the blocker has to go, or later tests could not write
  // an entry either.
  QFile::remove(QString::fromStdString(dir));
}

// The connection details reached over the accessibility bus below the fold:
// brought into sight as the keyboard would bring them, and their values read
// as text.
TEST_F(AccountUiTest, TheConnectionDetailsReachedThroughTheAccessibilityBusComeIntoSight) {
  UiApp app;
  QQuickWindow* w = open(app, signedIn());
  // Passes a null item through as null, so the caller's assertion reports a missing item instead
  // of crashing on it.
  auto reader = [](QQuickItem* item) { return item ? QAccessible::queryAccessibleInterface(item) : nullptr; };

  // Below the fold the toggle is not showing; reached, it is, and opens.
  w->resize(940, 520);
  QQuickItem* page = ui::find(w, "accountPage");
  // The page follows the new window size a little later; until then the toggle's place would still
  // be that of the tall window.
  ASSERT_TRUE(page && eventually([&] { return page->height() < 520; }));
  QQuickItem* toggle = ui::find(w, "connectionToggle");
  QAccessibleInterface* a = reader(toggle);
  ASSERT_TRUE(a && a->actionInterface());
  // Offscreen and invisible are different states: an item scrolled out of sight must still be
  // offered to a screen reader, so the first has to be set and the second must not be.
  ASSERT_TRUE(eventually([&] { return bool(a->state().offscreen); }));
  EXPECT_FALSE(a->state().invisible);
  // Only the focus is asked for, with no scrolling by the test, so the page itself has to bring
  // the toggle into sight.
  a->actionInterface()->doAction(QAccessibleActionInterface::setFocusAction());
  EXPECT_TRUE(toggle->hasActiveFocus());
  EXPECT_FALSE(a->state().offscreen);
  QRectF seen = toggle->mapRectToScene(QRectF(0, 0, toggle->width(), toggle->height()));
  // The whole toggle has to lie inside the window, not just an edge of it; on failure its top
  // position is printed.
  EXPECT_TRUE(QRectF(0, 0, w->width(), w->height()).contains(seen)) << seen.y();
  // Opens the details by the accessibility action alone, without a mouse event.
  a->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  ASSERT_TRUE(ui::waitFor(w, "connectionRows"));
  for (QQuickItem* v : ui::findAll(w, "connectionValue")) {
    QAccessibleInterface* value = reader(v);
    ASSERT_TRUE(value);
    // The values can be selected with the mouse, yet they have to be announced as plain text and
    // not as fields to fill in, with the shown text as their name.
    EXPECT_EQ(value->role(), QAccessible::StaticText);
    EXPECT_EQ(value->text(QAccessible::Name), textOf(v));
  }
}

}  // namespace
}  // namespace tdx::app
