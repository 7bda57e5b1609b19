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
#include <QPointer>
#include <QVariant>
#include <QtQml/qqml.h>

#include "app/model/computer_list.h"
#include "app/model/folder_list.h"
#include "app/model/offered_list.h"
#include "app/model/recovered_file_list.h"
#include "app/support/tone.h"
#include "app/support/clock.h"
#include "app/support/crash.h"
#include "app/support/handoff.h"

class QQmlEngine;
class QJSEngine;

namespace tdx::app {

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
  // What the views show of the snapshot as a whole: told only when one of
  // these changed, not on every snapshot.
  Q_PROPERTY(QString statusLine READ statusLineText NOTIFY summaryChanged)
  Q_PROPERTY(tdx::app::Tones::Tone statusTone READ statusTone NOTIFY summaryChanged)
  Q_PROPERTY(QString menuBarSymbol READ menuBarSymbolText NOTIFY summaryChanged)
  Q_PROPERTY(bool signedIn READ signedIn NOTIFY summaryChanged)
  Q_PROPERTY(QString deviceName READ deviceNameText NOTIFY summaryChanged)
  Q_PROPERTY(bool serviceConnected READ serviceConnected NOTIFY summaryChanged)
  Q_PROPERTY(int recoveredCount READ recoveredCount NOTIFY summaryChanged)
  // While the core opens, off the main thread.
  Q_PROPERTY(bool starting READ starting NOTIFY startingChanged)
  // The rows of the pages, changed in place on every snapshot.
  Q_PROPERTY(tdx::app::FolderList* folders READ folders CONSTANT)
  Q_PROPERTY(tdx::app::OfferedList* offered READ offered CONSTANT)
  Q_PROPERTY(tdx::app::ComputerList* computers READ computers CONSTANT)
  // The first folders, as many as the tray panel lists.
  Q_PROPERTY(tdx::app::FolderList* panelFolders READ panelFolders CONSTANT)
  // The recovered files, newest first, changed in place on every reload.
  Q_PROPERTY(tdx::app::RecoveredFileList* recovered READ recoveredRows CONSTANT)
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

  // Opens the core off the main thread (it may wait on the desktop's
  // keyring) and goes on with the rest of the start on the main thread;
  // `starting` is true until then, from the model's making on.
  void start();
  void stop();
  // Asks the core for a snapshot now, in the background; `refreshed` says
  // when it was taken. An action's own change comes with the pump.
  Q_INVOKABLE void refresh();
  // Asks for the recovered files in the background; `recoveredChanged` says
  // when they are in.
  void reloadRecovered();
  void apply(const Snapshot& snap);

  using Work = std::function<CoreResult<void>()>;
  void run(Work work, std::function<void()> then = {}, const QString& title = "That didn't work");
  void show(const QString& title, const QString& message);
  void confirm(const QString& title, const QString& message, const QString& confirmLabel,
               std::function<void()> action, bool destructive = false, const QString& cancelLabel = "Cancel");
  // A request the page waits for, run off the main thread so the window
  // keeps painting; `then` gets its outcome on the main thread, unless the
  // model went away first.
  // `context` is the object `then` belongs to: gone, `then` does not run.
  template <class T>
  void ask(QObject* context, std::function<T()> work, std::function<void(T)> then) {
    QPointer<QObject> guard(context);
    actions_.start([this, guard, work = std::move(work), then = std::move(then)]() mutable {
      auto out = std::make_shared<T>(work());
      postTo(this, [guard, out, then = std::move(then)] {
        if (guard) then(std::move(*out));
      });
    });
  }
  // Rebuilds the rows whose values depend on more than the snapshot (a
  // folder's access grant).
  void refreshRows();
  // The alert's buttons: each acts only on the alert still shown, so an
  // alert that replaced it survives.
  Q_INVOKABLE void dismissAlert(const QString& id);
  Q_INVOKABLE void confirmAlert(const QString& id);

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
  Clock& clock() const { return *clock_; }

  QString statusLineText() const { return QString::fromStdString(statusLine()); }
  QString menuBarSymbolText() const { return QString::fromStdString(menuBarSymbol()); }
  bool signedIn() const { return snap_.signedIn; }
  QString deviceNameText() const { return QString::fromStdString(snap_.deviceName); }
  bool serviceConnected() const { return snap_.service.connected; }
  int recoveredCount() const { return int(snap_.recovered); }
  bool starting() const { return starting_; }
  FolderList* folders() { return &folders_; }
  FolderList* panelFolders() { return &panelFolders_; }
  static constexpr size_t kPanelFolders = 6;
  OfferedList* offered() { return &offered_; }
  ComputerList* computers() { return &computers_; }
  RecoveredFileList* recoveredRows() { return &recoveredRows_; }
  QString startErrorText() const { return QString::fromStdString(startError_.value_or("")); }
  QString pageName() const;
  void setPageName(const QString& raw);
  QVariant alertValue() const;

 signals:
  void snapChanged();
  void summaryChanged();
  void recoveredChanged();
  void startErrorChanged();
  void pageChanged();
  void alertChanged();
  void startingChanged();
  void refreshed();
  // The start has ended, with the core open or with a start error.
  void started();
  // Something the user must see now, such as a hang notice, wants the main window.
  void mainWindowWanted();

 private:
  void pumpLoop();
  // Makes the snapshot the model's own; apply() also tells the pump.
  void take(Snapshot snap);
  // Reloads the recovered files when the snapshot counts some and the list has none.
  void retryRecovered();
  // A snapshot fetched in the background, taken unless a later one was.
  void takeFetched(Snapshot snap, uint64_t ticket);
  void setRecovered(std::vector<RecoveredFile> files);
  void finishStart();
  // Tells the views when what summaryChanged covers differs from before.
  void updateSummary();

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

  FolderList folders_, panelFolders_{kPanelFolders};
  OfferedList offered_;
  ComputerList computers_;
  RecoveredFileList recoveredRows_;
  struct Summary {
    QString statusLine, menuBarSymbol, deviceName;
    Tone statusTone = Tone::Off;
    bool signedIn = false, serviceConnected = false;
    int recovered = 0;
    bool operator==(const Summary&) const = default;
  };
  Summary summary_;

  bool started_ = false;
  // From the model's making until its start ends: before the core was even
  // asked, the window shows the start, not the sign-in screen.
  bool starting_ = true;
  bool opened_ = false;
  bool closed_ = false;
  std::thread opener_;
  std::optional<std::string> openError_;  // written by the opener before it ends
  std::optional<Snapshot> firstSnap_;     // likewise
  // Each snapshot fetch draws a ticket before it asks; the highest shown.
  std::atomic<uint64_t> fetches_{0};
  uint64_t shownFetch_ = 0;
  uint64_t recoveredAsked_ = 0, recoveredAnswered_ = 0;
  std::thread pump_;
  std::atomic<bool> pumpCancelled_{false};
  std::atomic<bool> appliedElsewhere_{false};  // a snapshot the pump did not read was applied
  WorkPool actions_;  // the background work of run(); waited for on destruction
  CrashNotices* notices_ = nullptr;  // a child, from a successful start on
  std::unique_ptr<Updates> updates_;
};

// The views' AppModel singleton: the model of the engine's scope (never
// one of its own, which a default-constructible type would otherwise get).
struct AppModelForQml {
  Q_GADGET
  QML_FOREIGN(tdx::app::AppModel)
  QML_NAMED_ELEMENT(AppModel)
  QML_SINGLETON

 public:
  static AppModel* create(QQmlEngine* qml, QJSEngine* js);
};

}  // namespace tdx::app
