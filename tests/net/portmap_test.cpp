// The port mapper against fake routers on loopback addresses: PCP and
// NAT-PMP on UDP 5351 of 127.0.0.N and a UPnP gateway found by its SSDP
// answer, all on a fake clock that the tests move.
#include "core/net/portmap/portmap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/net/fake_router.h"
#include "tests/support/testutil.h"

namespace tdx {
namespace {

// One mapper with its routers; every test uses its own loopback address.
struct Rig {
  FakeClock clock;
  std::string gw;
  std::unique_ptr<test::FakeNatRouter> router;
  std::unique_ptr<test::FakeIGD> igd;
  std::mutex mu;  // guards public4, noGateway
  std::string public4;
  bool noGateway = false;
  PortMapSettings set;
  std::unique_ptr<PortMapper> pm;

  Rig(std::string addr, bool nat, bool upnp) : gw(std::move(addr)) {
    if (nat) router = std::make_unique<test::FakeNatRouter>(gw, clock);
    if (upnp) igd = std::make_unique<test::FakeIGD>(gw);
    set.clock = &clock;
    set.upnp.ssdpHost = gw;
    set.upnp.ssdpPort = igd ? igd->ssdpPort() : 9;
    // A service that answers always answers here; only the search waits out its limit.
    set.upnp.clientLimit = 60s;
    set.upnp.deleteLimit = 60s;
    PortMapDeps deps;
    deps.udpPort = [] { return 47782; };
    deps.tcpPort = [] { return 47781; };
    deps.public4 = [this](const Context&) {
      std::lock_guard lk(mu);
      return public4;
    };
    set.gateway = [this]() -> std::optional<IPAddr> {
      std::lock_guard lk(mu);
      if (noGateway) return std::nullopt;
      return parseIP(gw);
    };
    pm = std::make_unique<PortMapper>(std::move(deps), set);
  }

