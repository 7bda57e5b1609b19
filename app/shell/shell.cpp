#include "app/shell/shell.h"

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <QApplication>
#include <QCryptographicHash>
#include <QCursor>
#include <QDesktopServices>
#include <QDir>
#include <QIcon>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQuickStyle>
#include <QScreen>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>

#include "app/client/core.h"
#include "app/model/app_model.h"
#include "app/model/updates.h"
#include "app/shell/page_selection.h"
#include "app/support/accessible_controls.h"
#include "app/support/desktop.h"
#include "app/support/file_icons.h"
#include "app/support/symbols.h"
#include "app/support/theme.h"
#include "app/support/notices.h"
#include "app/support/tooling.h"

namespace tdx::app {

namespace {

bool askKeepWithMessageBox(const MenuBarStay::Texts& texts) {
  QMessageBox box;
  box.setIcon(QMessageBox::Question);
  box.setText(texts.question);
  box.setInformativeText(texts.explanation);
  QPushButton* keep = box.addButton(texts.keepButton, QMessageBox::AcceptRole);
  box.addButton(texts.quitButton, QMessageBox::RejectRole);
  box.setDefaultButton(keep);
  box.exec();
  return box.clickedButton() == keep;
}

// The views' attached tool tips are one shared ToolTip per engine, made from
// the style's, which lays its text out as rich text: a name or label from
// another device there would be read as markup, and an image in it fetched
// from an address that device chose. Made plain here, once for all of them.
void plainToolTips(QQmlEngine& engine) {
  QQmlComponent probe(&engine);
  probe.setData("import QtQuick\nimport QtQuick.Controls\nItem { readonly property QtObject tip: ToolTip.toolTip }",
                QUrl());
  std::unique_ptr<QObject> item(probe.create());
  QObject* tip = item ? item->property("tip").value<QObject*>() : nullptr;
  QObject* text = tip ? tip->property("contentItem").value<QObject*>() : nullptr;
  if (!text || !text->setProperty("textFormat", int(Qt::PlainText))) qWarning("tool tips could not be made plain text");
}

int signalPipe[2] = {-1, -1};

void onSignal(int) {
  char c = 1;
  [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &c, 1);
}

}  // namespace

QIcon trayIcon(const QString& symbol) {
  QPixmap pm(64, 64);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  bool problem = symbol.startsWith("exclamationmark");
  QColor ink = problem ? QColor(0xd7, 0x3a, 0x2f) : QColor(0x4a, 0x4a, 0x4a);
  p.setPen(QPen(ink, 6, Qt::SolidLine, Qt::RoundCap));
  // Two arcs chasing each other round a circle, each with an arrow head.
  QRectF ring(10, 10, 44, 44);
  p.drawArc(ring, 20 * 16, 140 * 16);
  p.drawArc(ring, 200 * 16, 140 * 16);
  p.setBrush(ink);
  p.setPen(Qt::NoPen);
  QPainterPath head1, head2;
  head1.addPolygon(QPolygonF({QPointF(52, 20), QPointF(60, 34), QPointF(44, 34)}));
  head2.addPolygon(QPolygonF({QPointF(12, 44), QPointF(4, 30), QPointF(20, 30)}));
  p.drawPath(head1);
  p.drawPath(head2);
  if (problem) {
    p.drawRoundedRect(QRectF(28, 18, 8, 20), 3, 3);
    p.drawEllipse(QRectF(28, 41, 8, 8));
  }
  p.end();
  return QIcon(pm);
}

QPoint panelPosition(const QRect& tray, const QRect& screen, const QSize& panel) {
  // Edges counted exclusive: a panel at the right edge ends on the last pixel.
  int screenRight = screen.x() + screen.width(), screenBottom = screen.y() + screen.height();
  int x = screenRight - panel.width() - 8;
  int y = screen.y() + 8;
  if (tray.isValid()) {
    x = tray.x() + tray.width() / 2 - panel.width() / 2;
    // Under the icon of a tray at the top, over the icon of one at the bottom.
    bool low = tray.y() + tray.height() / 2 > screen.y() + screen.height() / 2;
    y = low ? tray.y() - panel.height() - 4 : tray.y() + tray.height() + 4;
  }
  return {std::clamp(x, screen.x(), std::max(screen.x(), screenRight - panel.width())),
          std::clamp(y, screen.y(), std::max(screen.y(), screenBottom - panel.height()))};
}

Shell::Shell(AppModel& model, Options options) : model_(model), options_(std::move(options)) {
  QApplication::setQuitOnLastWindowClosed(false);
  if (!options_.askKeep) options_.askKeep = [this] { return askKeepWithMessageBox(keepTexts()); };
  // Fusion draws with the application palette, which the theme sets. The
  // style is fixed once per process, before the first view loads.
  static const bool styled = [] {
    QQuickStyle::setStyle("Fusion");
    return true;
  }();
  (void)styled;
  Theme::shared();
  installAccessibleControls();
  // A recording's script looks for the folder dialog among the window's
  // popups: Qt's own, whatever the desktop would offer.
  if (!options_.chooser)
    options_.chooser = std::make_unique<DesktopFolderChooser>(
        engine_, [this]() -> QWindow* { return main_; },
        Switches::current().recording() ? DesktopFolderChooser::Kind::QtOwn : DesktopFolderChooser::Kind::Desktop);
  if (!options_.icons) options_.icons = std::make_unique<ThemeFolderIcons>();
  if (!options_.files) options_.files = std::make_unique<DesktopFileManager>();
  icons_ = std::make_unique<FolderIcons>(std::move(options_.icons));
  pages_ = std::make_unique<PageSelection>(nullptr);
  scope_ = Scope{.model = &model_,
                 .shell = this,
                 .chooser = options_.chooser.get(),
                 .icons = icons_.get(),
                 .files = options_.files.get()};
  Scope::attach(&engine_, &scope_);
  engine_.addImportPath("qrc:/qt/qml");
  plainToolTips(engine_);
  engine_.addImageProvider("symbol", new SymbolImages);
  engine_.addImageProvider("foldericon", new FolderIconImages(*icons_));
  engine_.addImageProvider("fileicon", new FileIconImages);
  connect(qApp, &QCoreApplication::aboutToQuit, this, &Shell::stopModel);
}

Shell::~Shell() {
  stopModel();
  for (QQuickWindow* w : {main_.data(), about_.data(), licences_.data(), panel_.data()})
    if (w) w->hide();
}

Shell* Shell::create(QQmlEngine*, QJSEngine* js) { return keptByOwner(qobject_cast<Shell*>(Scope::of(js).shell)); }

QString Shell::instanceNameFor(const std::string& dataDir) {
  QByteArray hash = QCryptographicHash::hash(QByteArray::fromStdString(dataDir), QCryptographicHash::Sha256);
  QString name = QString("tandrelle-%1-%2").arg(::getuid()).arg(QString::fromLatin1(hash.toHex().left(16)));
  // The user's own runtime folder, which no other user can enter; the shared
  // temporary folder only where the session names none.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') return QString::fromLocal8Bit(runtime) + "/" + name;
  return QDir::tempPath() + "/" + name;
}

bool Shell::reopenRunning(const QString& instanceName) {
  QLocalSocket socket;
  socket.connectToServer(instanceName);
  if (!socket.waitForConnected(1000)) return false;
  // Anyone can take a name in a shared folder first: only a copy of this
  // user's may make this start give way.
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::getuid())
    return false;
  socket.write("reopen\n");
  return socket.waitForBytesWritten(1000);
}

