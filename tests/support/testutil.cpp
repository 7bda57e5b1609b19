/*
 * Gives the suites temporary files, loopback TCP connections, a checked byte transfer, polling
 * with a time limit, log capture and per-file test hooks. Setup that fails in TempDir, Listener or
 * tcpPair throws, while pump and eventually hand their outcome back for the test to judge.
 * LogCapture and aroundTestsOf change state of the whole process, so their effect reaches beyond
 * the object or file that asked for it.
 */
#include "tests/support/testutil.h"

#include "core/kit/log.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tdx::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tdxtest-XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl holds the real path only after this call.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code remove_all reports failure without throwing, which a destructor must not
  // do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened reads as "". Reading to the end instead of asking for the size also
// suits /proc files, which report a size of 0.
std::string readText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void writeText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

std::string goldenPath(const std::string& name) { return std::string(TDX_SOURCE_DIR) + "/tests/golden/" + name; }

Listener::Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in a is still 0, so the kernel picks a free one; getsockname then reads it back.
  if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_.get(), 64) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

std::unique_ptr<Stream> Listener::accept() {
  return std::make_unique<FdStream>(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

UniqueFd Listener::connectRaw() {
  UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port_));
  if (::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("cannot connect to the listener");
  timeval tv{5, 0};  // a test that goes wrong must not hang
  ::setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return c;
}

std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>> tcpPair() {
  Listener l;
  // The kernel completes the connection from the listen backlog, so dialling before accept works
  // on a single thread.
  auto dialled = dialTcp("127.0.0.1", l.port(), Clock::real().deadlineAfter(5s));
  if (!dialled) throw std::runtime_error("dial: " + dialled.error().text());
  auto accepted = l.accept();
  return {std::move(*dialled), std::move(accepted)};
}

std::string pump(Stream& from, Stream& to, size_t total, uint8_t salt) {
  std::string writeErr;
  // Writing needs its own thread: once total exceeds what the socket buffers hold, a write blocks
  // until someone reads.
  std::thread writer([&] {
    std::vector<uint8_t> chunk(100'003);
    for (size_t sent = 0; sent < total;) {
      size_t n = std::min(chunk.size(), total - sent);
      // The byte at stream position p is p * 7 + salt modulo 256, so salt 3 gives 3, 10, 17. The
      // pattern repeats every 256 bytes, and 100003 is no multiple of that, so a lost or doubled
      // full chunk shows up as a wrong byte.
      for (size_t i = 0; i < n; ++i) chunk[i] = uint8_t((sent + i) * 7 + salt);
      if (auto w = from.write(chunk.data(), n); !w) {
        writeErr = "write: " + w.error().text();
        return;
      }
      sent += n;
    }
  });
  std::string err;
  std::vector<uint8_t> buf(65536);
  for (size_t got = 0; got < total && err.empty();) {
    auto r = to.read(buf.data(), buf.size());
    if (!r) {
      err = "read: " + r.error().text();
    } else if (*r == 0) {
      err = "early end after " + std::to_string(got) + " bytes";
    } else {
      for (size_t i = 0; i < *r && err.empty(); ++i)
        if (buf[i] != uint8_t((got + i) * 7 + salt)) err = "wrong byte at " + std::to_string(got + i);
      got += *r;
    }
  }
  if (!err.empty()) from.close();  // the writer must not wait for a reader that gave up
  writer.join();
  // Read only after the join, as the writer thread sets writeErr. The reader's error wins because
  // the close above can itself make the write fail.
  return !writeErr.empty() && err.empty() ? writeErr : err;
}

std::shared_ptr<const Identity> identityOf(uint8_t fill) {
  uint8_t seed[32];
  std::fill(seed, seed + 32, fill);
  return *IdentityFromSeed(seed);
}

Device deviceRecord(const Identity& id, std::string name, bool online, std::string platform) {
  Device d;
  d.id = id.id;
  d.name = std::move(name);
  d.pub = PubText(id.pub.data(), id.pub.size());
  d.online = online;
  d.platform = std::move(platform);
  return d;
}

// pred runs at least once, even with a limit of 0, and again after each sleep before the clock is
// looked at. The limit does not cut short a pred that blocks.
bool eventually(const std::function<bool()>& pred, Dur limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

LogCapture::LogCapture() : path_(dir_.sub("log")) {
  logsink::toFile(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
}

// Runs before dir_ is destroyed, so the sink leaves the file before its directory is removed. It
// goes to stderr, not back to an earlier capture.
LogCapture::~LogCapture() { logsink::toStderr(); }

std::string LogCapture::text() const { return readText(path_); }

namespace {

class AroundFile : public ::testing::EmptyTestEventListener {
 public:
  AroundFile(const char* file, std::function<void()> before, std::function<void()> after)
      : file_(file), before_(std::move(before)), after_(std::move(after)) {}
  // googletest calls this before it constructs the fixture, so the fixture already sees what
  // before_ set up. The paths are compared as text, so file must be spelled as the test's own
  // __FILE__.
  void OnTestStart(const ::testing::TestInfo& t) override {
    if (t.file() && file_ == t.file()) {
      active_ = true;
      before_();
    }
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    // active_ limits after_ to tests whose start ran before_.
    if (active_) after_();
    active_ = false;
  }

 private:
  std::string file_;
  std::function<void()> before_, after_;
  bool active_ = false;
};

}  // namespace

int aroundTestsOf(const char* file, std::function<void()> before, std::function<void()> after) {
  ::testing::UnitTest::GetInstance()->listeners().Append(
      new AroundFile(file, std::move(before), std::move(after)));
  // The listener list owns the appended object. The value only lets a namespace-scope constant
  // make this call during initialisation, ahead of main.
  return 0;
}

}  // namespace tdx::test
