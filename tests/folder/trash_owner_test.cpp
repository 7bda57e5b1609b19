// The trash as the folder and the recovered files share it: a restore and a
// file arriving at the same path keep both versions, the count of trashed
// files follows every move, and the trash is the user's alone. Also the
// case probe and the kept names of the case check.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "core/folder/casefold.h"
#include "core/folder/folder.h"
#include "core/folder/recovered.h"
#include "core/folder/trash.h"
#include "core/folder/arrivals.h"
#include "tests/support/folder_fixture.h"

using namespace tdx;
using namespace tdx::test;
namespace fs = std::filesystem;

namespace {

// Every file's text under root, at any depth.
std::multiset<std::string> texts(const std::string& root) {
  std::multiset<std::string> out;
  if (!fs::exists(root)) return out;
  for (auto& it : fs::recursive_directory_iterator(root))
    if (it.is_regular_file()) out.insert(readText(it.path().string()));
  return out;
}

struct RestoreFixture : FolderFixture {
  std::shared_ptr<TrashCount> count = std::make_shared<TrashCount>();
  std::shared_ptr<FolderState> f;

  RestoreFixture() {
    FolderSettings s;
    s.clock = &clock;
    s.trashCount = count;
    f = std::make_shared<FolderState>(data, kMe, nullptr, folder, s);
  }
  // The folder's own notes.txt deleted by a peer: it lies in the trash.
  std::string trashOwnFile(const std::string& text) {
    put("notes.txt", text, 100);
    f->scan();
    EXPECT_TRUE(f->arrivals().applyDelete("notes.txt", Entry{0, now() - 50 * kSec, Origin(kPeer), 0, true, false}));
    auto listed = Recovered(data, {folder});
    EXPECT_EQ(listed.size(), 1u);
    return listed.empty() ? std::string() : listed[0].path;
  }
  Result<std::string> restore(const std::string& path) {
    return RestoreRecovered(data, {folder}, path, {f}, count.get());
  }
};

}  // namespace

// The restore lands while the peer's bytes are on their way: the restored
// file is in the index when the arrival decides, so it goes to the trash
// instead of being overwritten.
TEST(RestoreAndReceive, ARestoreDuringTheTransferKeepsBothVersions) {
  RestoreFixture t;
  std::string trashed = t.trashOwnFile("restored words");
  EXPECT_EQ(t.count->get(), 1);
  Result<std::string> restored;
  auto src = textSource("the peer's words", [&] { restored = t.restore(trashed); });
  ASSERT_TRUE(t.f->arrivals().receive("notes.txt", src, peerFile(16, t.now())));
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_EQ(*restored, t.root + "/notes.txt");
  EXPECT_EQ(readText(t.root + "/notes.txt"), "the peer's words");
  EXPECT_EQ(texts(t.data + "/trash"), std::multiset<std::string>{"restored words"});
  EXPECT_EQ(t.count->get(), 1);
  EXPECT_EQ(t.f->entry("notes.txt")->origin.str(), kPeer);
}

// Without a chosen moment: whichever comes first, neither version is lost.
TEST(RestoreAndReceive, RacingRoundsLoseNeither) {
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    RestoreFixture t;
    std::string trashed = t.trashOwnFile("restored words");
    std::thread restorer([&] { EXPECT_TRUE(t.restore(trashed)); });
    Status got = t.f->arrivals().receive("notes.txt", textSource("the peer's words"), peerFile(16, t.now()));
    restorer.join();
    auto all = texts(t.root);
    for (const auto& x : texts(t.data + "/trash")) all.insert(x);
    EXPECT_EQ(all.count("restored words"), 1u);
    // A receive refused because the restored file appeared under it is
    // fetched again by the next pull; it never replaces it.
    EXPECT_EQ(all.count("the peer's words"), got ? 1u : 0u);
    EXPECT_EQ(t.count->get(), int64_t(texts(t.data + "/trash").size()));
  }
}

