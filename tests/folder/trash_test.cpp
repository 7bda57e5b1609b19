// The trash: names and stamps, moves that never replace a trashed file, the
// copy across file systems, and pruning after 30 days.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/folder/folder.h"
#include "core/kit/utf8.h"
#include "core/folder/trash.h"
#include "core/folder/arrivals.h"
#include "tests/support/folder_fixture.h"

using namespace tdx;
using namespace tdx::test;
namespace fs = std::filesystem;

namespace {

// The same moment as the broken-down local time in the first test, so names built from this text
// can be checked against a clock value.
const std::string kTrashStamp = "2025-03-01 09-30-05";

// A peer's deletion dated m, in Unix nanoseconds. It only takes away a file the folder has already
// indexed at an older time, so the tests backdate their files and scan first.
Entry deletionAt(int64_t m) { return Entry{0, m, Origin(kPeer), 0, true, false}; }

}  // namespace

// Builds each name, then takes it apart again with stampRe, because pruning later has nothing but
// the name to tell when a file was trashed.
TEST(TrashNames, StemStampAndExtension) {
  // k is the try: 1 adds no number, and from 2 on the number stands after the time inside the
  // parentheses. The split is at the last dot, so archive.tar.gz keeps "archive.tar" as its stem,
  // and .profile is all extension with an empty stem, which makes its trashed name begin with a
  // space.
  struct Case { const char* leaf; int k; const char* name; const char* stem; const char* ext; };
  for (const Case& c : {Case{"report.pdf", 1, "report (2025-03-01 09-30-05).pdf", "report", ".pdf"},
                        Case{"report.pdf", 2, "report (2025-03-01 09-30-05 2).pdf", "report", ".pdf"},
                        Case{"archive.tar.gz", 1, "archive.tar (2025-03-01 09-30-05).gz", "archive.tar", ".gz"},
                        Case{"Makefile", 1, "Makefile (2025-03-01 09-30-05)", "Makefile", ""},
                        Case{".profile", 3, " (2025-03-01 09-30-05 3).profile", "", ".profile"}}) {
    std::string name = trashName(c.leaf, kTrashStamp, c.k);
    EXPECT_EQ(name, c.name);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(name, m, stampRe())) << name;
    // Group 2 holds the time without the try number, so "09-30-05 2" and "09-30-05" give the same
    // stamp.
    EXPECT_EQ(m[1].str(), c.stem);
    EXPECT_EQ(m[2].str(), kTrashStamp);
    EXPECT_EQ(m[3].str(), c.ext);
  }
  EXPECT_FALSE(std::regex_match(std::string("notes.txt"), stampRe()));
  // A fallback close to the epoch cannot be mistaken for a time read from a name.
  Wall mtime{std::chrono::seconds(1000)};
  struct tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so 125 and 2 mean March 2025. The -1 lets mktime
  // work out daylight saving, as the stamp is in local time.
  tm.tm_year = 125, tm.tm_mon = 2, tm.tm_mday = 1, tm.tm_hour = 9, tm.tm_min = 30, tm.tm_sec = 5, tm.tm_isdst = -1;
  Wall stamped = std::chrono::system_clock::from_time_t(mktime(&tm));
  EXPECT_EQ(trashedAt("report (2025-03-01 09-30-05 2).pdf", mtime), stamped);
  EXPECT_EQ(trashedAt("plain.txt", mtime), mtime);
  // Its shape fits the pattern, but mktime would roll 30 February over into March, so the date
  // itself has to be checked before it is believed.
  EXPECT_EQ(trashedAt("x (2025-02-30 10-00-00)", mtime), mtime);  // no such day
  EXPECT_EQ(trashStamp(stamped), kTrashStamp);
}

