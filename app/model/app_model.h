// The application's single state model: it opens the core, keeps the latest
// snapshot fresh through the "core-pump" thread, keeps the recovered files,
// the selected page and the one pending alert, runs the views' actions in the
// background and derives the status texts and tones the views show.
//
// Every field lives on the main thread; the pump and the action tasks only
// fetch from the core and hand their results back to it. The model owns both
// and joins them when it stops or goes away.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QObject>
#include <QString>
#include <QThreadPool>
#include <QVariant>

#include "app/client/records.h"
#include "app/support/clock.h"
#include "app/support/crash.h"

namespace tdx::app {

enum class Tone { good, busy, waiting, off, problem };
const char* toneName(Tone t);

enum class Page { folders, devices, recovered, account };
struct PageInfo {
  Page page;
  const char* raw;
  const char* title;
  const char* symbol;
};
const std::vector<PageInfo>& allPages();
std::optional<Page> pageFromRaw(const std::string& raw);

struct AlertInfo {
  QString id;  // fresh for every alert made
  QString title, message;
  std::optional<QString> confirm;
  QString cancel = "Cancel";
  bool destructive = false;
  std::function<void()> action;
};

struct ModelSettings {
  std::chrono::milliseconds waitFor{1000};    // one pump wait in the core
  std::chrono::milliseconds idleFetch{5000};  // fetch anyway after this long without a change
  CrashSettings crash;
};

class CrashNotices;
class Updates;

class AppModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString statusLine READ statusLineText NOTIFY snapChanged)
  Q_PROPERTY(QString statusTone READ statusToneName NOTIFY snapChanged)
  Q_PROPERTY(QString menuBarSymbol READ menuBarSymbolText NOTIFY snapChanged)
  Q_PROPERTY(bool signedIn READ signedIn NOTIFY snapChanged)
  Q_PROPERTY(QString deviceName READ deviceNameText NOTIFY snapChanged)
  Q_PROPERTY(QVariantList folderRows READ folderRows NOTIFY snapChanged)
  Q_PROPERTY(QString startError READ startErrorText NOTIFY startErrorChanged)
  Q_PROPERTY(QString page READ pageName WRITE setPageName NOTIFY pageChanged)
  Q_PROPERTY(QVariant alert READ alertValue NOTIFY alertChanged)

 public:
  using Settings = ModelSettings;

  explicit AppModel(Settings settings = {}, Clock* clock = &Clock::real(), QObject* parent = nullptr);
  ~AppModel() override;

  static AppModel& shared();

  // The data directory: TDX_DATA when set and not empty, else "Tandrelle" in
  // the user's data folder, moved there from "Tandrelle+" when only that exists.
  static std::string dataDirFromEnvironment();
  static std::string moveDataDir(const std::string& oldDir, const std::string& newDir);

  void start();
  void stop();
  Q_INVOKABLE void refresh();
  void reloadRecovered();
  void apply(const Snapshot& snap);

  using Work = std::function<CoreResult<void>()>;
  void run(Work work, std::function<void()> then = {}, const QString& title = "That didn't work");
  void show(const QString& title, const QString& message);
  void confirm(const QString& title, const QString& message, const QString& confirmLabel,
               std::function<void()> action, bool destructive = false, const QString& cancelLabel = "Cancel");
  // The alert's buttons: each acts only on the alert still shown, so an
  // alert that replaced it survives.
  Q_INVOKABLE void dismissAlert(const QString& id);
  Q_INVOKABLE void confirmAlert(const QString& id);

  Tone tone(const Folder& f) const;
  Tone tone(const Device& d) const;
  std::string text(const Device& d) const;
  std::string detail(const Folder& f) const;
  std::vector<Device> sortedDevices() const;
  std::string statusLine() const;
  Tone statusTone() const;
  std::string menuBarSymbol() const;

  const Snapshot& snap() const { return snap_; }
  const std::vector<RecoveredFile>& recovered() const { return recovered_; }
  const std::optional<std::string>& startError() const { return startError_; }
  const std::optional<AlertInfo>& alert() const { return alert_; }
  Page page() const { return page_; }
  void setPage(Page p);
  const std::string& dataDir() const { return dataDir_; }
  const std::optional<std::string>& service() const { return service_; }
  bool pumpRunning() const { return pump_.joinable(); }
  Updates& updates() { return *updates_; }
  Clock::Mono startedAt() const { return startedAt_; }

  QString statusLineText() const { return QString::fromStdString(statusLine()); }
  QString statusToneName() const { return toneName(statusTone()); }
  QString menuBarSymbolText() const { return QString::fromStdString(menuBarSymbol()); }
  bool signedIn() const { return snap_.signedIn; }
  QString deviceNameText() const { return QString::fromStdString(snap_.deviceName); }
  QVariantList folderRows() const;
  QString startErrorText() const { return QString::fromStdString(startError_.value_or("")); }
  QString pageName() const;
  void setPageName(const QString& raw);
  QVariant alertValue() const;

 signals:
  void snapChanged();
  void recoveredChanged();
  void startErrorChanged();
  void pageChanged();
  void alertChanged();
  // Something the user must see now, such as a hang notice, wants the main window.
  void mainWindowWanted();

 private:
  void pumpLoop();

  Settings settings_;
  Clock* clock_;
  Clock::Mono startedAt_;
  std::string dataDir_;
  std::optional<std::string> service_;

  Snapshot snap_;
  std::vector<RecoveredFile> recovered_;
  std::optional<std::string> startError_;
  Page page_ = Page::folders;
  std::optional<AlertInfo> alert_;

  bool started_ = false;
  bool closed_ = false;
  std::thread pump_;
  std::atomic<bool> pumpCancelled_{false};
  QThreadPool actions_;  // the background work of run(); waited for on destruction
  CrashNotices* notices_ = nullptr;  // a child, from a successful start on
  std::unique_ptr<Updates> updates_;
};

}  // namespace tdx::app
