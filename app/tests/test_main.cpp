// Every application test runs inside one QApplication, headless, with a
// home, settings and data folder of its own.
#include <stdlib.h>

#include <QApplication>
#include <QLocale>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>

#include <gtest/gtest.h>

#include "app/client/core.h"

Q_IMPORT_QML_PLUGIN(TandrellePlugin)

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QTemporaryDir root;
  for (const char* sub : {"home", "config", "data"}) QDir(root.path()).mkpath(sub);
  setenv("HOME", qPrintable(root.path() + "/home"), 1);
  setenv("XDG_CONFIG_HOME", qPrintable(root.path() + "/config"), 1);
  setenv("XDG_DATA_HOME", qPrintable(root.path() + "/data"), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  setenv("QT_QUICK_BACKEND", "software", 0);
  unsetenv("TDX_DATA");
  unsetenv("TDX_SERVICE");
  unsetenv("APP_SANDBOX_CONTAINER_ID");
  QApplication app(argc, argv);
  QCoreApplication::setOrganizationName("Tandrelle");
  QCoreApplication::setApplicationName("TandrelleTest");
  // The interface thread never waits on the core: a test whose code under
  // test does ends at once, with the request named.
  tdx::app::Core::forbidWaitsOnThisThread();
  return RUN_ALL_TESTS();
}
