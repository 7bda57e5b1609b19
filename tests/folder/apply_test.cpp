// Deciding and applying a peer's versions: the decision table, one folder
// applied into another through wants/applyDelete/applyDir/receive with the
// bytes read from the first folder, and the checks on the way.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

#include "core/folder/casefold.h"
#include "core/folder/folder.h"
#include "core/folder/trash.h"
#include "core/folder/arrivals.h"
#include "tests/support/folder_fixture.h"

using namespace tdx;
using namespace tdx::test;
namespace fs = std::filesystem;

namespace {

// Every item under root: directories as "<dir>", files as their text, links
// as "<link>".
std::map<std::string, std::string> tree(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto& it : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(it.path(), root).string();
    if (it.is_symlink()) out[rel] = "<link>";
    else if (it.is_directory()) out[rel] = "<dir>";
    else out[rel] = readText(it.path().string());
  }
  return out;
}

bool hasTempFile(const std::string& root) {
  for (auto& [rel, text] : tree(root))
    if (rel.find(".tandrelle-tmp-") != std::string::npos) return true;
  return false;
}

// A source that reads a file of a folder, as the peer's server would.
ByteSource fileSource(const std::string& path) {
  auto fd = std::make_shared<UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return [fd](void* buf, size_t n) -> Result<size_t> {
    ssize_t r = ::read(fd->get(), buf, n);
    if (r < 0) return fail(Error::sys("read", errno));
    return size_t(r);
  };
}

// What a pull does with a peer's index: decide, order (file deletions that
// make room for a name in other case first, directories before their
// contents, directory deletions deepest first) and apply.
void pull(FolderState& from, FolderState& to) {
  Index remote = from.snapshot(), local = to.snapshot();
  std::set<std::string> incoming;
  std::vector<std::pair<int, std::string>> changes;
  for (const auto& [p, e] : remote) {
    auto it = local.find(p);
    if (!wants(it == local.end() ? Entry{} : it->second, e, it != local.end())) continue;
    if (!e.deleted) incoming.insert(lowerText(p));
    changes.emplace_back(0, p);
  }
  for (auto& [cls, p] : changes) {
    const Entry& e = remote.at(p);
    cls = e.deleted && e.dir ? 2 : (e.deleted && incoming.count(lowerText(p)) ? 0 : 1);
  }
  auto depth = [](const std::string& p) { return std::count(p.begin(), p.end(), '/'); };
  std::sort(changes.begin(), changes.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    if (a.first == 2 && depth(a.second) != depth(b.second)) return depth(a.second) > depth(b.second);
    return a.second < b.second;
  });
  for (const auto& [cls, p] : changes) {
    const Entry& e = remote.at(p);
    Status r = e.deleted ? to.arrivals().applyDelete(p, e)
               : e.dir   ? to.arrivals().applyDir(p, e)
                         : to.arrivals().receive(p, fileSource(joinPath(from.folder().path, p)), e);
    EXPECT_TRUE(r) << p << ": " << r.error().text();
  }
  to.save();
}

struct TwoFolders {
  TempDir tmp;
  FakeClock clock;
  std::string rootA = tmp.sub("a"), rootB = tmp.sub("b");
  std::unique_ptr<FolderState> a, b;

  TwoFolders() {
    fs::create_directories(rootA);
    fs::create_directories(rootB);
    FolderSettings sa, sb;
    sa.clock = sb.clock = &clock;
    sb.foldCase = true;  // B's file system ignores case
    a = std::make_unique<FolderState>(tmp.sub("dataA"), kPeer, nullptr, Folder{"f1", "Shared", rootA, "", false}, sa);
    b = std::make_unique<FolderState>(tmp.sub("dataB"), kMe, nullptr, Folder{"f1", "Shared", rootB, "", false}, sb);
  }
  int64_t now() const { return unixNanos(clock.now()); }
  void put(const std::string& root, const std::string& rel, const std::string& text, double ageSec = 10) {
    writeText(root + "/" + rel, text);
    setMtime(root + "/" + rel, now() - int64_t(ageSec * kSec));
  }
  // Scans until missing paths have become deletions.
  void settle(FolderState& f) {
    f.scan();
    clock.advance(std::chrono::milliseconds(2500));
    f.scan();
  }
};

Entry file(int64_t size, int64_t mtime, int64_t base = 0) { return Entry{size, mtime, Origin(kPeer), base, false, false}; }
Entry deletion(int64_t mtime, bool dir = false) { return Entry{0, mtime, Origin(kPeer), 0, true, dir}; }

}  // namespace

