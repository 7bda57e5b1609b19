// How fast a joined folder arrives, against the bare TLS stream of one
// session (the link's cipher, memory to memory) measured in the same run
// (the big file also against the disk's own pace, measured there too):
// (a) one 1 GiB file, (b) 10,000 files of 4 KiB, (c) 100,000 files of 1 KiB
// in 1,000 directories, then every one of them touched once and synced
// again, and (d) how long one new file takes from A to B. Files are written
// as a user writes them (dated when written, so the scanner's settle rule
// applies), and received files are flushed to disk before they take their
// names, as always.
//
// The second pass of (c) is judged against a ceiling measured in the same
// run: the same disk work on a tree of the same shape, done the way the
// pull does it at its best, with nothing else to do (no network, no index,
// no judging): new versions written into temporary files on four writer
// threads, flushed a group of the pull's flushFiles at a time with one
// file-system flush on a flusher thread while the next group is written,
// trading names with the old versions on one thread, and the old versions
// freed on four retiring threads. What the pass takes beyond that ceiling
// is the pull's own cost.
//
//   sync_bench                      two cores in one process, linked over
//                                   loopback TCP with TLS
//   sync_bench --lan-netns [HOST]   two tdxhost processes (HOST, by default
//                                   the one of this build) in two network
//                                   namespaces joined by a veth pair: found
//                                   by beacons, linked by the LAN transport;
//                                   the bare TLS stream crosses the same
//                                   pair. Needs root; every packet stays
//                                   inside the namespaces, which go with
//                                   the run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "bench/bare_tls.h"
#include "core/kit/executor.h"
#include "core/kit/json.h"
#include "core/kit/signal.h"
#include "core/sync/puller.h"
#include "tests/support/netns.h"
#include "tests/support/twocores.h"
#include "tests/support/engine_access.h"

using namespace tdx;
using namespace tdx::test;
namespace fs = std::filesystem;

