// The application's session with the core: it opens the core off the main
// thread, keeps the "core-pump" thread reading snapshots, runs the views'
// actions and requests in the background and holds the one pending alert.
// What it reads goes to the state model through SnapshotSink; it decides
// nothing about what a snapshot means.
//
// Owned by the state model. Every field lives on the main thread; the
// opener, the pump and the action tasks only fetch from the core and hand
// their results back to it. It joins them when it stops or goes away.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <QObject>
#include <QPointer>
#include <QVariant>
#include <QtQml/qqml.h>

#include "app/client/records.h"
#include "app/support/clock.h"
#include "app/support/crash.h"
#include "app/support/handoff.h"

class QQmlEngine;
class QJSEngine;

namespace tdx::app {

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

// The data directory: TDX_DATA when set and not empty, else "Tandrelle" in
// the user's data folder, moved there from "Tandrelle+" when only that exists.
std::string dataDirFromEnvironment();
std::string moveDataDir(const std::string& oldDir, const std::string& newDir);

// Where the session's reads go, on the main thread.
class SnapshotSink {
 public:
  // The core opened; `first` is its first snapshot unless reading it failed.
  virtual void opened(std::optional<Snapshot> first) = 0;
  // A snapshot newer than any taken before.
  virtual void take(Snapshot snap) = 0;
  // The pump read the same snapshot again.
  virtual void unchanged() = 0;

 protected:
  ~SnapshotSink() = default;
};

class CrashNotices;

class Session : public QObject {
  Q_OBJECT
  // While the core opens, off the main thread.
  Q_PROPERTY(bool starting READ starting NOTIFY startingChanged)
  Q_PROPERTY(QString startError READ startErrorText NOTIFY startErrorChanged)
  Q_PROPERTY(QVariant alert READ alertValue NOTIFY alertChanged)

 public:
  Session(SnapshotSink& sink, ModelSettings settings, Clock* clock, QObject* parent = nullptr);
  ~Session() override;

  // Opens the core off the main thread (it may wait on the desktop's
  // keyring) and goes on with the rest of the start on the main thread;
  // `starting` is true until then, from the session's making on.
  void start();
  void stop();
  // Asks the core for a snapshot now, in the background; `refreshed` says
  // when it was taken. An action's own change comes with the pump.
  Q_INVOKABLE void refresh();
  // The next snapshot the pump reads is taken even if its text is the one
  // read last: a snapshot the pump did not read was taken meanwhile.
  void rereadNext() { appliedElsewhere_ = true; }

  using Work = std::function<CoreResult<void>()>;
  // Runs `work` in the background; a failure becomes an alert titled
  // `title`, and `then` runs on the main thread after it, unless `context`
  // went away first.
  void run(QObject* context, Work work, std::function<void()> then = {}, const QString& title = "That didn't work");
  // A request the page waits for, run off the main thread so the window
  // keeps painting; `then` gets its outcome on the main thread, unless
  // `context` (the object `then` belongs to) went away first.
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

  void show(const QString& title, const QString& message);
  void confirm(const QString& title, const QString& message, const QString& confirmLabel,
               std::function<void()> action, bool destructive = false, const QString& cancelLabel = "Cancel");
  // The alert's buttons: each acts only on the alert still shown, so an
  // alert that replaced it survives.
  Q_INVOKABLE void dismissAlert(const QString& id);
  Q_INVOKABLE void confirmAlert(const QString& id);
  const std::optional<AlertInfo>& alert() const { return alert_; }

  bool starting() const { return starting_; }
  const std::optional<std::string>& startError() const { return startError_; }
  const std::string& dataDir() const { return dataDir_; }
  const std::optional<std::string>& service() const { return service_; }
  bool pumpRunning() const { return pump_.joinable(); }
  Clock& clock() const { return *clock_; }
  Clock::Mono startedAt() const { return startedAt_; }

 signals:
  void startingChanged();
  void startErrorChanged();
  void alertChanged();
  void refreshed();
  // The start has ended, with the core open or with a start error.
  void started();
  // Something the user must see now, such as a hang notice, wants the main window.
  void mainWindowWanted();

 private:
  void finishStart();
  void pumpLoop();
  // Hands a fetched snapshot on unless one asked for later was taken.
  void deliver(Snapshot snap, uint64_t ticket);
  QString startErrorText() const { return QString::fromStdString(startError_.value_or("")); }
  QVariant alertValue() const;

  SnapshotSink& sink_;
  ModelSettings settings_;
  Clock* clock_;
  Clock::Mono startedAt_;
  std::string dataDir_;
  std::optional<std::string> service_;
  std::optional<std::string> startError_;
  std::optional<AlertInfo> alert_;

  bool started_ = false;
  // From the making until the start ends: before the core was even asked,
  // the window shows the start, not the sign-in screen.
  bool starting_ = true;
  bool opened_ = false;
  bool closed_ = false;
  std::thread opener_;
  std::optional<std::string> openError_;  // written by the opener before it ends
  std::optional<Snapshot> firstSnap_;     // likewise
  // Each snapshot fetch draws a ticket before it asks; the highest shown.
  std::atomic<uint64_t> fetches_{0};
  uint64_t shownFetch_ = 0;
  std::thread pump_;
  std::atomic<bool> pumpCancelled_{false};
  std::atomic<bool> appliedElsewhere_{false};  // a snapshot the pump did not read was taken
  WorkPool actions_;  // the background work of run() and ask(); waited for on destruction
  CrashNotices* notices_ = nullptr;  // a child, from a successful start on
};

// The views' Session singleton: the session of the engine's state model.
struct SessionForQml {
  Q_GADGET
  QML_FOREIGN(tdx::app::Session)
  QML_NAMED_ELEMENT(Session)
  QML_SINGLETON

 public:
  static Session* create(QQmlEngine* qml, QJSEngine* js);
};

}  // namespace tdx::app
