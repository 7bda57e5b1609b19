// Scan cost against a bare stat walk of the same tree, in one run:
//   scan_bench [files=100000] [repeats=3]
// Creates the files in nested directories under a temporary directory, then
// measures (a) an nftw walk with lstat, (b) a folder's first scan including
// writing its index, (c) a rescan of the unchanged tree, (d) the index's
// memory per file beyond the path itself. Each time is the best of the
// repeats (5 unless given). The last line is the summary.
#include <fcntl.h>
#include <ftw.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/folder/folder.h"
#include "core/kit/clock.h"

using namespace tdx;
using Seconds = std::chrono::duration<double>;

namespace {

long walked = 0;
int countItem(const char*, const struct stat*, int, struct FTW*) {
  ++walked;
  return 0;
}

std::string relOf(long i) {
  char buf[64];
  snprintf(buf, sizeof buf, "d%03ld/e%ld/f%06ld.txt", i / 1000, (i / 100) % 10, i);
  return buf;
}

template <class F>
double best(int repeats, F fn) {
  double min = 1e30;
  for (int r = 0; r < repeats; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    min = std::min(min, Seconds(std::chrono::steady_clock::now() - t0).count());
  }
  return min;
}

}  // namespace

int main(int argc, char** argv) {
  long n = argc > 1 ? std::atol(argv[1]) : 100'000;
  int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
  std::string base = (std::filesystem::temp_directory_path() / "tdxbench-XXXXXX").string();
  if (!mkdtemp(base.data())) return 1;
  std::string root = base + "/folder";
  long pathBytes = 0;
  for (long i = 0; i < n; ++i) {
    std::string rel = relOf(i), path = root + "/" + rel;
    if (i % 100 == 0) std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, "x", 1) != 1) return 1;
    ::close(fd);
    if (rel.size() > 15) pathBytes += long(rel.size()) + 1;  // a path too long for the string itself
  }
  printf("tree: %ld files under %s\n", n, root.c_str());

  // A clock ten minutes ahead, so no file is too new to index.
  FakeClock clock(std::chrono::system_clock::now() + std::chrono::minutes(10));
  FolderSettings s;
  s.clock = &clock;
  Folder folder{"bench", "Bench", root, "", false};
  // Interleaved, so that drift of the machine's speed hits all three alike.
  double walk = 1e30, first = 1e30, rescan = 1e30;
  long perFile = 0;
  for (int r = 0; r < repeats; ++r) {
    walk = std::min(walk, best(1, [&] {
      walked = 0;
      nftw(root.c_str(), countItem, 64, FTW_PHYS);
    }));
    std::string data = base + "/data" + std::to_string(r);
    size_t before = mallinfo2().uordblks;
    FolderState f(data, "benchbenchbenchb", nullptr, folder, s);
    first = std::min(first, best(1, [&] { f.scan(); }));
    perFile = (long(mallinfo2().uordblks - before) - pathBytes) / n;
    rescan = std::min(rescan, best(1, [&] { f.scan(); }));
    if (f.summary().files != n) {
      fprintf(stderr, "indexed %ld of %ld files\n", long(f.summary().files), n);
      return 1;
    }
  }
  printf("walk:   %.3f s (%ld items)\n", walk, walked);
  printf("first:  %.3f s (index written)\n", first);
  printf("rescan: %.3f s\n", rescan);
  std::filesystem::remove_all(base);
  printf("scan: first %.2fx walk, rescan %.2fx walk, %ld bytes/file\n", first / walk, rescan / walk, perFile);
  return 0;
}
