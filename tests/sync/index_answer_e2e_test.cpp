// The index answer between two whole cores: a folder whose index is too
// large to send shows a sentence on the device that wants it instead of
// failing silently, and what syncs goes on syncing.
#include <gtest/gtest.h>

#include "core/folder/folder.h"
#include "tests/support/folder_fixture.h"
#include "tests/support/twocores.h"

using namespace tdx;
using namespace tdx::test;

TEST(IndexAnswer, AnIndexTooLargeToSendIsAFolderProblemWithASentence) {
  TempDir tmp;
  AppSettings small = fastSettings();
  small.engine.indexLimit = 200;  // as if the folder held millions of files
  auto a = openCore(tmp.sub("a-data"), "Laptop", small);
  auto b = openCore(tmp.sub("b-data"), "Desktop");
  sameAccount(*a, *b);
  auto link = linkCores(*a, *b);
  std::string rootA = tmp.sub("a-folder"), rootB = tmp.sub("b-folder");
  for (int i = 0; i < 5; ++i) {
    writeText(rootA + "/file-" + std::to_string(i) + ".txt", "x");
    setMtime(rootA + "/file-" + std::to_string(i) + ".txt", unixNanos(Clock::real().now()) - 60 * kSec);
  }
  ASSERT_TRUE(a->app->AddFolder(rootA));
  auto fa = a->eng().Folders().at(0);
  ASSERT_TRUE(eventually([&] { return fa->summary().files == 5; }));
  std::string id = fa->id();
  ASSERT_TRUE(eventually([&] {
    for (auto& nf : b->eng().NetworkFolders())
      if (nf.info.ID == id && nf.reachable) return true;
    return false;
  }));
  ASSERT_TRUE(b->app->JoinFolderMode(id, rootB, ""));
  const std::string want = "Problem syncing with Laptop: the folder's index is too large to send in one answer (1 MiB)";
  EXPECT_TRUE(eventually([&] { return b->eng().StatusOf(id) == want; }, 60s)) << b->eng().StatusOf(id);
  // The other way round the index is small enough, and goes.
  writeText(rootB + "/from-b.txt", "b");
  setMtime(rootB + "/from-b.txt", unixNanos(Clock::real().now()) - 60 * kSec);
  EXPECT_TRUE(eventually([&] { return readText(rootA + "/from-b.txt") == "b"; }, 60s));
}
