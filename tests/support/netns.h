// Two network namespaces joined by a veth pair, and tdxhost processes run
// inside them, seeded as two devices of one account. Shared by the namespace
// test and the sync benchmark's LAN mode, so that neither ever puts a packet
// on the machine's own network.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/id/encoding.h"
#include "core/id/identity.h"
#include "core/kit/json.h"
#include "tests/support/testutil.h"

namespace tdx::test {

// Runs a shell command; its exit status and everything it wrote.
inline std::pair<int, std::string> sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return {-1, "popen failed"};
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int st = ::pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// Runs fn on a thread that has entered the network namespace ns, so that
// the sockets it makes live there; false when the namespace cannot be entered.
inline bool inNamespace(const std::string& ns, const std::function<void()>& fn) {
  bool entered = false;
  std::thread t([&] {
    int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (entered) fn();
  });
  t.join();
  return entered;
}

// Two namespaces and the veth pair between them; removed with the object.
class NetPair {
 public:
  NetPair() : a_("tdxa" + std::to_string(::getpid())), b_("tdxb" + std::to_string(::getpid())) {
    if (::geteuid() != 0) {
      why_ = "not running as root";
      return;
    }
    for (const auto& ns : {a_, b_}) {
      auto [rc, out] = sh("ip netns add " + ns);
      if (rc != 0) {
        why_ = "ip netns add failed: " + out;
        return;
      }
      made_.push_back(ns);
    }
    // The pair is made inside the first namespace, so it never shows in the machine's own.
    const std::string steps[] = {
        "ip -n " + a_ + " link add va type veth peer name vb netns " + b_,
        "ip -n " + a_ + " addr add 10.231.0.1/24 dev va",
        "ip -n " + b_ + " addr add 10.231.0.2/24 dev vb",
        "ip -n " + a_ + " link set lo up",
        "ip -n " + b_ + " link set lo up",
        "ip -n " + a_ + " link set va up",
        "ip -n " + b_ + " link set vb up",
    };
    for (const auto& s : steps) {
      auto [rc, out] = sh(s);
      if (rc != 0) {
        why_ = s + " failed: " + out;
        return;
      }
    }
  }
  ~NetPair() {
    for (const auto& ns : made_) sh("ip netns del " + ns);
  }
  NetPair(const NetPair&) = delete;
  NetPair& operator=(const NetPair&) = delete;
  // Empty when the namespaces are ready; otherwise why they are not.
  const std::string& why() const { return why_; }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }

 private:
  std::string a_, b_;
  std::vector<std::string> made_;
  std::string why_;
};

// The reply is the event a test waits for, and a request can take long:
// adding a big folder under the sanitizers on a busy machine took over ten
// seconds. The bound only tells a hung host from a slow one.
inline constexpr Dur kHostReplyLimit = 120s;

// The tdxhost program, in run mode inside a namespace, spoken to through its
// standard input and output. With fdLimit above 0 it runs with at most that
// many open descriptors (as "ulimit -n" sets it); args go before "run".
class Host {
 public:
  Host(const std::string& program, const std::string& ns, const std::string& dataDir, int fdLimit = 0,
       const std::vector<std::string>& args = {}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    // Built before the fork: the child of a threaded process must not allocate.
    std::vector<const char*> argv = {"ip", "netns", "exec", ns.c_str(), program.c_str(), "--data", dataDir.c_str()};
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back("run");
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (fdLimit > 0) {
        rlimit rl{rlim_t(fdLimit), rlim_t(fdLimit)};
        ::setrlimit(RLIMIT_NOFILE, &rl);
      }
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execvp("ip", const_cast<char* const*>(argv.data()));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Host() { stop(); }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Sends one request and returns its reply line (change notices skipped),
  // or nothing when the host hangs or ends first.
  std::string call(const std::string& line) {
    std::string l = line + "\n";
    if (::write(in_, l.data(), l.size()) != ssize_t(l.size())) return {};
    auto end = std::chrono::steady_clock::now() + kHostReplyLimit;
    for (;;) {
      size_t nl;
      while ((nl = buf_.find('\n')) != std::string::npos) {
        std::string got = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (got != R"({"changed":true})") return got;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) return {};
      char chunk[4096];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buf_.append(chunk, size_t(n));
    }
  }

  // The process (ip netns exec becomes tdxhost itself).
  pid_t pid() const { return pid_; }

  // Closes its input, which makes it close the core and end; kills it when it does not.
  void stop() {
    if (pid_ <= 0) return;
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    int st = 0;
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = 0;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
      pid_ = 0;
    }
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
};

struct Seeded {
  std::string dir;
  std::shared_ptr<const Identity> id;
  std::string name;
};

// A data directory under root holding a device key made from fill and a
// configuration that names the device and the shared account.
inline Seeded seed(const TempDir& root, const std::string& name, uint8_t fill) {
  Seeded s{root.sub(name), nullptr, name};
  Bytes key(32, fill);
  s.id = *IdentityFromSeed(key.data());
  writeText(s.dir + "/device.key", "plain1:" + base64Encode(key));
  writeText(s.dir + "/config.json",
            R"({"name":")" + name + R"(","account":{"id":"acct-netns","provider":"test","display":"t@example.com"}})");
  return s;
}

// The peer cache both hosts start from: the account's two devices, no states.
inline void writePeers(const std::vector<Seeded>& all) {
  Json devices = Json::array();
  for (const auto& s : all) {
    Json d = Json::object();
    d["id"] = s.id->id;
    d["name"] = s.name;
    d["pub"] = PubText(s.id->pub.data(), s.id->pub.size());
    devices.push_back(d);
  }
  Json file = Json::object();
  file["devices"] = devices;
  file["states"] = Json::object();
  for (const auto& s : all) writeText(s.dir + "/peers.json", dumpJson(file, 1));
}

inline bool waitForLog(const std::string& dir, const std::string& text, Dur limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (readText(dir + "/tandrelle.log").find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

}  // namespace tdx::test
