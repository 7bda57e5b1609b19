// Time as the application reads it: a steady clock for intervals and the
// wall clock in milliseconds since 1970. Tests put a FakeClock in its place.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tdx::app {

class Clock {
 public:
  using Mono = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual Mono mono() const { return std::chrono::steady_clock::now(); }
  virtual int64_t nowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  static Clock& real() {
    static Clock c;
    return c;
  }
};

// Moves only when told; safe to read from any thread.
class FakeClock : public Clock {
 public:
  explicit FakeClock(int64_t wallMs = 1'800'000'000'000) : wallMs_(wallMs) {}
  Mono mono() const override { return Mono(std::chrono::microseconds(monoUs_.load())); }
  int64_t nowMs() const override { return wallMs_.load() + monoUs_.load() / 1000; }
  void advance(std::chrono::microseconds d) { monoUs_ += d.count(); }

 private:
  std::atomic<int64_t> wallMs_;
  std::atomic<int64_t> monoUs_{1'000'000'000'000};
};

}  // namespace tdx::app
