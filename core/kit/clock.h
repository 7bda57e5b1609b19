// Every reading of time goes through a Clock so that tests can run a Part's
// 30-second rules in milliseconds. Mono is for intervals and deadlines, wall
// time for what is stored or shown.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tdx {

using Mono = std::chrono::steady_clock::time_point;
using Wall = std::chrono::system_clock::time_point;
using Dur = std::chrono::nanoseconds;
using namespace std::chrono_literals;

constexpr Mono kNoDeadline = Mono::max();

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Wall now() const { return std::chrono::system_clock::now(); }
  virtual Mono mono() const { return std::chrono::steady_clock::now(); }
  virtual bool fake() const { return false; }

  // Waits on cv until pred holds or this clock reaches t; returns pred().
  template <class Pred>
  bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, Mono t, Pred pred) const {
    if (!fake()) {
      if (t == kNoDeadline) { cv.wait(lk, pred); return true; }
      return cv.wait_until(lk, t, pred);
    }
    // A fake clock moves in jumps; poll it in short real slices.
    while (!pred()) {
      if (t != kNoDeadline && mono() >= t) return false;
      cv.wait_for(lk, std::chrono::milliseconds(1));
    }
    return true;
  }
  template <class Pred>
  bool waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, Dur d, Pred pred) const {
    return waitUntil(cv, lk, deadlineAfter(d), pred);
  }
  Mono deadlineAfter(Dur d) const;
  // Sleeps for d of this clock's time.
  void sleepFor(Dur d) const;

  // The process's real clock.
  static Clock& real();
};

// A clock that stands still until a test moves it.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Wall start = Wall(std::chrono::seconds(1'800'000'000)));
  Wall now() const override;
  Mono mono() const override;
  bool fake() const override { return true; }
  void advance(Dur d) { offset_.fetch_add(d.count()); }

 private:
  Wall wallStart_;
  Mono monoStart_;
  std::atomic<int64_t> offset_{0};
};

// Nanoseconds since the Unix epoch of a wall time (index and wire format).
inline int64_t unixNanos(Wall t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
inline int64_t unixMillis(Wall t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace tdx
