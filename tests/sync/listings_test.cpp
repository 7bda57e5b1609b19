// The listing tree of a running core: its files and names, a pass that finds
// nothing new touching nothing, a pin rewriting only what it changed, and
// data of others inside the tree left alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/kit/json.h"
#include "core/sync/listings.h"
#include "tests/support/folder_fixture.h"
#include "tests/support/twocores.h"

using namespace tdx;
using namespace tdx::test;
namespace fs = std::filesystem;

namespace {


// Every file under dir: relative name to its inode and modification time.
std::map<std::string, std::pair<ino_t, int64_t>> stamps(const std::string& dir) {
  std::map<std::string, std::pair<ino_t, int64_t>> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    struct stat st{};
    ::lstat(e.path().c_str(), &st);
    out[fs::relative(e.path(), dir).string()] = {st.st_ino, int64_t(st.st_mtim.tv_sec) * kSec + st.st_mtim.tv_nsec};
  }
  return out;
}

Json readJson(const std::string& path) { return *parseJson(readText(path)); }

}  // namespace

TEST(Listings, TreeMirrorsFoldersAndRewritesOnlyWhatChanged) {
  TempDir tmp;
  auto core = openCore(tmp.sub("data"), "Laptop");
  std::string tree = tmp.sub("tree");
  ListingWriter w(tree, core->eng());

  // Data of others in the tree: a directory shaped like a folder ID, and "requests".
  fs::create_directories(tree + "/0123456789abcdef/inner");
  writeText(tree + "/0123456789abcdef/notes.txt", "not a listing");
  fs::create_directories(tree + "/requests");
  writeText(tree + "/requests/open.json", "{}");
  writeText(tree + "/README", "top-level file");

  EXPECT_TRUE(w.update());
  EXPECT_EQ(readText(tree + "/folders.json"), "null");

  std::string full = tmp.sub("photos"), empty = tmp.sub("empty");
  putAged(full, "a.txt", "aaa");
  putAged(full, "d/b.txt", "bb");
  fs::create_directories(empty);
  ASSERT_TRUE(core->app->AddFolder(full));
  ASSERT_TRUE(core->app->AddFolder(empty));
  std::string idFull, idEmpty;
  for (auto& f : core->eng().Folders()) (f->folder().label == "photos" ? idFull : idEmpty) = f->folder().id;
  auto fFull = core->eng().onRequest().folder(idFull).value();
  ASSERT_TRUE(eventually([&] { return fFull->summary().files == 2; }));
  ASSERT_TRUE(core->eng().onRequest().folder(idEmpty).value()->scanned().waitFor(20s));

  ASSERT_TRUE(w.update());
  Json folders = readJson(tree + "/folders.json");
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0]["label"], "empty");  // the engine's order, by label
  EXPECT_EQ(folders[1].dump(), Json({{"id", idFull}, {"label", "photos"}, {"path", full}}).dump());

  // The empty folder has one listing, for its top, named by the SHA-1 of "".
  EXPECT_EQ(listingName(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709.json");
  std::vector<std::string> emptyFiles;
  for (auto& e : fs::directory_iterator(tree + "/" + idEmpty)) emptyFiles.push_back(e.path().filename());
  EXPECT_EQ(emptyFiles, std::vector<std::string>{"da39a3ee5e6b4b0d3255bfef95601890afd80709.json"});
  EXPECT_EQ(readText(tree + "/" + idEmpty + "/" + listingName("")), R"({"dir":"","items":[]})");
  Json top = readJson(tree + "/" + idFull + "/" + listingName(""));
  EXPECT_EQ(top["items"].size(), 2u);
  Json sub = readJson(tree + "/" + idFull + "/" + listingName("d"));
  EXPECT_EQ(sub["dir"], "d");
  EXPECT_EQ(sub["items"][0]["rel"], "d/b.txt");
  EXPECT_EQ(fs::status(tree + "/" + idFull + "/" + listingName("d")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  std::string version = readText(tree + "/version");
  EXPECT_GT(std::stoll(version), 0);

  // Nothing changed: the next pass touches no file at all.
  auto before = stamps(tree);
  EXPECT_FALSE(w.update());
  EXPECT_EQ(stamps(tree), before);

  // A pin rewrites the two listings that show it, and the version; nothing else.
  ASSERT_TRUE(core->eng().onRequest().SetPinned(idFull, "d", true));
  EXPECT_TRUE(w.update());
  auto after = stamps(tree);
  std::set<std::string> moved;
  for (auto& [name, st] : after)
    if (before[name] != st) moved.insert(name);
  EXPECT_EQ(moved, (std::set<std::string>{idFull + "/" + listingName(""), idFull + "/" + listingName("d"), "version"}));
  EXPECT_GT(std::stoll(readText(tree + "/version")), std::stoll(version));
  EXPECT_EQ(readJson(tree + "/" + idFull + "/" + listingName("d"))["items"][0]["pinned"], true);

  // Deleting the last file of a directory drops its listing; removing a folder drops its directory.
  fs::remove_all(full + "/d");
  ASSERT_TRUE(eventually([&] { return fFull->summary().files == 1; }));
  EXPECT_TRUE(w.update());
  EXPECT_FALSE(fs::exists(tree + "/" + idFull + "/" + listingName("d")));
  ASSERT_TRUE(core->app->RemoveFolder(idEmpty));
  EXPECT_TRUE(w.update());
  EXPECT_FALSE(fs::exists(tree + "/" + idEmpty));

  // What others keep in the tree is still there.
  EXPECT_EQ(readText(tree + "/0123456789abcdef/notes.txt"), "not a listing");
  EXPECT_TRUE(fs::is_directory(tree + "/0123456789abcdef/inner"));
  EXPECT_EQ(readText(tree + "/requests/open.json"), "{}");
  EXPECT_EQ(readText(tree + "/README"), "top-level file");
}

TEST(Listings, WriterRunsUntilTheCoreStops) {
  TempDir tmp;
  auto core = openCore(tmp.sub("data"), "Laptop");
  std::string tree = tmp.sub("tree");
  core->app->StartListings(tree);
  ASSERT_TRUE(eventually([&] { return fs::exists(tree + "/version"); }));
  core->app->Stop();
}
