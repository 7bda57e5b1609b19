// A host on the local network that answers every UPnP search a hundred
// thousand times, with ever new locations naming itself, other hosts or
// nothing sensible, from another network namespace: the searching side keeps
// a handful of answers, its threads, descriptors and heap stay where they
// were, the real router that answered still maps the port, and it maps again
// after the flood.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/net/portmap/upnp.h"
#include "tests/net/fake_router.h"
#include "tests/support/netns.h"
#include "tests/support/resources.h"
#include "tests/support/testutil.h"

using namespace tdx;
using namespace tdx::test;

namespace {

constexpr int kAnswers = 100000;  // answers per search

// Answers searches sent to 10.231.0.2: the honest answer (for the router's
// own service type) from 10.231.0.2 first, as a router on the network is
// quick to answer, then the flood from 10.231.0.3. (A flood that keeps the
// socket's buffer full drops any later answer in the kernel already.)
class Flooder {
 public:
  Flooder(const std::string& ns, std::string honestLocation, std::string honestType)
      : honest_(std::move(honestLocation)), type_(std::move(honestType)) {
    inNamespace(ns, [&] {
      in_ = boundSocket(SOCK_DGRAM, "10.231.0.2", 0);
      out_ = boundSocket(SOCK_DGRAM, "10.231.0.3", 0);
    });
    loop_ = std::thread([this] { run(); });
  }
  ~Flooder() {
    stop_ = true;
    loop_.join();
    for (auto& t : floods_) t.join();
  }
  int port() const { return boundPort(in_.get()); }
  bool ok() const { return in_.get() >= 0 && out_.get() >= 0; }
  std::atomic<bool> flooding{true};
  std::atomic<int> searches{0};

 private:
  void run() {
    while (!stop_) {
      pollfd p{in_.get(), POLLIN, 0};
      if (::poll(&p, 1, 5) <= 0) continue;
      char buf[2048];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(in_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0) continue;
      std::string req(buf, size_t(n));
      size_t at = req.find("\r\nST: ");
      if (at == std::string::npos) continue;
      at += 2;
      std::string st = req.substr(at + 4, req.find("\r\n", at) - at - 4);
      ++searches;
      floods_.emplace_back([this, st, from] { answer(st, from); });
    }
  }

  static std::string reply(const std::string& st, const std::string& location) {
    return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + st + "\r\nLOCATION: " + location + "\r\n\r\n";
  }

  void answer(const std::string& st, sockaddr_in to) {
    auto send = [&](int fd, const std::string& d) {
      (void)::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    };
    const bool mine = st == type_;
    if (mine) send(in_.get(), reply(st, honest_));
    const std::string longPath(900, 'p');
    for (int i = 0; flooding && i < kAnswers && !stop_; ++i) {
      std::string loc;
      switch (i % 3) {
        case 0: loc = "http://10.231.0.3:1/d" + std::to_string(i) + ".xml"; break;  // itself, ever new
        case 1: loc = "http://192.0.2." + std::to_string(i % 250) + "/x" + std::to_string(i); break;  // another host
        default: loc = "http://10.231.0.3:1/" + longPath + std::to_string(i); break;  // too long
      }
      send(out_.get(), reply(st, loc));
    }
  }

  const std::string honest_, type_;
  UniqueFd in_, out_;
  std::atomic<bool> stop_{false};
  std::thread loop_;
  std::vector<std::thread> floods_;  // on loop_ until it ends
};

}  // namespace

TEST(SsdpFlood, TheSearchKeepsAHandfulOfAnswersAndTheRouterStillMaps) {
  NetPair net;
  if (!net.why().empty()) GTEST_SKIP() << "network namespaces cannot be made here (" << net.why() << ")";
  ASSERT_EQ(sh("ip -n " + net.b() + " addr add 10.231.0.3/24 dev vb").first, 0);

  std::unique_ptr<FakeIGD> igd;
  ASSERT_TRUE(inNamespace(net.b(), [&] { igd = std::make_unique<FakeIGD>("10.231.0.2"); }));
  Flooder flood(net.b(), igd->descURL(), igd->serviceType);
  ASSERT_TRUE(flood.ok());

  UpnpSettings set;
  set.ssdpHost = "10.231.0.2";
  set.ssdpPort = flood.port();
  set.searchLimit = 6s;    // generous for a loaded machine; the search always lasts this long
  set.clientLimit = 20s;
  const IPAddr local = *parseIP("10.231.0.1");

  Result<Mapping> during = fail("not run");
  PeakWatch watch;
  ASSERT_TRUE(inNamespace(net.a(), [&] { during = upnpMap(set, Context(), nullptr, local, "udp", 47782, 47782, 2h); }));
  watch.stop();
  const Held base = watch.base();
  Held after = settled(heldNow, [&](const Held& h) { return h.threads <= base.threads + 2 && h.fds <= base.fds + 2; });
  std::printf("%d searches answered %d times each; %s\n", flood.searches.load(), kAnswers, watch.report().c_str());
  ASSERT_TRUE(during) << during.error().text();
  EXPECT_EQ(during->method, "upnp");
  EXPECT_EQ(igd->held().count("upnp/udp"), 1u);
  // The searches' tasks and sockets are gone, and the answers they kept never
  // came to more than a few kilobytes (the flood offered some hundred thousand).
  EXPECT_LE(after.threads, base.threads + 2);
  EXPECT_LE(after.fds, base.fds + 2);
  EXPECT_LT(watch.growth().heap, size_t(2) << 20);
  EXPECT_LT(watch.growth().threads, 16u);

  // Afterwards, with the flood over, the router maps again.
  flood.flooding = false;
  Result<Mapping> later = fail("not run");
  ASSERT_TRUE(inNamespace(net.a(), [&] { later = upnpMap(set, Context(), nullptr, local, "tcp", 47781, 47781, 2h); }));
  ASSERT_TRUE(later) << later.error().text();
  EXPECT_EQ(igd->held().count("upnp/tcp"), 1u);
}
