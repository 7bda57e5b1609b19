// Two whole cores in one process keep a folder in sync over a real link:
// loopback TCP, TLS and the multiplexer. Joining an offered folder, changes
// both ways, conflicts, and what the snapshot shows meanwhile.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "core/folder/folder.h"
#include "tests/support/folder_fixture.h"
#include "tests/support/twocores.h"
#include "tests/support/engine_access.h"
#include "core/kit/json.h"

using namespace tdx;
using namespace tdx::test;
namespace fs = std::filesystem;

namespace {

int64_t nowNanos() { return unixNanos(Clock::real().now()); }

// A file dated ageSec seconds ago, so that no scan waits for it to settle.
void put(const std::string& root, const std::string& rel, const std::string& text, double ageSec = 30) {
  fs::create_directories(fs::path(root + "/" + rel).parent_path());
  writeText(root + "/" + rel, text);
  setMtime(root + "/" + rel, nowNanos() - int64_t(ageSec * kSec));
}

// Every file's text under dir, recursively.
std::multiset<std::string> contentsUnder(const std::string& dir) {
  std::multiset<std::string> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  for (auto& e : fs::recursive_directory_iterator(dir, ec))
    if (e.is_regular_file()) out.insert(readText(e.path().string()));
  return out;
}

std::string folderStatus(Core& c, const std::string& id) { return c.eng().StatusOf(id); }

struct SyncE2E : ::testing::Test {
  TempDir tmp;
  std::unique_ptr<Core> a = openCore(tmp.sub("a-data"), "Laptop");
  std::unique_ptr<Core> b = openCore(tmp.sub("b-data"), "Desktop");
  std::string rootA = tmp.sub("a-folder");
  std::string rootB = tmp.sub("b-folder");
  std::pair<std::shared_ptr<Link>, std::shared_ptr<Link>> link;
  std::string id;

  SyncE2E() {
    sameAccount(*a, *b);
    link = linkCores(*a, *b);
  }

  // Equal trees, apart from paths under skip.
  bool converged(const std::string& skip = "") {
    auto ta = treeOf(rootA), tb = treeOf(rootB);
    if (!skip.empty()) {
      for (auto* t : {&ta, &tb})
        std::erase_if(*t, [&](const auto& kv) { return kv.first == skip || kv.first.starts_with(skip + "/"); });
    }
    return ta == tb;
  }
  void expectConverged(const std::string& skip = "") {
    ASSERT_TRUE(eventually([&] { return converged(skip); })) << "trees differ";
  }

  // A adds rootA; B joins it at rootB; both hold the same tree.
  void share() {
    ASSERT_TRUE(a->app->AddFolder(rootA));
    id = a->eng().Folders().at(0)->folder().id;
    ASSERT_TRUE(eventually([&] { return seesFolder(*b, id); }));
    ASSERT_TRUE(b->app->JoinFolderMode(id, rootB, ""));
    expectConverged();
  }

  void upToDate() {
    EXPECT_TRUE(eventually([&] {
      return folderStatus(*a, id) == "Up to date" && folderStatus(*b, id) == "Up to date";
    })) << folderStatus(*a, id) << " / " << folderStatus(*b, id);
  }

  // Cuts the link, runs changes on both sides, waits until both folders
  // indexed them, and links again.
  void apart(const std::function<void()>& changes) {
    link.first->Close();
    ASSERT_TRUE(eventually([&] { return !test::inside(a->eng()).link(b->device().id) && !test::inside(b->eng()).link(a->device().id); }));
    int64_t ga = a->eng().Folders().at(0)->summary().gen, gb = b->eng().Folders().at(0)->summary().gen;
    changes();
    ASSERT_TRUE(eventually([&] {
      return a->eng().Folders().at(0)->summary().gen > ga && b->eng().Folders().at(0)->summary().gen > gb;
    }));
    link = linkCores(*a, *b);
  }
};

}  // namespace

