// One folder kept on request, without any peer: the away and pinned sets and
// their state file, what the scan makes of away paths, listing level by
// level, and deleting files without ever following a link out of the folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/folder/folder.h"
#include "core/folder/arrivals.h"
#include "core/folder/folder_files.h"
#include "tests/support/folder_fixture.h"

using namespace tdx;
using namespace tdx::test;
namespace fs = std::filesystem;

namespace {

// The constructor sets the flag before a test calls make(), so the folder state is built for a
// folder kept on request.
struct OnRequestFolder : FolderFixture {
  OnRequestFolder() { folder.onRequest = true; }

  // ageSec counts back from the fixture's clock, so a larger number means an older version:
  // remote(8, 10) is newer than remote(7, 50). The origin is the peer; base, deleted and dir keep
  // their defaults.
  Entry remote(int64_t size, int64_t ageSec) {
    Entry e;
    e.size = size;
    e.mtime = now() - ageSec * kSec;
    e.origin = Origin(kPeer);
    return e;
  }
  std::string localFile() const { return data + "/index/f1.local.json"; }
};

// TEST_F builds a new object for each test, so no folder, clock or sets file carries over from one
// test to the next.
struct OnRequestTest : ::testing::Test, OnRequestFolder {};

}  // namespace

TEST_F(OnRequestTest, AwayAndPinnedSetsFollowTheirRules) {
  auto f = make();
  f->scan();
  // A new remote file is skipped and recorded away; the sets file lists it.
  ASSERT_TRUE(f->files().skipDownload("b.txt"));
  // skipDownload only answers the question; it is recordAway that puts the entry in the index and
  // the path in the away set.
  ASSERT_TRUE(f->files().recordAway("b.txt", remote(5, 50)));
  ASSERT_TRUE(f->files().recordAway("a/x.txt", remote(7, 50)));
  EXPECT_TRUE(f->files().isAway("b.txt"));
  // The list is sorted, not in order of recording, and an empty pinned set is left out altogether.
  EXPECT_EQ(readText(localFile()), R"({"away":["a/x.txt","b.txt"]})");
  // The mode must be exactly 0600, since the file names what the user keeps.
  EXPECT_EQ(fs::status(localFile()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto sum = f->summary();
  // Away files count in files and bytes (5 + 7 = 12) but not in hereFiles and hereBytes.
  EXPECT_EQ(sum.files, 2);
  EXPECT_EQ(sum.hereFiles, 0);
  EXPECT_EQ(sum.bytes, 12);
  EXPECT_EQ(sum.hereBytes, 0);
  EXPECT_TRUE(f->files().servedSnapshot().empty());

  // The same version is wanted only once the path (or a parent) is pinned.
  Entry same = *f->entry("a/x.txt");
  EXPECT_FALSE(f->files().awayWanted("a/x.txt", same));
  int64_t before = f->summary().localGen;
  // The trailing slash is dropped, as the sets file shows further down, and the pin covers paths
  // beneath "a", even ones not yet known such as a/new.txt.
  ASSERT_TRUE(f->files().setPinned("a/", true));
  EXPECT_GT(f->summary().localGen, before);
  EXPECT_TRUE(f->files().awayWanted("a/x.txt", same));
  EXPECT_FALSE(f->files().skipDownload("a/new.txt"));
  // A pin alone is not enough: this version has 8 bytes and a later time, the recorded one 7
  // bytes, so it is not the version that was put away.
  EXPECT_FALSE(f->files().awayWanted("a/x.txt", remote(8, 10)));
  EXPECT_EQ(readText(localFile()), R"({"away":["a/x.txt","b.txt"],"pinned":["a"]})");

  // A file that is here keeps receiving new versions.
  put("here.txt", "here");
  put("more.txt", "more");
  f->scan();
  EXPECT_FALSE(f->files().skipDownload("here.txt"));
  // What is served leaves the away files out, however small its batches.
  std::string served = encodeFiles(f->files().servedSnapshot());
  FolderFiles::ServedWalk walk;
  std::string walked;
  // The limit of ten steps fails the test instead of hanging it when the walk never reports done.
  for (int steps = 0; !walk.done && steps < 10; ++steps) f->files().encodeServed(walk, walked, 1);
  EXPECT_EQ("{" + walked + "}", served);
  // The walk writes members without the outer braces, hence two characters less than the encoded
  // whole.
  EXPECT_EQ(f->files().servedLength(1), served.size() - 2);
  EXPECT_EQ(served.find("x.txt"), std::string::npos);
  // A member that would take the text past its room ends the walk.
  FolderFiles::ServedWalk cut;
  std::string first;
  // The comma's position counts the opening brace and the first member, so one less is exactly
  // that member's length. here.txt just fits and more.txt does not, while SIZE_MAX keeps the batch
  // size from ending the walk first.
  f->files().encodeServed(cut, first, SIZE_MAX, served.find(",\"more.txt\"") - 1);
  EXPECT_TRUE(cut.done);
  EXPECT_EQ("{" + first + "}", encodeFiles({{"here.txt", *f->entry("here.txt")}}));
  ASSERT_TRUE(f->files().setPinned("a", false));
  EXPECT_EQ(readText(localFile()), R"({"away":["a/x.txt","b.txt"]})");
}

TEST_F(OnRequestTest, ScanKeepsAwayFilesAndTakesBackOnesPutOnDisk) {
  FolderSettings s;
  // With no waiting time, a path missing in two scans would be recorded as deleted, so gone.txt
  // survives only because it is away.
  s.deleteAfter = std::chrono::milliseconds(0);
  auto f = make(s);
  f->scan();
  ASSERT_TRUE(f->files().recordAway("gone.txt", remote(4, 50)));
  ASSERT_TRUE(f->files().recordAway("back.txt", remote(4, 50)));
  clock.advance(std::chrono::seconds(5));
  f->scan();
  f->scan();
  EXPECT_FALSE(f->entry("gone.txt")->deleted) << "an away file missing on disk is no deletion";
  // Five bytes replace a recorded version of four. The file on disk wins: the path leaves the away
  // set and the entry becomes this device's own.
  put("back.txt", "mine!");
  f->scan();
  EXPECT_FALSE(f->files().isAway("back.txt"));
  EXPECT_EQ(f->entry("back.txt")->size, 5);
  EXPECT_EQ(f->entry("back.txt")->origin.str(), kMe);
  EXPECT_EQ(readText(localFile()), R"({"away":["gone.txt"]})");
}

// The first state saves its index and is destroyed before the sets file is rewritten by hand, so
// the second state has to reconcile the two. Of the three listed paths one is a live file, one a
// directory and one is not indexed; only the first stays away.
TEST_F(OnRequestTest, LoadKeepsOnlyAwayPathsThatAreLiveFiles) {
  {
    auto f = make();
    f->scan();
    ASSERT_TRUE(f->files().recordAway("file.txt", remote(3, 50)));
    Entry dir = remote(0, 50);
    dir.dir = true;
    ASSERT_TRUE(f->arrivals().applyDir("dir", dir));
    f->save();
  }
  writeText(localFile(), R"({"away":["file.txt","dir","nothing.txt"],"pinned":["p"]})");
  auto f = make();
  EXPECT_TRUE(f->files().isAway("file.txt"));
  EXPECT_FALSE(f->files().isAway("dir"));
  EXPECT_FALSE(f->files().isAway("nothing.txt"));
  EXPECT_EQ(f->summary().hereFiles, 0);
}

TEST_F(OnRequestTest, ListingRollsUpDirectoriesAndSortsDirectoriesFirst) {
  auto f = make();
  put("Zeta.txt", "zz");
  put("alpha.txt", "a");
  put("docs/one.txt", "111");
  put("docs/deep/two.txt", "2222");
  f->scan();
  ASSERT_TRUE(f->files().recordAway("docs/deep/far.txt", remote(10, 50)));
  ASSERT_TRUE(f->files().setPinned("docs/deep", true));

  auto top = f->files().listFiles("");
  ASSERT_TRUE(top);
  std::vector<std::string> names;
  for (const auto& r : *top) names.push_back(r.name);
  // Directories come first, then names compared without regard to case: in plain byte order
  // "Zeta.txt" would precede "alpha.txt".
  EXPECT_EQ(names, (std::vector<std::string>{"docs", "alpha.txt", "Zeta.txt"}));
  const FileItem& docs = (*top)[0];
  EXPECT_TRUE(docs.dir);
  EXPECT_EQ(docs.rel, "docs");
  // Everything beneath docs is rolled up, at any depth: one.txt (3 bytes), deep/two.txt (4) and
  // the away far.txt (10) make 3 files and 17 bytes.
  EXPECT_EQ(docs.files, 3);
  EXPECT_EQ(docs.away, 1);
  EXPECT_EQ(docs.size, 17);
  // One away file below is enough for the directory not to be here, and the pin on docs/deep does
  // not spread up to its parent.
  EXPECT_FALSE(docs.here);
  EXPECT_FALSE(docs.pinned);
  EXPECT_TRUE((*top)[1].here);

  auto deep = f->files().listFiles("/docs/deep/");
  ASSERT_TRUE(deep);
  EXPECT_EQ(encodeFileItems(*deep), encodeFileItems(*f->files().listFiles("docs/deep")));
  ASSERT_EQ(deep->size(), 2u);
  EXPECT_EQ((*deep)[0].rel, "docs/deep/far.txt");
  EXPECT_FALSE((*deep)[0].here);
  // The pin is inherited from docs/deep; the file itself is not in the pinned set.
  EXPECT_TRUE((*deep)[0].pinned);
  EXPECT_EQ(f->files().listFiles("../docs").error().text(), "bad path");
  // An unknown path lists as empty, while one that climbs out with ".." is an error.
  EXPECT_TRUE(f->files().listFiles("no/such")->empty());
}

TEST_F(OnRequestTest, DeletingNeverFollowsALinkOutOfTheFolder) {
  auto f = make();
  put("sub/victim.txt", "keep me");
  put("plain.txt", "bye");
  f->scan();
  ASSERT_TRUE(f->entry("sub/victim.txt"));
  // The directory is swapped for a link to a place outside the folder.
  std::string outside = tmp.sub("outside");
  fs::create_directories(outside);
  // The outside file has the same name and text as the indexed one, so only refusing the linked
  // directory protects it.
  writeText(outside + "/victim.txt", "keep me");
  fs::rename(root + "/sub", tmp.sub("moved-sub"));
  fs::create_directory_symlink(outside, root + "/sub");
  EXPECT_FALSE(f->files().deleteFile("sub/victim.txt"));
  EXPECT_EQ(readText(outside + "/victim.txt"), "keep me");
  EXPECT_TRUE(f->files().deleteFile("plain.txt"));
  EXPECT_FALSE(fs::exists(root + "/plain.txt"));
  EXPECT_EQ(f->files().deleteFile("../x").error().text(), "bad path");
  // Deleting what is not there succeeds, so a repeated request does no harm.
  EXPECT_TRUE(f->files().deleteFile("never-there.txt"));
}

TEST_F(OnRequestTest, FreeingDeletesOnlyRegularFilesBeneathTheRoot) {
  auto f = make();
  put("a/one.txt", "1");
  put("a/two.txt", "2");
  put("a.txt", "sibling");
  f->scan();
  auto targets = *f->files().freeTargets("/a/");
  EXPECT_EQ(f->files().freeTargets("a/../..").error().text(), "bad path");
  // The match goes by whole path parts: the sibling a.txt shares the letters of "a" but is not
  // beneath it.
  EXPECT_EQ(targets.paths, (std::vector<std::string>{"a/one.txt", "a/two.txt"}));
  EXPECT_TRUE(targets.madeHere);
  // Held elsewhere in the same version: freed.
  Index held;
  // freeFiles gives up a local copy only against this list of versions held elsewhere.
  held["a/one.txt"] = *f->entry("a/one.txt");
  // Swapped for a link after listing: left alone and kept.
  std::string outside = tmp.sub("outside2");
  fs::create_directories(outside);
  writeText(outside + "/two.txt", "2");
  fs::rename(root + "/a/two.txt", outside + "/moved.txt");
  fs::create_symlink(outside + "/two.txt", root + "/a/two.txt");
  // two.txt is listed as held too, so the link is the only reason left for not freeing it.
  held["a/two.txt"] = *f->entry("a/two.txt");
  auto kept = f->files().freeFiles(targets.paths, held);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, 0);
  EXPECT_FALSE(fs::exists(root + "/a/one.txt"));
  EXPECT_TRUE(f->files().isAway("a/one.txt"));
  EXPECT_FALSE(f->files().isAway("a/two.txt"));
  EXPECT_EQ(readText(outside + "/two.txt"), "2");
  EXPECT_TRUE(fs::exists(root + "/a.txt"));
}

TEST_F(OnRequestTest, DeletingAnAwayFileRecordsTheDeletionWithoutTouchingTheDisk) {
  auto f = make();
  put("keep.txt", "k");
  f->scan();
  ASSERT_TRUE(f->files().recordAway("far.txt", remote(9, 50)));
  FolderSummary before = f->summary();
  // The difference between the two counts is the number of away files.
  EXPECT_EQ(before.files - before.hereFiles, 1);

  ASSERT_TRUE(f->files().deleteFile("far.txt"));
  auto gone = f->entry("far.txt");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->deleted);
  // The deletion belongs to this device even though the deleted version came from the peer.
  EXPECT_EQ(gone->origin, Origin(kMe));
  EXPECT_FALSE(f->files().isAway("far.txt"));
  FolderSummary after = f->summary();
  EXPECT_EQ(after.files, after.hereFiles);
  // Both generations move: gen because the index now holds a deletion that peers have to pull,
  // localGen because the away set changed.
  EXPECT_GT(after.gen, before.gen);
  EXPECT_GT(after.localGen, before.localGen);
  EXPECT_FALSE(test::inside(*f).dirty());  // saved before it returned
  EXPECT_EQ(readText(root + "/keep.txt"), "k");
}
