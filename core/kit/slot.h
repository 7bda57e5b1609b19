// Slot<T>: the one-slot queue. Posting never waits: a full slot either drops
// the new value (post) or overwrites the old one (replace). One consumer takes.
#pragma once
#include <condition_variable>
#include <mutex>
#include <optional>

#include "core/kit/clock.h"
#include "core/kit/signal.h"

namespace tdx {

template <class T>
class Slot {
 public:
  // False when a value was already waiting (the new one is dropped).
  bool post(T v) {
    {
      std::lock_guard lk(mu_);
      if (value_) return false;
      value_ = std::move(v);
    }
    cv_.notify_all();
    return true;
  }
  void replace(T v) {
    {
      std::lock_guard lk(mu_);
      value_ = std::move(v);
    }
    cv_.notify_all();
  }
  std::optional<T> tryTake() {
    std::lock_guard lk(mu_);
    return takeLocked();
  }
  bool pending() const {
    std::lock_guard lk(mu_);
    return value_.has_value();
  }
  // Waits until a value arrives, the time runs out or stop closes.
  std::optional<T> takeUntil(Mono t, Signal* stop = nullptr, const Clock& clock = Clock::real()) {
    int key = 0;
    if (stop) key = stop->onClose([this] { wake(); }) ;
    std::optional<T> out;
    {
      std::unique_lock lk(mu_);
      clock.waitUntil(cv_, lk, t, [&] { return value_.has_value() || (stop && stopSeen(stop)); });
      out = takeLocked();
    }
    if (stop && key) stop->removeOnClose(key);
    return out;
  }
  std::optional<T> takeFor(Dur d, Signal* stop = nullptr, const Clock& clock = Clock::real()) {
    return takeUntil(clock.deadlineAfter(d), stop, clock);
  }

 private:
  std::optional<T> takeLocked() {
    std::optional<T> out;
    out.swap(value_);
    return out;
  }
  static bool stopSeen(Signal* stop) { return stop->closed(); }
  void wake() {
    { std::lock_guard lk(mu_); }
    cv_.notify_all();
  }

  mutable std::mutex mu_;  // guards value_
  std::condition_variable cv_;
  std::optional<T> value_;
};

}  // namespace tdx
