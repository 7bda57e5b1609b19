// Two cores in one process linked over loopback TCP with TLS: how fast a
// joined folder arrives, (a) one 1 GiB file and (b) 10,000 files of 4 KiB,
// each against `cp -r` of the same data between the same file systems in the
// same run; and (c) how long one new file takes from A to B.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <algorithm>
#include <vector>

#include "tests/twocores.h"

using namespace tdx;
using namespace tdx::test;
namespace fs = std::filesystem;

namespace {

using Clk = std::chrono::steady_clock;

double secondsSince(Clk::time_point t) { return std::chrono::duration<double>(Clk::now() - t).count(); }

void writeFile(const std::string& path, size_t size, uint32_t seed) {
  std::vector<uint32_t> buf(1 << 18);
  std::mt19937 rng(seed);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  for (size_t done = 0; done < size;) {
    for (auto& w : buf) w = rng();
    size_t n = std::min(size - done, buf.size() * sizeof(uint32_t));
    if (::write(fd, buf.data(), n) != ssize_t(n)) std::abort();
    done += n;
  }
  ::close(fd);
  // Old enough that no scan waits for the file to settle.
  struct timespec t[2];
  clock_gettime(CLOCK_REALTIME, &t[0]);
  t[0].tv_sec -= 60;
  t[1] = t[0];
  ::utimensat(AT_FDCWD, path.c_str(), t, 0);
}

double cpSeconds(const std::string& from, const std::string& to) {
  ::sync();
  auto t = Clk::now();
  std::string cmd = "cp -r '" + from + "' '" + to + "'";
  if (std::system(cmd.c_str()) != 0) std::abort();
  return secondsSince(t);
}

// Seconds from the join until B holds A's tree.
double joinSeconds(Core& a, Core& b, const std::string& rootA, const std::string& rootB) {
  if (!a.app->AddFolder(rootA)) std::abort();
  std::string id;
  for (auto& f : a.eng().Folders())
    if (f->folder().path == rootA) id = f->id();
  if (!eventually([&] {
        for (auto& nf : b.eng().NetworkFolders())
          if (nf.info.ID == id && nf.reachable && nf.info.Gen > 0) return true;
        return false;
      }, 600s))
    std::abort();
  ::sync();
  auto t = Clk::now();
  if (!b.app->JoinFolderMode(id, rootB, "")) std::abort();
  auto want = treeOf(rootA);
  int64_t files = 0;
  for (auto& [rel, what] : want) files += what != "d";
  // Counting B's indexed files is cheap; walking its tree on every poll would
  // compete with the transfer.
  auto indexed = [&] {
    for (auto& f : b.eng().Folders())
      if (f->id() == id) return f->summary().files;
    return int64_t(0);
  };
  if (!eventually([&] { return indexed() == files; }, 600s)) std::abort();
  double took = secondsSince(t);
  if (treeOf(rootB) != want) std::abort();
  return took;
}

}  // namespace

int main() {
  TempDir tmp;
  AppSettings s;  // the shipped time rules
  auto a = openCore(tmp.sub("a-data"), "A", s);
  auto b = openCore(tmp.sub("b-data"), "B", s);
  sameAccount(*a, *b);
  auto link = linkCores(*a, *b);

  // (a) one big file
  constexpr size_t kBig = size_t(1) << 30;
  fs::create_directories(tmp.sub("big"));
  writeFile(tmp.sub("big/big.bin"), kBig, 1);
  double cpBig = cpSeconds(tmp.sub("big"), tmp.sub("big-cp"));
  fs::remove_all(tmp.sub("big-cp"));
  double syncBig = joinSeconds(*a, *b, tmp.sub("big"), tmp.sub("big-b"));
  std::printf("big: sync %.2f s (%.0f MiB/s), cp %.2f s (%.0f MiB/s)\n", syncBig, 1024 / syncBig, cpBig,
              1024 / cpBig);

  // (b) many small files
  constexpr int kSmall = 10'000;
  for (int d = 0; d < 100; ++d) {
    std::string dir = tmp.sub("small/d" + std::to_string(d));
    fs::create_directories(dir);
    for (int i = 0; i < kSmall / 100; ++i) writeFile(dir + "/f" + std::to_string(i), 4096, d * 1000 + i);
  }
  double cpSmall = cpSeconds(tmp.sub("small"), tmp.sub("small-cp"));
  fs::remove_all(tmp.sub("small-cp"));
  double syncSmall = joinSeconds(*a, *b, tmp.sub("small"), tmp.sub("small-b"));
  std::printf("small: sync %.2f s (%.0f files/s), cp %.2f s (%.0f files/s)\n", syncSmall, kSmall / syncSmall,
              cpSmall, kSmall / cpSmall);

  // (c) one change, from writing on A to arrival on B
  std::vector<double> ms;
  for (int i = 0; i < 5; ++i) {
    std::string rel = "d0/change" + std::to_string(i);
    auto t = Clk::now();
    writeFile(tmp.sub("small/" + rel), 4096, 99 + i);
    if (!eventually([&] { return fs::exists(tmp.sub("small-b/" + rel)) && fs::file_size(tmp.sub("small-b/" + rel)) == 4096; }, 60s))
      std::abort();
    ms.push_back(secondsSince(t) * 1000);
  }
  std::sort(ms.begin(), ms.end());
  double change = ms[ms.size() / 2];

  std::printf("sync: big %.2f of cp speed, small %.0f files/s (%.2f of cp speed), change %.0f ms\n", cpBig / syncBig,
              kSmall / syncSmall, cpSmall / syncSmall, change);
  a->app->Stop();
  b->app->Stop();
  return 0;
}
