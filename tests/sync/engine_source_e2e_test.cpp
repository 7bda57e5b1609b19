// A source folder (a collection served by a registered source instead of a
// directory) syncing both ways with a normal folder on a second core, and
// what a peer sees when the source refuses or an item changed.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "core/folder/source.h"
#include "core/kit/json.h"
#include "tests/support/folder_fixture.h"
#include "tests/support/twocores.h"

using namespace tdx;
using namespace tdx::test;
namespace fs = std::filesystem;

namespace {

int64_t nowNs() { return unixNanos(Clock::real().now()); }

// An in-memory collection with injectable refusals.
class MemSource : public Source {
 public:
  struct Item {
    std::string data;
    int64_t mtime = 0;
  };

  void set(const std::string& rel, std::string data, int64_t mtime) {
    std::lock_guard lk(mu_);
    items_[rel] = Item{std::move(data), mtime};
  }
  std::optional<Item> get(const std::string& rel) {
    std::lock_guard lk(mu_);
    auto it = items_.find(rel);
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  // The listing shows this size until the item is next read, as a slow
  // platform index does.
  void listSizeOf(const std::string& rel, int64_t size) {
    std::lock_guard lk(mu_);
    listedSize_[rel] = size;
  }
  void refuseOpen(const std::string& rel) {
    std::lock_guard lk(mu_);
    refused_.insert(rel);
  }
  void failList(bool on) {
    std::lock_guard lk(mu_);
    failList_ = on;
  }

  Result<std::vector<SourceItem>> List() override {
    std::lock_guard lk(mu_);
    if (failList_) return fail("the photo library is locked");
    std::vector<SourceItem> out;
    for (const auto& [rel, it] : items_) {
      auto sized = listedSize_.find(rel);
      out.push_back({rel, sized != listedSize_.end() ? sized->second : int64_t(it.data.size()), it.mtime});
    }
    return out;
  }
  Result<Opened> Open(const std::string& rel) override {
    std::lock_guard lk(mu_);
    if (refused_.count(rel)) return fail("no access to that photo");
    auto it = items_.find(rel);
    if (it == items_.end()) return fail("no such photo");
    // Reading an item brings the listing up to date with it.
    listedSize_.erase(rel);
    Opened o;
    o.reader = std::make_unique<BytesReader>(it->second.data);
    o.size = int64_t(it->second.data.size());
    return o;
  }
  Status Put(const std::string& rel, const std::string& localPath, int64_t mtime) override {
    std::string data = readText(localPath);
    std::lock_guard lk(mu_);
    items_[rel] = Item{data, mtime};
    listedSize_.erase(rel);
    return {};
  }
  Status Remove(const std::string& rel) override {
    std::lock_guard lk(mu_);
    items_.erase(rel);
    return {};
  }

 private:
  // A reader over a copy of the bytes.
  struct BytesReader : Reader {
    explicit BytesReader(std::string d) : data(std::move(d)) {}
    Result<size_t> read(void* buf, size_t n) override {
      size_t k = std::min(n, data.size() - at);
      std::memcpy(buf, data.data() + at, k);
      at += k;
      return k;
    }
    std::string data;
    size_t at = 0;
  };

  std::mutex mu_;
  std::map<std::string, Item> items_;
  std::map<std::string, int64_t> listedSize_;
  std::set<std::string> refused_;
  bool failList_ = false;
};

struct SourceSync : ::testing::Test {
  TempDir tmp;
  std::shared_ptr<MemSource> src = std::make_shared<MemSource>();
  std::unique_ptr<Core> a, b;
  std::string rootB = tmp.sub("b-folder");
  std::pair<std::shared_ptr<Link>, std::shared_ptr<Link>> link;

