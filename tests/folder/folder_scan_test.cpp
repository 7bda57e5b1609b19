// Scanning on a fake clock (the rules), watching with real inotify, and the
// case probe.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "core/folder/casefold.h"
#include "core/folder/folder.h"
#include "core/folder/arrivals.h"
#include "tests/support/folder_fixture.h"

using namespace tdx;
using namespace tdx::test;
namespace fs = std::filesystem;

namespace {

// It exceeds the two seconds a path must stay missing, and it makes a file that was one second old
// 3.5 seconds old.
const Dur kStep = std::chrono::milliseconds(2500);  // the retry scan's distance

// Works on a copy of the index and returns the entry by value, so the result stays valid after
// later scans. An empty result means the path was never recorded; a deleted path still has an
// entry, with deleted set.
std::optional<Entry> entry(FolderState& f, const std::string& rel) {
  Index idx = f.snapshot();
  auto it = idx.find(rel);
  if (it == idx.end()) return std::nullopt;
  return it->second;
}

// False both for a path without an entry and for one recorded as deleted, so tests that must tell
// the two apart use entry() instead.
bool live(FolderState& f, const std::string& rel) {
  auto e = entry(f, rel);
  return e && !e->deleted;
}

}  // namespace

TEST(ScanRules, RecentFileWaitsForTheRetryScan) {
  FolderFixture fx;
  fx.put("new.txt", "abc", 1.0);
  auto f = fx.make();
  f->scan();
  EXPECT_FALSE(entry(*f, "new.txt"));
  fx.clock.advance(kStep);
  f->scan();
  auto e = entry(*f, "new.txt");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->size, 3);
  EXPECT_EQ(e->origin.str(), kMe);
}

// Scans run at 0, 1.5 and 2.5 seconds after the files vanish. Only the last is past the two
// seconds, and only gone.txt is still missing by then.
TEST(ScanRules, MissingPathIsDeletedAfterTwoSecondsWithItsFirstMissingTime) {
  FolderFixture fx;
  fx.put("gone.txt", "x");
  fx.put("back.txt", "y");
  fx.put("stay.txt", "s");  // the folder is not emptied
  auto f = fx.make();
  f->scan();
  ASSERT_TRUE(live(*f, "gone.txt"));
  int64_t genBefore = f->summary().gen;
  std::string backText = readText(fx.root + "/back.txt");
  int64_t backTime = mtimeOf(fx.root + "/back.txt");
  fs::remove(fx.root + "/gone.txt");
  fs::remove(fx.root + "/back.txt");
  // The fake clock stands still until it is advanced, so the scan below sees exactly this time and
  // the deletion can be compared with it for equality.
  int64_t firstMissing = fx.now();
  f->scan();
  EXPECT_TRUE(live(*f, "gone.txt"));  // pending, not yet deleted
  // A pending deletion is not announced: peers pull when the generation changes, and it has not.
  EXPECT_EQ(f->summary().gen, genBefore);
  // back.txt returns in between, unchanged.
  writeText(fx.root + "/back.txt", backText);
  // Size and time both match the index again, so the returned file counts as unchanged and its
  // pending deletion is dropped.
  setMtime(fx.root + "/back.txt", backTime);
  fx.clock.advance(std::chrono::milliseconds(1500));
  f->scan();
  EXPECT_TRUE(live(*f, "gone.txt"));  // 1.5 s: still pending
  fx.clock.advance(std::chrono::milliseconds(1000));
  f->scan();
  auto e = entry(*f, "gone.txt");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->deleted);
  // The deletion is dated when the path was first missed, not 2.5 seconds later when it was
  // recorded. A peer's edit made in between therefore counts as newer.
  EXPECT_EQ(e->mtime, firstMissing);
  EXPECT_EQ(e->origin.str(), kMe);
  EXPECT_EQ(e->size, 0);
  EXPECT_TRUE(live(*f, "back.txt"));
  EXPECT_EQ(entry(*f, "back.txt")->mtime, backTime);
  // The generation, unlike the deletion's own time, is taken from the clock at the scan that
  // recorded the change.
  EXPECT_EQ(f->summary().gen, fx.now());
  // The scan that changed the index saved it.
  EXPECT_EQ(IndexStore::read(fx.data + "/index", "f1").files, f->snapshot());
}