// A device of the account offers folders from its settings and key places;
// joining where this side suggests puts them in plain folders named after
// their labels, and the places themselves are refused.
TEST_F(SyncE2E, OfferedHiddenPlacesLandInFoldersNamedAfterTheirLabels) {
  std::string home = tmp.sub("home");
  std::string oldHome = getenv("HOME") ? getenv("HOME") : "";
  setenv("HOME", home.c_str(), 1);
  std::shared_ptr<void> restore(nullptr, [&](void*) { setenv("HOME", oldHome.c_str(), 1); });
  std::string keys = tmp.sub("a-keys"), start = tmp.sub("a-start");
  put(keys, "authorized_keys", "ssh-ed25519 AAAA other");
  put(start, "run.desktop", "[Desktop Entry]\nExec=sh -c run\n");
  // The offering side's own checks are not this side's: it names any place.
  ASSERT_TRUE(a->eng().AddFolder(Folder{randomID(), "Keys", keys, ".ssh", false}));
  ASSERT_TRUE(a->eng().AddFolder(Folder{randomID(), "Start up", start, ".config/autostart", false}));
  ASSERT_TRUE(eventually([&] {
    Json av = b->app->Snapshot()["available"];
    return av.is_array() && av.size() == 2 && av[0]["reachable"] == true && av[1]["reachable"] == true;
  }));
  std::map<std::string, std::string> want = {{".ssh", home + "/Keys"}, {".config/autostart", home + "/Start up"}};
  Json snap = b->app->Snapshot();  // the loop reads into it: it must outlive the loop
  for (const Json& av : snap["available"]) {
    std::string rel = av["rel"].get<std::string>();
    EXPECT_EQ(av["suggested_path"], want[rel]) << rel;
    auto there = b->app->JoinFolderMode(av["id"].get<std::string>(), home + "/" + rel, "");
    ASSERT_FALSE(there) << rel;
    EXPECT_EQ(there.error().text(),
              "System and application folders cannot be synced (" + home + "/" + rel.substr(0, rel.find('/')) + ").");
    ASSERT_TRUE(b->app->JoinFolderMode(av["id"].get<std::string>(), av["suggested_path"].get<std::string>(), ""));
  }
  EXPECT_TRUE(eventually([&] {
    return fs::exists(home + "/Keys/authorized_keys") && fs::exists(home + "/Start up/run.desktop");
  }));
  EXPECT_FALSE(fs::exists(home + "/.ssh"));
  EXPECT_FALSE(fs::exists(home + "/.config/autostart"));
}

