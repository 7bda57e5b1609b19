// The folder state: the index file written byte for byte and read
// tolerantly, the root file, the generation and the locked small operations.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <set>
#include <thread>

#include "core/folder/folder.h"
#include "core/folder/arrivals.h"
#include "core/folder/folder_files.h"
#include "tests/support/folder_fixture.h"

using namespace tdx;
using namespace tdx::test;

namespace {

std::string golden(const std::string& name) { return readText(goldenPath("folder/" + name)); }

}  // namespace

TEST(FolderIndex, EncodesTheGoldenFile) {
  Index idx;
  idx["a.txt"] = Entry{5, 1700000000000000000, Origin("dev1aaaaaaaaaaaa"), 0, false, false};
  idx["dir"] = Entry{0, 1700000000000000001, Origin("dev1aaaaaaaaaaaa"), 0, false, true};
  idx["dir/b"] = Entry{0, 1700000000500000000, Origin("dev2bbbbbbbbbbbb"), 0, true, false};
  idx["old"] = Entry{0, 1700000000600000000, Origin("dev2bbbbbbbbbbbb"), 0, true, true};
  idx["z"] = Entry{7, 10, Origin("dev2bbbbbbbbbbbb"), 20, false, false};
  idx["\xC3\xA9.txt"] = Entry{1, 3, Origin(), 0, false, false};
  EXPECT_EQ(encodeIndex(1700000000123456789, idx), golden("index.json"));
  auto back = decodeIndex(golden("index.json"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->gen, 1700000000123456789);
  EXPECT_EQ(back->files, idx);
}

TEST(FolderIndex, SavesWhatItReadWithTheChangeOnly) {
  FolderFixture fx;
  writeText(fx.indexFile(), golden("index.json"));
  auto f = fx.make();
  EXPECT_EQ(f->summary().gen, 1700000000123456789);
  f->save();  // nothing changed: nothing is written
  std::string journal = fx.data + "/index/f1.journal";
  struct stat st{};
  EXPECT_NE(stat(journal.c_str(), &st), 0);
  f->adoptBase("z", 30);
  f->save();
  EXPECT_FALSE(test::inside(*f).dirty());
  // The snapshot stays as it was; the change is one journal line.
  EXPECT_EQ(readText(fx.indexFile()), golden("index.json"));
  EXPECT_EQ(readText(journal),
            R"({"gen":1700000000123456789,"files":{"z":{"s":7,"m":10,"o":"dev2bbbbbbbbbbbb","b":30}}})"
            "\n");
  ASSERT_EQ(stat(journal.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  IndexFile back = IndexStore::read(fx.data + "/index", "f1");
  EXPECT_EQ(back.gen, 1700000000123456789);
  EXPECT_EQ(back.files, f->snapshot());
  EXPECT_EQ(back.files.at("z").base, 30);
  EXPECT_EQ(f->summary().gen, 1700000000123456789);  // adopting a base is no new generation
}

TEST(FolderIndex, ReadsTolerantly) {
  struct Case {
    const char* file;
    int64_t gen;  // 0: the fake clock's now
    std::vector<std::string> paths;
  };
  for (const Case& c : {Case{"mixed-case.json", 42, {"a"}}, Case{"files-null.json", 0, {}},
                        Case{"broken.json", 0, {}}, Case{"unsafe-paths.json", 9, {"ok"}}}) {
    FolderFixture fx;
    writeText(fx.indexFile(), golden(c.file));
    auto f = fx.make();
    EXPECT_EQ(f->summary().gen, c.gen ? c.gen : fx.now()) << c.file;
    std::vector<std::string> paths;
    for (const auto& [p, e] : f->snapshot()) paths.push_back(p);
    EXPECT_EQ(paths, c.paths) << c.file;
  }
  FolderFixture fx;
  writeText(fx.indexFile(), golden("mixed-case.json"));
  Entry a = fx.make()->snapshot().at("a");
  EXPECT_EQ(a, (Entry{3, 4, Origin("x"), 0, false, false}));
}

TEST(FolderIndex, OrderIsTheLaterOfMAndB) {
  EXPECT_EQ((Entry{0, 10, {}, 20, false, false}).order(), 20);
  EXPECT_EQ((Entry{0, 30, {}, 20, true, false}).order(), 30);
}

TEST(FolderState, AdoptBaseOnlyRaisesALiveEntrysBase) {
  FolderFixture fx;
  writeText(fx.indexFile(), golden("index.json"));
  auto f = fx.make();
  f->adoptBase("dir/b", 99);     // a deletion
  f->adoptBase("missing", 99);   // not indexed
  f->adoptBase("z", 20);         // not later
  f->adoptBase("z", 5);          // earlier
  Index idx = f->snapshot();
  EXPECT_EQ(idx.at("dir/b").base, 0);
  EXPECT_EQ(idx.at("z").base, 20);
  EXPECT_FALSE(idx.count("missing"));
  f->save();
  EXPECT_EQ(readText(fx.indexFile()), golden("index.json"));  // nothing was dirty
}

TEST(FolderState, ARemovedFolderWritesNothing) {
  FolderFixture fx;
  fx.put("a.txt", "hello");
  auto f = fx.make();
  f->setRemoved();
  f->scan();
  EXPECT_FALSE(f->scanned().closed());
  writeText(fx.indexFile(), golden("index.json"));
  auto g = fx.make();
  g->adoptBase("z", 30);
  g->setRemoved();
  g->save();
  EXPECT_EQ(readText(fx.indexFile()), golden("index.json"));
  EXPECT_TRUE(g->arrivals().applyDir("d", Entry{0, 1, Origin(kPeer), 0, false, true}).error().is(errUnsynced()));
}

TEST(FolderState, RootFileRecordsTheFolderAndIsReadTrimmed) {
  FolderFixture fx;
  fx.put("a.txt", "hello");
  {
    auto f = fx.make();
    // Not yet recorded: any directory at the path may be written into.
    EXPECT_TRUE(f->arrivals().applyDir("d1", Entry{0, 1, Origin(kPeer), 0, false, true}));
    f->scan();
    EXPECT_EQ(readText(fx.rootFile()), folderIdentity(fx.root));  // no line break
  }
  writeText(fx.rootFile(), folderIdentity(fx.root) + "\n");
  EXPECT_TRUE(fx.make()->arrivals().applyDir("d2", Entry{0, 1, Origin(kPeer), 0, false, true}));
  writeText(fx.rootFile(), "1");
  EXPECT_TRUE(fx.make()->arrivals().applyDir("d3", Entry{0, 1, Origin(kPeer), 0, false, true}).error().is(errNotThisFolder()));
  std::filesystem::remove(fx.rootFile());
  std::filesystem::remove_all(fx.root);
  auto gone = fx.make();
  auto r = gone->arrivals().applyDelete("a.txt", Entry{0, fx.now(), Origin(kPeer), 0, true, false});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errNotThisFolder()));
  EXPECT_TRUE(stopsPull(Error::wrap("a.txt", r.error())));
  EXPECT_FALSE(stopsPull(Error("bad path")));
  EXPECT_EQ(folderIdentity(fx.root), "");
}

// The engine reads generation, problem and counts under its own lock; a long
// scan must not hold those readers up.
TEST(FolderState, SummaryIsReadableWhileAScanRuns) {
  FolderFixture fx;
  for (int d = 0; d < 40; ++d) {
    std::filesystem::create_directories(fx.root + "/d" + std::to_string(d));
    for (int i = 0; i < 500; ++i) writeText(fx.root + "/d" + std::to_string(d) + "/f" + std::to_string(i), "x");
  }
  auto f = fx.make();
  std::atomic<bool> started{false}, ended{false};
  std::thread scanner([&] {
    started = true;
    f->scan();
    ended = true;
  });
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  FolderSummary s = f->summary();
  bool readDuringScan = !ended;
  (void)f->snapshot();  // this one waits for the scan
  scanner.join();
  EXPECT_TRUE(readDuringScan) << "the scan ended before the summary was read; the tree is too small";
  EXPECT_EQ(s.files, 0);
  EXPECT_EQ(f->summary().files, 20000);
  EXPECT_EQ(f->summary().bytes, 20000);
}

// Peers pull whenever the generation differs from the one they pulled, so a
// burst of changes within one tick of the clock must never come back to a
// generation already announced.
TEST(FolderState, ChangesWithinOneClockTickNeverRepeatAGeneration) {
  FolderFixture fx;
  auto f = fx.make();
  std::set<int64_t> seen = {f->summary().gen};
  for (const char* d : {"d1", "d2", "d3", "d4"}) {
    ASSERT_TRUE(f->arrivals().applyDir(d, Entry{0, 1, Origin(kPeer), 0, false, true}));
    EXPECT_TRUE(seen.insert(f->summary().gen).second) << d;
  }
}

// A removed folder's own files go with it, named by the folder alone; an ID
// that is not safe names no file at all.
TEST(FolderState, RemovingItsDataTakesEveryFileItKept) {
  FolderFixture fx;
  FolderSettings s;
  {
    auto f = fx.make(s);
    fx.put("a.txt", "a");
    f->scan();
    f->files().setPinned("a.txt", true);
    f->save();
  }
  const std::vector<std::string> kept = {"f1.json", "f1.journal", "f1.journal.old", "f1.root", "f1.local.json"};
  for (const auto& name : kept)
    if (!std::filesystem::exists(fx.data + "/index/" + name)) writeText(fx.data + "/index/" + name, "{}");
  writeText(fx.data + "/index/other.json", "{}");
  removeFolderData(fx.data, "../index/other");
  removeFolderData(fx.data, "f1");
  for (const auto& name : kept) EXPECT_FALSE(std::filesystem::exists(fx.data + "/index/" + name)) << name;
  EXPECT_TRUE(std::filesystem::exists(fx.data + "/index/other.json"));
}