TEST(ScanRules, EmptiedFolderRecordsNoDeletionUntilSomethingIsThere) {
  FolderFixture fx;
  fx.put("a.txt", "a");
  fx.put("b.txt", "b");
  auto f = fx.make();
  f->scan();
  fs::remove(fx.root + "/a.txt");
  fs::remove(fx.root + "/b.txt");
  // With the scan after the loop, three scans span five seconds, well past the wait that would
  // normally turn both files into deletions.
  for (int i = 0; i < 2; ++i) {
    f->scan();
    fx.clock.advance(kStep);
  }
  f->scan();
  EXPECT_TRUE(live(*f, "a.txt"));
  EXPECT_TRUE(f->summary().problem.starts_with("This folder is empty on this device"));
  // The source ends at once and the entry has size 0, so nothing about the transfer itself can
  // fail; the refusal comes from the folder's emptied state.
  auto r = f->arrivals().receive("c.txt", [](void*, size_t) -> Result<size_t> { return 0; }, Entry{0, fx.now(), Origin(kPeer)});
  EXPECT_TRUE(r.error().is(errEmptied()));
  EXPECT_TRUE(f->arrivals().applyDelete("a.txt", Entry{0, fx.now(), Origin(kPeer), 0, true, false}));  // deletions still apply
  EXPECT_TRUE(entry(*f, "a.txt")->deleted);

  // Any file in the root ends the emptied state. b.txt then goes through the usual wait and is
  // recorded as deleted.
  fx.put("new.txt", "n");
  f->scan();
  EXPECT_EQ(f->summary().problem, "");
  fx.clock.advance(kStep);
  f->scan();
  EXPECT_TRUE(entry(*f, "b.txt")->deleted);
}

// No file is left here either, but the directory sub still stands in the root, so the folder does
// not count as emptied and the deletion goes ahead.
TEST(ScanRules, FilesGoneFromSubdirectoriesAreDeletedNotEmptied) {
  FolderFixture fx;
  fx.put("sub/a.txt", "a");
  auto f = fx.make();
  f->scan();
  fs::remove(fx.root + "/sub/a.txt");
  f->scan();
  EXPECT_EQ(f->summary().problem, "");
  fx.clock.advance(kStep);
  f->scan();
  EXPECT_TRUE(entry(*f, "sub/a.txt")->deleted);
  EXPECT_TRUE(live(*f, "sub"));
}

TEST(ScanRules, ReplacedFolderIsAdoptedOnlyWhenItHoldsEverything) {
  FolderFixture fx;
  fx.put("a.txt", "a");
  fx.put("b.txt", "b");
  auto f = fx.make();
  f->scan();
  std::string oldId = readText(fx.rootFile());
  // The old directory lives on under another name, so the one created next at the same path is
  // certainly a different directory.
  fs::rename(fx.root, fx.tmp.sub("old"));
  fs::create_directories(fx.root);
  // With only one of the two indexed files present the new directory is not adopted, and b.txt
  // must not be taken for deleted however often the scan runs.
  fs::copy_file(fx.tmp.sub("old/a.txt"), fx.root + "/a.txt");
  for (int i = 0; i < 2; ++i) {
    f->scan();
    fx.clock.advance(kStep);
  }
  EXPECT_TRUE(f->summary().problem.starts_with("This isn't the folder that was synced"));
  EXPECT_TRUE(live(*f, "b.txt"));
  EXPECT_EQ(readText(fx.rootFile()), oldId);
  // Changes from a peer are refused as well while the folder is in doubt, so nothing is written
  // into a directory that may be somebody else's.
  auto r = f->arrivals().applyDir("d", Entry{0, 1, Origin(kPeer), 0, false, true});
  EXPECT_TRUE(r.error().is(errNotThisFolder()));

  fs::copy_file(fx.tmp.sub("old/b.txt"), fx.root + "/b.txt");
  f->scan();
  EXPECT_EQ(f->summary().problem, "");
  // Adoption rewrites the root file with the new directory's identity; until then it kept the old
  // one.
  EXPECT_EQ(readText(fx.rootFile()), folderIdentity(fx.root));
  EXPECT_NE(readText(fx.rootFile()), oldId);

  // A root that is missing altogether has its own message, and again no entry turns into a
  // deletion.
  fs::remove_all(fx.root);
  f->scan();
  EXPECT_EQ(f->summary().problem, "Folder not found on this device. Nothing is synced until it is back.");
  EXPECT_TRUE(live(*f, "a.txt"));
}

