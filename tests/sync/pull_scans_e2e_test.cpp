// What a pull writes into a folder wakes no scan of it: the receiving core
// records its own arrivals, so a big folder is not walked again for every
// burst of them. A user's change in the middle of a pull is still seen at
// once, also inside a directory the pull has just made. Two whole cores over
// a real link; the receiving side counts its scans.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include <fmt/format.h>

#include "core/folder/folder.h"
#include "tests/support/folder_fixture.h"
#include "tests/support/twocores.h"

using namespace tdx;
using namespace tdx::test;
namespace fs = std::filesystem;

namespace {

// A file dated ageSec back, so that no scan waits for it to settle.
void putOld(const std::string& root, const std::string& rel, const std::string& text, int ageSec = 30) {
  fs::create_directories(fs::path(root + "/" + rel).parent_path());
  writeText(root + "/" + rel, text);
  setMtime(root + "/" + rel, unixNanos(Clock::real().now()) - ageSec * kSec);
}

bool live(FolderState& f, const std::string& rel) {
  auto e = f.entry(rel);
  return e && !e->deleted;
}

}  // namespace

TEST(PullScans, ArrivalsWakeNoScanWhileAUsersEditDuringThePullIsSeen) {
  constexpr int kDirs = 20, kPerDir = 60;
  TempDir tmp;
  std::atomic<int> scans{0};
  std::atomic<bool> holding{false};
  Signal release;
  AppSettings sb = fastSettings();
  sb.engine.flushFiles = 100;  // many groups, each placed after its flush
  sb.engine.folder.scanning = [&] { ++scans; };
  // The first flush waits for the test, which holds the pull in its middle.
  sb.engine.folder.flushReceived = [&](int) -> Status {
    holding = true;
    release.waitFor(60s);
    return {};
  };
  auto a = openCore(tmp.sub("a-data"), "Laptop");
  auto b = openCore(tmp.sub("b-data"), "Desktop", sb);
  sameAccount(*a, *b);
  auto link = linkCores(*a, *b);
  std::string rootA = tmp.sub("a-folder"), rootB = tmp.sub("b-folder");
  for (int d = 0; d < kDirs; ++d)
    for (int i = 0; i < kPerDir; ++i) putOld(rootA, fmt::format("d{:02}/f{:03}.txt", d, i), fmt::format("{} {}", d, i));
  ASSERT_TRUE(a->app->AddFolder(rootA));
  auto fa = a->eng().Folders().at(0);
  std::string id = fa->folder().id;
  ASSERT_TRUE(eventually([&] { return fa->summary().files == kDirs * kPerDir; }, 60s));
  ASSERT_TRUE(eventually([&] {
    for (auto& nf : b->eng().NetworkFolders())
      if (nf.info.id == id && nf.reachable && nf.info.gen == fa->summary().gen) return true;
    return false;
  }));
  ASSERT_TRUE(b->app->JoinFolderMode(id, rootB, ""));
  auto fb = b->eng().Folders().at(0);

  // Held at its first flush, the pull has made d00 and holds its first
  // files; the user saves a file there, in a directory no scan has walked.
  ASSERT_TRUE(eventually([&] { return holding.load(); }, 60s));
  putOld(rootB, "d00/mine.txt", "written on B during the pull");
  ASSERT_TRUE(eventually([&] { return live(*fb, "d00/mine.txt"); }, 30s)) << "the user's file was not indexed";
  int afterEdit = scans;

  release.close();
  ASSERT_TRUE(eventually([&] { return fb->summary().files == kDirs * kPerDir + 1; }, 120s))
      << fb->summary().files << "; status: " << b->eng().StatusOf(id);
  ASSERT_TRUE(eventually([&] { return treeOf(rootA) == treeOf(rootB); }, 60s)) << "trees differ";
  EXPECT_EQ(readText(rootA + "/d00/mine.txt"), "written on B during the pull");
  // Twelve hundred files, twenty directories and a dozen groups placed:
  // not one scan for them.
  EXPECT_EQ(scans - afterEdit, 0);

  // Deletions, a replaced file and B's own version moved to the trash wake
  // no scan either.
  int beforeChanges = scans;
  fs::remove_all(rootA + "/d19");
  putOld(rootA, "d01/f000.txt", "changed on A", 5);
  putOld(rootA, "d00/mine.txt", "A rewrote it", 5);
  ASSERT_TRUE(eventually([&] { return treeOf(rootA) == treeOf(rootB); }, 60s)) << "trees differ";
  ASSERT_TRUE(eventually([&] { return !live(*fb, "d19") && fb->summary().files == (kDirs - 1) * kPerDir + 1; }, 30s));
  // The index is saved after the directory went with its files (whose
  // directory had names waiting to be flushed).
  EXPECT_TRUE(eventually([&] { return !test::inside(*fb).dirty(); }, 30s)) << "B's index stays unsaved";
  EXPECT_EQ(readText(rootB + "/d00/mine.txt"), "A rewrote it");
  EXPECT_TRUE(fs::exists(b->data + "/trash/" + id + "/d00"));
  EXPECT_EQ(scans - beforeChanges, 0);

  // A user's change after all that is still a change.
  int beforeUser = scans;
  putOld(rootB, "d05/late.txt", "later on B", 5);
  ASSERT_TRUE(eventually([&] { return fs::exists(rootA + "/d05/late.txt"); }, 30s));
  EXPECT_GT(scans - beforeUser, 0);
  a->app->Stop();
  b->app->Stop();
}