  SourceSync() {
    tdx::testing::registerSource("mem", src);
    a = openCore(tmp.sub("a-data"), "Phone");
    b = openCore(tmp.sub("b-data"), "Desktop");
    sameAccount(*a, *b);
    link = linkCores(*a, *b);
  }
  ~SourceSync() override {
    a.reset();
    b.reset();
    tdx::testing::registerSource("mem", nullptr);
  }
};

}  // namespace

TEST_F(SourceSync, SourceFolderSyncsBothWaysAndPassesOnItsRefusals) {
  const int64_t t0 = (nowNs() / kSec - 100) * kSec;
  src->set("2024/one.jpg", "first photo", t0);
  src->set("grow.jpg", "abc", t0);
  src->set("locked.jpg", "secret", t0);
  src->set("Thumbs.db", "ignored", t0);
  src->refuseOpen("locked.jpg");
  // The listing still says 3 bytes when the item is read: the peer is told to try again.
  src->set("grow.jpg", "abcdef", t0);
  src->listSizeOf("grow.jpg", 3);

  LogCapture log;
  ASSERT_TRUE(a->app->AddFolder("source:mem"));
  auto fa = a->eng().Folders().at(0);
  EXPECT_EQ(fa->folder().label, "mem");
  std::string id = fa->folder().id;
  ASSERT_TRUE(eventually([&] { return fa->summary().files == 3; }));
  EXPECT_FALSE(fa->entry("Thumbs.db").has_value());
  EXPECT_EQ(a->app->Snapshot()["folders"][0]["source"], true);
  EXPECT_EQ(a->eng().onRequest().SetOnRequest(id, true).error().text(), "The camera roll is always kept on this device.");
  EXPECT_EQ(a->eng().onRequest().FetchFile(id, "grow.jpg").error().text(), "bad path");
  EXPECT_EQ(a->eng().onRequest().DeleteFile(id, "grow.jpg").error().text(), "bad path");

  ASSERT_TRUE(eventually([&] { return seesFolder(*b, id); }));
  ASSERT_TRUE(b->app->JoinFolderMode(id, rootB, ""));
  ASSERT_TRUE(eventually([&] { return fs::exists(rootB + "/2024/one.jpg"); }));
  EXPECT_EQ(readText(rootB + "/2024/one.jpg"), "first photo");
  EXPECT_EQ(mtimeOf(rootB + "/2024/one.jpg"), t0);

  // The changed item triggers a listing, after which it arrives whole; the refused one never does.
  ASSERT_TRUE(eventually([&] { return log.has("grow.jpg: file changed, try again"); })) << log.text();
  ASSERT_TRUE(eventually([&] { return fs::exists(rootB + "/grow.jpg") && readText(rootB + "/grow.jpg") == "abcdef"; }));
  ASSERT_TRUE(eventually([&] { return log.has("locked.jpg: cannot read file"); })) << log.text();
  EXPECT_FALSE(fs::exists(rootB + "/locked.jpg"));

  // A file made on the desktop goes into the collection; a deletion leaves it.
  const int64_t t1 = (nowNs() / kSec - 30) * kSec;
  writeText(rootB + "/from-desktop.png", "drawn");
  setMtime(rootB + "/from-desktop.png", t1);
  ASSERT_TRUE(eventually([&] { return src->get("from-desktop.png").has_value(); }));
  EXPECT_EQ(src->get("from-desktop.png")->data, "drawn");
  EXPECT_EQ(src->get("from-desktop.png")->mtime, t1);
  fs::remove(rootB + "/2024/one.jpg");
  ASSERT_TRUE(eventually([&] { return !src->get("2024/one.jpg").has_value(); }));

  // A source that cannot list deletes nothing anywhere.
  src->failList(true);
  fa->requestScan();
  ASSERT_TRUE(eventually([&] {
    return a->eng().StatusOf(id) == "Can't read this folder on this device. Nothing is deleted elsewhere until it can be read.";
  }));
  EXPECT_TRUE(fs::exists(rootB + "/grow.jpg"));
}

TEST_F(SourceSync, WithoutItsSourceAFolderSaysWhereItCanSync) {
  EXPECT_EQ(a->app->AddSourceFolder("source:photos", "Camera roll").error().text(),
            "This folder can only be synced in the app that offers it.");
  EXPECT_EQ(a->app->CheckFolder("source:photos").first, "This folder can only be synced in the app that offers it.");
  // A folder of a source this app does not have (configured elsewhere) shows why it does not sync.
  ASSERT_TRUE(a->eng().AddFolder(Folder{"00000000000000aa", "Camera roll", "source:photos", "", false}));
  ASSERT_TRUE(eventually([&] {
    return a->eng().StatusOf("00000000000000aa") == "This folder can only be synced in the app that added it.";
  }));
  EXPECT_EQ(a->eng().Folders().at(0)->summary().files, 0);
}
