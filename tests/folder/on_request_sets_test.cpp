// The away and pinned sets on their own: the pinned rule, the counts an away
// path keeps as its entry changes, and the state file read back.
#include <gtest/gtest.h>

#include <fstream>

#include "core/folder/on_request_sets.h"
#include "tests/support/testutil.h"

using namespace tdx;
using namespace tdx::test;

TEST(OnRequestSets, APinnedDirectoryKeepsWhatLiesBeneathIt) {
  OnRequestSets s("/nonexistent/f.local.json", true);
  s.setPinned("docs", true);
  s.setPinned("a/b.txt", true);
  struct Case {
    const char* rel;
    bool kept;
  } cases[] = {{"docs", true}, {"docs/x.txt", true}, {"docs/deep/y", true}, {"docs.txt", false},
               {"docsx/y", false}, {"a/b.txt", true}, {"a", false}, {"a/c.txt", false}};
  for (const auto& c : cases) EXPECT_EQ(s.keeps(c.rel), c.kept) << c.rel;
  s.setOnRequest(false);  // a folder that keeps every file
  EXPECT_TRUE(s.keeps("a/c.txt"));
  s.setOnRequest(true);
  s.setPinned("docs", false);
  EXPECT_FALSE(s.keeps("docs/x.txt"));
}

TEST(OnRequestSets, AnAwayPathIsCountedWhileItNamesALiveFile) {
  OnRequestSets s("/nonexistent/f.local.json", true);
  EXPECT_TRUE(s.markAway("a", 10));
  EXPECT_FALSE(s.markAway("a", 10));  // counted once
  EXPECT_TRUE(s.markAway("b", 5));
  EXPECT_EQ(s.awayFiles(), 2);
  EXPECT_EQ(s.awayBytes(), 15);
  // A new version of an away file stays away at its new size.
  EXPECT_FALSE(s.replaced("a", 10, 30));
  EXPECT_EQ(s.awayBytes(), 35);
  // Deleted: the mark goes with its count.
  EXPECT_TRUE(s.replaced("a", 30, std::nullopt));
  EXPECT_FALSE(s.isAway("a"));
  EXPECT_EQ(s.awayFiles(), 1);
  EXPECT_EQ(s.awayBytes(), 5);
  EXPECT_FALSE(s.replaced("never", 1, 2));  // only away paths are counted
  EXPECT_TRUE(s.unmarkAway("b", 5));
  EXPECT_FALSE(s.unmarkAway("b", 5));
  EXPECT_EQ(s.awayFiles(), 0);
  EXPECT_EQ(s.awayBytes(), 0);
}

TEST(OnRequestSets, TheStateFileIsReadBackThroughTheOwnersCheck) {
  TempDir dir;
  std::string file = dir.path() + "/f.local.json";
  {
    OnRequestSets s(file, true);
    s.markAway("live.txt", 3);
    s.markAway("gone.txt", 4);
    s.setPinned("keep", true);
    s.write();
  }
  OnRequestSets back(file, true);
  std::vector<std::string> offered;
  back.load([&](const std::string& rel) {
    offered.push_back(rel);
    if (rel == "live.txt") back.markAway(rel, 3);  // the owner marks only live files
  });
  EXPECT_EQ(offered, (std::vector<std::string>{"gone.txt", "live.txt"}));
  EXPECT_TRUE(back.isAway("live.txt"));
  EXPECT_FALSE(back.isAway("gone.txt"));
  EXPECT_EQ(back.awayFiles(), 1);
  EXPECT_TRUE(back.pinned("keep/a"));

  // An unsafe pinned path and a file that is no JSON object are dropped.
  std::ofstream(file) << R"({"pinned":["../out","ok"],"away":[7]})";
  OnRequestSets odd(file, true);
  odd.load([&](const std::string&) { ADD_FAILURE(); });
  EXPECT_FALSE(odd.pinned("../out"));
  EXPECT_TRUE(odd.pinned("ok"));
  std::ofstream(file) << "[1,2]";
  OnRequestSets broken(file, true);
  broken.load([&](const std::string&) { ADD_FAILURE(); });
  EXPECT_FALSE(broken.pinned("ok"));
}