TEST(Wants, DecisionTable) {
  const int64_t s = kSec;
  struct Case {
    const char* what;
    Entry local;
    bool present;
    Entry remote;
    bool want;
  };
  Entry dir{0, 5 * s, Origin(kMe), 0, false, true};
  for (const Case& c : {
           Case{"deletion against an equally old file", file(1, 100 * s), true, deletion(100 * s), false},
           Case{"later deletion", file(1, 100 * s), true, deletion(101 * s), true},
           Case{"deletion against a file whose base is later", file(1, 100 * s, 200 * s), true, deletion(150 * s), false},
           Case{"older file with a later base against a deletion", deletion(150 * s), true, file(1, 50 * s, 200 * s), true},
           Case{"older file without base against a deletion", deletion(150 * s), true, file(1, 50 * s), false},
           Case{"two deletions", deletion(1 * s), true, deletion(2 * s), false},
           Case{"1 s newer but smaller", file(10, 100 * s), true, file(5, 101 * s), false},
           Case{"1 s older and larger", file(10, 100 * s), true, file(20, 99 * s), true},
           Case{"2 s older and larger", file(10, 100 * s), true, file(20, 98 * s), false},
           Case{"equal size, close times", file(10, 100 * s), true, file(10, 101 * s), false},
           Case{"1.5 s newer and smaller", file(10, 100 * s), true, file(5, 100 * s + 1'500'000'000), true},
           Case{"missing locally", Entry{}, false, file(1, 0), true},
           Case{"two directories", dir, true, Entry{0, 9 * s, Origin(kPeer), 0, false, true}, false},
           Case{"directory where a file stands", file(1, 1 * s), true, Entry{0, 9 * s, Origin(kPeer), 0, false, true}, false},
           Case{"extreme times do not overflow", file(1, INT64_MAX), true, file(1, INT64_MIN), false},
       })
    EXPECT_EQ(wants(c.local, c.remote, c.present), c.want) << c.what;
}

TEST(Apply, OneFolderAppliedIntoAnotherMakesThemEqual) {
  TwoFolders t;
  t.put(t.rootA, "keep.txt", "keep");
  t.put(t.rootA, "gone.txt", "gone");
  t.put(t.rootA, "mine.txt", "from a, first");
  t.put(t.rootA, "docs/readme.md", "docs");
  fs::create_directories(t.rootA + "/docs/empty");
  t.a->scan();
  t.b->scan();
  pull(*t.a, *t.b);
  EXPECT_EQ(tree(t.rootB), tree(t.rootA));

  // B changes mine.txt (its own version); A then changes it later, deletes
  // gone.txt, renames docs/empty to docs/Empty and adds a directory.
  t.put(t.rootB, "mine.txt", "b's own edit", 60);
  t.b->scan();
  ASSERT_EQ(t.b->snapshot().at("mine.txt").origin.str(), kMe);
  std::string bOwn = readText(t.rootB + "/mine.txt");
  t.clock.advance(std::chrono::seconds(30));
  t.put(t.rootA, "mine.txt", "from a, second", 1.6);
  fs::remove(t.rootA + "/gone.txt");
  fs::rename(t.rootA + "/docs/empty", t.rootA + "/docs/Empty");
  fs::create_directories(t.rootA + "/new/dir");
  t.settle(*t.a);
  Wall movedAt = t.clock.now();
  pull(*t.a, *t.b);

  EXPECT_EQ(tree(t.rootB), tree(t.rootA));
  Index ia = t.a->snapshot(), ib = t.b->snapshot();
  EXPECT_EQ(ib, ia);
  EXPECT_TRUE(ib.at("gone.txt").deleted);
  EXPECT_TRUE(ib.at("docs/empty").deleted);
  EXPECT_TRUE(ib.at("docs/Empty").dir);
  // B's own version went to the trash under its exact name.
  std::string trashed = t.tmp.sub("dataB/trash/f1/mine (" + trashStamp(movedAt) + ").txt");
  EXPECT_EQ(readText(trashed), bOwn);
  // Nothing further to do: B's next scan finds everything as indexed.
  int64_t gen = t.b->summary().gen;
  t.settle(*t.b);
  EXPECT_EQ(t.b->snapshot(), ia);
  EXPECT_EQ(t.b->summary().gen, gen);
  EXPECT_FALSE(hasTempFile(t.rootB));
  EXPECT_EQ(IndexStore::read(t.tmp.sub("dataB/index"), "f1").files, ia);
}

TEST(Apply, APeerVersionIsReplacedWithoutTrash) {
  TwoFolders t;
  ASSERT_TRUE(t.b->arrivals().receive("p.txt", textSource("peer one"), file(8, t.now() - 50 * kSec)));
  ASSERT_TRUE(t.b->arrivals().receive("p.txt", textSource("peer two!"), file(9, t.now() - 10 * kSec)));
  EXPECT_EQ(readText(t.rootB + "/p.txt"), "peer two!");
  EXPECT_FALSE(fs::exists(t.tmp.sub("dataB/trash")));
  EXPECT_EQ(t.b->snapshot().at("p.txt"), file(9, t.now() - 10 * kSec));
}

// A pull frees the versions it replaced on another thread: the old version
// keeps a second name until its Arrival goes, and nothing is left after.
TEST(Apply, AReplacedVersionIsFreedWithItsArrival) {
  TwoFolders t;
  ASSERT_TRUE(t.b->arrivals().receive("d/p.txt", textSource("peer one"), file(8, t.now() - 50 * kSec)));
  auto a = t.b->arrivals().receiveBytes("d/p.txt", textSource("peer two!"), file(9, t.now() - 10 * kSec));
  ASSERT_TRUE(a);
  Arrival* one = &*a;
  ASSERT_TRUE(t.b->arrivals().place(*a, t.b->arrivals().flush(std::span(&one, 1))));
  EXPECT_EQ(readText(t.rootB + "/d/p.txt"), "peer two!");
  std::vector<std::string> kept;
  for (auto& [rel, text] : tree(t.rootB))
    if (rel != "d" && rel != "d/p.txt") kept.push_back(rel + "=" + text);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0].starts_with("d/.tandrelle-tmp-") && kept[0].ends_with("=peer one")) << kept[0];
  *a = Arrival();
  EXPECT_EQ(tree(t.rootB), (std::map<std::string, std::string>{{"d", "<dir>"}, {"d/p.txt", "peer two!"}}));
  EXPECT_EQ(t.b->snapshot().at("d/p.txt"), file(9, t.now() - 10 * kSec));
}

