#include "core/kit/clock.h"

namespace tdx {

Mono Clock::deadlineAfter(Dur d) const {
  if (d >= Dur::max() / 2) return kNoDeadline;
  return mono() + d;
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