TEST(ScanRules, SkippedPathsProtectTheirSubtreeOnly) {
  FolderFixture fx;
  fx.put("a/x", "x");
  // The name starts with the letters of "a" without lying beneath it, so protection that compared
  // bare prefixes would wrongly keep ab/y alive.
  fx.put("ab/y", "y");
  fx.put("node_modules/m.js", "m");
  auto f = fx.make();
  f->scan();
  EXPECT_FALSE(entry(*f, "node_modules"));
  EXPECT_FALSE(entry(*f, "node_modules/m.js"));
  // a becomes a link (skipped), ab/y goes.
  fs::remove_all(fx.root + "/a");
  // The scan skips links and so cannot tell what became of a/x. It keeps the entries for a and all
  // beneath it instead of recording deletions.
  fs::create_directory_symlink(fx.tmp.path(), fx.root + "/a");
  fs::remove(fx.root + "/ab/y");
  fs::remove_all(fx.root + "/node_modules");
  f->scan();
  fx.clock.advance(kStep);
  f->scan();
  EXPECT_TRUE(live(*f, "a"));
  EXPECT_TRUE(live(*f, "a/x"));
  EXPECT_TRUE(entry(*f, "ab/y")->deleted);
}

TEST(ScanRules, NamesAndKindsThatAreNeverIndexed) {
  FolderFixture fx;
  // Matching ignores case for endings, as x.TMP and movie.PART show. X.DS_Store is kept because
  // .DS_Store has to be the whole name.
  for (const char* name : {".DS_Store", "Thumbs.db", "x.TMP", "~$report.docx", ".~lock.notes.odt#", "X.DS_Store",
                           "movie.PART", ".tandrelle-tmp-0123456789ab", "keep.txt"})
    fx.put(name, "z");
  symlink("keep.txt", (fx.root + "/link").c_str());
  mkfifo((fx.root + "/pipe").c_str(), 0644);
  auto f = fx.make();
  f->scan();
  std::vector<std::string> paths;
  for (const auto& [p, e] : f->snapshot()) paths.push_back(p);
  // The snapshot comes in byte order, which puts the capital X before the small k.
  EXPECT_EQ(paths, (std::vector<std::string>{"X.DS_Store", "keep.txt"}));
  EXPECT_FALSE(ignoredName("X.DS_Store"));
  EXPECT_TRUE(ignoredName("DOWNLOAD.Download"));
}

