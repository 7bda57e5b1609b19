// The update controller of the website edition. The core checks the signed
// list of releases and offers a newer one in the snapshot; this controller
// asks the core to start those checks, has the core download and verify the
// offered Debian package when the user's mode says so ("auto" by itself,
// "tell" on "Update Now", "off" never), and hands a verified package to the
// desktop's package installer, which installs it through the system's
// package manager. A package whose check failed is removed and never handed
// over.
//
// Owned by the state model. Main thread only; downloads run on a thread of
// its own and report back to the main thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include "app/client/records.h"
#include "app/support/handoff.h"

class QQmlEngine;
class QJSEngine;

namespace tdx::app {

class AppModel;

// Opens a downloaded package with the desktop's default handler for it (the
// software installer); tests put a stand-in in its place.
class PackageInstaller {
 public:
  virtual ~PackageInstaller() = default;
  // False when nothing could open it.
  virtual bool open(const QString& path) = 0;
  static PackageInstaller& desktop();
};

class Updates : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QString line READ line NOTIFY changed)
  Q_PROPERTY(bool canUpdateNow READ canUpdateNow NOTIFY changed)

 public:
  enum class Stage { none, offered, downloading, ready, handedOver, failed };

  Updates(AppModel& model, std::string downloadDir);
  ~Updates() override;
  // The views' singleton: the updates of the engine's model.
  static Updates* create(QQmlEngine* qml, QJSEngine* js);

  // Whether this build has in-app updates: the Linux build is the website edition.
  static bool supported() { return true; }
  // The version sent with "start_update_checks": the project's own.
  static std::string current();
  // The offer's text for a snapshot: "Tandrelle 2.1 is available.", or none.
  static std::optional<std::string> offerLine(const Snapshot& snap);
  // TDX_APPCAST, when set, is the signed list's address: the core reads it
  // as TDX_MANIFEST. Called first thing in the process, before any thread
  // could read the environment.
  static void feedAddressFromEnvironment();
  // What this machine downloads: os "linux", this build's architecture, kind "deb".
  static Params downloadParams(const std::string& dir);

  // Once per process: starts the core's checks and takes the mode.
  void start(const std::string& mode);
  // Sends "set_update_mode"; on success the mode takes effect on the main
  // thread. Any thread may call it (the account page runs it as an action).
  CoreResult<void> set(const std::string& mode);
  Q_INVOKABLE void updateNow();

  // The line the About window and the account page show; empty for none.
  QString line() const;
  bool canUpdateNow() const;
  Stage stage() const { return stage_; }
  const std::string& mode() const { return mode_; }
  const std::string& error() const { return error_; }
  bool started() const { return started_; }

  void setInstaller(PackageInstaller* installer) { installer_ = installer; }
  // Where "Update Now" leads when no checks run.
  void setDownloadPage(const QUrl& url) { downloadPage_ = url; }

 signals:
  void changed();

 private:
  void applyMode(const std::string& mode);
  void snapshotChanged();
  void download();
  void downloaded(const std::string& version, CoreResult<DownloadedUpdate> result);
  void handOver();
  void fail(const std::string& why);
  // The offered file this machine takes: its SHA-256 as the list gives it.
  std::optional<std::string> expectedDigest() const;
  bool matches(const std::string& path) const;
  void setStage(Stage s);

  AppModel& model_;
  std::string dir_;
  PackageInstaller* installer_;
  bool started_ = false;
  std::string mode_ = "tell";
  std::optional<Snapshot::UpdateOffer> offer_;  // the offer the stage is about
  Stage stage_ = Stage::none;
  std::string path_;   // the verified package once ready
  std::string error_;  // why the last download failed
  bool handOverWhenReady_ = false;
  QUrl downloadPage_;
  WorkPool downloads_;
};

}  // namespace tdx::app