void Shell::quitOnSignals() {
  if (signalPipe[0] >= 0) return;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return;
  auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, qApp);
  QObject::connect(notifier, &QSocketNotifier::activated, qApp, [] {
    char c;
    [[maybe_unused]] ssize_t n = ::read(signalPipe[0], &c, 1);
    QCoreApplication::quit();
  });
  struct sigaction sa{};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

void Shell::launch() {
  model_.updates().setDownloadPage(Links::otherDevices());
  // Whether there is a tray is settled here, before any view reads it: a
  // tray that turns up later is used from the next start.
  hasTray_ = options_.useTray && QSystemTrayIcon::isSystemTrayAvailable();
  main_ = load("Main.qml");
  // Views made ahead are made in the main window's spare time between its
  // frames; without a controller the engine would make them all at once.
  if (main_ && !engine_.incubationController()) engine_.setIncubationController(main_->incubationController());
  // Closing hides the window; what that means is decided once it is gone.
  if (main_) connect(main_, SIGNAL(closing(QQuickCloseEvent*)), this, SLOT(mainWindowClosing()));

  if (hasTray_) {
    tray_ = new QSystemTrayIcon(this);
    tray_->setToolTip("Tandrelle");
    updateTrayIcon();
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
      if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::Context) togglePanel();
    });
    tray_->show();
  }
  connect(&model_, &AppModel::snapChanged, this, &Shell::updateTrayIcon);
  Session& session = model_.session();
  connect(&session, &Session::startErrorChanged, this, &Shell::updateTrayIcon);
  connect(&session, &Session::mainWindowWanted, this, &Shell::openMain);
  connect(pages_.get(), &PageSelection::pageChanged, this, &Shell::updateTitle);
  connect(&model_, &AppModel::signedInChanged, this, &Shell::updateTitle);
  for (auto changed : {&Session::startErrorChanged, &Session::startingChanged})
    connect(&session, changed, this, &Shell::updateTitle);
  updateTitle();

  if (!options_.instanceName.isEmpty()) {
    server_ = new QLocalServer(this);
    QLocalServer::removeServer(options_.instanceName);  // a socket left by a copy that died
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (server_->listen(options_.instanceName)) {
      connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* s = server_->nextPendingConnection()) {
          connect(s, &QLocalSocket::readyRead, this, [this, s] {
            if (s->readAll().startsWith("reopen")) reopen();
            s->disconnectFromServer();
          });
          connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
        }
      });
    }
  }

  if (main_) bringForward(main_);
  // The window first shows that Tandrelle is starting, as soon as it can:
  // the model starts (and its first snapshot builds the pages) once that is
  // drawn. The tooling runs join here later.
  if (main_) {
    connect(main_, &QQuickWindow::frameSwapped, this, &Shell::afterFirstFrame,
            Qt::ConnectionType(Qt::QueuedConnection | Qt::SingleShotConnection));
    QTimer::singleShot(options_.firstFrameWait, this, &Shell::afterFirstFrame);
  } else {
    QMetaObject::invokeMethod(this, &Shell::afterFirstFrame, Qt::QueuedConnection);
  }
}

