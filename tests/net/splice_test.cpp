// Joining two streams as a relaying device does: bytes pass both ways, the
// end of either side ends both, and a side that stops reading ends the
// splice at the stall limit instead of making the relaying device hold more.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/kit/task.h"
#include "core/net/relay/splice.h"
#include "tests/support/testutil.h"

using namespace tdx;

namespace {

// Two socket pairs joined in the middle: x talks to y through the splice.
struct Joined {
  std::unique_ptr<FdStream> x, a, b, y;
  std::atomic<bool> ended{false};
  Task task;
  explicit Joined(SpliceSettings s = {}) {
    std::tie(x, a) = socketPair();
    std::tie(b, y) = socketPair();
    task.start("splice-test", [this, s] {
      splice(*a, *b, s);
      ended = true;
    });
  }
};

}  // namespace

TEST(Splice, CopiesBothWaysAndEitherEndClosesBoth) {
  for (bool closeX : {true, false}) {
    SCOPED_TRACE(closeX ? "x ends" : "y ends");
    Joined j;
    EXPECT_EQ(test::pump(*j.x, *j.y, 3'000'000, 1), "");
    EXPECT_EQ(test::pump(*j.y, *j.x, 3'000'000, 2), "");
    (closeX ? j.x : j.y)->close();
    Stream& other = closeX ? *j.y : *j.x;
    char c;
    auto r = other.read(&c, 1);
    EXPECT_TRUE(!r || *r == 0) << "the other side sees the end";
    EXPECT_TRUE(test::eventually([&] { return j.ended.load(); }));
    j.task.join();
  }
}

TEST(Splice, StalledReaderEndsItAtTheLimitWithBoundedBytesTaken) {
  SpliceSettings s;
  s.bufSize = 16 << 10;
  s.writeStall = 300ms;
  Joined j(s);
  // x writes as fast as it can; nobody reads y.
  std::atomic<size_t> written{0};
  std::thread writer([&] {
    std::vector<char> chunk(64 << 10, 'z');
    for (size_t i = 0; i < (4096u << 4); ++i) {  // 4 GiB: far more than any buffer
      if (!j.x->write(chunk.data(), chunk.size())) return;
      written += chunk.size();
    }
  });
  EXPECT_TRUE(test::eventually([&] { return j.ended.load(); }, 30s)) << "the stall limit ends the splice";
  writer.join();  // the splice closed x's partner: the writer fails
  // What the writer got rid of sits in the sockets' own buffers and in the
  // one copy buffer, nowhere else.
  EXPECT_LT(written.load(), size_t(16) << 20);
  // The other side gets what passed before the stall, then the end.
  std::vector<char> buf(64 << 10);
  size_t drained = 0;
  for (;;) {
    auto r = j.y->read(buf.data(), buf.size());
    if (!r || *r == 0) break;
    drained += *r;
  }
  EXPECT_LE(drained, written.load());
  j.task.join();
}
