// The scanner as the folder task drives it: a walk that leaves a file to
// settle asks the task for the retry scan, and the paths it found missing
// are remembered from one walk to the next only while they stay missing.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "core/folder/folder.h"
#include "tests/support/folder_fixture.h"

using namespace tdx;
using namespace tdx::test;

namespace {

bool isLive(FolderState& f, const std::string& rel) {
  auto e = f.entry(rel);
  return e && !e->deleted;
}

}  // namespace

TEST(FolderScanner, AFileLeftToSettleIsTakenByTheRetryScanTheTaskRuns) {
  FolderFixture fx;
  fx.put("new.txt", "abc", 0.5);
  std::atomic<int> scans{0};
  FolderSettings s;
  s.rescanEvery = std::chrono::hours(1);  // only the retry can bring the second scan
  s.scanning = [&] { ++scans; };
  auto f = fx.make(s);
  f->start();
  ASSERT_TRUE(eventually([&] { return f->scanned().closed(); }));
  EXPECT_EQ(scans.load(), 1);
  EXPECT_FALSE(f->entry("new.txt"));
  fx.clock.advance(s.retryAfter);
  ASSERT_TRUE(eventually([&] { return isLive(*f, "new.txt"); }));
  EXPECT_GE(scans.load(), 2);
  f->stop();
  f->join();
}

TEST(FolderScanner, AMissingPathThatCameBackStartsItsWaitAgain) {
  FolderFixture fx;
  fx.put("flaky.txt", "x");
  fx.put("stay.txt", "s");  // the folder is never empty
  auto f = fx.make();
  f->scan();
  std::string text = readText(fx.root + "/flaky.txt");
  int64_t mtime = mtimeOf(fx.root + "/flaky.txt");

  std::filesystem::remove(fx.root + "/flaky.txt");
  f->scan();  // first missed now
  fx.clock.advance(std::chrono::seconds(1));
  writeText(fx.root + "/flaky.txt", text);
  setMtime(fx.root + "/flaky.txt", mtime);
  f->scan();  // back: forgotten as missing
  fx.clock.advance(std::chrono::seconds(1));
  std::filesystem::remove(fx.root + "/flaky.txt");
  f->scan();  // missed again, from now
  fx.clock.advance(std::chrono::milliseconds(1500));
  f->scan();  // 3.5 s since it was first missed, 1.5 s since it was missed again
  EXPECT_TRUE(isLive(*f, "flaky.txt"));
  fx.clock.advance(std::chrono::seconds(1));
  f->scan();
  EXPECT_FALSE(isLive(*f, "flaky.txt"));
}
