// The desktop application: one process per user and data directory; a second
// start shows the running copy's window and ends.
#include <cstdlib>
#include <cstring>

#include <QApplication>
#include <QIcon>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>

#include "app/client/core.h"
#include "app/model/app_model.h"
#include "app/model/updates.h"
#include "app/shell/shell.h"
#include "app/support/crash.h"
#include "app/tooling/tool_runs.h"

Q_IMPORT_QML_PLUGIN(TandrellePlugin)

int main(int argc, char** argv) {
  tdx::app::Updates::feedAddressFromEnvironment();
  // A copy that the hang watchdog replaced may still be ending.
  tdx::app::Crash::waitForStuckCopy(std::vector<std::string>(argv, argv + argc));
  QApplication app(argc, argv);
  QCoreApplication::setOrganizationName("Tandrelle");
  QCoreApplication::setApplicationName("Tandrelle");
  QGuiApplication::setApplicationDisplayName("Tandrelle");
  QGuiApplication::setDesktopFileName("tandrelle");
  QGuiApplication::setWindowIcon(QIcon::fromTheme("tandrelle", QIcon(":/tandrelle/tandrelle.svg")));
  tdx::app::prepareToolRuns();
  // The tests run the program with the check that its interface never waits on the core.
  if (const char* check = std::getenv("TDX_CHECK_INTERFACE_THREAD"); check && std::strcmp(check, "1") == 0)
    tdx::app::Core::forbidWaitsOnThisThread();

  tdx::app::AppModel& model = tdx::app::AppModel::shared();
  QString instance = tdx::app::Shell::instanceNameFor(model.session().dataDir());
  if (tdx::app::Shell::reopenRunning(instance)) return 0;

  tdx::app::Shell::quitOnSignals();
  tdx::app::Shell shell(model, {.useTray = true, .askKeep = {}, .instanceName = instance});
  shell.launch();
  tdx::app::startToolRuns(model, shell);
  return app.exec();
}