TEST_F(SyncE2E, JoinReceivesEverythingAndChangesTravelBothWays) {
  put(rootA, "readme.txt", "hello");
  put(rootA, "docs/report.txt", std::string(300'000, 'r'));
  put(rootA, "docs/deep/notes.md", "notes");
  put(rootA, "empty.txt", "");
  put(rootA, "tree/a/b/leaf.txt", "leaf");
  put(rootA, "Note.txt", "case");
  fs::create_directories(rootA + "/emptydir");

  // A's snapshot lists the folder; B's lists it under "available".
  ASSERT_TRUE(a->app->AddFolder(rootA + "/"));
  Json snapA = a->app->Snapshot();
  ASSERT_EQ(snapA["folders"].size(), 1u);
  EXPECT_EQ(snapA["folders"][0]["label"], "a-folder");
  EXPECT_EQ(snapA["folders"][0]["path"], rootA);
  id = snapA["folders"][0]["id"].get<std::string>();
  ASSERT_TRUE(eventually([&] {
    Json s = b->app->Snapshot();
    return s["available"].is_array() && s["available"][0]["id"] == id && s["available"][0]["reachable"] == true;
  }));
  Json av = b->app->Snapshot()["available"][0];
  EXPECT_EQ(av["from"], "Laptop");
  EXPECT_EQ(av["from_id"], a->device().id);

  ASSERT_TRUE(b->app->JoinFolderMode(id, rootB, ""));
  expectConverged();
  EXPECT_EQ(readText(rootB + "/docs/deep/notes.md"), "notes");
  EXPECT_TRUE(fs::is_directory(rootB + "/emptydir"));
  upToDate();
  Json snapB = b->app->Snapshot();
  EXPECT_EQ(snapB["available"], nullptr);
  EXPECT_EQ(snapB["folders"][0]["on_devices"], Json::array({"Laptop"}));

  // Changes on A reach B.
  put(rootA, "new.txt", "new", 20);
  put(rootA, "readme.txt", "hello again", 20);
  fs::remove(rootA + "/empty.txt");
  fs::rename(rootA + "/docs/report.txt", rootA + "/docs/renamed.txt");
  fs::rename(rootA + "/Note.txt", rootA + "/note.txt");
  fs::remove_all(rootA + "/tree");
  expectConverged();
  EXPECT_EQ(readText(rootB + "/readme.txt"), "hello again");
  EXPECT_FALSE(fs::exists(rootB + "/tree"));
  EXPECT_TRUE(fs::exists(rootB + "/note.txt"));
  EXPECT_FALSE(fs::exists(rootB + "/Note.txt"));

  // Changes on B reach A, and B's own version replaced by A's goes to B's trash.
  put(rootB, "fromB.txt", "made on B", 15);
  put(rootB, "mine.txt", "B's own words", 15);
  expectConverged();
  EXPECT_EQ(readText(rootA + "/fromB.txt"), "made on B");
  put(rootA, "mine.txt", "A rewrote it", 5);
  expectConverged();
  EXPECT_EQ(readText(rootB + "/mine.txt"), "A rewrote it");
  EXPECT_TRUE(contentsUnder(b->data + "/trash/" + id).contains("B's own words"));
  upToDate();
}

// Each row: what A and B do to the same path while apart, and who wins.
TEST_F(SyncE2E, ConflictsFollowTheNewerOrLargerVersionAndLoseNothing) {
  put(rootA, "edit-far.txt", "base1", 100);
  put(rootA, "edit-near.txt", "base2", 100);
  put(rootA, "del-edit.txt", "base3", 100);
  share();

  struct Case {
    const char* what;
    std::function<void()> onA, onB;
    const char* path;
    std::string winner;  // expected text on both sides; empty: gone
  };
  std::vector<Case> cases = {
      {"edits 10 s apart: the later wins",
       [&] { put(rootA, "edit-far.txt", "A far", 20); }, [&] { put(rootB, "edit-far.txt", "B far!", 10); },
       "edit-far.txt", "B far!"},
      {"edits within 1.5 s: the larger wins",
       [&] { put(rootA, "edit-near.txt", "A near, longer", 10); }, [&] { put(rootB, "edit-near.txt", "B near", 10.5); },
       "edit-near.txt", "A near, longer"},
      {"delete on A against a later edit on B: the edit wins",
       [&] { fs::remove(rootA + "/del-edit.txt"); }, [&] { put(rootB, "del-edit.txt", "B edit", -60); },
       "del-edit.txt", "B edit"},
  };
  std::set<std::string> made;
  apart([&] {
    for (auto& c : cases) {
      c.onA();
      c.onB();
    }
  });
  for (const char* t : {"A far", "B far!", "A near, longer", "B near", "B edit"}) made.insert(t);
  expectConverged();
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.winner.empty()) {
      EXPECT_EQ(readText(rootA + "/" + c.path), c.winner);
      EXPECT_EQ(readText(rootB + "/" + c.path), c.winner);
    }
  }
  // Whatever lost is in the trash of the side that made it.
  auto live = contentsUnder(rootA);
  auto kept = contentsUnder(a->data + "/trash");
  for (auto& t : contentsUnder(b->data + "/trash")) kept.insert(t);
  for (auto& t : live) kept.insert(t);
  for (auto& t : made) EXPECT_TRUE(kept.contains(t)) << t << " was lost";
  upToDate();
}