namespace {

using Clk = std::chrono::steady_clock;

constexpr size_t kBig = size_t(1) << 30;
constexpr int kSmall = 10'000;
constexpr int kMany = 100'000;
constexpr int kManyDirs = 1'000;
constexpr size_t kBareTotal = size_t(1) << 30;
constexpr int kBareRounds = 3;  // the best of them
constexpr int kDiskRounds = 2;  // of each way, the best of them

double secondsSince(Clk::time_point t) { return std::chrono::duration<double>(Clk::now() - t).count(); }

// A file written the way a program saves one: its time is when it was written.
Status writeFile(const std::string& path, size_t size, uint32_t seed) {
  std::vector<uint32_t> buf(std::min<size_t>(size / 4 + 1, size_t(1) << 18));
  std::mt19937 rng(seed);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return fail(Error::sys("create " + path, errno));
  for (size_t done = 0; done < size;) {
    for (auto& w : buf) w = rng();
    size_t n = std::min(size - done, buf.size() * sizeof(uint32_t));
    if (::write(fd.get(), buf.data(), n) != ssize_t(n)) return fail(Error::sys("write " + path, errno));
    done += n;
  }
  return {};
}

Status makeBig(const std::string& dir) {
  fs::create_directories(dir);
  return writeFile(dir + "/big.bin", kBig, 1);
}

Status makeTree(const std::string& root, int files, int dirs, size_t size) {
  for (int d = 0; d < dirs; ++d) {
    std::string dir = root + "/d" + std::to_string(d);
    fs::create_directories(dir);
    for (int i = 0; i < files / dirs; ++i)
      if (auto w = writeFile(dir + "/f" + std::to_string(i), size, uint32_t(d * 100'000 + i)); !w) return w;
  }
  return {};
}

// Sets every file's time under root to now, as touching each one does.
Status touchAll(const std::string& root) {
  for (auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file() && ::utimensat(AT_FDCWD, e.path().c_str(), nullptr, 0) != 0)
      return fail(Error::sys("touch " + e.path().string(), errno));
  return {};
}

// MiB/s of writing 1 GiB into a new file under dir until it is on stable
// storage, as the receiving side must: written, then flushed; or, with
// progressive, handed to the disk every 8 MiB while a flush runs beside
// the writing all along, which some disks (a virtual machine's, whose host
// caches writes until a flush) take much faster.
double diskMiBps(const std::string& dir, bool progressive) {
  ::sync();  // what came before is not this run's to flush
  std::vector<uint8_t> buf(256 * 1024);
  std::mt19937 rng(7);
  for (auto& b : buf) b = uint8_t(rng());
  std::string path = dir + "/disk.bin";
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) std::abort();
  std::mutex mu;
  std::condition_variable cv;
  bool more = false, done = false;
  std::thread flusher;
  if (progressive)
    flusher = std::thread([&] {
      std::unique_lock lk(mu);
      for (;;) {
        cv.wait(lk, [&] { return more || done; });
        if (done) return;
        more = false;
        lk.unlock();
        ::fdatasync(fd.get());
        lk.lock();
      }
    });
  auto t = Clk::now();
  for (size_t off = 0; off < kBig; off += buf.size()) {
    if (::write(fd.get(), buf.data(), buf.size()) != ssize_t(buf.size())) std::abort();
    const size_t written = off + buf.size(), step = size_t(8) << 20;
    if (progressive && written % step == 0) {
      ::sync_file_range(fd.get(), off64_t(written - step), off64_t(step), SYNC_FILE_RANGE_WRITE);
      std::lock_guard lk(mu);
      more = true;
      cv.notify_all();
    }
  }
  if (progressive) {
    {
      std::lock_guard lk(mu);
      done = true;
      cv.notify_all();
    }
    flusher.join();
  }
  if (::fdatasync(fd.get()) != 0) std::abort();
  double secs = secondsSince(t);
  ::unlink(path.c_str());
  return 1024 / secs;
}

// Set by a signal, so that an interrupted LAN run still removes its namespaces.
std::atomic<bool> interrupted{false};

// Polls pred every step until it holds (or limit passes): polls that walk
// big folders must not compete with the transfer they wait for.
bool pollUntil(const std::function<bool()>& pred, Dur step, Dur limit) {
  auto end = Clk::now() + limit;
  while (!pred()) {
    if (interrupted || Clk::now() > end) return false;
    std::this_thread::sleep_for(step);
  }
  return !interrupted;
}

// The files of a tree still to arrive under dst whole and with their times.
struct Pending {
  std::map<std::string, std::string> files;  // relative path to "f SIZE MTIME"
  explicit Pending(const std::string& src) {
    for (auto& [rel, what] : treeOf(src))
      if (what != "d") files[rel] = what;
  }
  // True once each has arrived; looks only at those still missing.
  bool arrived(const std::string& dst) {
    for (auto it = files.begin(); it != files.end();) {
      struct stat st{};
      std::string p = dst + "/" + it->first;
      if (::stat(p.c_str(), &st) == 0 &&
          "f " + std::to_string(st.st_size) + " " +
                  std::to_string(int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec) ==
              it->second)
        it = files.erase(it);
      else
        ++it;
    }
    return files.empty();
  }
};

// The median of five: milliseconds from writing a new file under srcRoot to
// its arrival, whole, under dstRoot.
Result<double> changeMs(const std::string& srcRoot, const std::string& dstRoot) {
  std::vector<double> ms;
  for (int i = 0; i < 5; ++i) {
    std::string rel = "d0/change" + std::to_string(i);
    auto t = Clk::now();
    if (auto w = writeFile(srcRoot + "/" + rel, 4096, 99 + i); !w) return fail(w.error());
    std::error_code ec;
    if (!pollUntil([&] { return fs::file_size(dstRoot + "/" + rel, ec) == 4096; }, 2ms, 60s))
      return fail("change " + rel + " did not arrive");
    ms.push_back(secondsSince(t) * 1000);
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

double bestDiskMiBps(const std::string& dir) {
  fs::create_directories(dir);
  double best = 0;
  for (int i = 0; i < kDiskRounds; ++i)
    for (bool progressive : {false, true}) best = std::max(best, diskMiBps(dir, progressive));
  return best;
}

struct Figures {
  double bare = 0;  // MiB/s
  double disk = 0;  // MiB/s, the better way of diskMiBps
  double big = 0, small = 0, many = 0, manyAgain = 0;  // seconds
  double changeMs = 0;
  double peakRssMiB = 0;
  double againIndexed = 0;  // seconds from the touch until A announced the new times
  double direct = 0;        // seconds for the disk work of the second pass done directly
};

// The disk's part of the second pass with nothing else, done the way the
// pull does it at its best, on the same threads and in the same groups:
// over a tree of kMany files of 1 KiB, each new version is written into a
// temporary file beside the old one (created, written, dated and closed) on
// a writer of 4, sixteen files to a job; the files gather in groups of the
// pull's flushFiles, each flushed with one file-system flush on the flusher
// while the next group is written; once flushed, a group's files trade names
// with their old versions on this thread, and the old versions are freed on
// a retirer of 4 in chunks of 64, at most three groups of them under way.
// Whatever names the last group changed go to disk with one more flush, as a
// pull's last save does. Only the network, the index and the judging are
// missing: what the second pass takes beyond this is theirs.
Result<double> directSeconds(const std::string& root) {
  if (auto m = makeTree(root, kMany, kManyDirs, 1024); !m) return fail(m.error());
  ::sync();
  constexpr size_t kWritesPerJob = 16, kRetireChunk = 64, kRetiringGroups = 3;
  const size_t groupFiles = size_t(PullSettings{}.flushFiles);
  struct Placed {
    int dir;
    std::string tmp, name;
  };
  struct Group {
    std::vector<Placed> files;
    std::vector<std::shared_ptr<Signal>> writes;  // a job's each
    std::shared_ptr<Signal> flushed = std::make_shared<Signal>();
  };
  Executor writer("write", 4), flusher("flush", 2), retirer("retire", 4);
  std::vector<UniqueFd> dirs;
  std::mutex errMu;
  Status st;  // guarded by errMu
  auto failed = [&](Error e) {
    std::lock_guard lk(errMu);
    if (st) st = fail(std::move(e));
  };
  UniqueFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top) return fail(Error::sys("open " + root, errno));
  auto flushAll = [&] {
    if (::syncfs(top.get()) != 0) failed(Error::sys("flush " + root, errno));
  };
  std::shared_ptr<Group> open = std::make_shared<Group>(), flushing;
  std::vector<Placed> gathered;  // the next writer job
  std::deque<std::vector<std::shared_ptr<Signal>>> retiring;
  const std::vector<char> bytes(1024, 'x');
  auto sendWrites = [&] {
    if (gathered.empty()) return;
    auto done = std::make_shared<Signal>();
    open->writes.push_back(done);
    writer.post([&, some = std::move(gathered), done] {
      for (auto& p : some) {
        UniqueFd fd(::openat(dirs[p.dir].get(), p.tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (!fd || ::write(fd.get(), bytes.data(), bytes.size()) != ssize_t(bytes.size()) ||
            ::futimens(fd.get(), nullptr) != 0 || ::close(fd.release()) != 0)
          failed(Error::sys("write " + p.tmp, errno));
      }
      done->close();
    });
    gathered.clear();
  };
  auto retireSome = [&](size_t keep) {
    for (; retiring.size() > keep; retiring.pop_front())
      for (auto& done : retiring.front()) done->wait();
  };
  auto placeFlushing = [&] {
    if (!flushing) return;
    flushing->flushed->wait();
    auto& files = flushing->files;
    for (auto& p : files) {
      int d = dirs[p.dir].get();
      if (::renameat2(d, p.tmp.c_str(), d, p.name.c_str(), RENAME_EXCHANGE) != 0)
        failed(Error::sys("rename " + p.name, errno));
    }
    retireSome(kRetiringGroups - 1);
    std::vector<std::shared_ptr<Signal>> chunks;
    for (size_t i = 0; i < files.size(); i += kRetireChunk) {
      auto done = std::make_shared<Signal>();
      retirer.post([&, chunk = std::vector<Placed>(files.begin() + i, files.begin() + std::min(files.size(), i + kRetireChunk)),
                    done] {
        for (auto& p : chunk) ::unlinkat(dirs[p.dir].get(), p.tmp.c_str(), 0);
        done->close();
      });
      chunks.push_back(std::move(done));
    }
    retiring.push_back(std::move(chunks));
    flushing.reset();
  };
  auto closeGroup = [&] {
    placeFlushing();
    sendWrites();
    if (open->files.empty()) return;
    flusher.post([&, g = open] {
      for (auto& w : g->writes) w->wait();
      flushAll();
      g->flushed->close();
    });
    flushing = std::exchange(open, std::make_shared<Group>());
  };
  for (int d = 0; d < kManyDirs; ++d) {
    dirs.emplace_back(::open((root + "/d" + std::to_string(d)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirs.back()) return fail(Error::sys("open " + root + "/d" + std::to_string(d), errno));
  }
  auto t = Clk::now();
  for (int d = 0; d < kManyDirs; ++d)
    for (int i = 0; i < kMany / kManyDirs; ++i) {
      Placed p{d, newTempName(), "f" + std::to_string(i)};
      open->files.push_back(p);
      gathered.push_back(std::move(p));
      if (gathered.size() == kWritesPerJob) sendWrites();
      if (open->files.size() == groupFiles) closeGroup();
    }
  closeGroup();
  placeFlushing();
  retireSome(0);
  flushAll();  // the names the last group changed
  double secs = secondsSince(t);
  std::lock_guard lk(errMu);
  if (!st) return fail(st.error());
  return secs;
}

void report(const Figures& f) {
  double bigMiB = 1024 / f.big;
  std::printf("bare TLS: %.0f MiB/s (one session, memory to memory, best of %d x %zu MiB)\n", f.bare, kBareRounds,
              kBareTotal >> 20);
  std::printf("big: %.2f s (%.0f MiB/s)\n", f.big, bigMiB);
  // One session's TLS may outrun the disk that must hold the file: then the
  // disk is the ceiling the big file meets.
  std::printf("disk: %.0f MiB/s (1 GiB written and flushed, best of %d x 2 ways) = %.2f of bare TLS; big %.2f of disk\n",
              f.disk, kDiskRounds, f.disk / f.bare, bigMiB / f.disk);
  std::printf("small: %.2f s (%.0f files/s)\n", f.small, kSmall / f.small);
  std::printf("100k: %.2f s (%.0f files/s), touched and again %.2f s (%.0f files/s)\n", f.many, kMany / f.many,
              f.manyAgain, kMany / f.manyAgain);
  if (f.direct > 0)
    std::printf(
        "100k again, ceiling: A announced the new times after %.2f s (the settle rule), the disk work done directly "
        "takes %.2f s: at most %.0f files/s\n",
        f.againIndexed, f.direct, kMany / (f.againIndexed + f.direct));
  std::printf(
      "sync: big %.2f of bare TLS (%.0f MiB/s), small %.0f files/s, 100k %.0f files/s then %.0f files/s, change %.0f "
      "ms, peak RSS %.0f MiB\n",
      bigMiB / f.bare, bigMiB, kSmall / f.small, kMany / f.many, kMany / f.manyAgain, f.changeMs, f.peakRssMiB);
}

// --- loopback: two cores in this process -------------------------------------------------

std::shared_ptr<FolderState> folderAt(Core& c, const std::string& root) {
  for (auto& f : c.eng().Folders())
    if (f->folder().path == root) return f;
  return nullptr;
}

// Seconds from B's join until B holds A's tree, which A adds and indexes first.
double joinSeconds(Core& a, Core& b, const std::string& rootA, const std::string& rootB) {
  Pending want(rootA);
  if (!a.app->AddFolder(rootA)) std::abort();
  auto fa = folderAt(a, rootA);
  const int64_t files = int64_t(want.files.size());
  // A indexes new files once they have settled, as it would for a user.
  if (!pollUntil([&] { return fa->summary().files == files; }, 20ms, 600s)) std::abort();
  if (!pollUntil([&] {
        for (auto& nf : b.eng().NetworkFolders())
          if (nf.info.id == fa->folder().id && nf.reachable && nf.info.gen == fa->summary().gen) return true;
        return false;
      }, 20ms, 600s))
    std::abort();
  ::sync();
  auto t = Clk::now();
  if (!b.app->JoinFolderMode(fa->folder().id, rootB, "")) std::abort();
  // B's index counts a file once it is in place: cheap to poll.
  if (!pollUntil([&] {
        auto fb = folderAt(b, rootB);
        return fb && fb->summary().files == files;
      }, 2ms, 600s))
    std::abort();
  double took = secondsSince(t);
  if (!want.arrived(rootB)) std::abort();
  return took;
}

// Seconds from touching every file under rootA until B holds every new time.
// Whether B is done is asked of the disk only when B has pulled A's latest
// generation: a poll that copied or walked B's index of 100,000 files every
// step would take the CPU and the folder's lock from the transfer it times.
// indexed: seconds until A's generation moved, the touched files indexed.
double againSeconds(Core& a, Core& b, const std::string& rootA, const std::string& rootB, double* indexed) {
  auto fa = folderAt(a, rootA);
  const std::string peerA = a.device().id;
  const int64_t before = fa->summary().gen;
  auto t = Clk::now();
  if (!touchAll(rootA)) std::abort();
  Pending want(rootA);
  *indexed = 0;
  if (!pollUntil([&] {
        int64_t gen = fa->summary().gen;
        if (gen > before && *indexed == 0) *indexed = secondsSince(t);
        return gen > before && test::inside(b.eng()).syncedGen(peerA, fa->folder().id) == gen && want.arrived(rootB);
      }, 20ms, 600s))
    std::abort();
  return secondsSince(t);
}

double peakRssMiB() {
  struct rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_maxrss) / 1024;
}

int loopback() {
  TempDir tmp;
  Figures f;
  for (int i = 0; i < kBareRounds; ++i) {
    auto [d, acc] = tcpPair();
    f.bare = std::max(f.bare, bench::bareTlsMiBps(std::move(d), std::move(acc), kBareTotal));
  }
  AppSettings s;  // the shipped time rules
  auto a = openCore(tmp.sub("a-data"), "A", s);
  auto b = openCore(tmp.sub("b-data"), "B", s);
  sameAccount(*a, *b);
  auto link = linkCores(*a, *b);

  if (!makeBig(tmp.sub("big"))) std::abort();
  f.big = joinSeconds(*a, *b, tmp.sub("big"), tmp.sub("big-b"));
  if (!makeTree(tmp.sub("small"), kSmall, 100, 4096)) std::abort();
  f.small = joinSeconds(*a, *b, tmp.sub("small"), tmp.sub("small-b"));
  if (!makeTree(tmp.sub("many"), kMany, kManyDirs, 1024)) std::abort();
  f.many = joinSeconds(*a, *b, tmp.sub("many"), tmp.sub("many-b"));
  f.manyAgain = againSeconds(*a, *b, tmp.sub("many"), tmp.sub("many-b"), &f.againIndexed);
  auto change = changeMs(tmp.sub("small"), tmp.sub("small-b"));
  if (!change) std::abort();
  f.changeMs = *change;
  f.peakRssMiB = peakRssMiB();
  // After the transfers: the gigabytes it writes and deletes are settled
  // by nothing the transfers wait for.
  f.disk = bestDiskMiBps(tmp.sub("disk"));
  // Measured last, so that its threads and memory touch none of the above.
  auto direct = directSeconds(tmp.sub("direct"));
  if (!direct) std::abort();
  f.direct = *direct;

  report(f);
  a->app->Stop();
  b->app->Stop();
  return 0;
}

// --- LAN: two tdxhost processes in two namespaces -----------------------------------------

// A request to a host that must answer ok.
Result<Json> ask(Host& h, const std::string& line) {
  std::string reply = h.call(line);
  auto j = parseJson(reply);
  if (!j || !jbool(*j, "ok")) return fail(line + ": " + (reply.empty() ? "no reply" : reply));
  return std::move(*j);
}

// The folder of a host's snapshot at path, or null.
Json folderOf(Host& h, const std::string& path) {
  auto j = ask(h, "snapshot");
  if (j)
    for (const Json& f : jarr(jobj(*j, "result"), "folders"))
      if (jstr(f, "path") == path) return f;
  return Json(nullptr);
}

// Seconds from B's join until B holds every byte of A's tree, which A adds
// and indexes first.
Result<double> lanJoinSeconds(Host& ha, Host& hb, const std::string& rootA, const std::string& rootB) {
  Pending want(rootA);
  if (auto r = ask(ha, "add_folder path=" + rootA); !r) return fail(r.error());
  std::string id;
  int64_t gen = 0;
  if (!pollUntil([&] {
        Json f = folderOf(ha, rootA);
        if (f.is_null() || jint(f, "files") != int64_t(want.files.size())) return false;
        id = jstr(f, "id");
        return true;
      }, 100ms, 600s))
    return fail("A never indexed " + rootA);
  if (!pollUntil([&] {
        auto j = ask(hb, "snapshot");
        if (!j) return false;
        for (const Json& nf : jarr(jobj(*j, "result"), "available"))
          if (jstr(nf, "id") == id && jbool(nf, "reachable") && (gen = jint(nf, "gen")) > 0) return true;
        return false;
      }, 100ms, 600s))
    return fail("B never saw the folder " + rootA);
  ::sync();
  auto t = Clk::now();
  if (auto r = ask(hb, "join_folder id=" + id + " path=" + rootB + " mode=all"); !r) return fail(r.error());
  if (!pollUntil([&] { return want.arrived(rootB); }, 20ms, 600s))
    return fail(std::to_string(want.files.size()) + " files of " + rootA + " never arrived");
  return secondsSince(t);
}

Result<double> lanAgainSeconds(const std::string& rootA, const std::string& rootB) {
  auto t = Clk::now();
  if (auto r = touchAll(rootA); !r) return fail(r.error());
  Pending want(rootA);
  if (!pollUntil([&] { return want.arrived(rootB); }, 100ms, 600s))
    return fail(std::to_string(want.files.size()) + " touched files never arrived");
  return secondsSince(t);
}

double hwmMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024;
  return 0;
}

// A socket made inside the namespace ns (this thread goes there and back).
int socketIn(const std::string& ns) {
  UniqueFd own(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
  UniqueFd there(::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
  if (!own || !there || ::setns(there.get(), CLONE_NEWNET) != 0) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::setns(own.get(), CLONE_NEWNET) != 0) std::abort();  // this thread must not stay there
  return fd;
}

// The bare TLS stream across the veth pair, from A's namespace to B's.
Result<double> lanBareTls(const NetPair& net) {
  Result<double> out = fail("not run");
  std::thread t([&] {  // a thread of its own: setns moves only the calling thread
    UniqueFd lis(socketIn(net.b())), dial(socketIn(net.a()));
    if (!lis || !dial) {
      out = fail("no socket in the namespaces");
      return;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(47900);
    ::inet_pton(AF_INET, "10.231.0.2", &sa.sin_addr);
    int one = 1;
    ::setsockopt(lis.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(lis.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(lis.get(), 1) != 0 ||
        ::connect(dial.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      out = fail(Error::sys("bare TLS connection", errno));
      return;
    }
    int acc = ::accept4(lis.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (acc < 0) {
      out = fail(Error::sys("accept", errno));
      return;
    }
    out = bench::bareTlsMiBps(std::make_unique<FdStream>(dial.release()), std::make_unique<FdStream>(acc), kBareTotal);
  });
  t.join();
  return out;
}

Result<Figures> lanRun(const std::string& program, const NetPair& net) {
  TempDir tmp;
  Figures f;
  for (int i = 0; i < kBareRounds; ++i) {
    auto bare = lanBareTls(net);
    if (!bare) return fail(bare.error());
    f.bare = std::max(f.bare, *bare);
  }
  Seeded a = seed(tmp, "Alpha", 0x11), b = seed(tmp, "Beta", 0x22);
  writePeers({a, b});
  Host ha(program, net.a(), a.dir), hb(program, net.b(), b.dir);
  if (!waitForLog(a.dir, "linked to Beta (lan", 60s) || !waitForLog(b.dir, "linked to Alpha (lan", 5s))
    return fail("the hosts never linked; A's log:\n" + readText(a.dir + "/tandrelle.log") + "B's log:\n" +
                readText(b.dir + "/tandrelle.log"));
  auto join = [&](const std::string& name, double& secs) -> Status {
    auto j = lanJoinSeconds(ha, hb, tmp.sub(name), tmp.sub(name + "-b"));
    if (!j) return fail(j.error());
    secs = *j;
    return {};
  };
  if (auto m = makeBig(tmp.sub("big")); !m) return fail(m.error());
  if (auto m = join("big", f.big); !m) return fail(m.error());
  if (auto m = makeTree(tmp.sub("small"), kSmall, 100, 4096); !m) return fail(m.error());
  if (auto m = join("small", f.small); !m) return fail(m.error());
  if (auto m = makeTree(tmp.sub("many"), kMany, kManyDirs, 1024); !m) return fail(m.error());
  if (auto m = join("many", f.many); !m) return fail(m.error());
  auto again = lanAgainSeconds(tmp.sub("many"), tmp.sub("many-b"));
  if (!again) return fail(again.error());
  f.manyAgain = *again;
  auto change = changeMs(tmp.sub("small"), tmp.sub("small-b"));
  if (!change) return fail(change.error());
  f.changeMs = *change;
  f.peakRssMiB = std::max(hwmMiB(ha.pid()), hwmMiB(hb.pid()));
  f.disk = bestDiskMiBps(tmp.sub("disk"));
  return f;
}

int lanNetns(const std::string& program) {
  if (::access(program.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "sync_bench: no tdxhost at %s\n", program.c_str());
    return 2;
  }
  // Ctrl-C and kill end the run through the same path as a failure, so the
  // namespaces and the data are removed.
  struct sigaction sa{};
  sa.sa_handler = [](int) { interrupted = true; };
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  NetPair net;
  if (!net.why().empty()) {
    std::fprintf(stderr, "sync_bench: network namespaces cannot be made here (%s)\n", net.why().c_str());
    return 2;
  }
  auto f = lanRun(program, net);
  if (!f) {
    std::fprintf(stderr, "sync_bench: %s\n", interrupted ? "interrupted" : f.error().text().c_str());
    return 1;
  }
  report(*f);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--lan-netns") == 0 && argc <= 3)
    return lanNetns(argc == 3 ? argv[2] : TDX_HOST_PATH);
  if (argc != 1) {
    std::fprintf(stderr, "usage: sync_bench [--lan-netns [PATH_TO_TDXHOST]]\n");
    return 2;
  }
  return loopback();
}
