// Two whole cores on loopback with their TCP listeners off: a QUIC link from
// dialQUIC registers at both ends, a folder syncs over it, and once the link
// is cut the connector links again by the last QUIC address, its pauses
// driven by the fake clock.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/folder/folder.h"
#include "core/kit/json.h"
#include "core/sync/link_registry.h"
#include "tests/support/folder_fixture.h"
#include "tests/support/resources.h"
#include "tests/support/twocores.h"
#include "tests/support/engine_access.h"

using namespace tdx;
using namespace tdx::test;

namespace {

struct QuicSync : ::testing::Test {
  TempDir tmp;
  FakeClock clock;  // outlives the cores
  std::unique_ptr<Core> a, b;

  std::unique_ptr<Core> open(const std::string& name) {
    AppSettings s = fastSettings();
    s.engine.clock = &clock;
    s.engine.udp.nat.resolve = [](const Context&, const std::string&, bool) { return std::vector<IPAddr>{}; };
    AppOptions o;
    o.engine.lanPort = o.engine.beaconPort = -1;
    o.engine.udpPort = 0;
    o.engine.anyPorts = true;
    o.engine.stunServers = std::vector<std::string>{};
    auto c = std::make_unique<Core>();
    c->name = name;
    c->data = tmp.sub(name);
    c->app = App::OpenApp(c->data, o, s).value();
    c->eng().withConfig([&](Config& cfg) {
      cfg.name = name;
      (void)cfg.save();
    });
    EXPECT_TRUE(c->app->Start());
    return c;
  }

  // Waits while the fake clock moves on in small steps.
  bool soon(const std::function<bool()>& pred) {
    return eventually([&] {
      clock.advance(50ms);
      return pred();
    });
  }

  static bool quicLinked(Core& from, Core& to) {
    auto rec = test::inside(from.eng()).link(to.device().id);
    return rec && rec->path.net == Transport::Quic;
  }
};

}  // namespace

TEST_F(QuicSync, LinksSyncsAndLinksAgainByTheLastAddress) {
  a = open("Laptop");
  b = open("Desktop");
  ASSERT_TRUE(a->eng().transports().udp && b->eng().transports().udp);
  EXPECT_EQ(a->eng().transports().lan, nullptr);
  Device da = a->device(), db = b->device();
  da.online = db.online = true;
  a->eng().SetDevices({da, db});
  b->eng().SetDevices({da, db});

  Json net = a->app->Snapshot()["network"];
  EXPECT_EQ(net.value("udp_port", 0), a->eng().transports().udp->port());
  EXPECT_FALSE(net.contains("tcp_port"));
  EXPECT_FALSE(net.contains("nat"));

  std::string bAddr = "127.0.0.1:" + std::to_string(b->eng().transports().udp->port());
  ASSERT_TRUE(a->eng().transports().udp->dialQUIC(bAddr, db.id));
  ASSERT_TRUE(soon([&] { return quicLinked(*a, *b) && quicLinked(*b, *a); }));
  EXPECT_EQ(test::inside(a->eng()).link(db.id)->path.String(), "lan quic " + bAddr);
  EXPECT_EQ(test::inside(a->eng()).link(db.id)->link->ID(), test::inside(b->eng()).link(da.id)->link->ID());

  std::string rootA = tmp.sub("a-folder"), rootB = tmp.sub("b-folder");
  std::filesystem::create_directories(rootA);
  writeText(rootA + "/hello.txt", "over QUIC");
  setMtime(rootA + "/hello.txt", unixNanos(Clock::real().now()) - 30 * kSec);
  ASSERT_TRUE(a->app->AddFolder(rootA));
  std::string id = a->eng().Folders().at(0)->folder().id;
  ASSERT_TRUE(soon([&] { return seesFolder(*b, id); }));
  ASSERT_TRUE(b->app->JoinFolderMode(id, rootB, ""));
  ASSERT_TRUE(soon([&] { return treeOf(rootA) == treeOf(rootB); }));
  EXPECT_EQ(readText(rootB + "/hello.txt"), "over QUIC");

  // Cut: both ends see the link end, and the connector dials the address the link had.
  std::string first = test::inside(a->eng()).link(db.id)->link->ID();
  test::inside(a->eng()).link(db.id)->link->Close();
  ASSERT_TRUE(soon([&] {
    auto ra = test::inside(a->eng()).link(db.id), rb = test::inside(b->eng()).link(da.id);
    return ra && rb && ra->path.net == Transport::Quic && ra->link->ID() != first && ra->link->ID() == rb->link->ID();
  }));
  writeText(rootB + "/back.txt", "again");
  setMtime(rootB + "/back.txt", unixNanos(Clock::real().now()) - 30 * kSec);
  ASSERT_TRUE(soon([&] { return treeOf(rootA) == treeOf(rootB); }));
}

