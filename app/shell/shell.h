// The application shell: the four scenes (main window, About, Licences and
// the tray panel), the application menu, the tray icon, and the rules for
// starting, stopping, closing and reopening. It starts the state model once
// the event loop runs and stops it exactly once when the application quits.
// Closing the last window never quits. Main thread only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QtQml/qqmlregistration.h>

#include "app/support/file_manager.h"
#include "app/support/folder_chooser.h"
#include "app/support/folder_icons.h"
#include "app/support/scope.h"
#include <QStringList>

class QLocalServer;
class QSystemTrayIcon;

namespace tdx::app {

class AppModel;
class PageSelection;
namespace MenuBarStay {
struct Texts;
}

class Shell : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(bool trayAvailable READ trayAvailable CONSTANT)
  // The account page's switch for what closing the main window means.
  Q_PROPERTY(QString keepTitle READ keepTitle CONSTANT)
  Q_PROPERTY(QString keepExplanation READ keepExplanation CONSTANT)
  Q_PROPERTY(bool openAtLogin READ openAtLogin NOTIFY openAtLoginChanged)
  Q_PROPERTY(QString version READ version CONSTANT)
  Q_PROPERTY(QString notices READ notices CONSTANT)
  // The main window's title: the page shown on the signed-in screen, else the application's name.
  Q_PROPERTY(QString mainTitle READ mainTitle NOTIFY mainTitleChanged)
  // The main window has drawn its first frame and what comes later may be
  // made ahead, in the frames' spare time.
  Q_PROPERTY(bool settled READ settled NOTIFY settledChanged)

 public:
  struct Options {
    bool useTray = true;
    // The keep-running question; empty asks with a modal message box.
    std::function<bool()> askKeep;
    // Name of the local socket through which a second start reopens this
    // one; empty: no such socket.
    QString instanceName;
    // The desktop services the views use; empty: the desktop's own.
    std::unique_ptr<FolderChooser> chooser;
    std::unique_ptr<FolderIconSource> icons;
    std::unique_ptr<FileManager> files;
    // Where the notices file is looked for; empty: the installation's place.
    QStringList noticesFrom = {};
    // The tray panel and the model's start wait for the main window's first
    // frame, or this long when the window draws none (hidden, never exposed).
    std::chrono::milliseconds firstFrameWait{1000};
  };

  Shell(AppModel& model, Options options);
  ~Shell() override;
  static Shell* create(QQmlEngine* qml, QJSEngine* js);

  // The local socket's path for a data directory and this user: in the
  // user's runtime folder, else in the temporary folder.
  static QString instanceNameFor(const std::string& dataDir);
  // Asks a running copy of this user's to show itself; true when one answered.
  static bool reopenRunning(const QString& instanceName);
  // SIGTERM and SIGINT quit through the event loop, so the core closes.
  static void quitOnSignals();

  void launch();

  Q_INVOKABLE void openMain();
  Q_INVOKABLE void openAbout();
  Q_INVOKABLE void openLicences();
  Q_INVOKABLE void openPrivacy();
  // One of the About window's pages: "help", "support" or "privacy".
  Q_INVOKABLE void openAboutLink(const QString& name);
  Q_INVOKABLE void togglePanel();
  Q_INVOKABLE void quit();
  Q_INVOKABLE void mainWindowClosed();
  Q_INVOKABLE bool setOpenAtLogin(bool on);
  // The application was started again while this copy runs.
  void reopen();

  bool trayAvailable() const { return hasTray_; }
  // What the keep-running question and switch say, with or without a tray.
  const MenuBarStay::Texts& keepTexts() const;
  QString keepTitle() const;
  QString keepExplanation() const;
  bool openAtLogin() const;
  QString version() const;
  QString notices() const;
  // The main window is shown and the application counts as a regular one.
  bool regular() const { return regular_; }
  bool settled() const { return !prepared_.empty(); }
  QString mainTitle() const { return mainTitle_; }

  QQuickWindow* mainWindow() const { return main_; }
  QQuickWindow* aboutWindow() const { return about_; }
  QQuickWindow* licencesWindow() const { return licences_; }
  QQuickWindow* panel() const { return panel_; }
  QQmlApplicationEngine& engine() { return engine_; }
  FolderIcons& folderIcons() { return *icons_; }
  // The page the main window shows; the title follows it.
  PageSelection& pages() { return *pages_; }

 signals:
  void openAtLoginChanged();
  void settledChanged();
  void mainTitleChanged();

 private slots:
  void mainWindowClosing();

 private:
  QQuickWindow* load(const char* file);
  void prepareAhead();
  void bringForward(QQuickWindow* w);
  void stopModel();
  void updateTrayIcon();
  void updateTitle();
  void afterFirstFrame();
  void ensurePanel();

  AppModel& model_;
  Options options_;
  std::unique_ptr<FolderIcons> icons_;
  std::unique_ptr<PageSelection> pages_;
  Scope scope_;
  QQmlApplicationEngine engine_;
  QPointer<QQuickWindow> main_, about_, licences_, panel_;
  bool hasTray_ = false;
  QSystemTrayIcon* tray_ = nullptr;
  QString traySymbol_;
  QString mainTitle_ = "Tandrelle";
  QLocalServer* server_ = nullptr;
  bool regular_ = true;
  bool stopped_ = false;
  bool afterFirstFrame_ = false;
  std::vector<QQmlComponent*> prepared_;  // kept, so their types stay loaded
};

// Where the tray panel opens: at the tray icon when the desktop tells where
// that is, else at the top right of the screen; always inside the screen's
// free area.
QPoint panelPosition(const QRect& tray, const QRect& screen, const QSize& panel);

// The tray icon for a status symbol, drawn rather than read from a theme.
QIcon trayIcon(const QString& symbol);

}  // namespace tdx::app