TEST(ScanRules, SameSizeWithinOneAndAHalfSecondsIsUnchanged) {
  FolderFixture fx;
  fx.put("f", "aaaa");
  auto f = fx.make();
  f->scan();
  Entry before = *entry(*f, "f");
  int64_t gen = f->summary().gen;
  // The text changes but its length does not, so size and time are all the scan has to go by; it
  // does not compare contents.
  writeText(fx.root + "/f", "bbbb");
  setMtime(fx.root + "/f", before.mtime + 1'400'000'000);
  fx.clock.advance(kStep);
  f->scan();
  // The entry keeps its old time as well, so small differences cannot add up unnoticed: the next
  // check still measures from the recorded time.
  EXPECT_EQ(*entry(*f, "f"), before);
  EXPECT_EQ(f->summary().gen, gen);
  // The limit itself already counts as a change: 1.4 seconds is tolerated, 1.5 is not.
  setMtime(fx.root + "/f", before.mtime + 1'500'000'000);
  f->scan();
  EXPECT_EQ(entry(*f, "f")->mtime, before.mtime + 1'500'000'000);
}

TEST(ScanRules, BaseTimeCarriesTheDeletionItReplaced) {
  FolderFixture fx;
  fx.put("stay.txt", "s");
  auto f = fx.make();
  f->scan();
  int64_t deletedAt = fx.now();
  // Deleting an unknown path succeeds without leaving an entry, so the test has to make its
  // deletion by scanning.
  ASSERT_TRUE(f->arrivals().applyDelete("old.txt", Entry{0, deletedAt, Origin(kPeer), 0, true, false}));
  ASSERT_FALSE(entry(*f, "old.txt"));  // nothing to delete, nothing recorded
  // A deletion on record, then the file reappears with an older time.
  fx.put("old.txt", "v1");
  f->scan();
  fs::remove(fx.root + "/old.txt");
  f->scan();
  fx.clock.advance(kStep);
  f->scan();
  Entry del = *entry(*f, "old.txt");
  ASSERT_TRUE(del.deleted);
  fx.put("old.txt", "v2", 100);  // dated before the deletion
  f->scan();
  Entry back = *entry(*f, "old.txt");
  // The file is dated 100 seconds back, before the deletion. Since order() is the later of time
  // and base, carrying the deletion's time in base keeps the returned file from ranking below the
  // deletion it replaced.
  EXPECT_EQ(back.base, del.mtime);
  EXPECT_EQ(back.order(), del.mtime);
}

// A time far ahead would leave the file "too new" for ever.
TEST(ScanRules, FileFarInTheFutureIsIndexed) {
  // The limit for waiting lies somewhere between the two times: 30 seconds may be a clock slightly
  // off, two hours will not pass soon.
  FolderFixture fx;
  fx.put("soon", "s", -30);       // 30 s ahead: waits
  fx.put("later", "l", -7200);    // two hours ahead: indexed
  auto f = fx.make();
  f->scan();
  EXPECT_FALSE(entry(*f, "soon"));
  EXPECT_TRUE(live(*f, "later"));
}

TEST(Watch, AnEventRescansAfterTheQuietTime) {
  TempDir tmp;
  std::string root = tmp.sub("w");
  // The file will appear two levels down, so the watch has to reach subdirectories and not just
  // the root.
  fs::create_directories(root + "/deep/er");
  std::mutex mu;
  std::condition_variable cv;
  int changes = 0;
  Folder folder{"w1", "Watched", root, "", false};
  FolderSettings s;  // the real clock and the real 400 ms
  s.retryAfter = std::chrono::milliseconds(50);
  // The callback does not run on the test's thread, hence the lock around the counter. The mutex,
  // condition variable and counter are declared before the state, so they outlive it.
  FolderState f(tmp.sub("data"), kMe, [&] {
    std::lock_guard lk(mu);
    ++changes;
    cv.notify_all();
  }, folder, s);
  f.start();
  ASSERT_TRUE(f.scanned().waitFor(std::chrono::seconds(10)));
  // Waits for a count instead of a single signal, so a change that came before the call is not
  // missed.
  auto waitChange = [&](int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return changes >= n; });
  };
  ASSERT_TRUE(waitChange(1));  // the first scan indexed the directories
  auto t0 = std::chrono::steady_clock::now();
  writeText(root + "/deep/er/file.txt", "hello");
  // Dated a minute back, the file is not too recent, and the scan after the quiet time can index
  // it without a retry.
  setMtime(root + "/deep/er/file.txt", unixNanos(std::chrono::system_clock::now()) - 60 * kSec);
  ASSERT_TRUE(waitChange(2));
  auto waited = std::chrono::steady_clock::now() - t0;
  // The bound sits just below the 400 ms quiet time to leave room for timer rounding; a scan
  // straight after the event would fail it.
  EXPECT_GE(waited, std::chrono::milliseconds(390));
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_EQ(f.snapshot().at("deep/er/file.txt").size, 5);
  // The core's own temporary files stir nothing.
  writeText(root + "/deep/.tandrelle-tmp-000000000000", "t");
  // Longer than the quiet time, so a scan set off by the temporary file would have run by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(changes, 2);
  }
  f.stop();
  f.join();
}

