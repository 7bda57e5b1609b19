// The arrival pipeline on its own: files prepared under the folder's lock,
// written on another thread, flushed as one group and placed; and a place
// that decides again, so a user's change made while the bytes came wins.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/folder/folder.h"
#include "core/folder/arrivals.h"
#include "tests/support/folder_fixture.h"

using namespace tdx;
using namespace tdx::test;
namespace fs = std::filesystem;

namespace {

bool tempLeft(const std::string& root) {
  for (auto& it : fs::recursive_directory_iterator(root))
    if (tempName(it.path().filename().string())) return true;
  return false;
}

}  // namespace

TEST(FolderArrivals, AGroupWrittenElsewhereSharesOneFlushAndIsPlaced) {
  FolderFixture fx;
  std::atomic<int> flushes{0};
  FolderSettings s;
  s.flushReceived = [&](int) -> Status {
    ++flushes;
    return {};
  };
  auto f = fx.make(s);
  f->scan();
  const int64_t t = fx.now() - 20 * kSec;
  std::vector<Arrival> group;
  for (const char* rel : {"in/a.txt", "in/b.txt", "in/deeper/c.txt"}) {
    auto a = f->arrivals().prepare(rel, peerFile(5, t), group.empty() ? nullptr : &group.back());
    ASSERT_TRUE(a) << rel;
    group.push_back(std::move(*a));
  }
  EXPECT_TRUE(group[1].sameDir(group[0]));
  EXPECT_FALSE(group[2].sameDir(group[1]));
  std::thread writer([&] {
    for (auto& a : group) EXPECT_TRUE(f->arrivals().write(a.spot(), textSource(a.rel().substr(a.rel().size() - 5))));
  });
  writer.join();
  EXPECT_FALSE(f->entry("in/a.txt"));  // nothing is recorded before its place

  std::vector<Arrival*> ptrs;
  for (auto& a : group) ptrs.push_back(&a);
  Status flushed = f->arrivals().flush(ptrs);
  EXPECT_EQ(flushes.load(), 1);
  int64_t gen = f->summary().gen;
  for (auto& a : group) ASSERT_TRUE(f->arrivals().place(a, flushed)) << a.rel();
  group.clear();
  EXPECT_EQ(readText(fx.root + "/in/deeper/c.txt"), "c.txt");
  auto e = f->entry("in/b.txt");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->mtime, t);
  EXPECT_EQ(e->origin, Origin(kPeer));
  EXPECT_GT(f->summary().gen, gen);
  EXPECT_FALSE(tempLeft(fx.root));
}

TEST(FolderArrivals, APlaceDecidesAgainAndAUsersNewerEditStays) {
  FolderFixture fx;
  auto f = fx.make();
  f->scan();
  auto a = f->arrivals().receiveBytes("doc.txt", textSource("peer"), peerFile(4, fx.now() - 20 * kSec));
  ASSERT_TRUE(a);
  fx.put("doc.txt", "the user's text", 5);  // newer than the peer's, written while the bytes came
  Arrival* one = &*a;
  ASSERT_TRUE(f->arrivals().place(*a, f->arrivals().flush(std::span(&one, 1))));
  *a = Arrival();
  EXPECT_EQ(readText(fx.root + "/doc.txt"), "the user's text");
  EXPECT_EQ(f->entry("doc.txt")->origin, Origin(kMe));
  EXPECT_FALSE(tempLeft(fx.root));
}