// Neither side's version replaces a directory or a file of the other kind:
// both stay, the other changes still arrive, and the folder shows why it is
// not in sync.
TEST_F(SyncE2E, ADirectoryAgainstAFileKeepsBothAndBlocksNothingElse) {
  share();
  apart([&] {
    put(rootA, "clash/inside.txt", "A inside", 10);
    put(rootB, "clash", "B file", 10);
  });
  put(rootA, "zzz-after.txt", "still arrives", 5);
  expectConverged("clash");
  EXPECT_TRUE(fs::is_directory(rootA + "/clash"));
  EXPECT_EQ(readText(rootB + "/clash"), "B file");
  EXPECT_EQ(readText(rootB + "/zzz-after.txt"), "still arrives");
  EXPECT_TRUE(eventually([&] {
    return folderStatus(*b, id) == "Problem syncing with Laptop: clash/inside.txt: clash is a file on this device";
  })) << folderStatus(*b, id);
}

// A link on B where A has a directory: nothing is written through it, and
// the changes after it still arrive.
TEST_F(SyncE2E, ALinkWhereThePeerHasADirectoryBlocksNothingElse) {
  put(rootA, "dir/inside.txt", "A inside");
  put(rootA, "zzz-after.txt", "still arrives");
  std::string elsewhere = tmp.sub("elsewhere");
  fs::create_directories(elsewhere);
  fs::create_directories(rootB);
  fs::create_directory_symlink(elsewhere, rootB + "/dir");
  ASSERT_TRUE(a->app->AddFolder(rootA));
  id = a->eng().Folders().at(0)->folder().id;
  ASSERT_TRUE(eventually([&] { return !b->eng().NetworkFolders().empty(); }));
  ASSERT_TRUE(b->app->JoinFolderMode(id, rootB, ""));
  ASSERT_TRUE(eventually([&] { return fs::exists(rootB + "/zzz-after.txt"); }));
  EXPECT_EQ(readText(rootB + "/zzz-after.txt"), "still arrives");
  EXPECT_TRUE(fs::is_symlink(rootB + "/dir"));
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_TRUE(eventually([&] { return folderStatus(*b, id).starts_with("Problem syncing with Laptop: dir"); }))
      << folderStatus(*b, id);
}

// A rename that changes only case, pulled by a device whose file system
// ignores case: the old name goes before the new one arrives, in one pull.
TEST(SyncE2ECase, ARenameInCaseReplacesTheFileOnACaseBlindDevice) {
  TempDir tmp;
  LogCapture log;
  AppSettings blind = fastSettings();
  blind.engine.folder.foldCase = true;
  auto a = openCore(tmp.sub("a-data"), "Laptop");
  auto b = openCore(tmp.sub("b-data"), "Desktop", blind);
  sameAccount(*a, *b);
  auto link = linkCores(*a, *b);
  std::string rootA = tmp.sub("a-folder"), rootB = tmp.sub("b-folder");
  put(rootA, "notes.txt", "the notes");
  ASSERT_TRUE(a->app->AddFolder(rootA));
  auto fa = a->eng().Folders().at(0);
  std::string id = fa->folder().id;
  ASSERT_TRUE(eventually([&] { return seesFolder(*b, id); }));
  ASSERT_TRUE(b->app->JoinFolderMode(id, rootB, ""));
  ASSERT_TRUE(eventually([&] { return readText(rootB + "/notes.txt") == "the notes"; }));

  // Renamed while apart, so that B meets the deletion and the new name together.
  link.first->Close();
  ASSERT_TRUE(eventually([&] { return !test::inside(a->eng()).link(b->device().id) && !test::inside(b->eng()).link(a->device().id); }));
  fs::rename(rootA + "/notes.txt", rootA + "/Notes.txt");
  ASSERT_TRUE(eventually([&] {
    auto gone = fa->entry("notes.txt");
    auto now = fa->entry("Notes.txt");
    return gone && gone->deleted && now && !now->deleted;
  }));
  link = linkCores(*a, *b);
  EXPECT_TRUE(eventually([&] { return treeOf(rootA) == treeOf(rootB); }, 30s)) << "trees differ";
  EXPECT_EQ(readText(rootB + "/Notes.txt"), "the notes");
  EXPECT_FALSE(log.has("not applied")) << log.text();
}
