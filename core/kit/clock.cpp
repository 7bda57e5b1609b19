/*
 * Turns durations into deadlines and sleeps, on real time or on a fake time whose wall and
 * monotonic readings share one offset.
 */
#include "core/kit/clock.h"

#include <thread>

namespace tdx {

Mono Clock::deadlineAfter(Dur d) const {
  // Huge durations mean no deadline; adding them to mono() could overflow.
  if (d >= Dur::max() / 2) return kNoDeadline;
  return mono() + d;
}

void Clock::sleepFor(Dur d) const {
  if (!fake()) {
    std::this_thread::sleep_for(d);
    return;
  }
  // Ends only once another thread has advanced the clock far enough.
  Mono until = mono() + d;
  while (mono() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

Clock& Clock::real() {
  static Clock c;
  return c;
}

FakeClock::FakeClock(Wall start) : wallStart_(start), monoStart_(std::chrono::steady_clock::now()) {}

Wall FakeClock::now() const {
  return wallStart_ + std::chrono::duration_cast<Wall::duration>(Dur(offset_.load()));
}

Mono FakeClock::mono() const { return monoStart_ + Dur(offset_.load()); }

}  // namespace tdx