TEST(RestoreAndReceive, ARestoredFileIsRecordedAsThisDevicesOwn) {
  RestoreFixture t;
  std::string trashed = t.trashOwnFile("restored words");
  int64_t deletedAt = t.f->entry("notes.txt")->mtime;
  auto restored = t.restore(trashed);
  ASSERT_TRUE(restored);
  auto e = t.f->entry("notes.txt");
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->deleted);
  EXPECT_EQ(e->origin.str(), kMe);
  EXPECT_EQ(e->size, 14);
  // Restored after the deletion: the deletion's time is its order, so the
  // peer's deletion does not take it away again.
  EXPECT_EQ(e->base, deletedAt);
  EXPECT_EQ(t.count->get(), 0);
  EXPECT_TRUE(t.f->arrivals().applyDelete("notes.txt", Entry{0, deletedAt, Origin(kPeer), 0, true, false}));
  EXPECT_TRUE(fs::exists(t.root + "/notes.txt"));
}

TEST(TrashCount, FollowsMovesRestoresDeletesAndPruning) {
  RestoreFixture t;
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) t.put(name, name, 100);
  t.f->scan();
  for (const char* name : {"a.txt", "b.txt", "c.txt"})
    ASSERT_TRUE(t.f->arrivals().applyDelete(name, Entry{0, t.now(), Origin(kPeer), 0, true, false}));
  EXPECT_EQ(t.count->get(), 3);
  EXPECT_EQ(countTrash(t.data), 3);
  auto listed = Recovered(t.data, {t.folder});
  ASSERT_EQ(listed.size(), 3u);
  ASSERT_TRUE(t.restore(listed[0].path));
  ASSERT_TRUE(DeleteRecovered(t.data, listed[1].path, t.count.get()));
  EXPECT_FALSE(DeleteRecovered(t.data, listed[1].path, t.count.get()));  // gone already: no second count
  EXPECT_EQ(t.count->get(), 1);
  // A file directly in the trash is not listed, and so not counted.
  writeText(t.data + "/trash/stray", "x");
  EXPECT_EQ(countTrash(t.data), 1);
  TrashSettings ts;
  ts.count = t.count;
  FakeClock later(t.clock.now() + std::chrono::hours(24 * 31));
  pruneTrash(t.data, later, ts);
  EXPECT_EQ(t.count->get(), 0);
  EXPECT_EQ(countTrash(t.data), 0);
}

TEST(Trash, IsPrivateToTheUser) {
  RestoreFixture t;
  t.trashOwnFile("x");
  for (const std::string& dir : {t.data + "/trash", t.data + "/trash/f1"}) {
    struct stat st{};
    ASSERT_EQ(stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
}

TEST(CaseProbe, AnEmptyFolderOnLinuxIsCaseSensitiveAndTheProbeLeavesNothing) {
  TempDir tmp;
  fs::create_directories(tmp.sub("1234"));  // no name of its own to decide by
  EXPECT_FALSE(caseInsensitive(tmp.sub("1234")));
  EXPECT_TRUE(fs::is_empty(tmp.sub("1234")));
}

// The kept names of a directory follow changes made after they were read,
// by this process or any other.
TEST(CaseNames, KeptNamesFollowChangesFromAnywhere) {
  TempDir tmp;
  std::string root = tmp.sub("r");
  fs::create_directories(root + "/docs");
  CaseNames names;
  EXPECT_EQ(*names.clash(root, "docs/Readme"), "");
  writeText(root + "/docs/README", "x");
  EXPECT_EQ(*names.clash(root, "docs/Readme"), "docs/README");
  EXPECT_EQ(*names.clash(root, "docs/README"), "");
  fs::rename(root + "/docs/README", root + "/docs/other");
  EXPECT_EQ(*names.clash(root, "docs/Readme"), "");
  fs::remove_all(root + "/docs");
  fs::create_directories(root + "/Docs");
  EXPECT_EQ(*names.clash(root, "docs/Readme"), "Docs");
  writeText(root + "/Docs/readme", "x");
  EXPECT_EQ(*names.clash(root, "Docs/Readme"), "Docs/readme");
}
