// Joining two byte streams: what a device does for two others whose link it
// carries. It copies each direction through one buffer of its own and never
// holds more, so what a relay costs this device is fixed, however fast one
// side writes or however slowly the other reads.
#pragma once
#include <cstddef>

#include "core/kit/clock.h"
#include "core/kit/stream.h"

namespace tdx {

struct SpliceSettings {
  // The copy buffer of each direction.
  size_t bufSize = 64u << 10;
  // A write that cannot hand its bytes on within this time ends the splice:
  // a side that stopped reading must not hold the relay (and its buffers)
  // for good.
  Dur writeStall = 30s;
  const Clock* clock = &Clock::real();
};

// Copies bytes both ways between a and b until either direction ends (end
// of stream, an error or a stalled write), then closes both, once; the other
// direction then ends too. Runs the copy from b to a on the calling thread
// and the other on a task of its own, and returns when both have ended.
void splice(Stream& a, Stream& b, const SpliceSettings& settings = {});

}  // namespace tdx
