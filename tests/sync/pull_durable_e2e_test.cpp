// Received files reach the disk before they take their names: two whole
// cores over a real link, with the receiving side's flush refusing (the
// seam a failing disk would trip) and then working again.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>

#include "core/folder/folder.h"
#include "tests/support/folder_fixture.h"
#include "tests/support/twocores.h"

using namespace tdx;
using namespace tdx::test;
namespace fs = std::filesystem;

namespace {

void putText(const std::string& root, const std::string& rel, const std::string& text) {
  fs::create_directories(fs::path(root + "/" + rel).parent_path());
  writeText(root + "/" + rel, text);
  setMtime(root + "/" + rel, unixNanos(Clock::real().now()) - 30 * kSec);
}

std::vector<std::string> tempFilesUnder(const std::string& root) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root))
    if (e.path().filename().string().starts_with(".tandrelle-tmp-")) out.push_back(e.path().string());
  return out;
}

// Whether c sees the folder id offered, indexed, by a linked device.
bool offersIndexed(Core& c, const std::string& id) {
  for (auto& nf : c.eng().NetworkFolders())
    if (nf.info.id == id && nf.reachable && nf.info.gen > 0) return true;
  return false;
}

}  // namespace

TEST(Durable, AReceivedFileWhoseFlushFailsNeverTakesItsNameAndThePullSaysSo) {
  TempDir tmp;
  std::atomic<bool> refuse{true};
  std::atomic<int> flushes{0};
  AppSettings sb = fastSettings();
  sb.engine.flushFiles = 2;  // several groups, and a single file alone
  sb.engine.folder.flushReceived = [&](int) -> Status {
    ++flushes;
    if (refuse) return fail(Error::sys("flush", EIO));
    return {};
  };
  auto a = openCore(tmp.sub("a-data"), "Laptop");
  auto b = openCore(tmp.sub("b-data"), "Desktop", sb);
  sameAccount(*a, *b);
  auto link = linkCores(*a, *b);
  std::string rootA = tmp.sub("a-folder"), rootB = tmp.sub("b-folder");
  putText(rootA, "one.txt", "first");
  putText(rootA, "docs/two.txt", "second");
  putText(rootA, "docs/three.txt", std::string(200'000, '3'));
  putText(rootA, "four.txt", "fourth");
  putText(rootA, "five.txt", "fifth");
  ASSERT_TRUE(a->app->AddFolder(rootA));
  std::string id = a->eng().Folders().at(0)->folder().id;
  ASSERT_TRUE(eventually([&] { return offersIndexed(*b, id); }));
  LogCapture log;
  ASSERT_TRUE(b->app->JoinFolderMode(id, rootB, ""));

  ASSERT_TRUE(eventually([&] { return log.has("changes from Laptop not applied"); }, 60s)) << log.text();
  EXPECT_TRUE(log.has("not written to disk: flush: Input/output error")) << log.text();
  ASSERT_TRUE(eventually([&] { return b->eng().StatusOf(id).starts_with("Problem syncing with Laptop"); }))
      << b->eng().StatusOf(id);
  EXPECT_GT(flushes.load(), 0);
  for (const char* rel : {"one.txt", "docs/two.txt", "docs/three.txt", "four.txt", "five.txt"})
    EXPECT_FALSE(fs::exists(rootB + "/" + rel)) << rel;
  EXPECT_EQ(tempFilesUnder(rootB), std::vector<std::string>{});
  EXPECT_EQ(b->eng().Folders().at(0)->summary().files, 0);

  // Once the disk takes them, the retry brings every file.
  refuse = false;
  ASSERT_TRUE(eventually([&] { return treeOf(rootA) == treeOf(rootB); }, 60s));
  EXPECT_EQ(tempFilesUnder(rootB), std::vector<std::string>{});
  ASSERT_TRUE(eventually([&] { return b->eng().StatusOf(id) == "Up to date"; })) << b->eng().StatusOf(id);
  a->app->Stop();
  b->app->Stop();
}

// A file the disk will not take (here larger than the process may write, as
// a file system with a size limit refuses one) is written on the writer
// beside the next arrivals: it never takes its name, leaves no temporary
// file, and the pull says which one it was.
TEST(Durable, AReceivedFileTheDiskRefusesToWriteNeverTakesItsNameAndThePullSaysSo) {
  TempDir tmp;
  auto a = openCore(tmp.sub("a-data"), "Laptop");
  auto b = openCore(tmp.sub("b-data"), "Desktop");
  sameAccount(*a, *b);
  auto link = linkCores(*a, *b);
  std::string rootA = tmp.sub("a-folder"), rootB = tmp.sub("b-folder");
  putText(rootA, "a.txt", "first");
  putText(rootA, "big.bin", std::string(300'000, 'b'));
  ASSERT_TRUE(a->app->AddFolder(rootA));
  std::string id = a->eng().Folders().at(0)->folder().id;
  ASSERT_TRUE(eventually([&] { return offersIndexed(*b, id); }));

  // Past this size a write fails with EFBIG instead of ending the process.
  struct Limit {
    rlimit was{};
    sighandler_t handler;
    Limit() : handler(::signal(SIGXFSZ, SIG_IGN)) {
      ::getrlimit(RLIMIT_FSIZE, &was);
      rlimit low = was;
      low.rlim_cur = 200'000;
      ::setrlimit(RLIMIT_FSIZE, &low);
    }
    void lift() { ::setrlimit(RLIMIT_FSIZE, &was); }
    ~Limit() {
      lift();
      ::signal(SIGXFSZ, handler);
    }
  } limit;
  LogCapture log;
  ASSERT_TRUE(b->app->JoinFolderMode(id, rootB, ""));
  ASSERT_TRUE(eventually([&] { return log.has("changes from Laptop not applied"); }, 60s)) << log.text();
  EXPECT_TRUE(log.has("big.bin: transfer: ")) << log.text();
  EXPECT_TRUE(log.has("File too large")) << log.text();
  ASSERT_TRUE(eventually([&] { return b->eng().StatusOf(id).starts_with("Problem syncing with Laptop"); }))
      << b->eng().StatusOf(id);
  EXPECT_FALSE(fs::exists(rootB + "/big.bin"));
  EXPECT_EQ(tempFilesUnder(rootB), std::vector<std::string>{});

  // Once the disk takes it, the retry brings it.
  limit.lift();
  ASSERT_TRUE(eventually([&] { return treeOf(rootA) == treeOf(rootB); }, 60s));
  EXPECT_EQ(tempFilesUnder(rootB), std::vector<std::string>{});
  a->app->Stop();
  b->app->Stop();
}
