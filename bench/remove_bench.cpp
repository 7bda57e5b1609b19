// How long the "snapshot" takes while a folder is removed during a large
// move into the trash, against the snapshot of the same idle core:
//   remove_bench [MiB=1024]
// The folder lies on /dev/shm and the data directory in the temporary
// directory, so the move is a copy across file systems. A peer's deletion
// of one MiB-sized file starts the copy; once it runs, the folder is
// removed, and snapshots are taken until the removal returns. The last
// line is the summary.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/facade/app.h"
#include "core/kit/json.h"
#include "core/folder/arrivals.h"

using namespace tdx;
namespace fs = std::filesystem;
using Ms = std::chrono::duration<double, std::milli>;

namespace {

double snapshotMs(App& app) {
  auto t0 = std::chrono::steady_clock::now();
  (void)app.Snapshot();
  return Ms(std::chrono::steady_clock::now() - t0).count();
}

bool anyFileUnder(const std::string& dir) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  long mib = argc > 1 ? std::atol(argv[1]) : 1024;
  std::string data = (fs::temp_directory_path() / "tdxbench-XXXXXX").string();
  std::string shm = "/dev/shm/tdxbench-XXXXXX";
  if (!mkdtemp(data.data()) || !mkdtemp(shm.data())) return 1;
  struct stat a{}, b{};
  stat(data.c_str(), &a);
  stat(shm.c_str(), &b);
  if (a.st_dev == b.st_dev) {
    fprintf(stderr, "needs /dev/shm and the temporary directory on two file systems\n");
    return 1;
  }
  std::string folder = shm + "/Big";
  fs::create_directories(folder);
  {
    int fd = ::open((folder + "/big.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    std::vector<char> chunk(1 << 20, 'x');
    for (long i = 0; i < mib; ++i)
      if (::write(fd, chunk.data(), chunk.size()) != ssize_t(chunk.size())) return 1;
    ::close(fd);
  }

  AppOptions ao;
  ao.engine.lanPort = ao.engine.beaconPort = ao.engine.udpPort = -1;
  auto app = App::OpenApp(data + "/data", ao);
  if (!app || !(*app)->Start()) {
    fprintf(stderr, "open failed\n");
    return 1;
  }
  // Straight to the engine: the folder-choice rules refuse places under /dev.
  if (auto added = (*app)->engine().AddFolder(Folder{"b16b16b16b16b16b", "Big", folder, "", false}); !added) {
    fprintf(stderr, "add: %s\n", added.error().text().c_str());
    return 1;
  }
  App& core = **app;
  auto f = core.engine().Folders().at(0);
  f->scanned().waitFor(std::chrono::seconds(60));

  std::vector<double> idle;
  for (int i = 0; i < 50; ++i) idle.push_back(snapshotMs(core));
  std::sort(idle.begin(), idle.end());

  Entry gone;
  gone.deleted = true;
  gone.mtime = unixNanos(Clock::real().now()) + int64_t(60) * 1'000'000'000;
  gone.origin = Origin("peerpeerpeerpeer");
  auto t0 = std::chrono::steady_clock::now();
  std::atomic<double> copyMs{0};
  std::thread mover([&] {
    (void)f->arrivals().applyDelete("big.bin", gone);
    copyMs = Ms(std::chrono::steady_clock::now() - t0).count();
  });
  std::string trash = data + "/data/trash";
  while (!anyFileUnder(trash)) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::atomic<bool> removed{false};
  double removeMs = 0;
  std::thread remover([&] {
    auto r0 = std::chrono::steady_clock::now();
    (void)core.RemoveFolder(f->folder().id);
    removeMs = Ms(std::chrono::steady_clock::now() - r0).count();
    removed = true;
  });
  std::vector<double> during;
  while (!removed) during.push_back(snapshotMs(core));
  remover.join();
  mover.join();
  std::sort(during.begin(), during.end());
  double worst = during.empty() ? 0 : during.back();
  printf("idle snapshot: median %.2f ms, worst %.2f ms\n", idle[idle.size() / 2], idle.back());
  printf("during removal: %zu snapshots, median %.2f ms, worst %.2f ms\n", during.size(),
         during.empty() ? 0 : during[during.size() / 2], worst);
  printf("copy into the trash: %.0f ms; removal returned after %.0f ms\n", copyMs.load(), removeMs);
  core.Stop();
  app->reset();
  fs::remove_all(data);
  fs::remove_all(shm);
  printf("summary: %ld MiB trash copy, worst snapshot while removing %.1f ms (idle worst %.1f ms)\n", mib, worst,
         idle.back());
  return 0;
}
