// TimerService: one thread that runs one-shot and periodic callbacks at times
// of its clock. Callbacks must be short (post to a slot, close a signal); they
// run on the service's thread without any lock of the service held.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/kit/clock.h"

namespace tdx {

class TimerService {
 public:
  using Id = uint64_t;
  explicit TimerService(const Clock& clock = Clock::real());
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  Id after(Dur d, std::function<void()> fn);
  Id every(Dur period, std::function<void()> fn);
  // After cancel returns, fn is not running and will not run again (unless
  // cancel is called from fn itself, which only prevents later runs).
  void cancel(Id id);
  const Clock& clock() const { return clock_; }

  // A process-wide service on the real clock, for deadlines of contexts.
  static TimerService& shared();

 private:
  struct Entry {
    Mono when;
    Dur period;
    std::function<void()> fn;
  };
  void loop();
  Id add(Dur d, Dur period, std::function<void()> fn);

  const Clock& clock_;
  std::mutex mu_;  // guards entries_, queue_, running_, stop_
  std::condition_variable cv_;
  std::map<Id, Entry> entries_;
  std::set<std::pair<Mono, Id>> queue_;
  Id nextId_ = 1;
  Id running_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

// A restartable one-shot timer on a service (stop, reset), like a timer that
// a loop owns and stops on its way out.
class Timer {
 public:
  explicit Timer(TimerService& svc) : svc_(svc) {}
  ~Timer() { stop(); }
  void reset(Dur d, std::function<void()> fn);
  void stop();
  bool armed() const;

 private:
  TimerService& svc_;
  mutable std::mutex mu_;  // guards id_
  TimerService::Id id_ = 0;
};

}  // namespace tdx
