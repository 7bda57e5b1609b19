/*
 * Asks the core for notices on a one-thread pool and posts those with a title back to this object,
 * which shows them through the session. start() queues the first query before it starts the timer
 * that drives the live checks.
 */
#include "app/model/crash_notices.h"

#include <QDesktopServices>
#include <QUrl>

#include "app/client/records.h"
#include "app/model/session.h"
#include "app/support/crash.h"

namespace tdx::app {

CrashNotices::CrashNotices(Session& session, std::chrono::milliseconds liveEvery)
    : QObject(&session), session_(session), every_(liveEvery) {
  pool_.pool().setMaxThreadCount(1);
  pool_.pool().setThreadPriority(QThread::LowPriority);
  timer_.setInterval(every_);
  connect(&timer_, &QTimer::timeout, this, &CrashNotices::checkLive);
}

CrashNotices::~CrashNotices() {
  timer_.stop();
  // The queued work uses this object, so it has to finish before the members go.
  pool_.waitForDone();
}

void CrashNotices::start() {
  // On the live checks' one thread, so the notice of earlier crashes comes first.
  pool_.start([this] {
    auto notice = Core::call<CrashNotice>("crash_new");
    if (notice && !notice->title.empty()) postTo(this, [this, n = *notice] { show(n); });
  });
  timer_.start();
}

void CrashNotices::checkLive() {
  // A true old value means a check is still queued or running, so this tick is dropped.
  if (asking_.exchange(true)) return;
  pool_.start([this] {
    auto notice = Core::call<CrashNotice>("crash_live");
    if (notice && !notice->title.empty()) {
      postTo(this, [this, n = *notice] {
        emit session_.mainWindowWanted();
        show(n);
      });
    }
    // Cleared with or without a notice, or no later tick would ask.
    asking_ = false;
  });
}

void CrashNotices::show(const CrashNotice& notice) {
  session_.confirm(
      QString::fromStdString(notice.title), QString::fromStdString(notice.body), "Open Folder",
      [] { QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(Crash::folder()))); }, false,
      "OK");
}

}  // namespace tdx::app
