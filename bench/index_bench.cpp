// The index of a large folder, as a user with a million files meets it:
//   index_bench [entries=1000000]
// Writes an index file of that many entries with paths shaped like a home
// folder's (projects, photos, documents, mail), then measures in separate
// processes, so that each figure is one core's own:
//   load      a folder starting with that index (the core's open), against
//             a plain read of the same file;
//   change    recording one received file durably, against writing the
//             whole index once (what every change cost before);
//   exchange  two cores, each in its own process and holding the same
//             index, link over loopback TCP with TLS; the time until the
//             pulling core has read and compared the other's whole index.
// Peak RSS is the largest of the processes' own peaks. Last line:
//   index: 1M load X.X s, change Y ms, exchange Z.Z s, peak RSS R MiB
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/folder/folder.h"
#include "core/kit/fsx.h"
#include "core/kit/stream.h"
#include "core/folder/arrivals.h"
#include "tests/support/twocores.h"
#include "tests/support/engine_access.h"

using namespace tdx;
using namespace tdx::test;
using Seconds = std::chrono::duration<double>;

namespace {

const char* const kFolderId = "bigfolder-1";
const char* const kOrigin = "q7k2m5xb3hndwfj6";

double since(std::chrono::steady_clock::time_point t0) {
  return Seconds(std::chrono::steady_clock::now() - t0).count();
}

// This process's peak resident set in MiB.
double peakMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

// Starts this process's peak resident set afresh from what it holds now, so
// that a baseline's buffers, freed before, do not count as the core's.
void resetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

// Paths shaped like a home folder's: a few deep project trees with many
// small sources, photo years with dated albums, documents and mail archives.
std::string pathOf(std::mt19937_64& rng, long i) {
  static const char* const words[] = {"alpha",   "report",  "draft",   "notes",    "summary", "invoice", "design",
                                      "meeting", "budget",  "final",   "review",   "release", "client",  "archive",
                                      "scan",    "holiday", "garden",  "kitchen",  "family",  "project"};
  static const char* const exts[] = {".cpp", ".h", ".py", ".md", ".json", ".txt", ".js", ".ts"};
  auto w = [&] { return words[rng() % 20]; };
  char buf[256];
  switch (i % 4) {
    case 0:
      snprintf(buf, sizeof buf, "Projects/%s-%lu/src/%s/%s_%s/%s_%ld%s", w(), rng() % 40, w(), w(), w(), w(), i,
               exts[rng() % 8]);
      break;
    case 1:
      snprintf(buf, sizeof buf, "Pictures/%lu/%lu-%02lu-%02lu %s %s/IMG_%05ld.JPG", 2005 + rng() % 20,
               2005 + rng() % 20, 1 + rng() % 12, 1 + rng() % 28, w(), w(), i);
      break;
    case 2:
      snprintf(buf, sizeof buf, "Documents/%s/%s %s/%s %s %ld.pdf", w(), w(), w(), w(), w(), i);
      break;
    default:
      snprintf(buf, sizeof buf, "Mail/%s/%lu/%s-%ld.eml", w(), 2010 + rng() % 15, w(), i);
      break;
  }
  return buf;
}

Index makeIndex(long n) {
  std::mt19937_64 rng(42);
  Index idx;
  const int64_t base = 1'600'000'000'000'000'000;
  for (long i = 0; i < n; ++i) {
    Entry e;
    e.size = int64_t(rng() % 200'000);
    e.mtime = base + int64_t(rng() % 100'000'000'000'000'000);
    e.origin = Origin(kOrigin);
    idx.emplace(pathOf(rng, i), e);
  }
  return idx;
}

// Runs fn in a child process; its exit status is the result.
template <class F>
int inChild(F fn) {
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    int rc = fn();
    std::fflush(stdout);
    ::_exit(rc);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 1;
}

// A line of numbers between the processes.
struct Pipe {
  int fd[2];
  Pipe() {
    if (::pipe(fd) != 0) std::abort();
  }
  void put(const std::string& s) {
    std::string line = s + "\n";
    (void)!::write(fd[1], line.data(), line.size());
  }
  std::string get() {
    std::string out;
    char c;
    while (::read(fd[0], &c, 1) == 1 && c != '\n') out += c;
    return out;
  }
};

struct Figures {
  double readS = 0, loadS = 0, wholeMs = 0, changeMs = 0, exchangeS = 0, peak = 0;
};

int loadAndChange(const std::string& base, Pipe& out) {
  std::string data = base + "/load", root = base + "/load-folder";
  std::string file = data + "/index/" + kFolderId + ".json";
  auto t0 = std::chrono::steady_clock::now();
  auto text = readFile(file);
  double readS = since(t0);
  if (!text) return 1;
  size_t textBytes = text->size();
  // Assigning an empty string would keep the buffer: it must go.
  std::string().swap(*text);
  resetPeak();
  std::filesystem::create_directories(root);
  Folder f{kFolderId, "Big", root, "", false};
  FolderSettings fs;
  fs.foldCase = false;
  t0 = std::chrono::steady_clock::now();
  auto state = std::make_unique<FolderState>(data, "ME", nullptr, f, fs);
  double loadS = since(t0);
  if (state->summary().files == 0) return 1;

  std::vector<double> ms;
  const std::string body(1024, 'x');
  for (int i = 0; i < 21; ++i) {
    Entry e;
    e.size = int64_t(body.size());
    e.mtime = unixNanos(Clock::real().now()) - int64_t(60'000'000'000);
    e.origin = Origin(kOrigin);
    size_t at = 0;
    ByteSource src = [&](void* buf, size_t n) -> Result<size_t> {
      size_t k = std::min(n, body.size() - at);
      std::memcpy(buf, body.data() + at, k);
      at += k;
      return k;
    };
    t0 = std::chrono::steady_clock::now();
    if (auto r = state->arrivals().receive("Inbox/new-" + std::to_string(i) + ".txt", src, e); !r) {
      std::fprintf(stderr, "receive: %s\n", r.error().text().c_str());
      return 1;
    }
    state->save();
    ms.push_back(since(t0) * 1000);
  }
  std::sort(ms.begin(), ms.end());
  // The core's own peak, taken before the baseline below, whose copy and
  // text of the whole index are no part of what the core holds.
  double peak = peakMiB();

  // The old cost of any change: the whole index written once.
  Index snap = state->snapshot();
  t0 = std::chrono::steady_clock::now();
  (void)writeStateFile(base + "/whole.json", encodeIndex(1, snap));
  double wholeMs = since(t0) * 1000;
  snap = Index();
  state.reset();
  out.put(fmt::format("{} {} {} {} {} {}", readS, loadS, wholeMs, ms[ms.size() / 2], peak, textBytes));
  return 0;
}

struct Side {
  std::unique_ptr<Core> core;
  std::string root;
  std::string peer;  // the other side's device ID
};

// One core of the exchange: opens, learns the other's device over ctl,
// adds the folder and links over the connected socket fd.
Side openSide(const std::string& base, const std::string& name, Pipe& send, Pipe& recv) {
  Side s;
  s.root = base + "/" + name + "-folder";
  std::filesystem::create_directories(s.root);
  AppSettings set = fastSettings();
  set.engine.folder.foldCase = false;
  s.core = openCore(base + "/" + name, name, set);
  Device me = s.core->device();
  send.put(me.id + " " + me.pub);
  std::string other = recv.get();
  Device peer;
  peer.id = other.substr(0, other.find(' '));
  peer.pub = other.substr(other.find(' ') + 1);
  peer.name = name == "A" ? "B" : "A";
  s.peer = peer.id;
  s.core->eng().SetDevices({me, peer});
  if (!s.core->eng().AddFolder(Folder{kFolderId, "Big", s.root, "", false})) std::abort();
  return s;
}

std::shared_ptr<Link> linkOver(Side& s, int fd, bool dialer, const std::string& peerId) {
  auto stream = std::make_unique<FdStream>(fd);
  Path p = pathFor(Transport::Tcp, stream->remoteAddr());
  auto l = secureMux(test::inside(s.core->eng()).identity(), test::inside(s.core->eng()).trustFunc(), std::move(stream), dialer,
                     dialer ? peerId : "", p);
  if (!l) std::abort();
  test::inside(s.core->eng()).addLink(*l);
  return *l;
}

void tcpFds(int& a, int& b) {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(l, 1) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    std::abort();
  a = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(a, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::abort();
  b = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(l);
}

}  // namespace

int main(int argc, char** argv) {
  long n = argc > 1 ? std::atol(argv[1]) : 1'000'000;
  std::string base = (std::filesystem::temp_directory_path() / "tdxidx-XXXXXX").string();
  if (!mkdtemp(base.data())) return 1;

  // The index file in today's format, for the loading core and both sides
  // of the exchange; made in a process of its own so no figure carries it.
  if (inChild([&] {
        Index idx = makeIndex(n);
        std::string text = encodeIndex(1'700'000'000'000'000'000, idx);
        for (const char* d : {"load", "A", "B"})
          if (!writeStateFile(base + "/" + d + "/index/" + kFolderId + ".json", text)) return 1;
        long pathBytes = 0;
        for (auto& [p, e] : idx) pathBytes += long(p.size());
        std::printf("index: %ld entries, %.1f MiB file, mean path %.0f bytes\n", n, text.size() / 1048576.0,
                    double(pathBytes) / double(n));
        return 0;
      }) != 0) {
    std::fprintf(stderr, "making the index failed\n");
    return 1;
  }

  Figures fig;
  Pipe loadOut;
  if (inChild([&] { return loadAndChange(base, loadOut); }) != 0) {
    std::fprintf(stderr, "load/change failed\n");
    return 1;
  }
  {
    double bytes = 0;
    std::sscanf(loadOut.get().c_str(), "%lf %lf %lf %lf %lf %lf", &fig.readS, &fig.loadS, &fig.wholeMs, &fig.changeMs,
                &fig.peak, &bytes);
    std::printf("load: %.2f s (plain read of the file %.2f s); peak RSS %.0f MiB\n", fig.loadS, fig.readS, fig.peak);
    std::printf("change: %.2f ms (the whole index written once: %.0f ms)\n", fig.changeMs, fig.wholeMs);
  }

  // The exchange: A serves, B pulls; each reports its own peak.
  int fa = -1, fb = -1;
  tcpFds(fa, fb);
  Pipe toA, toB, result;
  pid_t pa = ::fork();
  if (pa == 0) {
    ::close(fb);
    Side s = openSide(base, "A", toB, toA);
    s.core->eng().Folders().at(0)->scanned().waitFor(600s);
    toB.put(std::to_string(s.core->eng().Folders().at(0)->summary().gen));
    linkOver(s, fa, false, "");
    toA.get();  // B is done
    s.core->app->Stop();
    result.put(fmt::format("{}", peakMiB()));
    ::_exit(0);
  }
  pid_t pb = ::fork();
  if (pb == 0) {
    ::close(fa);
    Side s = openSide(base, "B", toA, toB);
    auto& folder = *s.core->eng().Folders().at(0);
    folder.scanned().waitFor(600s);
    int64_t genA = std::atoll(toB.get().c_str());
    const std::string peerA = s.peer;
    auto t0 = std::chrono::steady_clock::now();
    linkOver(s, fb, true, peerA);
    while (test::inside(s.core->eng()).syncedGen(peerA, kFolderId) != genA && since(t0) < 600)
      std::this_thread::sleep_for(5ms);
    double took = since(t0);
    toA.put("done");
    s.core->app->Stop();
    result.put(fmt::format("{} {}", took, peakMiB()));
    ::_exit(0);
  }
  ::close(fa);
  ::close(fb);
  int st = 0;
  ::waitpid(pa, &st, 0);
  ::waitpid(pb, &st, 0);
  double peakA = 0, peakB = 0;
  std::string r1 = result.get(), r2 = result.get();
  for (const std::string& r : {r1, r2}) {
    if (r.find(' ') != std::string::npos) std::sscanf(r.c_str(), "%lf %lf", &fig.exchangeS, &peakB);
    else peakA = std::atof(r.c_str());
  }
  std::printf("exchange: %.2f s; peak RSS serving %.0f MiB, pulling %.0f MiB\n", fig.exchangeS, peakA, peakB);
  fig.peak = std::max({fig.peak, peakA, peakB});
  std::filesystem::remove_all(base);
  std::printf("index: %.0fM load %.1f s, change %.1f ms, exchange %.1f s, peak RSS %.0f MiB\n", double(n) / 1e6,
              fig.loadS, fig.changeMs, fig.exchangeS, fig.peak);
  return 0;
}
