#include "app/model/app_model.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <QCoreApplication>
#include <QStandardPaths>
#include <QUuid>
#include <QVariantMap>

#include "app/client/snapshot_reader.h"
#include "app/model/crash_notices.h"
#include "app/model/updates.h"
#include "app/support/folder_access.h"
#include "app/support/format.h"
#include "app/support/scope.h"

namespace tdx::app {

const std::vector<PageInfo>& allPages() {
  static const std::vector<PageInfo> pages = {
      {Page::folders, "folders", "Folders", "folder"},
      {Page::devices, "devices", "Computers", "desktopcomputer"},
      {Page::recovered, "recovered", "Recovered Files", "clock.arrow.circlepath"},
      {Page::account, "account", "Account", "person.crop.circle"},
  };
  return pages;
}

std::optional<Page> pageFromRaw(const std::string& raw) {
  for (const PageInfo& p : allPages())
    if (raw == p.raw) return p.page;
  return std::nullopt;
}

namespace {

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

AppModel::AppModel(Settings settings, Clock* clock, QObject* parent)
    : QObject(parent),
      settings_(settings),
      clock_(clock),
      startedAt_(clock->mono()) {
  dataDir_ = dataDirFromEnvironment();
  if (const char* s = std::getenv("TDX_SERVICE")) service_ = s;
  updates_ = std::make_unique<Updates>(*this, dataDir_ + "/updates");
}

AppModel::~AppModel() {
  stop();
  delete notices_;
  actions_.waitForDone();
  updates_.reset();
}

AppModel& AppModel::shared() {
  static AppModel* model = new AppModel();  // lives until the process ends
  return *model;
}

AppModel* AppModelForQml::create(QQmlEngine*, QJSEngine* js) { return keptByOwner(Scope::of(js).model); }

std::string AppModel::dataDirFromEnvironment() {
  if (const char* d = std::getenv("TDX_DATA"); d && *d) return d;
  std::string base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation).toStdString();
  return moveDataDir(base + "/Tandrelle+", base + "/Tandrelle");
}

std::string AppModel::moveDataDir(const std::string& oldDir, const std::string& newDir) {
  if (exists(newDir)) return newDir;
  if (!exists(oldDir)) return newDir;
  return std::rename(oldDir.c_str(), newDir.c_str()) == 0 ? newDir : oldDir;
}

void AppModel::start() {
  if (started_) return;
  started_ = true;
  FolderAccess::restoreAll();
  starting_ = true;
  emit startingChanged();
  // The first snapshot is read here too, so the window goes from the start
  // straight to the screen the snapshot calls for.
  opener_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "core-open");
    auto opened = Core::open(dataDir_, service_);
    if (!opened) {
      openError_ = opened.error().message;  // read after the join
    } else if (auto first = Core::call<Snapshot>("snapshot")) {
      firstSnap_ = std::move(*first);
    }
    postTo(this, [this] { finishStart(); });
  });
}

void AppModel::finishStart() {
  if (opener_.joinable()) opener_.join();
  if (!starting_) return;  // stopped meanwhile
  starting_ = false;
  if (openError_) {
    startError_ = openError_;
    emit startErrorChanged();
    emit snapChanged();  // the status line now reads "Could not start"
    updateSummary();
    emit startingChanged();
    emit started();
    return;
  }
  opened_ = true;
  Crash::install(dataDir_);
  notices_ = new CrashNotices(*this, settings_.crash.liveEvery);
  notices_->start();
  Crash::test(settings_.crash.testDelay);
  if (firstSnap_) {
    apply(*std::exchange(firstSnap_, std::nullopt));
    std::vector<std::string> keep;
    for (const Folder& f : snap_.folderList()) keep.push_back(f.path);
    FolderAccess::prune(keep);
  }
  updates_->start(snap_.updateMode());
  pumpCancelled_ = false;
  pump_ = std::thread([this] { pumpLoop(); });
  emit startingChanged();
  emit started();
}

