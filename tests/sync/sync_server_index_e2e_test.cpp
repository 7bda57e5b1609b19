// The index answer between two whole cores: a folder whose index is too
// large to send shows a sentence on the device that wants it instead of
// failing silently, and what syncs goes on syncing.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>

#include <fmt/format.h>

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
  std::string id = fa->folder().id;
  ASSERT_TRUE(eventually([&] { return seesFolder(*b, id); }));
  ASSERT_TRUE(b->app->JoinFolderMode(id, rootB, ""));
  const std::string want = "Problem syncing with Laptop: the folder's index is too large to send in one answer (1 MiB)";
  EXPECT_TRUE(eventually([&] { return b->eng().StatusOf(id) == want; }, 60s)) << b->eng().StatusOf(id);
  // The other way round the index is small enough, and goes.
  writeText(rootB + "/from-b.txt", "b");
  setMtime(rootB + "/from-b.txt", unixNanos(Clock::real().now()) - 60 * kSec);
  EXPECT_TRUE(eventually([&] { return readText(rootA + "/from-b.txt") == "b"; }, 60s));
}

namespace {

// Waits until b offers to join a's only folder, then joins it at rootB.
void joinFolderOf(Core& a, Core& b, const std::string& rootB) {
  std::string id = a.eng().Folders().at(0)->folder().id;
  ASSERT_TRUE(eventually([&] { return seesFolder(b, id); }));
  ASSERT_TRUE(b.app->JoinFolderMode(id, rootB, ""));
}

// Whether both folders' indexes hold the same entries.
bool sameIndex(FolderState& a, FolderState& b) { return a.snapshot() == b.snapshot(); }

}  // namespace

TEST(IndexAnswer, AnIndexOfManyBatchesArrivesWholeAndBothSidesEndEqual) {
  TempDir tmp;
  LogCapture log;
  AppSettings tiny = fastSettings();
  tiny.engine.indexBatch = 512;  // a few entries a batch: the answer spans about a hundred
  auto a = openCore(tmp.sub("a-data"), "Laptop", tiny);
  auto b = openCore(tmp.sub("b-data"), "Desktop", tiny);
  sameAccount(*a, *b);
  auto link = linkCores(*a, *b);
  std::string rootA = tmp.sub("a-folder"), rootB = tmp.sub("b-folder");
  const int n = 400;
  for (int i = 0; i < n; ++i) putAged(rootA, fmt::format("d{}/file-{:03}.txt", i % 7, i), std::string(i % 50, 'x'));
  putAged(rootB, "from-b.txt", "b");
  ASSERT_TRUE(a->app->AddFolder(rootA));
  auto fa = a->eng().Folders().at(0);
  ASSERT_TRUE(eventually([&] { return fa->summary().files == n; }));
  joinFolderOf(*a, *b, rootB);
  auto fb = b->eng().Folders().at(0);
  EXPECT_TRUE(eventually([&] { return treeOf(rootA) == treeOf(rootB); }, 60s)) << "trees differ";
  EXPECT_TRUE(eventually([&] { return sameIndex(*fa, *fb); }, 60s)) << "indexes differ";
  EXPECT_EQ(readText(rootA + "/from-b.txt"), "b");
  EXPECT_FALSE(log.has("failed")) << log.text();
}

namespace {

// B joins A's folder of 400 files while change(folder, rootA) runs once on
// A, after the first batch of A's answer went out and before the next is
// encoded; then both must end with the same files, read without a broken
// message.
void joinWhileTheAnswerChanges(const std::function<void(FolderState&, const std::string& rootA)>& change,
                               const std::function<void(const std::string& rootB)>& check = {}) {
  TempDir tmp;
  std::string rootA = tmp.sub("a-folder"), rootB = tmp.sub("b-folder");
  std::atomic<FolderState*> fa{nullptr};
  std::atomic<bool> armed{false}, changed{false};
  AppSettings tiny = fastSettings();
  tiny.engine.indexBatch = 512;
  tiny.engine.betweenIndexBatches = [&] {
    FolderState* f = fa.load();
    if (!f || !armed.exchange(false)) return;
    change(*f, rootA);
    changed = true;
  };
  LogCapture log;
  auto a = openCore(tmp.sub("a-data"), "Laptop", tiny);
  auto b = openCore(tmp.sub("b-data"), "Desktop");
  sameAccount(*a, *b);
  auto link = linkCores(*a, *b);
  const int n = 400;
  for (int i = 0; i < n; ++i) putAged(rootA, fmt::format("d{}/file-{:03}.txt", i % 7, i), "x");
  ASSERT_TRUE(a->app->AddFolder(rootA));
  fa = a->eng().Folders().at(0).get();
  ASSERT_TRUE(eventually([&] { return fa.load()->summary().files == n; }));
  armed = true;
  joinFolderOf(*a, *b, rootB);
  EXPECT_TRUE(eventually([&] { return changed.load(); }, 60s)) << "the folder did not change during an answer";
  EXPECT_TRUE(eventually([&] { return treeOf(rootA) == treeOf(rootB); }, 60s)) << "trees differ";
  if (check) check(rootB);
  EXPECT_FALSE(log.has("malformed")) << log.text();
}

}  // namespace

TEST(IndexAnswer, AChangeWhileTheAnswerGoesOutIsRightOnThePeerAfterTheNextPull) {
  // Files before and after the walk's place change, appear and go, and the
  // index takes them in before the next batch.
  joinWhileTheAnswerChanges(
      [](FolderState& f, const std::string& rootA) {
        int64_t gen = f.summary().gen;
        putAged(rootA, "d0/file-000.txt", "changed before the walk's place");
        putAged(rootA, "d6/file-398.txt", "changed after it");
        putAged(rootA, "a-new.txt", "new, before");
        putAged(rootA, "z-new.txt", "new, after");
        std::filesystem::remove(rootA + "/d5/file-397.txt");
        f.requestScan();
        EXPECT_TRUE(eventually([&] { return f.summary().gen != gen; }, 30s));
      },
      [](const std::string& rootB) {
        EXPECT_EQ(readText(rootB + "/d0/file-000.txt"), "changed before the walk's place");
        EXPECT_EQ(readText(rootB + "/a-new.txt"), "new, before");
        EXPECT_EQ(readText(rootB + "/z-new.txt"), "new, after");
        EXPECT_FALSE(std::filesystem::exists(rootB + "/d5/file-397.txt"));
      });
}

TEST(IndexAnswer, AnAnswerThatGrowsWithoutANewGenerationStillLeavesNothingOut) {
  // Raised bases lengthen the entries still to go and move no generation:
  // the last entries no longer fit, and only the server can make B ask again.
  joinWhileTheAnswerChanges([](FolderState& f, const std::string&) {
    int64_t gen = f.summary().gen;
    for (int i = 300; i < 400; ++i) {
      std::string rel = fmt::format("d{}/file-{:03}.txt", i % 7, i);
      auto e = f.entry(rel);
      ASSERT_TRUE(e);
      f.adoptBase(rel, e->mtime + 1);
    }
    EXPECT_EQ(f.summary().gen, gen);
  });
}
