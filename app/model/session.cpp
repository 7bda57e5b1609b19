#include "app/model/session.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <QStandardPaths>
#include <QUuid>
#include <QVariantMap>

#include "app/client/snapshot_reader.h"
#include "app/model/app_model.h"
#include "app/model/crash_notices.h"
#include "app/support/folder_access.h"
#include "app/support/scope.h"

namespace tdx::app {

namespace {

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string dataDirFromEnvironment() {
  if (const char* d = std::getenv("TDX_DATA"); d && *d) return d;
  std::string base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation).toStdString();
  return moveDataDir(base + "/Tandrelle+", base + "/Tandrelle");
}

std::string moveDataDir(const std::string& oldDir, const std::string& newDir) {
  if (exists(newDir)) return newDir;
  if (!exists(oldDir)) return newDir;
  return std::rename(oldDir.c_str(), newDir.c_str()) == 0 ? newDir : oldDir;
}

Session::Session(SnapshotSink& sink, ModelSettings settings, Clock* clock, QObject* parent)
    : QObject(parent), sink_(sink), settings_(settings), clock_(clock), startedAt_(clock->mono()) {
  dataDir_ = dataDirFromEnvironment();
  if (const char* s = std::getenv("TDX_SERVICE")) service_ = s;
}

Session::~Session() {
  stop();
  delete notices_;
  actions_.waitForDone();
}

Session* SessionForQml::create(QQmlEngine*, QJSEngine* js) {
  AppModel* model = Scope::of(js).model;
  return model ? keptByOwner(&model->session()) : nullptr;
}

void Session::start() {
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

void Session::finishStart() {
  if (opener_.joinable()) opener_.join();
  if (!starting_) return;  // stopped meanwhile
  starting_ = false;
  if (openError_) {
    startError_ = openError_;
    emit startErrorChanged();
    emit startingChanged();
    emit started();
    return;
  }
  opened_ = true;
  Crash::install(dataDir_);
  notices_ = new CrashNotices(*this, settings_.crash.liveEvery);
  notices_->start();
  Crash::test(settings_.crash.testDelay);
  sink_.opened(std::exchange(firstSnap_, std::nullopt));
  pumpCancelled_ = false;
  pump_ = std::thread([this] { pumpLoop(); });
  emit startingChanged();
  emit started();
}

void Session::pumpLoop() {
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
    // A snapshot taken from elsewhere since: the next one is read whatever it says.
    if (appliedElsewhere_.exchange(false)) lastText.clear();
    if (*text == lastText) {
      postTo(this, [this] { sink_.unchanged(); });
      continue;
    }
    auto snap = reader.read(*text);
    if (!snap) continue;
    lastText = std::move(*text);
    postTo(this, [this, s = std::move(*snap), ticket]() mutable { deliver(std::move(s), ticket); });
  }
}

void Session::deliver(Snapshot snap, uint64_t ticket) {
  // A snapshot asked for before the one shown would take the views back.
  if (ticket < shownFetch_) return;
  shownFetch_ = ticket;
  sink_.take(std::move(snap));
}

void Session::stop() {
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

void Session::refresh() {
  actions_.start([this] {
    const uint64_t ticket = ++fetches_;
    auto snap = Core::call<Snapshot>("snapshot");
    postTo(this, [this, ticket, snap = std::move(snap)]() mutable {
      if (snap) {
        appliedElsewhere_ = true;
        deliver(std::move(*snap), ticket);
      }
      emit refreshed();
    });
  });
}

void Session::run(QObject* context, Work work, std::function<void()> then, const QString& title) {
  QPointer<QObject> guard(context);
  actions_.start([this, guard, work = std::move(work), then = std::move(then), title] {
    auto outcome = work();
    std::optional<QString> failure;
    if (!outcome) failure = QString::fromStdString(outcome.error().message);
    // What the work changed comes with the pump's next snapshot. The alert
    // is the session's own and shows even when the page that asked is gone.
    postTo(this, [this, guard, failure, then, title] {
      if (failure) show(title, *failure);
      if (then && guard) then();
    });
  });
}

void Session::show(const QString& title, const QString& message) {
  alert_ = AlertInfo{QUuid::createUuid().toString(QUuid::WithoutBraces), title, message};
  emit alertChanged();
}

void Session::confirm(const QString& title, const QString& message, const QString& confirmLabel,
                      std::function<void()> action, bool destructive, const QString& cancelLabel) {
  alert_ = AlertInfo{QUuid::createUuid().toString(QUuid::WithoutBraces), title, message, confirmLabel, cancelLabel,
                     destructive, std::move(action)};
  emit alertChanged();
}

void Session::dismissAlert(const QString& id) {
  if (!alert_ || alert_->id != id) return;
  alert_.reset();
  emit alertChanged();
}

void Session::confirmAlert(const QString& id) {
  if (!alert_ || alert_->id != id) return;
  auto action = std::move(alert_->action);
  alert_.reset();
  emit alertChanged();
  if (action) action();
}

QVariant Session::alertValue() const {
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
