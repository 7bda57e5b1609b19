// The index between runs: the snapshot in the long-standing format, the
// journal of changes after it, a journal torn by a killed process, a save
// that fails, and a compaction interrupted at every step.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "core/folder/folder.h"
#include "core/folder/index_codec.h"
#include "core/folder/arrivals.h"
#include "tests/support/folder_fixture.h"

using namespace tdx;
using namespace tdx::test;
namespace fs = std::filesystem;

namespace {

struct StoreFixture : FolderFixture {
  std::string dir = data + "/index";
  std::string journal() const { return data + "/index/f1.journal"; }
  IndexFile stored() const { return IndexStore::read(dir, "f1"); }
  int64_t sizeOf(const std::string& p) const {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? st.st_size : -1;
  }
};

}  // namespace

TEST(IndexStore, ChangesLoadInOrderAndATornTailIsCutOff) {
  StoreFixture fx;
  Index want;
  {
    auto f = fx.make();
    ASSERT_TRUE(f->arrivals().applyDir("d", Entry{0, 5, Origin(kPeer), 0, false, true}));
    ASSERT_TRUE(f->arrivals().receive("d/a.txt", textSource("one"), peerFile(3, fx.now() - 100 * kSec)));
    fx.clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(f->arrivals().receive("d/a.txt", textSource("three"), peerFile(5, fx.now() - 50 * kSec)));
    ASSERT_TRUE(f->arrivals().applyDelete("d/a.txt", Entry{0, fx.now(), Origin(kPeer), 0, true, false}));
    // Not saved yet, as when the process is killed: each change's intent,
    // written before the disk changed, counts where the disk shows it done.
    want = f->snapshot();
    EXPECT_EQ(fx.make()->snapshot(), want);
    f->save();
    EXPECT_EQ(fx.stored().files, want);
    EXPECT_EQ(fx.stored().gen, f->summary().gen);
  }
  // A process killed while appending leaves part of a line.
  int64_t whole = fx.sizeOf(fx.journal());
  {
    std::FILE* j = std::fopen(fx.journal().c_str(), "a");
    std::fputs(R"({"gen":99,"files":{"d/b.txt":{"s":1,)", j);
    std::fclose(j);
  }
  // A reader beside the folder's own process, which may be in the middle of
  // writing that line, reads up to it and leaves the file as it is.
  int64_t torn = fx.sizeOf(fx.journal());
  EXPECT_EQ(fx.stored().files, want);
  EXPECT_EQ(fx.sizeOf(fx.journal()), torn);
  auto f = fx.make();
  EXPECT_EQ(f->snapshot(), want);
  EXPECT_EQ(fx.sizeOf(fx.journal()), whole);  // cut back to its last whole line
  // What follows the cut reads, rather than being swallowed by the torn line.
  ASSERT_TRUE(f->arrivals().applyDir("e", Entry{0, 6, Origin(kPeer), 0, false, true}));
  f->save();
  f.reset();
  EXPECT_TRUE(fx.stored().files.at("e").dir);
  EXPECT_EQ(fx.stored().files.size(), want.size() + 1);
}

TEST(IndexStore, AFailedSaveKeepsTheChangesAndTheNextOneWritesThem) {
  StoreFixture fx;
  fx.put("a.txt", "a");
  auto f = fx.make();
  // Something in the journal's place that cannot be written as a file.
  fs::create_directories(fx.journal());
  f->scan();
  EXPECT_TRUE(test::inside(*f).dirty());
  EXPECT_TRUE(f->snapshot().count("a.txt"));
  fs::remove(fx.journal());
  f->scan();  // no change found, but the earlier one is still to be saved
  EXPECT_FALSE(test::inside(*f).dirty());
  EXPECT_EQ(fx.stored().files, f->snapshot());
  EXPECT_EQ(fx.stored().gen, f->summary().gen);
}

TEST(IndexStore, CompactionFoldsTheJournalIntoTheSnapshot) {
  StoreFixture fx;
  for (int i = 0; i < 50; ++i) fx.put("f" + std::to_string(i) + ".txt", std::string(10, 'x'));
  FolderSettings s;
  s.journalCompactAt = 0;  // every save asks for one
  auto f = fx.make(s);
  f->start();
  ASSERT_TRUE(eventually([&] { return f->scanned().closed(); }));
  // The first scan's changes went to the journal and were then folded in.
  ASSERT_TRUE(eventually([&] {
    return fs::exists(fx.indexFile()) && fx.sizeOf(fx.journal()) <= 0 && !fs::exists(fx.indexFile() + ".tmp") &&
           !fs::exists(fx.data + "/index/f1.journal.old");
  }));
  auto snap = decodeIndex(readText(fx.indexFile()));
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->files, f->snapshot());
  f->stop();
  f->join();
  EXPECT_EQ(fx.stored().files, f->snapshot());
  EXPECT_EQ(fx.stored().gen, f->summary().gen);
}