  // Runs f on a thread of its own while moving the clock, until f returns.
  void drive(const std::function<void()>& f) {
    std::atomic<bool> done{false};
    std::thread t([&] {
      f();
      done = true;
    });
    // Slow enough that a loaded machine answers on loopback well within the
    // exchange's tries and limits.
    bool ended = test::eventually([&] {
      if (done) return true;
      clock.advance(10ms);
      return false;
    });
    t.join();
    ASSERT_TRUE(ended);
  }
  void refresh() { drive([&] { pm->refresh(Context()); }); }
  void close() { drive([&] { pm->close(); }); }
};

bool hasMapRequest(test::FakeNatRouter& r, uint8_t version) {
  for (const auto& q : r.requests())
    if (q.bytes.size() >= 12 && q.bytes[0] == version && (version == 2 || q.bytes[1] != 0)) return true;
  return false;
}

TEST(PortMapper, PcpRouterMapsBothPortsAndCloseRemovesThem) {
  test::LogCapture log;
  Rig rig("127.0.0.151", true, false);
  ASSERT_TRUE(rig.router->ok());
  rig.refresh();
  EXPECT_EQ(rig.pm->Status(), "pcp");
  EXPECT_EQ(rig.router->held(), (std::map<std::string, int>{{"pcp/tcp", 443}, {"pcp/udp", 47782}}));
  EXPECT_EQ(rig.pm->pause(), 20min);
  EXPECT_TRUE(log.has("port mapping: udp 47782 -> 203.0.113.9:47782 via pcp"));
  EXPECT_TRUE(log.has("port mapping: tcp 47781 -> 203.0.113.9:443 via pcp"));
  EXPECT_EQ(mapCandidates(rig.pm.get()),
            (std::vector<MapCand>{{"203.0.113.9:47782", "map"}, {"203.0.113.9:443", "tcpmap"}}));
  EXPECT_TRUE(mapCandidates(nullptr).empty());

  // A renewal that changes nothing is not logged again.
  rig.refresh();
  EXPECT_EQ(log.count("port mapping: udp"), 1u);

  rig.clock.advance(7200s);
  EXPECT_EQ(rig.pm->external("udp"), "");
  EXPECT_TRUE(mapCandidates(rig.pm.get()).empty());

  rig.close();
  EXPECT_TRUE(rig.router->held().empty());
  // A closed mapper maps nothing more.
  rig.refresh();
  EXPECT_TRUE(rig.router->held().empty());
}

TEST(PortMapper, TcpFallsBackToItsOwnPortWhen443IsRefused) {
  Rig rig("127.0.0.152", true, false);
  rig.router->refusePort = 443;
  rig.refresh();
  EXPECT_EQ(rig.router->held().at("pcp/tcp"), 47781);
  EXPECT_EQ(rig.pm->external("tcp"), "203.0.113.9:47781");
  rig.close();
}

TEST(PortMapper, PauseFollowsTheGrantedLifetime) {
  struct Case {
    uint32_t grant;
    Dur pause;
  } cases[] = {{7200, 20min}, {600, 5min}, {40, 30s}};
  Rig rig("127.0.0.153", true, false);
  for (const auto& c : cases) {
    rig.router->grant = c.grant;
    rig.refresh();
    // Half of what is left of the lifetime: the clock moves on while the reply travels.
    EXPECT_LE(rig.pm->pause(), c.pause) << c.grant;
    EXPECT_GE(rig.pm->pause(), c.pause - 1s) << c.grant;
  }
  rig.close();
}

TEST(PortMapper, StatusWithoutGatewayOrProtocols) {
  Rig rig("127.0.0.154", false, false);
  rig.noGateway = true;
  rig.refresh();
  EXPECT_EQ(rig.pm->Status(), "no gateway");
  EXPECT_EQ(rig.pm->pause(), 5min);

  Rig bare("127.0.0.155", false, false);
  bare.refresh();
  EXPECT_EQ(bare.pm->Status(), "no port mapping on this router");
  EXPECT_EQ(bare.pm->pause(), 5min);
}

TEST(PortMapper, NatpmpRouterBehindAnotherRouter) {
  Rig rig("127.0.0.156", true, false);
  rig.router->pcp = false;
  rig.router->setExternal("192.168.0.1");
  rig.refresh();
  EXPECT_EQ(rig.pm->Status(), "double NAT (nat-pmp gave 192.168.0.1)");
  EXPECT_TRUE(rig.router->held().empty());
  EXPECT_EQ(rig.pm->external("udp"), "");
}

// When one mapping turns out to be behind a second NAT, the other
// protocol's mapping is removed from the router as well.
TEST(PortMapper, DoubleNatRemovesTheOtherMappingToo) {
  Rig rig("127.0.0.157", true, false);
  rig.refresh();
  ASSERT_EQ(rig.router->held().size(), 2u);
  rig.router->setExternal("10.0.0.1");
  rig.refresh();
  EXPECT_EQ(rig.pm->Status(), "double NAT (pcp gave 10.0.0.1)");
  EXPECT_TRUE(rig.router->held().empty());
  EXPECT_EQ(rig.pm->external("tcp"), "");
}

TEST(PortMapper, RouterAddressDiffersFromWhatStunSees) {
  Rig rig("127.0.0.158", true, false);
  rig.public4 = "198.51.100.7";
  rig.refresh();
  EXPECT_EQ(rig.pm->Status(), "double NAT (router says 203.0.113.9, STUN sees 198.51.100.7)");
  EXPECT_EQ(rig.pm->external("udp"), "");
  EXPECT_TRUE(test::eventually([&] { return rig.router->held().empty(); }));

  rig.public4 = "203.0.113.9";
  rig.refresh();
  EXPECT_EQ(rig.pm->Status(), "pcp");
  rig.close();
  EXPECT_TRUE(rig.router->held().empty());
}

TEST(PortMapper, UpnpWhenTheRouterSpeaksNeitherPcpNorNatpmp) {
  Rig rig("127.0.0.159", false, true);
  rig.refresh();
  EXPECT_EQ(rig.pm->Status(), "upnp");
  EXPECT_EQ(rig.igd->held(), (std::map<std::string, int>{{"upnp/tcp", 443}, {"upnp/udp", 47782}}));
  EXPECT_EQ(rig.pm->external("udp"), "203.0.113.9:47782");

  // Renewed through the service that made it: no new search.
  int searches = rig.igd->counts()["search"];
  int adds = rig.igd->counts()["AddPortMapping"];
  rig.refresh();
  EXPECT_EQ(rig.igd->counts()["search"], searches);
  EXPECT_EQ(rig.igd->counts()["AddPortMapping"], adds + 2);

  rig.close();
  EXPECT_TRUE(rig.igd->held().empty());
}

// A PCP mapping that cannot be renewed goes to UPnP without asking NAT-PMP.
TEST(PortMapper, PcpFallsBackToUpnp) {
  Rig rig("127.0.0.160", true, true);
  rig.refresh();
  ASSERT_EQ(rig.pm->Status(), "pcp");
  rig.router->pcp = false;  // the router now answers PCP as a NAT-PMP one does
  rig.refresh();
  EXPECT_EQ(rig.pm->Status(), "upnp");
  EXPECT_FALSE(hasMapRequest(*rig.router, 0));
  EXPECT_EQ(rig.igd->held().size(), 2u);
  rig.close();
  EXPECT_TRUE(rig.igd->held().empty());
}

// A NAT-PMP mapping is renewed without PCP and falls back to UPnP.
TEST(PortMapper, NatpmpFallsBackToUpnp) {
  Rig rig("127.0.0.161", true, true);
  rig.router->pcp = false;
  rig.refresh();
  ASSERT_EQ(rig.pm->Status(), "nat-pmp");
  EXPECT_EQ(rig.router->held(), (std::map<std::string, int>{{"nat-pmp/tcp", 443}, {"nat-pmp/udp", 47782}}));
  rig.router->pcp = true;
  size_t before = rig.router->count();
  rig.refresh();
  EXPECT_EQ(rig.pm->Status(), "nat-pmp");
  auto reqs = rig.router->requests();
  for (size_t i = before; i < reqs.size(); i++) EXPECT_EQ(reqs[i].bytes[0], 0) << "a PCP request at " << i;

  rig.router->natpmp = false;
  rig.router->pcp = false;
  rig.refresh();
  EXPECT_EQ(rig.pm->Status(), "upnp");
  EXPECT_EQ(rig.igd->held().size(), 2u);
  rig.close();
  EXPECT_TRUE(rig.igd->held().empty());
}

TEST(PortMapper, UpnpPermanentLeaseStillExpiresInTwoHours) {
  Rig rig("127.0.0.162", false, true);
  rig.igd->onlyPermanent = true;
  rig.refresh();
  EXPECT_EQ(rig.pm->Status(), "upnp");
  auto leases = rig.igd->leases();
  ASSERT_GE(leases.size(), 2u);
  EXPECT_EQ(leases[0], 7200u);
  EXPECT_EQ(leases[1], 0u);
  // The search before each mapping moved the clock by a few seconds.
  rig.clock.advance(7190s);
  EXPECT_EQ(rig.pm->external("udp"), "203.0.113.9:47782");
  rig.clock.advance(10s);
  EXPECT_EQ(rig.pm->external("udp"), "");
}

TEST(PortMapper, UpnpServiceWithoutExternalAddressIsSkipped) {
  Rig rig("127.0.0.163", false, true);
  rig.igd->setExternal("");
  rig.refresh();
  EXPECT_EQ(rig.pm->Status(), "no port mapping on this router");
  EXPECT_EQ(rig.igd->counts()["AddPortMapping"], 0);
}

// close waits for a refresh that is running and removes what it mapped.
TEST(PortMapper, CloseDuringRefreshLeavesNothingOnTheRouter) {
  Rig rig("127.0.0.164", true, false);
  rig.router->dropNext = 1;  // the first request waits for its second try
  std::atomic<bool> refreshed{false}, closed{false};
  std::thread r([&] {
    rig.pm->refresh(Context());
    refreshed = true;
  });
  ASSERT_TRUE(test::eventually([&] { return rig.router->count() >= 1; }));
  std::thread c([&] {
    rig.pm->close();
    closed = true;
  });
  ASSERT_TRUE(test::eventually([&] {
    if (refreshed && closed) return true;
    rig.clock.advance(50ms);
    return false;
  }));
  r.join();
  c.join();
  EXPECT_TRUE(rig.router->held().empty());
  EXPECT_EQ(rig.pm->external("udp"), "");
}

TEST(PortMapper, RunRefreshesAfterThePauseAndOnPoke) {
  Rig rig("127.0.0.165", true, false);
  Context ctx = Context().withCancel();
  std::thread t([&] { rig.pm->run(ctx); });
  // A failed check still ends the loop, so the test reports rather than aborts.
  struct Stop {
    Context& ctx;
    std::thread& t;
    ~Stop() {
      ctx.cancel();
      if (t.joinable()) t.join();
    }
  } stop{ctx, t};
  ASSERT_TRUE(test::eventually([&] { return rig.pm->Status() == "pcp"; }));
  size_t after1 = rig.router->count();
  // The status shows before the loop reads the clock for its pause, so a move
  // made in between is lost to it: move the clock again until the refresh comes.
  bool refreshed = false;
  for (int i = 0; i < 20 && !refreshed; ++i) {
    rig.clock.advance(20min);
    refreshed = test::eventually([&] { return rig.router->count() >= after1 + 2; }, 1s);
  }
  ASSERT_TRUE(refreshed);
  size_t after2 = rig.router->count();
  rig.pm->poke();
  ASSERT_TRUE(test::eventually([&] { return rig.router->count() >= after2 + 2; }));
  ctx.cancel();
  t.join();
  rig.pm->close();
  EXPECT_TRUE(rig.router->held().empty());
}

}  // namespace
}  // namespace tdx