TEST(Apply, ALinkInTheFolderNeverLeadsOutside) {
  TwoFolders t;
  std::string outside = t.tmp.sub("outside");
  fs::create_directories(outside);
  writeText(outside + "/y", "not yours");
  fs::create_directory_symlink(outside, t.rootB + "/sub");
  t.b->scan();
  auto r = t.b->arrivals().receive("sub/x", textSource("evil"), file(4, t.now()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errNotRegular()));
  EXPECT_TRUE(t.b->arrivals().applyDir("sub/d", Entry{0, t.now(), Origin(kPeer), 0, false, true}).error().is(errNotRegular()));
  ASSERT_TRUE(t.b->arrivals().applyDelete("sub/y", deletion(t.now())));  // not indexed here: nothing to do
  EXPECT_EQ(tree(outside), (std::map<std::string, std::string>{{"y", "not yours"}}));
  EXPECT_FALSE(t.b->snapshot().count("sub/y"));

  // A directory swapped for a link while the bytes are on their way.
  fs::remove(t.rootB + "/sub");
  fs::create_directories(t.rootB + "/sub");
  auto swap = textSource("evil");
  ByteSource swapping = [&](void* buf, size_t n) -> Result<size_t> {
    if (fs::is_directory(t.rootB + "/sub") && !fs::is_symlink(t.rootB + "/sub")) {
      fs::rename(t.rootB + "/sub", t.rootB + "/sub-moved");
      fs::create_directory_symlink(outside, t.rootB + "/sub");
    }
    return swap(buf, n);
  };
  r = t.b->arrivals().receive("sub/x", swapping, file(4, t.now()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errNotRegular()));
  EXPECT_EQ(tree(outside), (std::map<std::string, std::string>{{"y", "not yours"}}));
  EXPECT_FALSE(hasTempFile(t.rootB));
}