void Shell::afterFirstFrame() {
  if (afterFirstFrame_) return;
  afterFirstFrame_ = true;
  ensurePanel();
  if (!stopped_) model_.session().start();
  // When nothing else waits: the views shown later then load without
  // holding up the frames around them.
  QTimer::singleShot(0, this, &Shell::prepareAhead);
}

void Shell::ensurePanel() {
  if (!panel_) panel_ = load("panel/TrayPanel.qml");
}

QQuickWindow* Shell::load(const char* file) {
  QQmlComponent component(&engine_, QUrl(QString("qrc:/qt/qml/Tandrelle/qml/") + file));
  QObject* object = component.create(engine_.rootContext());
  if (!object) {
    qWarning("%s", qPrintable(component.errorString()));
    return nullptr;
  }
  object->setParent(this);
  return qobject_cast<QQuickWindow*>(object);
}

void Shell::prepareAhead() {
  if (!prepared_.empty()) return;
  for (const char* file : {"root/MainView.qml", "folders/FoldersPage.qml", "computers/ComputersPage.qml",
                           "recovered/RecoveredPage.qml", "account/AccountPage.qml", "root/AlertDialog.qml",
                           "join/JoinSheet.qml"})
    prepared_.push_back(new QQmlComponent(&engine_, QUrl(QString("qrc:/qt/qml/Tandrelle/qml/") + file),
                                          QQmlComponent::Asynchronous, this));
  options_.chooser->prepare();
  emit settledChanged();
}

