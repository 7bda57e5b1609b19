// The executor: short jobs on a few threads, drained and stopped by the owner.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/kit/executor.h"
#include "core/kit/signal.h"
#include "tests/support/testutil.h"

using namespace tdx;

TEST(Executor, RunsEveryJobOnItsOwnThreadsAndDrainWaitsForThem) {
  Executor ex("test-jobs", 2);
  std::atomic<int> ran{0};
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::vector<std::thread> posters;
  for (int p = 0; p < 4; ++p)
    posters.emplace_back([&] {
      for (int i = 0; i < 250; ++i)
        ASSERT_TRUE(ex.post([&] {
          std::lock_guard lk(mu);
          threads.insert(std::this_thread::get_id());
          ++ran;
        }));
    });
  for (auto& t : posters) t.join();
  ex.drain();
  EXPECT_EQ(ran.load(), 1000);
  EXPECT_LE(threads.size(), 2u);  // a burst costs no thread per job
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

TEST(Executor, StopRunsWhatIsQueuedThenRefusesNewJobs) {
  Executor ex("test-jobs", 1);
  Signal release;
  std::atomic<int> ran{0};
  ex.post([&] { release.wait(); });  // holds the only thread while the rest queue up
  for (int i = 0; i < 10; ++i) ex.post([&] { ++ran; });
  std::thread stopper([&] { ex.stop(); });
  release.close();
  stopper.join();
  EXPECT_EQ(ran.load(), 10);
  EXPECT_FALSE(ex.post([&] { ++ran; }));
  ex.stop();  // again: nothing left to do
  EXPECT_EQ(ran.load(), 10);
}

TEST(Executor, AJobThatThrowsOrStopsTheExecutorDoesNotTakeItDown) {
  Executor ex("test-jobs", 2);
  std::atomic<int> ran{0};
  ex.post([] { throw std::runtime_error("boom"); });
  ex.post([&] { ++ran; });
  ex.drain();
  EXPECT_EQ(ran.load(), 1);
  ex.post([&] { ex.stop(); });  // marks the stop; the owner's stop joins
  ex.stop();
  EXPECT_FALSE(ex.post([] {}));
}

namespace {

// Threads of this process whose name is name.
int threadsNamed(const std::string& name) {
  int n = 0;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(t.path() / "comm");
    std::string got;
    if (std::getline(comm, got) && got == name) ++n;
  }
  return n;
}

}  // namespace

TEST(Executor, AnIdleThreadEndsAfterIdleExitOfItsClock) {
  FakeClock clock;
  Executor ex("test-idle", 2, {.clock = &clock, .idleExit = 30s});
  ex.post([] {});
  ex.drain();
  EXPECT_EQ(threadsNamed("test-idle"), 1);  // kept for the next job a while
  clock.advance(31s);
  EXPECT_EQ(test::settled([] { return threadsNamed("test-idle"); }, [](int n) { return n == 0; }), 0);
  // A job after the thread went starts another.
  std::atomic<bool> ran{false};
  ex.post([&] { ran = true; });
  ex.drain();
  EXPECT_TRUE(ran);
}
