// The autostart entry, the keep-running choice and the fixed addresses.
#include <gtest/gtest.h>

#include <QFile>
#include <QSettings>

#include "app/shell/desktop.h"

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
  EXPECT_TRUE(text.contains("\nName=Tandrelle\n"));
  f.close();
  EXPECT_TRUE(LoginItem::entryPath().find("/config/autostart/tandrelle.desktop") != std::string::npos);
  ASSERT_TRUE(LoginItem::set(false));
  EXPECT_FALSE(LoginItem::isEnabled());
}

TEST(LoginItem, ExecLineQuoting) {
  EXPECT_EQ(LoginItem::execLine("/opt/tandrelle/tandrelle"), "\"/opt/tandrelle/tandrelle\"");
  EXPECT_EQ(LoginItem::execLine("/my apps/100%/a\"b$c"), R"("/my apps/100%%/a\\"b\\$c")");
}

TEST(MenuBarStay, AsksOnceThenFollowsTheChoice) {
  MenuBarStay::setChoice(std::nullopt);
  int asked = 0, kept = 0, quit = 0;
  bool answer = true;
  MenuBarStay::Hooks hooks{[&] {
                             ++asked;
                             return answer;
                           },
                           [&] { ++kept; }, [&] { ++quit; }};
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
  EXPECT_FALSE(MenuBarStay::choice());
  MenuBarStay::setChoice(std::nullopt);
}

TEST(Links, Paths) {
  EXPECT_EQ(Links::privacy().toString(), "https://rendezvous.tandrelle.app/privacy");
  EXPECT_EQ(Links::otherDevices().path(), "/download");
}

}  // namespace
}  // namespace tdx::app