void Shell::bringForward(QQuickWindow* w) {
  w->show();
  w->raise();
  w->requestActivate();
}

void Shell::openMain() {
  regular_ = true;
  if (main_) bringForward(main_);
}

void Shell::openAbout() {
  if (!about_) about_ = load("About.qml");
  if (about_) bringForward(about_);
}

void Shell::openLicences() {
  if (!licences_) licences_ = load("Licences.qml");
  if (licences_) bringForward(licences_);
}

void Shell::openPrivacy() { QDesktopServices::openUrl(Links::privacy()); }

void Shell::openAboutLink(const QString& name) {
  if (auto url = AboutLinks::byName(name.toStdString())) QDesktopServices::openUrl(*url);
}

void Shell::togglePanel() {
  ensurePanel();
  if (!panel_) return;
  if (panel_->isVisible()) {
    panel_->hide();
    return;
  }
  QRect area = tray_ ? tray_->geometry() : QRect();
  QScreen* screen = QGuiApplication::screenAt(area.isValid() ? area.center() : QCursor::pos());
  if (!screen) screen = QGuiApplication::primaryScreen();
  QRect avail = screen ? screen->availableGeometry() : QRect(0, 0, 800, 600);
  panel_->setPosition(panelPosition(area, avail, panel_->size()));
  bringForward(panel_);
}

void Shell::quit() { QCoreApplication::quit(); }

void Shell::mainWindowClosing() { QMetaObject::invokeMethod(this, &Shell::mainWindowClosed, Qt::QueuedConnection); }

void Shell::mainWindowClosed() {
  if (Switches::current().toolRun()) return;
  MenuBarStay::windowClosed({
      .askKeep = options_.askKeep,
      .keepRunning = [this] { regular_ = false; },
      .quit = [this] { quit(); },
  });
}

const MenuBarStay::Texts& Shell::keepTexts() const { return MenuBarStay::texts(trayAvailable()); }
QString Shell::keepTitle() const { return keepTexts().switchTitle; }
QString Shell::keepExplanation() const { return keepTexts().switchExplanation; }

bool Shell::openAtLogin() const { return LoginItem::isEnabled(); }

bool Shell::setOpenAtLogin(bool on) {
  auto r = LoginItem::set(on);
  emit openAtLoginChanged();
  if (!r) model_.session().show("That didn't work", QString::fromStdString(r.error()));
  return r.has_value();
}

void Shell::reopen() {
  for (QQuickWindow* w : {main_.data(), about_.data(), licences_.data()})
    if (w && w->isVisible()) return;
  openMain();
}

QString Shell::version() const { return QString::fromStdString(appVersion()); }

QString Shell::notices() const {
  return options_.noticesFrom.isEmpty() ? Notices::text() : Notices::read(options_.noticesFrom);
}

void Shell::stopModel() {
  if (stopped_) return;
  stopped_ = true;
  model_.session().stop();
}

void Shell::updateTitle() {
  QString title = "Tandrelle";
  if (!model_.session().startError() && !model_.session().starting() && model_.signedIn())
    title = pages_->title();
  if (title == mainTitle_) return;
  mainTitle_ = title;
  emit mainTitleChanged();
}

void Shell::updateTrayIcon() {
  if (!tray_) return;
  QString symbol = model_.menuBarSymbol();
  if (symbol == traySymbol_) return;
  traySymbol_ = symbol;
  tray_->setIcon(trayIcon(symbol));
}

}  // namespace tdx::app