// A compaction killed at any step leaves files that load as the index was.
TEST(IndexStore, EveryStepOfACompactionLoadsTheSameIndex) {
  StoreFixture fx;
  Index v1, v2;
  v1["a"] = peerFile(1, 10);
  v1["b"] = peerFile(2, 20);
  v2 = v1;
  v2["a"] = peerFile(3, 30);
  v2["c"] = Entry{0, 40, Origin(kPeer), 0, true, false};
  auto line = [](int64_t gen, const Index& files) { return encodeIndex(gen, files) + "\n"; };
  Index delta;
  delta["a"] = v2["a"];
  delta["c"] = v2["c"];
  const std::string oldSnap = encodeIndex(1, v1), newSnap = encodeIndex(2, v2);
  struct Case {
    const char* step;
    std::string snapshot, old, journal;
  } cases[] = {
      {"before", oldSnap, "", line(2, delta)},
      {"journal set aside", oldSnap, line(2, delta), ""},
      {"snapshot in place", newSnap, line(2, delta), ""},
      {"set-aside journal gone", newSnap, "", ""},
      {"failed earlier, retried", newSnap, line(2, delta), line(2, delta)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    fs::remove_all(fx.dir);
    fs::create_directories(fx.dir);
    writeText(fx.indexFile(), c.snapshot);
    if (!c.old.empty()) writeText(fx.dir + "/f1.journal.old", c.old);
    if (!c.journal.empty()) writeText(fx.journal(), c.journal);
    IndexFile got = fx.stored();
    EXPECT_EQ(got.files, v2);
    EXPECT_EQ(got.gen, 2);
  }
}

TEST(IndexCodec, StrictAndTolerantReadingOfTheSameText) {
  struct Case {
    const char* text;
    bool tolerant;  // reads in a file
    bool strict;    // reads on the wire
    size_t entries;
  } cases[] = {
      {R"({"gen":1,"files":{"a":{"s":1,"m":2}}})", true, true, 1},
      {R"({"gen":1,"files":{"a":{"s":"1","m":2}}})", true, false, 1},  // mistyped size
      {R"({"gen":1,"files":{"a":{"s":1.5,"m":2}}})", true, false, 1},
      {R"({"gen":1,"files":{"a":{"d":1}}})", true, false, 1},
      {R"({"gen":1,"files":{"a":{"o":7}}})", true, false, 1},
      {R"({"gen":1,"files":{"a":[1,2]}})", true, false, 0},           // an entry that is no object
      {R"({"gen":1,"files":{"../x":{"s":1},"ok":{"s":1}}})", true, true, 1},
      {R"({"gen":1,"files":[]})", false, false, 0},
      {R"({"gen":1,"files":{"a":{"s":1}})", false, false, 1},         // cut short
      {R"({"gen":1,"files":{"a":{"s":1,"x":{"y":[{}]}}}})", true, true, 1},
      {R"([1])", false, false, 0},
      {R"({"gen":1,"files":{"a":{"s":18446744073709551615}}})", true, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    for (bool strict : {false, true}) {
      std::string_view text = c.text;
      ChunkSource src = [&](char* buf, size_t n) -> Result<size_t> {
        size_t k = std::min<size_t>(std::min<size_t>(n, 3), text.size());  // tiny pieces
        std::memcpy(buf, text.data(), k);
        text.remove_prefix(k);
        return k;
      };
      IndexFrame frame;
      IndexReadOptions opts;
      opts.strict = strict;
      size_t n = 0;
      Status st = readIndexStream(src, frame, opts, [&](std::string&&, Entry&&) { ++n; });
      EXPECT_EQ(bool(st), strict ? c.strict : c.tolerant) << (strict ? "strict" : "tolerant");
      if (st) {
        EXPECT_EQ(n, c.entries);
      } else {
        EXPECT_TRUE(st.error().is(Kind::Protocol));
      }
    }
  }
  // A null entry: an empty one on the wire, none in a file.
  for (bool strict : {false, true}) {
    ChunkSource src = textChunks(R"({"files":{"a":null}})");
    IndexFrame frame;
    IndexReadOptions opts;
    opts.strict = strict;
    std::vector<std::string> got;
    ASSERT_TRUE(readIndexStream(src, frame, opts, [&](std::string&& rel, Entry&& e) {
      EXPECT_EQ(e, Entry{});
      got.push_back(rel);
    }));
    EXPECT_EQ(got.size(), strict ? 1u : 0u);
  }
}
