/*
 * Runs callbacks on a single thread in order of their due times. entries_ holds each timer by id
 * and queue_ holds the same timers sorted by time and id, so add, cancel and loop must change both
 * together under mu_. The one condition variable serves two ends: it wakes the loop when the queue
 * changes, and tells a waiting cancel that a run is over. Timer adds a restartable one-shot on
 * top.
 */
#include "core/kit/timer.h"

#include <pthread.h>

#include "core/kit/task.h"

namespace tdx {

TimerService::TimerService(const Clock& clock) : clock_(clock) {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "timers");
    loop();
  });
}

TimerService::~TimerService() {
  {
    // Set under mu_, so the loop cannot miss it between testing stop_ and going to sleep. Timers
    // still queued are dropped without running.
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

TimerService& TimerService::shared() {
  static TimerService svc;
  return svc;
}

TimerService::Id TimerService::add(Dur d, Dur period, std::function<void()> fn) {
  Id id;
  {
    std::lock_guard lk(mu_);
    // Ids start at 1, which leaves 0 to mean "none" in running_ and in Timer.
    id = nextId_++;
    Mono when = clock_.deadlineAfter(d);
    entries_.emplace(id, Entry{when, period, std::move(fn)});
    queue_.emplace(when, id);
  }
  cv_.notify_all();
  return id;
}

TimerService::Id TimerService::after(Dur d, std::function<void()> fn) { return add(d, Dur::zero(), std::move(fn)); }
TimerService::Id TimerService::every(Dur period, std::function<void()> fn) { return add(period, period, std::move(fn)); }

void TimerService::cancel(Id id) {
  std::unique_lock lk(mu_);
  auto it = entries_.find(id);
  if (it != entries_.end()) {
    // The queue key is rebuilt from the entry, so the entry's when must match what was queued.
    queue_.erase({it->second.when, id});
    entries_.erase(it);
  }
  // The loop's own thread clears running_, so waiting for that here would never end.
  if (std::this_thread::get_id() == thread_.get_id()) return;
  // Wait until a run of this timer in progress has finished.
  cv_.wait(lk, [&] { return running_ != id; });
}

void TimerService::loop() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    if (queue_.empty()) {
      cv_.wait(lk);
      continue;
    }
    auto [when, id] = *queue_.begin();
    if (clock_.mono() < when) {
      // The sleep is for this one head of the queue; an earlier timer or a cancelled head ends it
      // early, and the loop looks again.
      clock_.waitUntil(cv_, lk, when, [&] { return stop_ || queue_.empty() || queue_.begin()->first != when || queue_.begin()->second != id; });
      continue;
    }
    queue_.erase(queue_.begin());
    auto it = entries_.find(id);
    // A copy, because the entry may be erased while the callback runs unlocked.
    std::function<void()> fn = it->second.fn;
    if (it->second.period > Dur::zero()) {
      // Counted from now, not from the missed time: with a period of 10, a timer due at 100 but
      // taken up at 103 is next due at 113. Requeued before the run, so that fn can cancel it.
      it->second.when = clock_.mono() + it->second.period;
      queue_.emplace(it->second.when, id);
    } else {
      entries_.erase(it);
    }
    running_ = id;
    lk.unlock();
    runGuarded("timer", fn);
    lk.lock();
    running_ = 0;
    cv_.notify_all();
  }
}

void Timer::reset(Dur d, std::function<void()> fn) {
  stop();
  std::lock_guard lk(mu_);
  id_ = svc_.after(d, std::move(fn));
}

void Timer::stop() {
  TimerService::Id id;
  {
    std::lock_guard lk(mu_);
    id = id_;
    id_ = 0;
  }
  // Called without mu_: cancel may wait for a running callback, which may itself need mu_ through
  // stop or armed.
  if (id) svc_.cancel(id);
}

bool Timer::armed() const {
  std::lock_guard lk(mu_);
  return id_ != 0;
}

}  // namespace tdx