// A device of the account that opens a thousand streams and leaves each idle
// after one byte meets the limit of streams open at once: the other core
// gives no more than that many a handler, its threads, descriptors and heap
// stay bounded, and once the idle streams ran out their wait for a first
// message, a stream works again on the same link.
TEST(QuicStreams, AThousandIdleStreamsMeetTheLimitAndAStreamWorksAfterwards) {
  TempDir tmp;
  auto open = [&](const std::string& name) {
    AppSettings s = fastSettings();
    s.engine.proto.openWait = 10s;  // longer than the burst takes, so that every stream is held at once
    s.engine.udp.nat.resolve = [](const Context&, const std::string&, bool) { return std::vector<IPAddr>{}; };
    AppOptions o;
    o.engine.lanPort = o.engine.beaconPort = -1;
    o.engine.udpPort = 0;
    o.engine.anyPorts = true;
    o.engine.stunServers = std::vector<std::string>{};
    auto c = std::make_unique<Core>();
    c->name = name;
    c->data = tmp.sub(name);
    c->app = App::OpenApp(c->data, o, s).value();
    EXPECT_TRUE(c->app->Start());
    return c;
  };
  auto a = open("Hostile"), b = open("Desktop");
  Device da = a->device(), db = b->device();
  a->eng().SetDevices({da, db});
  b->eng().SetDevices({da, db});
  ASSERT_TRUE(a->eng().transports().udp->dialQUIC("127.0.0.1:" + std::to_string(b->eng().transports().udp->port()), db.id));
  ASSERT_TRUE(eventually([&] { return test::inside(a->eng()).link(db.id) && test::inside(b->eng()).link(da.id); }));
  std::shared_ptr<Link> link = test::inside(a->eng()).link(db.id)->link;
  // Both links' control tasks hold their control streams before the count starts.
  ASSERT_TRUE(eventually([&] { return threadsNamed("link-control") >= 2; }));
  const size_t handlersAtRest = threadsNamed("peer-stream");

  PeakWatch watch;
  std::atomic<bool> done{false};
  std::atomic<size_t> peakHandlers{0};
  std::thread count([&] {
    while (!done.load()) {
      peakHandlers = std::max(peakHandlers.load(), threadsNamed("peer-stream"));
      std::this_thread::sleep_for(5ms);
    }
  });
  std::vector<std::unique_ptr<Stream>> idle;
  for (int i = 0; i < 1000; ++i) {
    auto st = link->Open(Context().withTimeout(5ms));
    if (!st) continue;
    // One byte makes the stream known to the other side; it is no whole message.
    (void)(*st)->write("x", 1);
    idle.push_back(std::move(*st));
  }
  // Every stream that opened reaches its handler on the other side (the
  // handlers counted at rest may be short-lived ones that are gone by then).
  EXPECT_TRUE(eventually([&] { return peakHandlers.load() >= idle.size(); }));
  done = true;
  count.join();
  watch.stop();
  std::printf("%zu of 1000 streams opened; handlers %zu at rest, %zu at most; %s\n", idle.size(), handlersAtRest,
              peakHandlers.load(), watch.report().c_str());
  EXPECT_LE(idle.size(), 128u);
  EXPECT_LE(peakHandlers.load(), handlersAtRest + 128);
  EXPECT_LE(watch.growth().threads, 128u + 32);
  EXPECT_LE(watch.growth().fds, 16u);
  EXPECT_LT(watch.growth().heap, size_t(256) << 20);

  // The idle streams end at their first-message wait; the link then carries a stream again.
  ASSERT_TRUE(eventually([&] { return threadsNamed("peer-stream") <= handlersAtRest; }, 60s));
  EXPECT_TRUE(pingLink(*link, 10s)) << "no stream after the idle ones ended";
  EXPECT_EQ(test::inside(a->eng()).link(db.id)->link, link);
  idle.clear();
}
