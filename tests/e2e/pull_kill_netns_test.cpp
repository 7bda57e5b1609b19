// The receiving core killed (SIGKILL) in the middle of a long pull: two
// tdxhost processes in network namespaces, a pull of 10,000 new files with
// 2,000 deletions among them, the receiver killed once some of both have
// arrived and started again. Afterwards nothing the pull applied may come
// back as this device's own: no deletion re-dated as a new local deletion,
// no received file recorded as made here, and the folders end equal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "core/folder/index_store.h"
#include "core/kit/json.h"
#include "tests/support/netns.h"
#include "tests/support/testutil.h"

using namespace tdx;
using namespace tdx::test;
namespace fs = std::filesystem;

namespace {

constexpr int kDirs = 100;
constexpr int kOldPerDir = 20;   // synced first, then deleted on A
constexpr int kNewPerDir = 100;  // made on A while B is away

std::string oldName(int d, int i) { return fmt::format("d{:02}/o{:03}.txt", d, i); }
std::string newName(int d, int i) { return fmt::format("d{:02}/n{:03}.txt", d, i); }

// Written as a user's files long ago, so no scan waits for them to settle.
void writeAged(const std::string& path, const std::string& text) {
  writeText(path, text);
  struct timespec t[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW);
}

int countPresent(const std::string& root, bool fresh) {
  int n = 0;
  for (int d = 0; d < kDirs; ++d)
    for (int i = 0; i < (fresh ? kNewPerDir : kOldPerDir); ++i)
      if (::access((root + "/" + (fresh ? newName(d, i) : oldName(d, i))).c_str(), F_OK) == 0) ++n;
  return n;
}

// Relative path to "d" or "size mtime" for what lies in a folder.
std::map<std::string, std::string> tree(const std::string& root) {
  std::map<std::string, std::string> out;
  // Read while a pull runs: temporary files come and go, so nothing here may throw.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string rel = it->path().string().substr(root.size() + 1);
    if (it->path().filename().string().starts_with(".tandrelle")) continue;
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    out[rel] = S_ISDIR(st.st_mode) ? "d" : fmt::format("{} {}", st.st_size, st.st_mtim.tv_sec);
  }
  return out;
}

// Entries of one tree that the other lacks or holds otherwise, both ways.
size_t differences(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  size_t n = 0;
  for (const auto& [rel, what] : a)
    if (auto it = b.find(rel); it == b.end() || it->second != what) ++n;
  for (const auto& [rel, what] : b)
    if (!a.contains(rel)) ++n;
  return n;
}

// Waits until nothing is left for as long as what is left keeps shrinking:
// how long thousands of files take is the machine's pace (a sanitizer's, a
// loaded one's), and only a wait that stops coming closer for the stall time
// fails. Looked at twice a second: each look walks thousands of entries,
// which costs the work it waits for a core.
bool keepsComing(const std::function<size_t()>& left, Dur stall, const char* what) {
  size_t best = SIZE_MAX;
  auto lastGain = std::chrono::steady_clock::now();
  for (;;) {
    size_t now = left();
    if (now == 0) return true;
    if (now < best) {
      best = now;
      lastGain = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - lastGain > stall) {
      std::printf("%zu %s still left\n", now, what);
      return false;
    }
    std::this_thread::sleep_for(500ms);
  }
}

// The receiver catches up: the two folders hold the same entries.
bool catchesUp(const std::string& from, const std::string& to, Dur stall) {
  return keepsComing([&] { return differences(tree(from), tree(to)); }, stall, "entries that differ");
}

std::string availableFolder(Host& h) {
  auto j = parseJson(h.call("snapshot"));
  if (!j) return {};
  for (const Json& f : jarr(jobj(*j, "result"), "available")) return jstr(f, "id");
  return {};
}

}  // namespace