void AppModel::pumpLoop() {
  pthread_setname_np(pthread_self(), "core-pump");
  Crash::ensureSignalStack();
  // A background thread: it must never compete with the interface.
  setpriority(PRIO_PROCESS, pid_t(::syscall(SYS_gettid)), 10);
  std::optional<Clock::Mono> lastFetch;  // none yet: the first pass fetches
  std::string lastText;                   // the last snapshot read, as the core wrote it
  SnapshotReader reader;
  while (!pumpCancelled_) {
    bool changed = Core::wait(int32_t(settings_.waitFor.count()));
    if (pumpCancelled_) break;
    if (!changed) changed = !lastFetch || clock_->mono() - *lastFetch > settings_.idleFetch;
    if (!changed) continue;
    lastFetch = clock_->mono();
    const uint64_t ticket = ++fetches_;
    auto text = Core::callText("snapshot");
    if (!text) continue;
    // A snapshot applied by other code since: the next one is read whatever it says.
    if (appliedElsewhere_.exchange(false)) lastText.clear();
    if (*text == lastText) {
      // Nothing new to read; the rows still follow the time ("last seen"),
      // and a recovered list that failed to load is tried again.
      postTo(this, [this] {
        refreshRows();
        retryRecovered();
      });
      continue;
    }
    auto snap = reader.read(*text);
    if (!snap) continue;
    lastText = std::move(*text);
    postTo(this, [this, s = std::move(*snap), ticket]() mutable { takeFetched(std::move(s), ticket); });
  }
}

void AppModel::stop() {
  if (opener_.joinable()) {
    // A stop while the core opens: wait for the open, then close it.
    opener_.join();
    if (starting_) {
      starting_ = false;
      opened_ = !openError_;
      emit startingChanged();
    }
  }
  if (pump_.joinable()) pumpCancelled_ = true;
  if (opened_ && !closed_) {
    closed_ = true;
    Core::close();
  }
  // The pump ends within one wait and one snapshot call.
  if (pump_.joinable()) pump_.join();
}

void AppModel::apply(const Snapshot& snap) {
  appliedElsewhere_ = true;
  take(snap);
}

void AppModel::take(Snapshot snap) {
  int64_t previousCount = snap_.recovered;
  if (!(snap == snap_)) {
    snap_ = std::move(snap);
    emit snapChanged();
    updateSummary();
  }
  refreshRows();
  if (snap_.recovered != previousCount)
    reloadRecovered();
  else
    retryRecovered();
}

void AppModel::retryRecovered() {
  // Files counted but none listed: the last reload failed or never ran.
  // One already on its way will answer; asking again would only queue more walks.
  const bool loading = recoveredAsked_ != recoveredAnswered_;
  if (snap_.recovered > 0 && recovered_.empty() && !loading) reloadRecovered();
}

void AppModel::takeFetched(Snapshot snap, uint64_t ticket) {
  // A snapshot asked for before the one shown would take the views back.
  if (ticket < shownFetch_) return;
  shownFetch_ = ticket;
  take(std::move(snap));
}

void AppModel::refresh() {
  actions_.start([this] {
    const uint64_t ticket = ++fetches_;
    auto snap = Core::call<Snapshot>("snapshot");
    postTo(this, [this, ticket, snap = std::move(snap)]() mutable {
      if (snap) {
        appliedElsewhere_ = true;
        takeFetched(std::move(*snap), ticket);
      }
      emit refreshed();
    });
  });
}

void AppModel::reloadRecovered() {
  // The request walks every folder's trash: it runs in the background, and
  // of several reloads on their way only the last one asked is shown.
  const uint64_t asked = ++recoveredAsked_;
  actions_.start([this, asked] {
    auto list = Core::call<RecoveredList>("recovered");
    postTo(this, [this, asked, list = std::move(list)]() mutable {
      recoveredAnswered_ = std::max(recoveredAnswered_, asked);
      if (asked == recoveredAsked_) setRecovered(list ? std::move(list->files) : std::vector<RecoveredFile>{});
    });
  });
}

void AppModel::setRecovered(std::vector<RecoveredFile> files) {
  recovered_ = std::move(files);
  recoveredRows_.show(recovered_, clock_->nowMs());
  emit recoveredChanged();
}

