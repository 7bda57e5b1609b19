// The pages end to end: the application over the real core, the local test
// service and a second core of the same account in tdxhost. A user signs up
// with a code read from the service's output, sets a password and later signs
// in with it; adds a folder through the folder chooser and sees its status;
// places a folder the other computer offers through the join sheet and gets
// its files; sees the other computer with its state and removes it.
#include <gtest/gtest.h>

#include <QFile>
#include <QQuickItem>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include "app/client/core.h"
#include "app/model/app_model.h"
#include "app/support/ui_driver.h"
#include "app/tests/service_processes.h"
#include "app/tests/ui_fixture.h"
#include "bridge/bridge.h"
#include "core/facade/app.h"

namespace tdx::app {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::textOf;

bool writeFile(const QString& path, const QByteArray& data) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class PagesRealCore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.isValid());
    QDir().mkpath(tmp_.path() + "/home");
    setenv("HOME", qPrintable(tmp_.path() + "/home"), 1);
    setenv("TDX_DATA", qPrintable(tmp_.path() + "/app"), 1);
    // Neither core listens: they link through the service's relay, which the
    // application's core tries at once.
    setenv("TDX_NO_LISTEN", "1", 1);
    bridge::testing::setAppSettings([](AppSettings& s) { s.engine.conn.relayWait = 0ms; });
  }
  void TearDown() override {
    bridge::testing::setAppSettings({});
    for (const char* v : {"TDX_SERVICE", "TDX_ACCOUNT", "TDX_NO_LISTEN", "TDX_DATA"}) unsetenv(v);
  }
  QString errorLine(QQuickWindow* w) { return textOf(ui::find(w, "errorLine")); }

  QTemporaryDir tmp_;
};