TEST(KillPull, AReceiverKilledMidPullRecordsNothingAsItsOwn) {
  NetPair net;
  if (!net.why().empty()) GTEST_SKIP() << "network namespaces cannot be made here (" << net.why() << ")";
  TempDir root;
  Seeded a = seed(root, "Alpha", 0x31), b = seed(root, "Beta", 0x32);
  writePeers({a, b});
  const std::string host = std::string(TDX_BINARY_DIR) + "/tdxhost";
  const std::string rootA = root.sub("A-sync"), rootB = root.sub("B-sync");
  for (int d = 0; d < kDirs; ++d)
    for (int i = 0; i < kOldPerDir; ++i) {
      fs::create_directories(rootA + fmt::format("/d{:02}", d));
      writeAged(rootA + "/" + oldName(d, i), "old " + oldName(d, i));
    }

  Host ha(host, net.a(), a.dir);
  std::string id;
  {
    Host hb(host, net.b(), b.dir);
    ASSERT_NE(ha.call("add_folder path=" + rootA).find(R"("ok":true)"), std::string::npos);
    ASSERT_TRUE(eventually([&] { return !(id = availableFolder(hb)).empty(); }, 60s));
    std::string join = hb.call("join_folder id=" + id + " path=" + rootB + " mode=all");
    ASSERT_NE(join.find(R"("ok":true)"), std::string::npos) << join;
    ASSERT_TRUE(keepsComing([&] { return size_t(kDirs * kOldPerDir - countPresent(rootB, false)); }, 120s,
                            "files to arrive"));
    hb.stop();
  }

  // While B is away: every old file deleted, 10,000 new ones made.
  for (int d = 0; d < kDirs; ++d) {
    for (int i = 0; i < kOldPerDir; ++i) fs::remove(rootA + "/" + oldName(d, i));
    for (int i = 0; i < kNewPerDir; ++i) writeAged(rootA + "/" + newName(d, i), std::string(4096, char('a' + i % 26)));
  }
  auto leftToRecordOnA = [&] {
    IndexFile idx = IndexStore::read(a.dir + "/index", id);
    int deleted = 0, fresh = 0;
    for (const auto& [rel, e] : idx.files) {
      if (e.deleted) ++deleted;
      else if (!e.dir && rel.find("/n") != std::string::npos) ++fresh;
    }
    return size_t(kDirs * kOldPerDir - deleted + kDirs * kNewPerDir - fresh);
  };
  ASSERT_TRUE(keepsComing(leftToRecordOnA, 120s, "changes to record on A"));

  // B comes back and pulls; it is killed once part of both kinds of change arrived.
  int freshAtKill = 0, oldAtKill = 0;
  {
    Host hb(host, net.b(), b.dir);
    // Watched closely (not a wait for time to pass): the kill must land mid-pull.
    auto end = std::chrono::steady_clock::now() + 180s;
    for (;;) {
      freshAtKill = countPresent(rootB, true);
      oldAtKill = countPresent(rootB, false);
      if (freshAtKill >= kDirs * kNewPerDir / 10 && oldAtKill < kDirs * kOldPerDir) break;
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "the pull did not start";
      std::this_thread::sleep_for(1ms);
    }
    ::kill(hb.pid(), SIGKILL);
    hb.stop();
  }
  freshAtKill = countPresent(rootB, true);
  oldAtKill = countPresent(rootB, false);
  ASSERT_LT(freshAtKill, kDirs * kNewPerDir) << "the pull ended before the kill";
  ASSERT_GT(oldAtKill, 0) << "every deletion was applied before the kill";

  {
    Host hb(host, net.b(), b.dir);
    EXPECT_TRUE(catchesUp(rootA, rootB, 120s)) << "the folders differ";
    hb.stop();
  }
  ha.stop();

  // Both indexes hold exactly A's versions: B made none of its own.
  IndexFile ia = IndexStore::read(a.dir + "/index", id), ib = IndexStore::read(b.dir + "/index", id);
  EXPECT_EQ(ia.files.size(), ib.files.size());
  int ownOnB = 0, redated = 0, differ = 0;
  for (const auto& [rel, eb] : ib.files) {
    if (eb.origin.str() == b.id->id) ++ownOnB;
    auto ea = ia.files.find(rel);
    if (ea == ia.files.end() || !(ea->second == eb)) ++differ;
    if (eb.deleted && ea != ia.files.end() && ea->second.deleted && ea->second.mtime != eb.mtime) ++redated;
  }
  for (const auto& [rel, ea] : ia.files)
    if (ea.origin.str() != a.id->id) ADD_FAILURE() << rel << " on A comes from " << ea.origin.str();
  EXPECT_EQ(ownOnB, 0);
  EXPECT_EQ(redated, 0);
  EXPECT_EQ(differ, 0);
  std::printf("killed with %d of %d new files and %d of %d deletions applied\n", freshAtKill, kDirs * kNewPerDir,
              kDirs * kOldPerDir - oldAtKill, kDirs * kOldPerDir);
}