TEST(Watch, ScansOnRequestAndPeriodically) {
  FolderFixture fx;
  FolderSettings s;
  // Events cannot lead to a scan within the test's lifetime, so a is found through requestScan()
  // and b through the periodic scan.
  s.debounce = std::chrono::hours(1);  // only the periodic scan can find b
  auto f = fx.make(s);
  f->start();
  ASSERT_TRUE(f->scanned().waitFor(std::chrono::seconds(10)));
  fx.put("a", "a");
  f->requestScan();
  // The scan runs on the folder's own thread in real time, whatever the fake clock says, so the
  // test polls for up to about five seconds.
  for (int i = 0; i < 5000 && !live(*f, "a"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(live(*f, "a"));
  // The 120 s rescan finds what no event announced in time.
  fx.put("b", "b");
  fx.clock.advance(std::chrono::seconds(121));
  for (int i = 0; i < 5000 && !live(*f, "b"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(live(*f, "b"));
  f->stop();
  f->join();
}

TEST(CaseProbe, CaseSensitiveFolderGivesFalse) {
  TempDir tmp;
  // Expects the temporary directory to lie on a case-sensitive file system, where "Readme" cannot
  // be reached by a name in other case.
  writeText(tmp.sub("Readme"), "r");
  EXPECT_FALSE(caseInsensitive(tmp.path()));
  // Nothing inside decides it: the folder's own name in its parent does.
  fs::create_directories(tmp.sub("Empty"));
  EXPECT_FALSE(caseInsensitive(tmp.sub("Empty")));
  // Folding covers letters beyond ASCII, here the umlaut.
  EXPECT_TRUE(foldEqual("ÄRGER", "ärger"));
  EXPECT_FALSE(foldEqual("a", "b"));
}

TEST(ScanRules, TheFirstScanRemovesLeftoverTemporaryFilesAndNothingElse) {
  FolderFixture fx;
  fx.put(".tandrelle-tmp-0123456789ab", "half a transfer");
  fx.put("sub/.tandrelle-tmp-ba9876543210", "another half");
  // Each name comes close to a temporary one, with the marker in the middle, incomplete or without
  // its leading part, and must survive.
  const std::vector<std::string> kept = {"tmp.txt", "my-tmp-notes.txt", "sub/x.tandrelle-tmp-", "attempt.doc"};
  for (const auto& rel : kept) fx.put(rel, "the user's");
  fx.put("sub/.tandrelle-tmp-dir/inside.txt", "a directory is never a leftover");
  // Items still arriving are kept outside the folder's root, in a directory named by the folder's
  // ID; the first scan clears leftovers there too.
  std::string incoming = fx.data + "/incoming/f1";
  fs::create_directories(incoming);
  writeText(incoming + "/.tandrelle-tmp-aaaaaaaaaaaa.jpg", "half an item");
  writeText(incoming + "/other.jpg", "not ours to judge");
  auto f = fx.make();
  f->scan();
  EXPECT_FALSE(fs::exists(fx.root + "/.tandrelle-tmp-0123456789ab"));
  EXPECT_FALSE(fs::exists(fx.root + "/sub/.tandrelle-tmp-ba9876543210"));
  EXPECT_FALSE(fs::exists(incoming + "/.tandrelle-tmp-aaaaaaaaaaaa.jpg"));
  EXPECT_TRUE(fs::exists(incoming + "/other.jpg"));
  EXPECT_TRUE(fs::exists(fx.root + "/sub/.tandrelle-tmp-dir/inside.txt"));
  for (const auto& rel : kept) EXPECT_EQ(readText(fx.root + "/" + rel), "the user's") << rel;
  // The near misses are not merely left on disk but indexed like other files.
  EXPECT_TRUE(live(*f, "my-tmp-notes.txt"));
  EXPECT_TRUE(live(*f, "attempt.doc"));

  // Later scans leave them alone: a transfer of this process may be writing one.
  fx.put(".tandrelle-tmp-cccccccccccc", "in flight");
  fx.clock.advance(kStep);
  f->scan();
  EXPECT_TRUE(fs::exists(fx.root + "/.tandrelle-tmp-cccccccccccc"));
}