// A NUL ends a name for every system call: "..\0x" would act as "..".
TEST(Apply, ANulInAPathNeverLeadsOutside) {
  TwoFolders t;
  t.b->scan();
  const std::string up("..\0x", 4);
  EXPECT_FALSE(safeRel(up + "/escaped"));
  EXPECT_FALSE(safeRel(std::string("a\0b", 3)));
  EXPECT_EQ(t.b->arrivals().receive(up + "/escaped", textSource("e"), file(1, t.now())).error().text(), "bad file header");
  EXPECT_EQ(t.b->arrivals().applyDir(up + "/made", Entry{0, t.now(), Origin(kPeer), 0, false, true}).error().text(), "bad path");
  EXPECT_FALSE(fs::exists(t.tmp.sub("escaped")));
  EXPECT_FALSE(fs::exists(t.tmp.sub("made")));
  auto idx = decodeIndex("{\"gen\":1,\"files\":{\"..\\u0000x/escaped\":{\"s\":1,\"m\":1}}}");
  ASSERT_TRUE(idx);
  EXPECT_TRUE(idx->files.empty());
}

TEST(Apply, FailedTransfersLeaveNoTemporaryFile) {
  TwoFolders t;
  t.b->scan();
  auto r = t.b->arrivals().receive("dir/short.bin", textSource("abc"), file(10, t.now()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "transfer: unexpected EOF");
  ByteSource broken = [calls = 0](void* buf, size_t n) mutable -> Result<size_t> {
    if (calls++) return fail("connection reset", Kind::Connection);
    memset(buf, 'x', std::min<size_t>(n, 4));
    return std::min<size_t>(n, 4);
  };
  r = t.b->arrivals().receive("broken.bin", broken, file(100, t.now()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "transfer: connection reset");
  EXPECT_TRUE(r.error().is(Kind::Connection));
  EXPECT_FALSE(hasTempFile(t.rootB));
  EXPECT_FALSE(fs::exists(t.rootB + "/broken.bin"));

  EXPECT_EQ(t.b->arrivals().receive("big", textSource(""), file((int64_t(1) << 40) + 1, 1)).error().text(), "bad file header");
  EXPECT_EQ(t.b->arrivals().receive("big", textSource(""), file(-1, 1)).error().text(), "bad file header");
  EXPECT_EQ(t.b->arrivals().receive("../x", textSource(""), file(1, 1)).error().text(), "bad file header");
  // Exactly 1 TiB passes the header check and fails on the missing bytes.
  EXPECT_EQ(t.b->arrivals().receive("big", textSource(""), file(int64_t(1) << 40, 1)).error().text(), "transfer: unexpected EOF");
  EXPECT_EQ(t.b->arrivals().applyDir("a/../b", Entry{}).error().text(), "bad path");
  EXPECT_EQ(t.b->arrivals().applyDelete("/abs", Entry{}).error().text(), "bad path");
  EXPECT_FALSE(hasTempFile(t.rootB));
}

TEST(Apply, ALocalChangeDuringTheTransferWins) {
  TwoFolders t;
  t.put(t.rootB, "doc.txt", "local v1", 100);
  t.b->scan();
  auto remote = textSource("remote!");
  ByteSource editing = [&](void* buf, size_t n) -> Result<size_t> {
    t.put(t.rootB, "doc.txt", "local v2, edited meanwhile", 0);
    return remote(buf, n);
  };
  ASSERT_TRUE(t.b->arrivals().receive("doc.txt", editing, file(7, t.now() - 50 * kSec)));
  EXPECT_EQ(readText(t.rootB + "/doc.txt"), "local v2, edited meanwhile");
  EXPECT_FALSE(hasTempFile(t.rootB));
  EXPECT_FALSE(fs::exists(t.tmp.sub("dataB/trash")));
}

// The user's own version is never overwritten without its copy in the trash.
TEST(Apply, AFailedTrashKeepsTheOwnVersion) {
  TwoFolders t;
  t.put(t.rootB, "mine.txt", "precious", 100);
  t.b->scan();
  writeText(t.tmp.sub("dataB/trash/f1"), "a file where the trash's folder belongs");
  auto r = t.b->arrivals().receive("mine.txt", textSource("newer"), file(5, t.now()));
  ASSERT_FALSE(r);
  EXPECT_EQ(readText(t.rootB + "/mine.txt"), "precious");
  EXPECT_FALSE(hasTempFile(t.rootB));
  EXPECT_EQ(t.b->snapshot().at("mine.txt").origin.str(), kMe);
  // A remote deletion that cannot trash is not applied either.
  EXPECT_FALSE(t.b->arrivals().applyDelete("mine.txt", deletion(t.now())));
  EXPECT_EQ(readText(t.rootB + "/mine.txt"), "precious");
}

TEST(Apply, CaseClashesAndCaseOnlyRenames) {
  TwoFolders t;  // B ignores case
  t.put(t.rootB, "Readme", "r", 100);
  fs::create_directories(t.rootB + "/docs");
  fs::create_directories(t.rootB + "/full");
  t.put(t.rootB, "full/x", "x", 100);
  t.b->scan();
  auto r = t.b->arrivals().receive("README", textSource("R"), file(1, t.now()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errCaseClash()));
  EXPECT_EQ(r.error().text(), "a name that differs only in case is in the way (\"Readme\" is on disk)");
  ASSERT_TRUE(t.b->arrivals().applyDir("Docs", Entry{0, t.now(), Origin(kPeer), 0, false, true}));
  EXPECT_TRUE(fs::is_directory(t.rootB + "/Docs"));
  EXPECT_FALSE(fs::exists(t.rootB + "/docs"));
  // A directory holding indexed files is not renamed from here.
  r = t.b->arrivals().applyDir("FULL", Entry{0, t.now(), Origin(kPeer), 0, false, true});
  EXPECT_EQ(r.error().text(), "a name that differs only in case is in the way (\"full\" is on disk)");
  r = t.b->arrivals().applyDir("FULL/sub", Entry{0, t.now(), Origin(kPeer), 0, false, true});
  EXPECT_TRUE(r.error().is(errCaseClash()));
}

TEST(Apply, DeletionsLeaveWhatTheyMustNotTouch) {
  TwoFolders t;
  t.put(t.rootB, "dir/ignored.tmp", "t", 100);
  t.put(t.rootB, "file.txt", "f", 100);
  t.b->scan();
  symlink("file.txt", (t.rootB + "/link").c_str());
  // A directory that still holds something stays, with its live entry.
  ASSERT_TRUE(t.b->arrivals().applyDelete("dir", deletion(t.now() + kSec, true)));
  EXPECT_TRUE(fs::is_directory(t.rootB + "/dir"));
  EXPECT_FALSE(t.b->snapshot().at("dir").deleted);
  // The index holds file.txt; a link now stands there.
  fs::remove(t.rootB + "/file.txt");
  symlink("dir", (t.rootB + "/file.txt").c_str());
  ASSERT_TRUE(t.b->arrivals().applyDelete("file.txt", deletion(t.now())));
  EXPECT_TRUE(fs::is_symlink(t.rootB + "/file.txt"));
  EXPECT_FALSE(t.b->snapshot().at("file.txt").deleted);
  // Missing on disk: the deletion is recorded without touching anything.
  t.b->arrivals().applyDelete("gone", deletion(t.now()));
  ASSERT_TRUE(t.b->arrivals().receive("gone", textSource("g"), file(1, t.now() - 5 * kSec)));
  fs::remove(t.rootB + "/gone");
  ASSERT_TRUE(t.b->arrivals().applyDelete("gone", deletion(t.now())));
  EXPECT_TRUE(t.b->snapshot().at("gone").deleted);
}

TEST(Apply, AFailedFlushKeepsTheNameAndLeavesNoTemporaryFile) {
  TwoFolders t;
  FolderSettings s;
  s.clock = &t.clock;
  bool refuse = true;
  int flushed = 0;
  s.flushReceived = [&](int) -> Status {
    ++flushed;
    if (refuse) return fail(Error::sys("flush", EIO));
    return {};
  };
  auto b = std::make_unique<FolderState>(t.tmp.sub("dataC"), kMe, nullptr, Folder{"f2", "Other", t.rootB, "", false}, s);
  t.put(t.rootB, "kept.txt", "the older version", 100);
  b->scan();
  int64_t gen = b->summary().gen;
  for (const char* rel : {"kept.txt", "new/fresh.txt"}) {
    auto r = b->arrivals().receive(rel, textSource("the newer version"), file(17, t.now()));
    ASSERT_FALSE(r) << rel;
    EXPECT_EQ(r.error().text(), "not written to disk: flush: Input/output error");
  }
  EXPECT_EQ(readText(t.rootB + "/kept.txt"), "the older version");
  EXPECT_FALSE(fs::exists(t.rootB + "/new/fresh.txt"));
  EXPECT_FALSE(hasTempFile(t.rootB));
  EXPECT_EQ(b->summary().gen, gen);
  EXPECT_EQ(b->entry("kept.txt")->origin, Origin(kMe));

  // A group shares one flush; its failure fails each file of it.
  std::vector<Arrival> group;
  for (const char* rel : {"g/1.txt", "g/2.txt", "g/3.txt"}) group.push_back(b->arrivals().receiveBytes(rel, textSource("g"), file(1, t.now())).value());
  std::vector<Arrival*> ptrs;
  for (auto& a : group) ptrs.push_back(&a);
  flushed = 0;
  Status st = b->arrivals().flush(ptrs);
  EXPECT_EQ(flushed, 1);
  for (auto& a : group) EXPECT_FALSE(b->arrivals().place(a, st));
  group.clear();
  EXPECT_FALSE(hasTempFile(t.rootB));
  EXPECT_FALSE(fs::exists(t.rootB + "/g/1.txt"));

  refuse = false;
  ASSERT_TRUE(b->arrivals().receive("kept.txt", textSource("the newer version"), file(17, t.now())));
  EXPECT_EQ(readText(t.rootB + "/kept.txt"), "the newer version");
  EXPECT_FALSE(hasTempFile(t.rootB));
}

// A large file is flushed while it arrives, through the same flush as
// before its rename; a failure of that flush ends the transfer with the
// flush's error, and nothing takes the file's name.
TEST(Apply, ALargeFileIsFlushedAsItArrivesAndAFailedFlushStopsIt) {
  TwoFolders t;
  std::mutex mu;
  std::condition_variable cv;
  bool refuse = true;
  int flushes = 0;
  FolderSettings s;
  s.clock = &t.clock;
  s.flushReceived = [&](int) -> Status {
    std::lock_guard lk(mu);
    ++flushes;
    cv.notify_all();
    if (refuse) return fail(Error::sys("flush", EIO));
    return {};
  };
  auto b = std::make_unique<FolderState>(t.tmp.sub("dataC"), kMe, nullptr, Folder{"f2", "Other", t.rootB, "", false}, s);
  b->scan();
  const int64_t size = int64_t(40) << 20;
  // Past the first flush's mark, the bytes wait until a flush has begun:
  // the one under way at the end is waited for, so its outcome is certain.
  auto source = [&] {
    auto given = std::make_shared<int64_t>(0);
    return ByteSource([&, given](void* buf, size_t n) -> Result<size_t> {
      n = size_t(std::min<int64_t>(int64_t(n), size - *given));
      if (*given >= (int64_t(36) << 20)) {
        std::unique_lock lk(mu);
        if (!cv.wait_for(lk, 60s, [&] { return flushes > 0; })) return fail("no flush began");
      }
      memset(buf, 'x', n);
      *given += int64_t(n);
      return n;
    });
  };
  int64_t gen = b->summary().gen;
  auto r = b->arrivals().receive("big.bin", source(), file(size, t.now()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "transfer: flush: Input/output error");
  EXPECT_FALSE(fs::exists(t.rootB + "/big.bin"));
  EXPECT_FALSE(hasTempFile(t.rootB));
  EXPECT_EQ(b->summary().gen, gen);

  {
    std::lock_guard lk(mu);
    refuse = false;
    flushes = 0;
  }
  ASSERT_TRUE(b->arrivals().receive("big.bin", source(), file(size, t.now())));
  EXPECT_GE(flushes, 2);  // while it came, and before its rename
  EXPECT_EQ(fs::file_size(t.rootB + "/big.bin"), uint64_t(size));
  EXPECT_FALSE(hasTempFile(t.rootB));
}

TEST(Apply, ADirectoryDeletedWithItsFilesLeavesTheIndexSavable) {
  TwoFolders t;
  ASSERT_TRUE(t.b->arrivals().applyDir("dir", Entry{0, t.now() - 20 * kSec, Origin(kPeer), 0, false, true}));
  ASSERT_TRUE(t.b->arrivals().receive("dir/x", textSource("x"), file(1, t.now() - 20 * kSec)));
  ASSERT_TRUE(t.b->arrivals().receive("dir/y", textSource("y"), file(1, t.now() - 20 * kSec)));
  t.b->save();
  // Deleted in two pulls: the trash directory is there by the second.
  ASSERT_TRUE(t.b->arrivals().applyDelete("dir/x", deletion(t.now())));
  t.b->save();
  ASSERT_TRUE(t.b->arrivals().applyDelete("dir/y", deletion(t.now())));
  ASSERT_TRUE(t.b->arrivals().applyDelete("dir", deletion(t.now(), true)));
  ASSERT_FALSE(fs::exists(t.rootB + "/dir"));
  // The directory whose names waited for a flush has gone: nothing to flush there.
  t.b->save();
  EXPECT_FALSE(test::inside(*t.b).dirty());
}
