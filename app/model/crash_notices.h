// The core's crash and hang notices, shown as the session's alert: the
// notice of earlier crashes once at start, then a live hang notice whenever
// the core's watchdog left one. The live check asks the core every few
// seconds from a low-priority thread, so the main thread never waits on it.
//
// Owned by the session; main thread only, except the check itself.
#pragma once

#include <atomic>
#include <chrono>

#include <QObject>
#include <QTimer>

#include "app/support/handoff.h"

namespace tdx::app {

class Session;
struct CrashNotice;

class CrashNotices : public QObject {
  Q_OBJECT
 public:
  CrashNotices(Session& session, std::chrono::milliseconds liveEvery);
  ~CrashNotices() override;

  // Asks for the notice of earlier crashes in the background, shows it if
  // there is one, and starts the live checks.
  void start();

 private:
  void checkLive();
  void show(const CrashNotice& notice);

  Session& session_;
  std::chrono::milliseconds every_;
  QTimer timer_;
  WorkPool pool_;
  std::atomic<bool> asking_{false};  // one live check at a time, even with a slow core
};

}  // namespace tdx::app
