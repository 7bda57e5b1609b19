// A source folder's items as its listings give them, the staged file a
// received item reaches its source through, and a receive into a source
// folder end to end on one device.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "core/folder/source.h"
#include "core/folder/source_items.h"
#include "core/folder/arrivals.h"
#include "tests/support/folder_fixture.h"

using namespace tdx;
using namespace tdx::test;
namespace fs = std::filesystem;

namespace {

// A collection that lists what it was given and notes the staged file of
// each Put while it still exists.
class ListedSource : public Source {
 public:
  Result<std::vector<SourceItem>> List() override {
    std::lock_guard lk(mu_);
    std::vector<SourceItem> out;
    for (const auto& [rel, it] : items) out.push_back(it);
    return out;
  }
  Result<Opened> Open(const std::string&) override { return fail("not read here"); }
  Status Put(const std::string& rel, const std::string& localPath, int64_t mtime) override {
    std::lock_guard lk(mu_);
    std::string data = readText(localPath);
    items[rel] = SourceItem{rel, int64_t(data.size()), mtime};
    staged[rel] = localPath;
    bytes[rel] = data;
    return {};
  }
  Status Remove(const std::string& rel) override {
    std::lock_guard lk(mu_);
    items.erase(rel);
    return {};
  }

  std::mutex mu_;
  std::map<std::string, SourceItem> items;
  std::map<std::string, std::string> staged, bytes;
};

// Registers a source for the life of the test.
struct Registered {
  std::string name;
  std::shared_ptr<ListedSource> src = std::make_shared<ListedSource>();
  explicit Registered(std::string n) : name(std::move(n)) { tdx::testing::registerSource(name, src); }
  ~Registered() { tdx::testing::registerSource(name, nullptr); }
};

}  // namespace

TEST(SourceItems, ListingKeepsOnlySafeIndexedPathsAndReplacesTheLastOne) {
  SourceItems items("source:photos");
  items.take({{"a.jpg", 3, 1}, {"dir/b.png", 4, 2}, {"../up.jpg", 1, 1}, {"/abs.jpg", 1, 1}, {"", 1, 1},
              {"dir/.DS_Store", 1, 1}, {"c.jpg.part", 1, 1}, {".tandrelle-tmp-0123456789ab", 1, 1}});
  ASSERT_EQ(items.items().size(), 2u);
  ASSERT_NE(items.find("dir/b.png"), nullptr);
  EXPECT_EQ(items.find("dir/b.png")->size, 4);
  EXPECT_EQ(items.find("../up.jpg"), nullptr);

  // What the source took or dropped counts until the next listing, which
  // alone says what the collection holds.
  items.put({"new.jpg", 5, 3});
  items.erase("a.jpg");
  EXPECT_NE(items.find("new.jpg"), nullptr);
  EXPECT_EQ(items.find("a.jpg"), nullptr);
  items.take({{"a.jpg", 9, 9}});
  ASSERT_EQ(items.items().size(), 1u);
  EXPECT_EQ(items.find("a.jpg")->size, 9);
  EXPECT_EQ(items.find("new.jpg"), nullptr);
}

TEST(SourceItems, OnlyARegisteredSourceIsReached) {
  Registered reg("items-test-reach");
  EXPECT_EQ(SourceItems("source:items-test-reach").source(), reg.src);
  EXPECT_EQ(SourceItems("source:items-test-none").source(), nullptr);
  EXPECT_EQ(SourceItems("/home/u/items-test-reach").source(), nullptr);
}

TEST(SourceItems, StagedFileKeepsOnlyAPlainExtension) {
  TempDir tmp;
  std::string dir = tmp.sub("incoming/f1");  // made by the stage
  struct Case {
    const char* rel;
    const char* ext;  // what the staged name ends in; "" for none
  } cases[] = {
      {"IMG_0001.JPG", ".JPG"}, {"dir/clip.mov", ".mov"}, {"noext", ""},
      {".hidden", ""},          {"a.j-pg", ""},            {"a.abcdefghijklmnopq", ""},
  };
  for (const Case& c : cases) {
    auto staged = SourceItems::stage(dir, c.rel, textSource("bytes"), 5);
    ASSERT_TRUE(staged) << c.rel << ": " << staged.error().text();
    EXPECT_EQ(fs::path(*staged).parent_path(), fs::path(dir)) << c.rel;
    EXPECT_EQ(fs::path(*staged).extension().string(), c.ext) << c.rel;
    EXPECT_EQ(readText(*staged), "bytes") << c.rel;
    fs::remove(*staged);
  }
}

TEST(SourceItems, StageThatRunsShortLeavesNothing) {
  TempDir tmp;
  std::string dir = tmp.sub("incoming");
  auto staged = SourceItems::stage(dir, "a.jpg", textSource("abc"), 10);
  ASSERT_FALSE(staged);
  EXPECT_TRUE(staged.error().is(Kind::Transfer)) << staged.error().text();
  EXPECT_TRUE(fs::is_empty(dir));
}

// A received item reaches the source as a staged file with its extension,
// is a look's item at once, and leaves no staged file in the data folder;
// one that loses to the collection's newer item never reaches the source.
TEST(SourceItems, ReceiveHandsTheSourceAStagedFileAndLeavesNoneBehind) {
  Registered reg("items-test-receive");
  FolderFixture fx;
  fx.folder.path = "source:items-test-receive";
  reg.src->items["kept.jpg"] = SourceItem{"kept.jpg", 4, fx.now()};
  auto f = fx.make();
  f->scan();

  ASSERT_TRUE(f->arrivals().receive("new.heic", textSource("fresh"), peerFile(5, fx.now() - kSec)));
  {
    std::lock_guard lk(reg.src->mu_);
    EXPECT_EQ(reg.src->bytes["new.heic"], "fresh");
    EXPECT_EQ(fs::path(reg.src->staged["new.heic"]).extension(), ".heic");
  }
  ASSERT_TRUE(f->entry("new.heic"));
  EXPECT_EQ(f->entry("new.heic")->size, 5);
  EXPECT_TRUE(fs::is_empty(fx.data + "/incoming/f1"));

  ASSERT_TRUE(f->arrivals().receive("kept.jpg", textSource("old"), peerFile(3, fx.now() - 60 * kSec)));
  std::lock_guard lk(reg.src->mu_);
  EXPECT_EQ(reg.src->bytes.count("kept.jpg"), 0u) << "an older version replaced the collection's item";
  EXPECT_TRUE(fs::is_empty(fx.data + "/incoming/f1"));
}
