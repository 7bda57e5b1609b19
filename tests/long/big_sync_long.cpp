// Two whole cores, linked over loopback TCP with TLS, sync a folder of
// 700,000 small files: the index answer alone is larger than any other
// message may be. Long, so outside the default suite:
//   build/tests/big_sync_long                      (700,000 files)
//   TDX_BIG_FILES=N build/tests/big_sync_long      (another count)
// or, registered with -DTDX_LONG_TESTS=ON, `ctest -L long`.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "core/folder/folder.h"
#include "core/sync/proto.h"
#include "core/folder/folder_files.h"
#include "tests/support/twocores.h"

using namespace tdx;
using namespace tdx::test;
namespace fs = std::filesystem;

namespace {

long fileCount() {
  const char* n = std::getenv("TDX_BIG_FILES");
  return n ? std::atol(n) : 700'000;
}

std::string relOf(long i) { return fmt::format("dir{:04}/notes-{:07}-from-the-big-folder.txt", i / 1000, i); }

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

TEST(BigFolder, TwoCoresSyncSevenHundredThousandFiles) {
  const long n = fileCount();
  TempDir tmp;
  std::string rootA = tmp.sub("a-folder"), rootB = tmp.sub("b-folder");
  auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < n; ++i) {
    std::string path = rootA + "/" + relOf(i);
    if (i % 1000 == 0) fs::create_directories(parentDir(path));
    writeText(path, fmt::format("file {}\n", i));
  }
  // Dated a minute back, as files that have been there a while.
  struct timespec t[2] = {{std::time(nullptr) - 60, 0}, {std::time(nullptr) - 60, 0}};
  for (long i = 0; i < n; ++i) ::utimensat(AT_FDCWD, (rootA + "/" + relOf(i)).c_str(), t, 0);
  std::printf("made %ld files in %.1f s\n", n, since(t0));

  auto a = openCore(tmp.sub("a-data"), "Laptop");
  auto b = openCore(tmp.sub("b-data"), "Desktop");
  sameAccount(*a, *b);
  auto link = linkCores(*a, *b);
  t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(a->app->AddFolder(rootA));
  auto fa = a->eng().Folders().at(0);
  ASSERT_TRUE(eventually([&] { return fa->summary().files == n; }, 1800s));
  std::printf("A indexed %ld files in %.1f s\n", n, since(t0));
  size_t answer = size_t(fa->files().servedLength(kSessionBuf)) + 2;
  std::printf("index answer %.1f MiB\n", double(answer) / 1048576.0);
  if (n >= 700'000) {
    EXPECT_GT(answer, size_t(kMaxMsgLen));
  }

  std::string id = fa->folder().id;
  ASSERT_TRUE(eventually([&] { return seesFolder(*b, id); }, 120s));
  t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(b->app->JoinFolderMode(id, rootB, ""));
  auto fb = b->eng().Folders().at(0);
  ASSERT_TRUE(eventually([&] { return fb->summary().files == n; }, 3600s))
      << "B has " << fb->summary().files << "; status: " << b->eng().StatusOf(id);
  double took = since(t0);
  std::printf("B received %ld files in %.1f s (%.0f files/s)\n", n, took, double(n) / took);
  EXPECT_EQ(treeOf(rootA), treeOf(rootB));
  EXPECT_EQ(b->eng().StatusOf(id).find("Problem"), std::string::npos) << b->eng().StatusOf(id);
}