void AppModel::run(Work work, std::function<void()> then, const QString& title) {
  actions_.start([this, work = std::move(work), then = std::move(then), title] {
    auto outcome = work();
    std::optional<QString> failure;
    if (!outcome) failure = QString::fromStdString(outcome.error().message);
    // What the work changed comes with the pump's next snapshot.
    postTo(this, [this, failure, then, title] {
      if (failure) show(title, *failure);
      if (then) then();
    });
  });
}

void AppModel::show(const QString& title, const QString& message) {
  alert_ = AlertInfo{QUuid::createUuid().toString(QUuid::WithoutBraces), title, message};
  emit alertChanged();
}

void AppModel::confirm(const QString& title, const QString& message, const QString& confirmLabel,
                       std::function<void()> action, bool destructive, const QString& cancelLabel) {
  alert_ = AlertInfo{QUuid::createUuid().toString(QUuid::WithoutBraces), title, message, confirmLabel, cancelLabel,
                     destructive, std::move(action)};
  emit alertChanged();
}

void AppModel::dismissAlert(const QString& id) {
  if (!alert_ || alert_->id != id) return;
  alert_.reset();
  emit alertChanged();
}

void AppModel::confirmAlert(const QString& id) {
  if (!alert_ || alert_->id != id) return;
  auto action = std::move(alert_->action);
  alert_.reset();
  emit alertChanged();
  if (action) action();
}

void AppModel::updateSummary() {
  Summary now{.statusLine = statusLineText(),
              .menuBarSymbol = menuBarSymbolText(),
              .deviceName = deviceNameText(),
              .statusTone = statusTone(),
              .signedIn = signedIn(),
              .serviceConnected = serviceConnected(),
              .recovered = recoveredCount()};
  if (now == summary_) return;
  summary_ = std::move(now);
  emit summaryChanged();
}

namespace {

struct Status {
  std::string line;
  Tone tone;
};

}  // namespace

static Status overall(const AppModel& m) {
  const Snapshot& s = m.snap();
  if (m.startError()) return {"Could not start", Tone::Problem};
  if (!s.signedIn) return {"Not signed in", Tone::Off};
  if (s.folderList().empty()) return {"No folders yet", Tone::Off};
  for (const Folder& f : s.folderList())
    if (startsWith(f.status, "Syncing")) return {"Syncing", Tone::Busy};
  for (const Folder& f : s.folderList())
    if (startsWith(f.status, "Problem") || f.missing.value_or(false)) return {"Needs attention", Tone::Problem};
  int64_t linked = 0;
  for (const Device& d : s.deviceList()) linked += d.state == "lan" || d.state == "direct" || d.state == "relay";
  if (linked > 0) return {"Up to date · " + Format::count(linked, "computer") + " connected", Tone::Good};
  return {"Waiting for your other computers", Tone::Waiting};
}

std::string AppModel::statusLine() const { return overall(*this).line; }
Tone AppModel::statusTone() const { return overall(*this).tone; }

std::string AppModel::menuBarSymbol() const {
  return statusTone() == Tone::Problem ? "exclamationmark.arrow.triangle.2.circlepath" : "arrow.triangle.2.circlepath";
}

void AppModel::setPage(Page p) {
  page_ = p;
  emit pageChanged();
}

QString AppModel::pageName() const {
  for (const PageInfo& p : allPages())
    if (p.page == page_) return p.raw;
  return "folders";
}

void AppModel::setPageName(const QString& raw) {
  if (auto p = pageFromRaw(raw.toStdString())) setPage(*p);
}

void AppModel::refreshRows() {
  folders_.show(snap_.folderList());
  panelFolders_.show(snap_.folderList());
  offered_.show(snap_.offeredList());
  computers_.show(snap_.deviceList(), snap_.service.connected, clock_->nowMs());
}

QVariant AppModel::alertValue() const {
  if (!alert_) return {};
  return QVariantMap{{"id", alert_->id},
                     {"title", alert_->title},
                     {"message", alert_->message},
                     {"confirm", alert_->confirm.value_or(QString())},
                     {"hasConfirm", alert_->confirm.has_value()},
                     {"cancel", alert_->cancel},
                     {"destructive", alert_->destructive}};
}

}  // namespace tdx::app
