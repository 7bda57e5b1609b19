// Small helpers shared by the application tests.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QThread>

#include "app/fake/fake_core.h"

namespace tdx::app::test {

// Runs the event loop until the condition holds or the limit passes.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  QElapsedTimer t;
  t.start();
  while (!cond()) {
    if (t.elapsed() > limit.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  return true;
}

// Starts a state model and waits until the core has opened (or failed to).
template <class Model>
bool startNow(Model& model) {
  model.session().start();
  return eventually([&] { return !model.session().starting(); });
}

// Asks the model for a snapshot now and waits until it was taken.
template <class Model>
bool refreshNow(Model& model) {
  bool done = false;
  auto& session = model.session();
  auto c = QObject::connect(&session, &std::decay_t<decltype(session)>::refreshed, [&] { done = true; });
  session.refresh();
  bool ok = eventually([&] { return done; });
  QObject::disconnect(c);
  return ok;
}

// Runs `f` on a thread of its own and gives its result: the tests call the
// core as the application's background work does, never from the interface
// thread, which must not wait on it.
template <class F>
auto offMain(F f) {
  std::optional<std::invoke_result_t<F&>> out;
  std::thread([&] { out.emplace(f()); }).join();
  return std::move(*out);
}

// A text the fake handed out, taken and freed.
inline std::string take(char* text) {
  std::string s = text ? text : "";
  if (text) tdx_free(text);
  return s;
}

// The fake's answer to a request that worked and has nothing to say.
inline constexpr char kOk[] = R"({"ok":true,"result":null})";

// A local time of day daysBack days ago, in milliseconds since the epoch.
inline int64_t localMs(int daysBack, int h, int m) {
  return QDateTime(QDate::currentDate().addDays(-daysBack), QTime(h, m)).toMSecsSinceEpoch();
}

}  // namespace tdx::app::test