TEST_F(PagesRealCore, SignUpSignInAddJoinAndRemoveTheOtherComputer) {
  test::TestService service(tmp_.path() + "/service");
  ASSERT_FALSE(service.base().empty());
  setenv("TDX_SERVICE", service.base().c_str(), 1);
  setenv("TDX_ACCOUNT", service.base().c_str(), 1);
  const QString email = "ann@example.com";

  test::UiApp app;
  QQuickWindow* w = app.window();
  ASSERT_TRUE(w);
  AppModel& model = *app.model;

  // Sign up: an address, the code from the e-mail, in.
  ASSERT_TRUE(ui::click(ui::waitFor(w, "Continue with Email", 30000)));
  ASSERT_TRUE(ui::type(ui::waitFor(w, "Email"), " " + email));
  ASSERT_TRUE(ui::click(w, "Send Code"));
  ASSERT_TRUE(ui::waitFor(w, "6-digit code", 30000)) << errorLine(w).toStdString();
  std::string code = service.codeFor(email);
  ASSERT_EQ(code.size(), 6u);
  ASSERT_TRUE(ui::type(w, "6-digit code", QString::fromStdString(code)));
  ASSERT_TRUE(ui::click(w, "Sign In"));
  ASSERT_TRUE(ui::waitFor(w, "mainView", 60000)) << errorLine(w).toStdString();
  ASSERT_TRUE(model.snap().account);
  EXPECT_EQ(model.snap().account->display, email.toStdString());

  // Signed out, a password is set with a new code, which signs in too.
  auto signOut = [&] {
    ASSERT_TRUE(test::offMain([&] { return Core::send("sign_out"); }));
    test::refreshNow(model);
    ASSERT_TRUE(ui::waitFor(w, "Continue with Email", 30000));
    ui::grab(w);  // laid out before the first click lands on it
  };
  signOut();
  ASSERT_TRUE(ui::click(w, "Continue with Email"));
  ASSERT_TRUE(ui::click(ui::waitFor(w, "Use a Password Instead")));
  ASSERT_TRUE(ui::type(ui::waitFor(w, "Email"), email));
  ASSERT_TRUE(ui::click(ui::waitFor(w, "Forgot Password?")));
  ASSERT_TRUE(ui::waitFor(w, "New password", 30000)) << errorLine(w).toStdString();
  code = service.codeFor(email, 1);
  ASSERT_EQ(code.size(), 6u);
  ASSERT_TRUE(ui::type(w, "6-digit code", QString::fromStdString(code)));
  ASSERT_TRUE(ui::type(w, "New password", "correct horse"));
  ASSERT_TRUE(ui::click(w, "Sign In"));
  ASSERT_TRUE(ui::waitFor(w, "mainView", 60000)) << errorLine(w).toStdString();

  // Later: the password alone. A wrong one gets the server's sentence.
  signOut();
  ASSERT_TRUE(ui::click(w, "Continue with Email"));
  ASSERT_TRUE(ui::click(ui::waitFor(w, "Use a Password Instead")));
  ASSERT_TRUE(ui::type(ui::waitFor(w, "Email"), email));
  ASSERT_TRUE(ui::type(w, "Password", "wrong horse"));
  ASSERT_TRUE(ui::click(w, "Sign In"));
  ASSERT_TRUE(eventually([&] { return !errorLine(w).isEmpty() && errorLine(w) != "(none)"; }, 60s));
  EXPECT_FALSE(ui::find(w, "mainView"));
  ASSERT_TRUE(ui::type(w, "Password", "correct horse"));
  ASSERT_TRUE(ui::click(w, "Sign In"));
  ASSERT_TRUE(ui::waitFor(w, "mainView", 60000)) << errorLine(w).toStdString();
  const std::string thisId = model.snap().deviceId;

  // A folder of this computer, added through the folder chooser.
  const QString notes = tmp_.path() + "/home/Notes";
  ASSERT_TRUE(QDir().mkpath(notes));
  ASSERT_TRUE(writeFile(notes + "/todo.txt", "milk"));
  ASSERT_TRUE(ui::waitFor(w, "foldersPage"));
  app.chooser->answers.push_back(notes.toStdString());
  ASSERT_TRUE(ui::click(w, "Add Folder"));
  // A folder with files in it is asked about first.
  ASSERT_TRUE(ui::click(ui::waitFor(w, "alertConfirm", 30000)));
  std::string notesId;
  ASSERT_TRUE(eventually([&] {
    for (const Folder& f : model.snap().folderList())
      if (f.path == notes.toStdString()) notesId = f.id;
    return !notesId.empty();
  }, 30s));
  QQuickItem* notesRow = ui::waitFor(w, QString::fromStdString("folder-" + notesId), 30000);
  ASSERT_TRUE(notesRow);
  QQuickItem* notesStatus = notesRow->findChild<QQuickItem*>("statusText");
  ASSERT_TRUE(notesStatus);
  EXPECT_TRUE(eventually([&] { return !textOf(notesStatus).isEmpty(); }, 30s));
  EXPECT_FALSE(model.session().alert());

  // A second computer of the account offers a folder; the join sheet places it.
  test::HostCore host(tmp_.path() + "/host", service.base(), "Attic", "linux-server");
  ASSERT_TRUE(host.named()) << host.lines().join("\n").toStdString();
  ASSERT_TRUE(host.call("test_sign_in token=test:" + email).contains(R"("ok":true)"))
      << host.lines().join("\n").toStdString();
  const nlohmann::json hostSnap = nlohmann::json::parse(host.call("snapshot").toStdString(), nullptr, false);
  ASSERT_TRUE(hostSnap.is_object() && hostSnap.contains("result") && hostSnap["result"].is_object());
  const std::string hostId = hostSnap["result"].value("device_id", "");
  ASSERT_FALSE(hostId.empty());
  const QString shared = tmp_.path() + "/attic/Recipes";
  ASSERT_TRUE(QDir().mkpath(shared));
  ASSERT_TRUE(writeFile(shared + "/soup.txt", "leeks"));
  ASSERT_TRUE(host.call("add_folder path=" + shared).contains(R"("ok":true)"))
      << host.lines().join("\n").toStdString();
  std::string offeredId;
  ASSERT_TRUE(eventually([&] {
    for (const OfferedFolder& f : model.snap().offeredList())
      if (f.label == "Recipes") offeredId = f.id;
    return !offeredId.empty();
  }, 90s));
  QQuickItem* offered = ui::waitFor(w, QString::fromStdString("offered-" + offeredId), 30000);
  ASSERT_TRUE(offered);
  QQuickItem* syncHere = nullptr;
  ASSERT_TRUE(eventually([&] {
    syncHere = ui::find(w, QString::fromStdString("syncHere-" + offeredId));
    return syncHere && syncHere->isEnabled();
  }, 90s));
  ASSERT_TRUE(ui::click(syncHere));
  const QString place = tmp_.path() + "/home/Recipes";
  ASSERT_TRUE(ui::type(ui::waitFor(w, "joinPath"), place));
  ASSERT_TRUE(ui::click(w, "Sync Here"));
  EXPECT_TRUE(eventually([&] { return !ui::find(w, "joinTitle"); }, 30s)) << textOf(ui::find(w, "joinProblemText")).toStdString();
  EXPECT_TRUE(eventually([&] { return readFile(place + "/soup.txt") == "leeks"; }, 90s));
  EXPECT_FALSE(model.session().alert());

  // The computers page lists the other computer with its state, and removes it.
  ASSERT_TRUE(ui::click(w, "Computers"));
  ASSERT_TRUE(eventually([&] {
    for (const Device& d : model.snap().deviceList())
      if (d.id == hostId) return true;
    return false;
  }, 60s));
  ASSERT_NE(hostId, thisId);
  QQuickItem* hostRow = ui::waitFor(w, QString::fromStdString("computer-" + hostId), 30000);
  ASSERT_TRUE(hostRow);
  QQuickItem* status = hostRow->findChild<QQuickItem*>("statusText");
  ASSERT_TRUE(status);
  std::string stateText;
  for (const Device& d : model.snap().deviceList())
    if (d.id == hostId) stateText = d.text;
  EXPECT_FALSE(stateText.empty());
  EXPECT_EQ(textOf(status).toStdString(), stateText);
  EXPECT_EQ(hostRow->findChild<QQuickItem*>("platformIcon")->property("name").toString(), "server.rack");
  QQuickItem* hostName = hostRow->findChild<QQuickItem*>("computerName");
  ASSERT_TRUE(hostName);
  EXPECT_EQ(textOf(hostName), "Attic");
  test::writeShots(w, "computers-real");

  // Renamed there, the other computer's row here follows, and so does its
  // own row of itself.
  const QString renamed = "Attic Server";
  ASSERT_TRUE(host.call(QString::fromStdString(
                            nlohmann::json{{"method", "rename_device"}, {"params", {{"name", renamed.toStdString()}}}}
                                .dump()))
                  .contains(R"("ok":true)"));
  EXPECT_TRUE(eventually([&] { return textOf(hostName) == renamed; }, 30s)) << textOf(hostName).toStdString();
  auto ownRowName = [&] {
    nlohmann::json snap = nlohmann::json::parse(host.call("snapshot").toStdString(), nullptr, false);
    if (!snap.is_object() || !snap.contains("result") || !snap["result"].contains("devices")) return std::string();
    for (const auto& d : snap["result"]["devices"])
      if (d.is_object() && d.value("id", "") == hostId) return d.value("name", "");
    return std::string();
  };
  EXPECT_TRUE(eventually([&] { return ownRowName() == renamed.toStdString(); }, 30s)) << ownRowName();

  ASSERT_TRUE(ui::choose(w, hostRow->findChild<QQuickItem*>("computerMenu"), "Remove"));
  ASSERT_TRUE(ui::click(ui::waitFor(w, "alertConfirm")));
  ASSERT_TRUE(eventually([&] {
    for (const Device& d : model.snap().deviceList())
      if (d.id == hostId) return false;
    return ui::find(w, QString::fromStdString("computer-" + hostId)) == nullptr;
  }, 60s));
  EXPECT_FALSE(model.session().alert()) << model.session().alert()->title.toStdString();
  // The other computer hears that it was removed.
  EXPECT_TRUE(eventually([&] { return host.call("snapshot").contains(R"("removed":true)"); }, 30s));
  host.stop();
}

}  // namespace
}  // namespace tdx::app
