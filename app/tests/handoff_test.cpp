// Work handed between threads through Qt's pool and queues. Under the thread
// checker these are the hand-offs it cannot see by itself: a missing mark
// reads as a race here.
#include <gtest/gtest.h>

#include <QObject>
#include <QThread>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/support/handoff.h"
#include "app/tests/app_test_util.h"

namespace tdx::app {
namespace {

using test::eventually;

TEST(Handoff, WorkSeesItsStarterAndTheResultComesBackToTheMainThread) {
  QObject context;
  WorkPool pool;
  pool.pool().setMaxThreadCount(3);
  // Plain data, written before each hand-off and read after it on the other side.
  std::vector<std::string> made(8);
  std::vector<std::string> back(8);
  std::vector<bool> onMain(8, false);
  for (size_t i = 0; i < made.size(); ++i) {
    made[i] = "job " + std::to_string(i);
    pool.start([&, i] {
      auto result = std::make_unique<std::string>(made[i] + " done");
      postTo(&context, [&, i, r = std::shared_ptr<std::string>(std::move(result))] {
        back[i] = *r;
        onMain[i] = QThread::currentThread() == context.thread();
      });
    });
  }
  ASSERT_TRUE(eventually([&] {
    for (const std::string& b : back)
      if (b.empty()) return false;
    return true;
  }));
  for (size_t i = 0; i < made.size(); ++i) {
    EXPECT_EQ(back[i], made[i] + " done");
    EXPECT_TRUE(onMain[i]) << i;
  }

  // What the finished tasks wrote is seen once the pool was waited for.
  std::vector<int> written(4, 0);
  for (size_t i = 0; i < written.size(); ++i) pool.start([&, i] { written[i] = int(i) + 1; });
  pool.waitForDone();
  EXPECT_EQ(written, (std::vector<int>{1, 2, 3, 4}));
}

TEST(Handoff, ACallForAnObjectGoneMeanwhileNeverRuns) {
  std::atomic<bool> ran{false};
  auto kept = std::make_shared<int>(7);
  {
    QObject doomed;
    std::thread([&] { postTo(&doomed, [&ran, kept] { ran = true; }); }).join();
  }
  // The call went with its object: nothing runs, and what it held is let go.
  QCoreApplication::processEvents();
  EXPECT_FALSE(ran);
  EXPECT_EQ(kept.use_count(), 1);

  // From the object's own thread callOn() runs at once.
  QObject here;
  int value = 0;
  callOn(&here, [&] { value = 42; });
  EXPECT_EQ(value, 42);
}

}  // namespace
}  // namespace tdx::app
