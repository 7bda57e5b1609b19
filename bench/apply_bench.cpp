// Applying many received files into one directory, against a plain write of
// the same files in the same run:
//   apply_bench [small=5000] [large=20000] [bytes=64]
// For a folder that keeps case and one that ignores it (the case check of
// every file), receives small and then large files into one fresh
// directory and prints the time per file; the growth is the time per file
// of the large run over that of the small one (1.0 is linear). The line
// "reread" shows what checking each file by reading the directory anew
// costs, for comparison. The last line is the summary.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/folder/casefold.h"
#include "core/folder/folder.h"
#include "core/folder/arrivals.h"

using namespace tdx;
using Seconds = std::chrono::duration<double>;
namespace fs = std::filesystem;

namespace {

std::string nameOf(long i) {
  char buf[64];
  snprintf(buf, sizeof buf, "inbox/Photo %06ld.jpg", i);
  return buf;
}

template <class F>
double timed(F fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return Seconds(std::chrono::steady_clock::now() - t0).count();
}

std::string freshDir(const std::string& base, const std::string& name) {
  std::string d = base + "/" + name;
  fs::remove_all(d);
  fs::create_directories(d + "/folder/inbox");
  return d;
}

double applyRun(const std::string& base, long n, size_t bytes, bool foldCase) {
  std::string d = freshDir(base, foldCase ? "fold" : "keep");
  FolderSettings s;
  s.foldCase = foldCase;
  FolderState f(d + "/data", "meeeeeeeeeeeeeee", nullptr, Folder{"f1", "Bench", d + "/folder", "", false}, s);
  std::string body(bytes, 'x');
  int64_t mtime = unixNanos(Clock::real().now()) - int64_t(3600) * 1'000'000'000;
  double t = timed([&] {
    for (long i = 0; i < n; ++i) {
      size_t left = bytes;
      ByteSource src = [&](void* buf, size_t want) -> Result<size_t> {
        size_t k = std::min(want, left);
        memcpy(buf, body.data(), k);
        left -= k;
        return k;
      };
      Entry e{int64_t(bytes), mtime, Origin("peerpeerpeerpeer"), 0, false, false};
      if (auto r = f.arrivals().receive(nameOf(i), src, e); !r) {
        fprintf(stderr, "receive %s: %s\n", nameOf(i).c_str(), r.error().text().c_str());
        exit(1);
      }
    }
  });
  return t;
}

double plainRun(const std::string& base, long n, size_t bytes) {
  std::string d = freshDir(base, "plain") + "/folder/";
  std::string body(bytes, 'x');
  return timed([&] {
    for (long i = 0; i < n; ++i) {
      std::string tmp = d + "inbox/.tmp", to = d + nameOf(i);
      int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, body.data(), bytes) != ssize_t(bytes) || ::close(fd) != 0 ||
          ::rename(tmp.c_str(), to.c_str()) != 0) {
        perror("plain");
        exit(1);
      }
    }
  });
}

// The case check done by reading the directory for every file.
double rereadRun(const std::string& base, long n) {
  std::string d = freshDir(base, "reread") + "/folder";
  return timed([&] {
    for (long i = 0; i < n; ++i) {
      (void)caseClash(d, nameOf(i));
      close(::open((d + "/" + nameOf(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  long small = argc > 1 ? std::atol(argv[1]) : 5'000;
  long large = argc > 2 ? std::atol(argv[2]) : 20'000;
  size_t bytes = argc > 3 ? size_t(std::atol(argv[3])) : 64;
  std::string base = (fs::temp_directory_path() / "tdxbench-XXXXXX").string();
  if (!mkdtemp(base.data())) return 1;

  auto perFile = [](double t, long n) { return t / double(n) * 1e6; };
  double growthFold = 0, ratioFold = 0;
  printf("%-8s %10s %10s %10s %8s\n", "", "us/file", "us/file", "growth", "x plain");
  printf("%-8s %10ld %10ld\n", "", small, large);
  double plainS = plainRun(base, small, bytes), plainL = plainRun(base, large, bytes);
  printf("%-8s %10.1f %10.1f %10.2f\n", "plain", perFile(plainS, small), perFile(plainL, large),
         perFile(plainL, large) / perFile(plainS, small));
  for (bool fold : {false, true}) {
    double s = applyRun(base, small, bytes, fold), l = applyRun(base, large, bytes, fold);
    double growth = perFile(l, large) / perFile(s, small);
    double ratio = l / plainL;
    printf("%-8s %10.1f %10.1f %10.2f %8.2f\n", fold ? "fold" : "keep", perFile(s, small), perFile(l, large), growth,
           ratio);
    if (fold) growthFold = growth, ratioFold = ratio;
  }
  double rs = rereadRun(base, small), rl = rereadRun(base, large);
  printf("%-8s %10.1f %10.1f %10.2f\n", "reread", perFile(rs, small), perFile(rl, large),
         perFile(rl, large) / perFile(rs, small));
  fs::remove_all(base);
  printf("summary: %ld files into one directory, case ignored: %.2fx the time per file of %ld (1.0 = linear), %.2fx a plain write\n",
         large, growthFold, small, ratioFold);
  return 0;
}
