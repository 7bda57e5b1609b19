// The autostart entry, the keep-running choice and the fixed addresses.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QUrl>

#include "app/support/desktop.h"
#include "app/support/file_manager.h"
#include "app/tests/app_test_util.h"

namespace tdx::app {
namespace {

TEST(LoginItem, WritesAndRemovesTheAutostartEntry) {
  ASSERT_TRUE(LoginItem::set(false));
  EXPECT_FALSE(LoginItem::isEnabled());
  EXPECT_FALSE(LoginItem::needsApproval());
  ASSERT_TRUE(LoginItem::set(true));
  EXPECT_TRUE(LoginItem::isEnabled());
  EXPECT_FALSE(LoginItem::needsApproval());
  QFile f(QString::fromStdString(LoginItem::entryPath()));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  QByteArray text = f.readAll();
  EXPECT_TRUE(text.startsWith("[Desktop Entry]\n"));
  // The leading newline ties the match to the start of a line, so a key such as GenericName cannot
  // satisfy it.
  EXPECT_TRUE(text.contains("\nName=Tandrelle\n"));
  f.close();
  EXPECT_TRUE(LoginItem::entryPath().find("/config/autostart/tandrelle.desktop") != std::string::npos);
  ASSERT_TRUE(LoginItem::set(false));
  EXPECT_FALSE(LoginItem::isEnabled());
}

TEST(LoginItem, ExecLineQuoting) {
  EXPECT_EQ(LoginItem::execLine("/opt/tandrelle/tandrelle"), "\"/opt/tandrelle/tandrelle\"");
  // A percent sign is doubled because a single one starts a field code in Exec. The quote and the
  // dollar get a backslash, which is itself doubled because the file's string escapes are undone
  // before the Exec quoting is read: a"b$c is written a\\"b\\$c.
  EXPECT_EQ(LoginItem::execLine("/my apps/100%/a\"b$c"), R"("/my apps/100%%/a\\"b\\$c")");
  // A line break in the path stays inside the Exec line.
  EXPECT_EQ(LoginItem::execLine("/opt/a\nHidden=true\r\t/t"), R"("/opt/a\nHidden=true\r\t/t")");
}

TEST(MenuBarStay, AsksOnceThenFollowsTheChoice) {
  MenuBarStay::setChoice(std::nullopt);
  int asked = 0, kept = 0, quit = 0;
  bool answer = true;
  // The hooks capture by reference, so changing `answer` later changes what these same hooks
  // reply.
  MenuBarStay::Hooks hooks{[&] {
                             ++asked;
                             return answer;
                           },
                           [&] { ++kept; }, [&] { ++quit; }};
  // The first close asks and stores the yes; the second finds it stored. Both run the second hook,
  // hence one question and two keeps.
  MenuBarStay::windowClosed(hooks);
  MenuBarStay::windowClosed(hooks);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(kept, 2);
  EXPECT_EQ(MenuBarStay::choice(), true);

  MenuBarStay::setChoice(std::nullopt);  // the account page can bring the question back
  answer = false;
  MenuBarStay::windowClosed(hooks);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(quit, 1);
  MenuBarStay::windowClosed(hooks);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(quit, 2);

  QSettings().setValue("KeepInMenuBar", "maybe");
  // This tests that the optional is empty, not that the choice is no: a stored no would hold a
  // value and fail here.
  EXPECT_FALSE(MenuBarStay::choice());
  MenuBarStay::setChoice(std::nullopt);
}

TEST(Links, Paths) {
  EXPECT_EQ(Links::privacy().toString(), "https://rendezvous.tandrelle.app/privacy");
  EXPECT_EQ(Links::otherDevices().path(), "/download");
}

// Without a file manager on the bus, the folder opens with the desktop's
// default handler, started from the file manager's own thread.
TEST(DesktopFileManager, FallsBackToTheDefaultHandler) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString opened = dir.filePath("opened.txt");
  QFile script(dir.filePath("xdg-open"));
  ASSERT_TRUE(script.open(QIODevice::WriteOnly));
  // Each call appends its first argument and a newline, so counting newlines counts the calls.
  script.write(QString("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '%1'\n").arg(opened).toUtf8());
  script.close();
  ASSERT_TRUE(script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
  const QByteArray path = qgetenv("PATH"), bus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
  // Placed in front, the script is found before any real xdg-open.
  qputenv("PATH", dir.path().toUtf8() + ":" + path);
  // No socket exists at this path, so connecting to the bus fails and the fallback has to run.
  qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.filePath("no-bus").toUtf8());

  const QString photos = dir.filePath("My Photos");
  ASSERT_TRUE(QDir().mkpath(photos));
  auto readOpened = [&] {
    QFile f(opened);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  };
  {
    DesktopFileManager files;
    // The photo is never created; the fallback opens the folder around it, so both calls log the
    // same URL.
    files.reveal((photos + "/beach.jpg").toStdString());
    files.open(photos.toStdString());
    EXPECT_TRUE(test::eventually([&] { return readOpened().count('\n') == 2; }));
  }
  const QString url = QUrl::fromLocalFile(photos).toEncoded();
  EXPECT_EQ(readOpened(), url + "\n" + url + "\n");

  qputenv("PATH", path);
  if (bus.isEmpty()) qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  else qputenv("DBUS_SESSION_BUS_ADDRESS", bus);
}

}  // namespace
}  // namespace tdx::app
