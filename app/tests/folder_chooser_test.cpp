// The desktop's folder dialog as the choosers open it: a dialog that may not
// make new folders is a read-only one, and a cancelled dialog answers nothing.
#include <gtest/gtest.h>

#include <QDir>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlExpression>
#include <QQuickWindow>

#include "app/support/folder_chooser.h"
#include "app/tests/app_test_util.h"

namespace tdx::app {
namespace {

using test::eventually;

TEST(DesktopFolderChooser, NewFoldersCanBeMadeOnlyWhereTheRequestSaysSo) {
  QQmlEngine engine;
  QQuickWindow parent;
  parent.resize(800, 600);
  parent.show();
  DesktopFolderChooser chooser(engine, [&]() -> QWindow* { return &parent; });
  std::map<bool, int> options;
  for (bool canCreate : {true, false}) {
    bool answered = false;
    std::optional<std::string> folder = "unanswered";
    chooser.choose({.title = "Choose a Folder", .acceptLabel = "Choose", .startDir = QDir::tempPath().toStdString(),
                    .canCreate = canCreate},
                   [&](std::optional<std::string> f) {
                     answered = true;
                     folder = std::move(f);
                   });
    QObject* dialog = nullptr;
    for (QObject* o : engine.children())
      if (o->property("canCreate").isValid()) dialog = o;
    ASSERT_TRUE(dialog) << canCreate;
    EXPECT_EQ(dialog->property("canCreate").toBool(), canCreate);
    // The options as the dialog's own QML reads them, a number there.
    QQmlExpression read(qmlContext(dialog), dialog, "options | 0");
    options[canCreate] = read.evaluate().toInt();
    EXPECT_FALSE(read.hasError()) << read.error().toString().toStdString();
    QMetaObject::invokeMethod(dialog, "reject");
    ASSERT_TRUE(eventually([&] { return answered; }));
    EXPECT_EQ(folder, std::nullopt);
  }
  EXPECT_EQ(options[true], 0) << "a plain dialog";
  EXPECT_NE(options[false], 0) << "a read-only dialog";
}

// A recording's script finds the dialog among the window's popups: it asks
// for Qt's own, whatever the desktop's platform theme would offer.
TEST(DesktopFolderChooser, QtsOwnDialogIsAskedForOnlyWhereTheChooserSaysSo) {
  QQmlEngine engine;
  QQuickWindow parent;
  parent.resize(800, 600);
  parent.show();
  using Kind = DesktopFolderChooser::Kind;
  for (Kind kind : {Kind::Desktop, Kind::QtOwn}) {
    DesktopFolderChooser chooser(engine, [&]() -> QWindow* { return &parent; }, kind);
    bool answered = false;
    chooser.choose({.title = "Choose a Folder", .acceptLabel = "Choose", .startDir = QDir::tempPath().toStdString()},
                   [&](std::optional<std::string>) { answered = true; });
    QObject* dialog = nullptr;
    for (QObject* o : engine.children())
      if (o->property("canCreate").isValid()) dialog = o;
    ASSERT_TRUE(dialog);
    QQmlExpression read(qmlContext(dialog), dialog, "(options & FolderDialog.DontUseNativeDialog) != 0");
    EXPECT_EQ(read.evaluate().toBool(), kind == Kind::QtOwn);
    EXPECT_FALSE(read.hasError()) << read.error().toString().toStdString();
    QMetaObject::invokeMethod(dialog, "reject");
    ASSERT_TRUE(eventually([&] { return answered; }));
  }
}

}  // namespace
}  // namespace tdx::app
