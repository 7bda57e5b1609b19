/*
 * Relays bytes between two streams, one direction per thread, and ends both directions as soon as
 * one stops.
 */
#include "core/net/relay/splice.h"

#include <atomic>
#include <memory>

#include "core/kit/task.h"

namespace tdx {

namespace {

// Both streams end together, whichever copy ends first.
struct Ends {
  Stream& a;
  Stream& b;
  std::atomic<bool> closed{false};
  void close() {
    if (closed.exchange(true)) return;
    a.close();
    b.close();
  }
};

void copy(Stream& from, Stream& to, Ends& ends, const SpliceSettings& set) {
  auto buf = std::make_unique<char[]>(set.bufSize);
  for (;;) {
    auto n = from.read(buf.get(), set.bufSize);
    if (!n || *n == 0) break;
    // Renewed before each write, so the limit bounds one stalled buffer and not the whole
    // transfer.
    to.setWriteDeadline(set.clock->deadlineAfter(set.writeStall));
    if (!to.write(buf.get(), *n)) break;
  }
  // Closing both streams also ends the other copy's blocked read or write; without it the join in
  // splice could wait forever.
  ends.close();
}

}  // namespace

void splice(Stream& a, Stream& b, const SpliceSettings& settings) {
  Ends ends{a, b};
  Task there("splice", [&] { copy(a, b, ends, settings); });
  copy(b, a, ends, settings);
  there.join();
}

}  // namespace tdx
