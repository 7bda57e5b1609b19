// Files kept on request between two whole cores over a real link: the
// folder joined on request gets only the index, files come when fetched or
// pinned, their space is given back, and switching the mode off brings
// everything.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/kit/json.h"
#include "core/folder/folder_files.h"
#include "tests/support/folder_fixture.h"
#include "tests/support/twocores.h"
#include "tests/support/engine_access.h"

using namespace tdx;
using namespace tdx::test;
namespace fs = std::filesystem;

namespace {


bool onDisk(const std::string& path) { return fs::is_regular_file(fs::symlink_status(path)); }

const FileItem* row(const std::vector<FileItem>& rows, const std::string& name) {
  for (const auto& r : rows)
    if (r.name == name) return &r;
  return nullptr;
}

std::string errorOf(const Status& s) { return s ? std::string() : s.error().text(); }

struct OnRequest : ::testing::Test {
  TempDir tmp;
  std::unique_ptr<Core> a = openCore(tmp.sub("a-data"), "Laptop");
  std::unique_ptr<Core> b = openCore(tmp.sub("b-data"), "Desktop");
  std::string rootA = tmp.sub("a-folder");
  std::string rootB = tmp.sub("b-folder");
  std::pair<std::shared_ptr<Link>, std::shared_ptr<Link>> link;
  std::string id;
  const std::string big = std::string(6 << 20, 'x');

  OnRequest() {
    sameAccount(*a, *b);
    link = linkCores(*a, *b);
  }

  std::shared_ptr<FolderState> fb() { return b->eng().Folders().at(0); }

  // A shares its folder; B joins it on request and indexes every file.
  void share(int files) {
    ASSERT_TRUE(a->app->AddFolder(rootA));
    id = a->eng().Folders().at(0)->folder().id;
    ASSERT_TRUE(eventually([&] { return seesFolder(*b, id); }));
    ASSERT_TRUE(b->app->JoinFolderMode(id, rootB, "request"));
    ASSERT_TRUE(eventually([&] { return fb()->summary().files == files; }));
  }

  void cut() {
    link.first->Close();
    ASSERT_TRUE(eventually([&] { return !test::inside(a->eng()).link(b->device().id) && !test::inside(b->eng()).link(a->device().id); }));
  }
};

}  // namespace

TEST_F(OnRequest, JoinedOnRequestKeepsOnlyTheIndexAndFetchesAFileOnce) {
  putAged(rootA, "docs/a.bin", big);
  putAged(rootA, "docs/b.txt", "bee");
  putAged(rootA, "top.txt", "top");
  share(3);

  // Nothing but directories arrived; every file is away.
  EXPECT_FALSE(onDisk(rootB + "/docs/a.bin"));
  EXPECT_FALSE(onDisk(rootB + "/top.txt"));
  auto sum = fb()->summary();
  EXPECT_EQ(sum.hereFiles, 0);
  EXPECT_EQ(sum.bytes, int64_t(big.size()) + 6);
  Json snap = b->app->Snapshot()["folders"][0];
  EXPECT_EQ(snap["on_request"], true);
  EXPECT_EQ(snap["files"], 3);
  EXPECT_EQ(snap["here_files"], 0);
  EXPECT_EQ(snap["here_bytes"], 0);

  auto top = b->eng().onRequest().ListFiles(id, "");
  ASSERT_TRUE(top);
  ASSERT_EQ(top->size(), 2u);
  EXPECT_EQ((*top)[0].name, "docs");  // directories first
  const FileItem* docs = row(*top, "docs");
  ASSERT_TRUE(docs);
  EXPECT_TRUE(docs->dir);
  EXPECT_FALSE(docs->here);
  EXPECT_EQ(docs->files, 2);
  EXPECT_EQ(docs->away, 2);
  EXPECT_EQ(docs->size, int64_t(big.size()) + 3);
  EXPECT_FALSE(row(*top, "top.txt")->here);
  auto inDocs = b->eng().onRequest().ListFiles(id, "/docs/");
  ASSERT_TRUE(inDocs);
  EXPECT_EQ(encodeFileItems(*inDocs), encodeFileItems(*b->eng().onRequest().ListFiles(id, "docs")));
  EXPECT_EQ(b->eng().onRequest().ListFiles(id, "../x").error().text(), "bad path");

  // Two callers at once: one download, both get the path.
  int64_t asked = test::inside(a->eng()).filesAsked();
  Result<std::string> r1 = fail("not run"), r2 = fail("not run");
  std::thread t1([&] { r1 = b->eng().onRequest().FetchFile(id, "docs/a.bin"); });
  std::thread t2([&] { r2 = b->eng().onRequest().FetchFile(id, "docs/a.bin"); });
  t1.join();
  t2.join();
  ASSERT_TRUE(r1) << r1.error().text();
  ASSERT_TRUE(r2) << r2.error().text();
  EXPECT_EQ(*r1, rootB + "/docs/a.bin");
  EXPECT_EQ(*r2, *r1);
  EXPECT_EQ(readText(*r1), big);
  EXPECT_EQ(test::inside(a->eng()).filesAsked() - asked, 1);
  EXPECT_TRUE(row(*b->eng().onRequest().ListFiles(id, "docs"), "a.bin")->here);

  // A file that is here needs no network; one that is gone is refused.
  asked = test::inside(a->eng()).filesAsked();
  EXPECT_TRUE(b->eng().onRequest().FetchFile(id, "docs/a.bin"));
  EXPECT_EQ(test::inside(a->eng()).filesAsked(), asked);
  EXPECT_EQ(b->eng().onRequest().FetchFile(id, "nope.txt").error().text(), "That file isn't in this folder any more.");
  EXPECT_EQ(b->eng().onRequest().FetchFile(id, "../etc/passwd").error().text(), "bad path");
  EXPECT_EQ(b->eng().onRequest().FetchFile("0000000000000000", "top.txt").error().text(), "That folder isn't synced on this device.");

  // With the only holder gone, the fetch names it.
  cut();
  EXPECT_EQ(b->eng().onRequest().FetchFile(id, "top.txt").error().text(), "This file is on Laptop, which isn't on right now.");
  // Deleting an away file needs no network; the deletion travels with the next link.
  ASSERT_TRUE(b->eng().onRequest().DeleteFile(id, "top.txt"));
  EXPECT_TRUE(fb()->entry("top.txt")->deleted);
  link = linkCores(*a, *b);
  ASSERT_TRUE(eventually([&] { return !onDisk(rootA + "/top.txt"); }));
}