TEST(Trash, MovesKeepTheirDirectoriesAndNeverReplace) {
  FolderFixture fx;
  auto f = fx.make();
  std::string dir = fx.data + "/trash/f1/a/b";
  for (int i = 0; i < 3; ++i) {
    // Each round puts the file back at the same path, and the scan must index it before the
    // deletion can apply to it.
    fx.put("a/b/notes.txt", "v" + std::to_string(i), 100);
    f->scan();
    ASSERT_TRUE(f->arrivals().applyDelete("a/b/notes.txt", deletionAt(fx.now())));
    fx.clock.advance(std::chrono::milliseconds(1));  // within the same second
  }
  // Read after the loop, yet equal to the stamp of all three moves as long as the 3 ms in total
  // stay within one second of the fake clock.
  std::string stamp = trashStamp(fx.clock.now());
  EXPECT_EQ(readText(dir + "/notes (" + stamp + ").txt"), "v0");
  EXPECT_EQ(readText(dir + "/notes (" + stamp + " 2).txt"), "v1");
  EXPECT_EQ(readText(dir + "/notes (" + stamp + " 3).txt"), "v2");

  // Every name up to 999 taken: the move takes 1000 and replaces nothing.
  fs::create_directories(fx.tmp.sub("t"));
  for (int k = 1; k <= 999; ++k) writeText(fx.tmp.sub("t/" + trashName("x.txt", kTrashStamp, k)), "old");
  writeText(fx.tmp.sub("x.txt"), "new");
  // The move works on open directories and a leaf name, so both descriptors must stay open until
  // it returns.
  UniqueFd src(::open(fx.tmp.path().c_str(), O_RDONLY | O_DIRECTORY));
  UniqueFd dst(::open(fx.tmp.sub("t").c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(moveToTrash(src.get(), "x.txt", dst.get(), kTrashStamp));
  EXPECT_EQ(readText(fx.tmp.sub("t/" + trashName("x.txt", kTrashStamp, 999))), "old");
  EXPECT_EQ(readText(fx.tmp.sub("t/" + trashName("x.txt", kTrashStamp, 1000))), "new");
}

// A name near the file system's limit still gets its stamp: the stem gives
// way, never inside a character.
TEST(Trash, LongNamesAreShortenedToFit) {
  std::string cjk;
  for (int i = 0; i < 80; ++i) cjk += "\xE6\x96\x87";  // 240 bytes
  // A stamp adds 22 bytes: a space, two parentheses and 19 characters. The second leaf would come
  // to 244 + 22 = 266 bytes, over the limit of 255. With ".txt" kept, 229 bytes are left for the
  // stem, which holds 76 whole three-byte characters. The third leaf has no stem to give way, as
  // its only dot comes first.
  for (const std::string& leaf : {std::string(240, 'n') + ".txt", cjk + ".txt", "." + std::string(250, 'e')}) {
    FolderFixture fx;
    auto f = fx.make();
    fx.put(leaf, "mine", 100);
    f->scan();
    ASSERT_TRUE(f->arrivals().applyDelete(leaf, deletionAt(fx.now()))) << leaf.size();
    std::vector<std::string> names;
    for (auto& it : fs::directory_iterator(fx.data + "/trash/f1")) names.push_back(it.path().filename().string());
    ASSERT_EQ(names.size(), 1u);
    const std::string& name = names[0];
    EXPECT_LE(name.size(), 255u);
    EXPECT_TRUE(validUtf8(name));
    EXPECT_TRUE(std::regex_match(name, stampRe())) << name;
    EXPECT_EQ(readText(fx.data + "/trash/f1/" + name), "mine");
    // The fallback is the epoch, so equality shows that the stamp outlived the shortening. The
    // clock is floored because stamps hold whole seconds.
    EXPECT_EQ(trashedAt(name, Wall{}), std::chrono::floor<std::chrono::seconds>(fx.clock.now()));
  }
}

TEST(Trash, CopiesAcrossFileSystems) {
  struct stat shm{}, tmp{};
  // A rename cannot cross file systems, so the copy is only reached when the two device numbers
  // differ.
  if (stat("/dev/shm", &shm) != 0 || stat(fs::temp_directory_path().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev)
    GTEST_SKIP() << "needs /dev/shm and the temporary folder on two file systems";
  std::string shmRoot = "/dev/shm/tdxtrash-XXXXXX";
  // mkdtemp fills in the X characters in place, so shmRoot holds the real path from here on.
  ASSERT_TRUE(mkdtemp(shmRoot.data()));
  TempDir data;
  FakeClock clock;
  FolderSettings s;
  s.clock = &clock;
  {
    // Built by hand so that the folder's root lies in /dev/shm while its data folder, and with it
    // the trash, lies in the temporary folder.
    FolderState f(data.path(), kMe, nullptr, Folder{"f1", "Shm", shmRoot, "", false}, s);
    writeText(shmRoot + "/big.bin", std::string(300'000, 'b'));
    setMtime(shmRoot + "/big.bin", unixNanos(clock.now()) - 100 * kSec);
    f.scan();
    ASSERT_TRUE(f.arrivals().applyDelete("big.bin", deletionAt(unixNanos(clock.now()))));
    EXPECT_FALSE(fs::exists(shmRoot + "/big.bin"));
    std::string trashed = data.sub("trash/f1/big (" + trashStamp(clock.now()) + ").bin");
    EXPECT_EQ(readText(trashed), std::string(300'000, 'b'));
    // The copy has a new time; its name keeps the time of the move.
    Wall copied{std::chrono::duration_cast<Wall::duration>(Dur(mtimeOf(trashed)))};
    EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(trashedAt(baseName(trashed), copied)),
              std::chrono::floor<std::chrono::seconds>(clock.now()));
  }
  fs::remove_all(shmRoot);
}

TEST(Trash, PruneDeletesOnlyWhatIsOlderThanThirtyDays) {
  TempDir data;
  FakeClock clock;
  auto daysAgo = [&](int d) { return clock.now() - std::chrono::hours(24 * d); };
  std::string dir = data.sub("trash/f1/sub");
  std::string keep = dir + "/" + trashName("keep.txt", trashStamp(daysAgo(29)), 1);
  // Carries try number 2, so the age must be read from a stamp that has a number behind it.
  std::string drop = dir + "/" + trashName("drop.txt", trashStamp(daysAgo(31)), 2);
  // An extension holding " (" puts another " (" after the stamp.
  std::string keepOdd = dir + "/" + trashName("plan.v2 (final)", trashStamp(daysAgo(29)), 1);
  std::string handOld = dir + "/by hand old.txt", handNew = dir + "/by hand new.txt";
  for (const auto& p : {keep, keepOdd, drop, handOld, handNew}) writeText(p, "x");
  // Placed without a stamp: the modification time counts.
  setMtime(handOld, unixNanos(daysAgo(31)));
  setMtime(handNew, unixNanos(daysAgo(29)));
  setMtime(keep, unixNanos(daysAgo(40)));  // the stamp wins over the file's time
  // This name reads "plan (stamp).v2 (final)". Taking its last parentheses for the stamp would
  // find no time there, fall back to the file's 40 days and delete it.
  setMtime(keepOdd, unixNanos(daysAgo(40)));
  pruneTrash(data.path(), clock);
  EXPECT_TRUE(fs::exists(keep));
  EXPECT_TRUE(fs::exists(keepOdd));
  EXPECT_FALSE(fs::exists(drop));
  EXPECT_FALSE(fs::exists(handOld));
  EXPECT_TRUE(fs::exists(handNew));
  TrashSettings shorter;
  // With one day to keep, the stamp of 29 days ago is now too old.
  shorter.keep = std::chrono::hours(24);
  pruneTrash(data.path(), clock, shorter);
  EXPECT_FALSE(fs::exists(keep));
  EXPECT_TRUE(fs::is_directory(dir));  // directories stay
  pruneTrash(data.sub("nowhere"), clock);  // no trash: nothing happens
}
