// tdxservice's STUN service: two servers on two loopback addresses answer
// a UDP transport's probe with the address they see.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/net/udp/udpnet.h"
#include "tests/support/fakehost.h"
#include "tests/support/testutil.h"

using namespace tdx;

namespace {

// tdxservice with its arguments; its first lines of output.
struct Service {
  pid_t pid = -1;
  FILE* out = nullptr;

  explicit Service(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      // execv takes a null-terminated array of char pointers. These point into bin and args, which
      // live until the new program replaces the child.
      std::vector<char*> argv;
      std::string bin = std::string(TDX_BINARY_DIR) + "/tdxservice";
      argv.push_back(bin.data());
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    // The parent has closed its own write end by now, so reading meets end of file once the child
    // is gone instead of blocking forever.
    out = ::fdopen(fds[0], "r");
  }
  std::string line() {
    char buf[256] = "";
    if (!out || !std::fgets(buf, sizeof buf, out)) return "";
    std::string s = buf;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  ~Service() {
    // The guard matters: kill with -1, the value left by a failed pipe or fork, would signal every
    // process it is allowed to.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int st = 0;
      ::waitpid(pid, &st, 0);
    }
    if (out) std::fclose(out);
  }
};

}  // namespace

TEST(TdxserviceStun, TwoServersAnswerWithTheAddressTheySee) {
  Service svc({"--stun", "127.0.0.1:0", "--stun", "127.0.0.2:0"});
  // Port 0 lets the system choose, so the real ports are learned from these lines. The two calls
  // run left to right, in print order.
  std::string first = svc.line(), second = svc.line();
  ASSERT_EQ(first.rfind("stun 127.0.0.1:", 0), 0u) << first;
  ASSERT_EQ(second.rfind("stun 127.0.0.2:", 0), 0u) << second;

  test::FakeHost host(test::identityOf(1), {});
  host.opts().anyPorts = true;
  host.opts().stunServers = std::vector<std::string>{first.substr(5), second.substr(5)};
  UdpSettings s;
  s.nat.resolve = [](const Context&, const std::string&, bool) { return std::vector<IPAddr>{}; };
  auto u = UdpNet::start(host, s, Clock::real()).value();
  NatInfo n = u->probeNAT(Context());
  std::string self = "127.0.0.1:" + std::to_string(u->port());
  // Both servers report the same address, which is listed once, while ports keeps one entry per
  // server.
  EXPECT_EQ(n.srflx, std::vector<std::string>{self});
  EXPECT_EQ(n.ports, (std::vector<int>{u->port(), u->port()}));
  EXPECT_EQ(natKindText(n.kind), "open");  // the servers see this computer's own address and port
}