TEST_F(OnRequest, PinnedDirectoryArrivesAndKeepsReceiving) {
  putAged(rootA, "album/one.jpg", "one");
  putAged(rootA, "album/two.jpg", "two");
  putAged(rootA, "other.txt", "other");
  share(3);

  ASSERT_TRUE(b->eng().onRequest().SetPinned(id, "/album/", true));
  ASSERT_TRUE(eventually([&] { return onDisk(rootB + "/album/one.jpg") && onDisk(rootB + "/album/two.jpg"); }));
  EXPECT_EQ(readText(rootB + "/album/two.jpg"), "two");
  EXPECT_TRUE(row(*b->eng().onRequest().ListFiles(id, ""), "album")->pinned);
  EXPECT_EQ(b->eng().onRequest().SetPinned(id, "", true).error().text(), "bad path");

  // New files of the pinned directory come; a change elsewhere only updates the index.
  putAged(rootA, "album/three.jpg", "three", 20);
  putAged(rootA, "other.txt", "other, longer now", 20);
  ASSERT_TRUE(eventually([&] { return onDisk(rootB + "/album/three.jpg"); }));
  ASSERT_TRUE(eventually([&] { return fb()->entry("other.txt")->size == 17; }));
  EXPECT_FALSE(onDisk(rootB + "/other.txt"));
  EXPECT_TRUE(fb()->files().isAway("other.txt"));
}

TEST_F(OnRequest, RemoveDownloadFreesOthersFilesAndKeepsOwnUntilHeldElsewhere) {
  putAged(rootA, "from-a.txt", "made on A");
  putAged(rootA, "also-a.txt", "also A");
  share(2);
  EXPECT_EQ(errorOf(a->eng().onRequest().RemoveDownload(id, "")),
            "Every file in this folder is kept on this device. Choose Files on Request for the folder first.");

  // A file that came from A goes without asking anyone.
  ASSERT_TRUE(b->eng().onRequest().FetchFile(id, "from-a.txt"));
  ASSERT_TRUE(b->eng().onRequest().RemoveDownload(id, "from-a.txt"));
  EXPECT_FALSE(onDisk(rootB + "/from-a.txt"));
  EXPECT_TRUE(fb()->files().isAway("from-a.txt"));
  EXPECT_TRUE(onDisk(rootA + "/from-a.txt"));

  // A file made here that A holds in this version is freed too.
  putAged(rootB, "held.txt", "made on B");
  ASSERT_TRUE(eventually([&] { return onDisk(rootA + "/held.txt"); }));
  ASSERT_TRUE(b->eng().onRequest().RemoveDownload(id, "held.txt"));
  EXPECT_FALSE(onDisk(rootB + "/held.txt"));

  // With no holder on, files made here stay, in the singular and the plural.
  ASSERT_TRUE(b->eng().onRequest().FetchFile(id, "also-a.txt"));
  putAged(rootB, "mine.txt", "only on B");
  ASSERT_TRUE(eventually([&] { return fb()->entry("mine.txt").has_value(); }));
  cut();
  EXPECT_EQ(errorOf(b->eng().onRequest().RemoveDownload(id, "mine.txt")),
            "This file was changed on this device and isn't on another device that is on yet, so it stays here for "
            "now.");
  EXPECT_EQ(errorOf(b->eng().onRequest().RemoveDownload(id, "")),
            "1 files were changed on this device and aren't on another device that is on yet, so they stay here for "
            "now.");
  EXPECT_TRUE(onDisk(rootB + "/mine.txt"));
  EXPECT_FALSE(onDisk(rootB + "/also-a.txt"));
  EXPECT_TRUE(fb()->files().isAway("also-a.txt"));
}

TEST_F(OnRequest, SwitchingOnRequestOffBringsEveryFile) {
  putAged(rootA, "x/1.txt", "1");
  putAged(rootA, "x/2.txt", "22");
  putAged(rootA, "3.txt", "333");
  share(3);
  ASSERT_TRUE(b->eng().onRequest().SetOnRequest(id, false));
  ASSERT_TRUE(eventually([&] { return fb()->summary().hereFiles == 3; }));
  EXPECT_EQ(readText(rootB + "/x/2.txt"), "22");
  EXPECT_EQ(readText(rootB + "/3.txt"), "333");
  EXPECT_EQ(b->app->Snapshot()["folders"][0].value("on_request", false), false);
  auto cfg = parseJson(readText(b->data + "/config.json"));
  ASSERT_TRUE(cfg);
  EXPECT_EQ((*cfg)["folders"][0].value("on_request", false), false);
}
