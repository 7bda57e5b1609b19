// The connector's decisions on a fake clock with fake paths: when a device is
// tried, the back-off after failures, the larger ID's waits, the slow retry
// of relayed devices, a network change; and the device rows.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/net/connector.h"
#include "core/net/path_sources.h"
#include "core/sync/engine.h"
#include "core/sync/engine_settings.h"
#include "tests/support/memlink.h"
#include "tests/support/testutil.h"
#include "tests/support/engine_access.h"
#include "core/kit/json.h"

using namespace tdx;

namespace {

std::shared_ptr<const Identity> identity(uint8_t fill) { return test::identityOf(fill); }
Device deviceOf(const Identity& id, std::string name, bool online = false, std::string platform = "") {
  return test::deviceRecord(id, std::move(name), online, std::move(platform));
}

IfAddr addr(const char* cidr) {
  IfAddr a;
  std::string s = cidr;
  auto slash = s.find('/');
  auto ip = parseIP(s.substr(0, slash));
  bool v4 = (*ip)[10] == 0xff;
  a.family = v4 ? AF_INET : AF_INET6;
  if (v4) std::copy(ip->begin() + 12, ip->end(), a.ip.begin());
  else a.ip = *ip;
  a.bits = std::stoi(s.substr(slash + 1));
  return a;
}

// One engine (not started: the test drives its own connector) and a fake
// world of paths: every call is recorded with the fake time it came at.
struct Conn : ::testing::Test {
  test::TempDir dir;
  FakeClock clock;
  std::shared_ptr<const Identity> self, peer;  // self's ID is the smaller unless a test swaps them
  std::shared_ptr<Config> cfg = std::make_shared<Config>();
  std::unique_ptr<Engine> eng;
  std::unique_ptr<Connector> conn;

  std::mutex mu;  // guards everything below
  std::string lanAt;           // where the peer's beacon was heard
  std::vector<IfAddr> addrs;   // this computer's addresses
  std::vector<std::string> calls;  // "what@seconds"
  bool punchOffered = false;
  std::atomic<bool> hubAsked{false};  // an attempt reached the punching decision
  std::vector<test::LinkPair> pairs;
  ConnectorSettings cs;
  // Relays: the candidates offered (device IDs), the one through which a
  // dial links ("" for none), whether the hub is the service's client.
  std::vector<std::string> relays;
  std::string relayWorks;
  bool serviceHub = false;
  std::atomic<bool> serviceAsked{false};  // an attempt reached the service relay's decision
  bool forceRelayOnly = false, noPeerRelay = false, noServiceRelay = false;

  // The rows as the test's connector describes them.
  std::vector<PeerStatus> rows() const { return Connector::rows(*eng, conn.get()); }

  void SetUp() override {
    auto a = identity(1), b = identity(2);
    self = a->id < b->id ? a : b;
    peer = a->id < b->id ? b : a;
  }
  void TearDown() override {
    if (conn) conn->stop();
    if (eng) eng->Stop();
  }
  Mono t0{};  // when the engine was made: times in calls count from here
  int64_t secs() const { return std::chrono::duration_cast<std::chrono::seconds>(clock.mono() - t0).count(); }
  void note(const std::string& what) {
    std::lock_guard lk(mu);
    calls.push_back(what + "@" + std::to_string(secs()));
  }
  std::vector<std::string> taken() {
    std::lock_guard lk(mu);
    return std::exchange(calls, {});
  }

  // largerSelf: this device has the larger ID. udp: the UDP transport and a hub exist.
  void make(bool largerSelf, bool udp, std::vector<Device> others) {
    if (largerSelf) std::swap(self, peer);
    t0 = clock.mono();
    Options o;
    o.dataDir = dir.path();
    o.identity = self;
    o.config = cfg;
    o.lanPort = o.beaconPort = o.udpPort = -1;
    o.forceRelayOnly = forceRelayOnly;
    o.noPeerRelay = noPeerRelay;
    o.noServiceRelay = noServiceRelay;
    EngineSettings es;
    es.clock = &clock;
    eng = std::make_unique<Engine>(std::move(o), es);
    others.push_back(deviceOf(*self, "Self"));
    eng->SetDevices(others);

    std::vector<std::unique_ptr<PathSource>> sources;
    sources.push_back(std::make_unique<LanSource>(LanSource::Hooks{
        .lanAddr = [this](const std::string& id) {
          std::lock_guard lk(mu);
          return id == peer->id ? lanAt : "";
        },
        .dialTCP = [this](const std::string& at, const std::string&, Dur) -> Status {
          note("lan " + at);
          return fail("connection refused");
        }}));
    if (udp) {
      sources.push_back(std::make_unique<UdpSource>(UdpSource::Hooks{
          .dialQUIC = [this](const std::string&, const std::string&) -> Status {
            note("quic");
            return fail("no answer");
          },
          .punch = [this](const std::string&, Dur) -> Status {
            note("punch");
            return fail("punching timed out");
          },
          .offeredWithin = [this](const std::string&, Dur) {
            std::lock_guard lk(mu);
            return punchOffered;
          },
          .hubReady = [this] {
            hubAsked = true;
            return true;
          },
          .forgetNAT = {}}));
    }
    sources.push_back(std::make_unique<DeviceRelaySource>(DeviceRelaySource::Hooks{
        .candidates = [this](const std::string&) {
          std::lock_guard lk(mu);
          return relays;
        },
        .dialVia = [this](const std::string& via, const std::string&) -> Status {
          note("relay " + test::inside(*eng).deviceName(via));
          {
            std::lock_guard lk(mu);
            if (via != relayWorks) return fail("relay refused");
          }
          link({PathKind::Relay, via, "", Transport::Relay});
          return {};
        }}));
    sources.push_back(std::make_unique<ServiceRelaySource>(ServiceRelaySource::Hooks{
        .serviceHub = [this] {
          serviceAsked = true;
          std::lock_guard lk(mu);
          return serviceHub;
        },
        .dial = [this](const std::string&) -> Status {
          note("service");
          return fail("the relay didn't pair the devices");
        }}));
    auto addrsNow = [this] {
      std::lock_guard lk(mu);
      return addrs;
    };
    conn = std::make_unique<Connector>(*eng, std::move(sources), cs, clock, addrsNow);
  }

  // One pass and its attempts, as far as they go without the clock moving.
  void passAndSettle() {
    conn->pass();
    conn->joinAttempts();
  }
  // A pass whose attempts may wait on the clock: they run while the test moves it.
  void advance(Dur d) { clock.advance(d); }

  // Registers a link to the peer over path p, as a transport would.
  void link(const Path& p) {
    TrustFunc any = [](const std::string&, const Bytes&) { return true; };
    auto pr = test::connectLinks({self, test::inside(*eng).trustFunc(), p}, {peer, any, p});
    test::inside(*eng).addLink(pr.a);
    std::lock_guard lk(mu);
    pairs.push_back(pr);
  }
};

}  // namespace

TEST_F(Conn, BackoffDoublesToThirtyMinutesAndWaitsForEachTry) {
  make(false, false, {});
  // Only the LAN makes the peer reachable here.
  eng->SetDevices({deviceOf(*peer, "Peer"), deviceOf(*self, "Self")});
  passAndSettle();
  EXPECT_TRUE(taken().empty()) << "not reachable: never tried";
  EXPECT_EQ(rows()[0].state, DeviceState::Offline);

  {
    std::lock_guard lk(mu);
    lanAt = "10.0.0.7:47781";
  }
  int64_t want = 0;
  const int64_t series[] = {10, 20, 40, 80, 160, 320, 640, 1280, 1800, 1800};
  passAndSettle();
  EXPECT_EQ(taken(), std::vector<std::string>{"lan 10.0.0.7:47781@0"});
  for (int64_t gap : series) {
    advance(std::chrono::seconds(gap - 1));
    passAndSettle();
    EXPECT_TRUE(taken().empty()) << "one second before the back-off of " << gap << " s ends";
    advance(1s);
    want += gap;
    passAndSettle();
    EXPECT_EQ(taken(), std::vector<std::string>{"lan 10.0.0.7:47781@" + std::to_string(want)}) << gap;
    EXPECT_EQ(conn->state(peer->id).backoff, std::chrono::seconds(std::min<int64_t>(gap * 2, 1800)));
  }
  auto r = rows();
  EXPECT_EQ(r[0].state, DeviceState::Waiting);
  EXPECT_EQ(r[0].text, "Waiting to reach Peer");

  // A device that comes online again is tried at once.
  conn->resetPeer(peer->id);
  passAndSettle();
  EXPECT_EQ(taken().size(), 1u);
}

TEST_F(Conn, NetworkChangeIsNoticedAfterFifteenSecondsAndRetriesAtOnce) {
  cs.firstBackoff = 1h;  // only a network change makes the next try due here
  make(false, false, {});
  eng->SetDevices({deviceOf(*peer, "Peer"), deviceOf(*self, "Self")});
  {
    std::lock_guard lk(mu);
    lanAt = "10.0.0.7:47781";
    addrs = {addr("127.0.0.1/8"), addr("10.0.0.2/24"), addr("fe80::1/64")};
  }
  EXPECT_FALSE(conn->checkNetwork());  // the first look only notes the network
  passAndSettle();
  passAndSettle();
  EXPECT_EQ(taken().size(), 1u);  // then the back-off holds

  struct Case { const char* what; std::vector<IfAddr> addrs; Dur wait; bool changed; };
  const Case cases[] = {
      {"loopback and link-local changes do not count", {addr("127.0.0.2/8"), addr("10.0.0.2/24"), addr("169.254.3.3/16")}, 16s, false},
      {"a mask change does not count", {addr("10.0.0.2/16")}, 16s, false},
      {"a new address within 15 s waits", {addr("10.0.0.2/24"), addr("192.168.5.5/24")}, 5s, false},
      {"...and is noticed after 15 s", {addr("10.0.0.2/24"), addr("192.168.5.5/24")}, 11s, true},
      {"the order of addresses does not count", {addr("192.168.5.5/24"), addr("10.0.0.2/24")}, 16s, false},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lk(mu);
      addrs = c.addrs;
    }
    advance(c.wait);
    EXPECT_EQ(conn->checkNetwork(), c.changed) << c.what;
    passAndSettle();
    EXPECT_EQ(taken().size(), c.changed ? 1u : 0u) << c.what << ": a change retries at once, else the back-off holds";
  }
  EXPECT_EQ(networkFingerprint({addr("192.168.5.5/24"), addr("10.0.0.2/24"), addr("::1/128"), addr("fd00::2/64")}),
            "10.0.0.2,192.168.5.5,fd00::2");
}

TEST_F(Conn, LargerIdWaitsBeforePunchingAndLeavesItToARecentOffer) {
  struct Case { const char* what; bool largerSelf; bool offered; std::vector<std::string> want; };
  const Case cases[] = {
      {"smaller ID punches at once", false, false, {"punch@0"}},
      {"smaller ID punches even after an offer", false, true, {"punch@0"}},
      {"larger ID punches after 3 s", true, false, {"punch@3"}},
      {"larger ID answers a recent offer instead", true, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make(c.largerSelf, true, {});
    eng->SetDevices({deviceOf(*peer, "Peer", true), deviceOf(*self, "Self")});
    {
      std::lock_guard lk(mu);
      punchOffered = c.offered;
    }
    hubAsked = false;
    conn->pass();
    // Let the attempt reach its wait, then move the clock in steps until it is over.
    ASSERT_TRUE(test::eventually([&] { return hubAsked.load(); }));
    std::this_thread::sleep_for(50ms);
    // Tenths of a second: a wait that starts, or a punch that is noted, a few
    // steps late still lands in the same whole second.
    for (int i = 0; i < 1000 && conn->state(peer->id).busy; ++i) {
      advance(100ms);
      std::this_thread::sleep_for(20ms);
    }
    conn->joinAttempts();
    EXPECT_EQ(taken(), c.want);
    auto r = rows();
    EXPECT_EQ(r[0].state, DeviceState::Waiting);
    if (!c.want.empty()) {
      EXPECT_EQ(r[0].detail, "punching timed out");
    }
    conn->stop();
    eng->Stop();
    // Each case starts from the same two identities in their first order.
    if (c.largerSelf) std::swap(self, peer);
  }
}

TEST_F(Conn, RelayedDeviceIsTriedForADirectPathEveryTenMinutesOnly) {
  make(false, false, {});
  eng->SetDevices({deviceOf(*peer, "Peer"), deviceOf(*self, "Self")});
  {
    std::lock_guard lk(mu);
    lanAt = "10.0.0.7:47781";
  }
  link({PathKind::Relay, "service", "", Transport::Relay});
  passAndSettle();
  EXPECT_EQ(taken(), std::vector<std::string>{"lan 10.0.0.7:47781@0"});
  EXPECT_FALSE(conn->state(peer->id).waiting) << "still linked through the relay";
  advance(9min + 59s);
  passAndSettle();
  EXPECT_TRUE(taken().empty());
  advance(1s);
  passAndSettle();
  EXPECT_EQ(taken().size(), 1u);
  auto r = rows();
  EXPECT_EQ(r[0].state, DeviceState::Relay);
  EXPECT_EQ(r[0].text, "Connected through the Tandrelle relay");
  EXPECT_EQ(r[0].via, "Tandrelle relay");
  EXPECT_EQ(r[0].path, "relay via service");

  // A direct link clears everything at the next pass and nothing is tried.
  link({PathKind::Lan, "", "10.0.0.7:47781", Transport::Tcp});
  passAndSettle();
  EXPECT_TRUE(taken().empty());
  r = rows();
  EXPECT_EQ(r[0].state, DeviceState::Lan);
  EXPECT_EQ(r[0].text, "Connected on this network");
  EXPECT_EQ(r[0].path, "lan tcp 10.0.0.7:47781");
}

TEST_F(Conn, RowsForEveryStateAndPlatformLabel) {
  make(false, false, {});
  auto third = identity(3), fourth = identity(4);
  Device p = deviceOf(*peer, "peer", false, "android");
  p.lastSeen = 1234;
  eng->SetDevices({p, deviceOf(*self, "Self", false, "linux"), deviceOf(*third, "Third", true, "iosx"),
                   deviceOf(*fourth, "fourth", false, "ios")});
  // Before the engine starts there is no connector: everyone else is offline.
  auto rows = eng->PeerStatuses();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].name, "fourth");  // sorted by lower-case name
  EXPECT_EQ(rows[0].platform, "ios-phone");
  EXPECT_EQ(rows[1].platform, "android-phone");
  EXPECT_EQ(dumpJson(rows[1].toJson()),
            R"({"id":")" + peer->id + R"(","name":"peer","state":"offline","text":"Offline","last_seen":1234,"platform":"android-phone"})");
  EXPECT_EQ(dumpJson(rows[2].toJson()), R"({"id":")" + self->id + R"(","name":"Self","state":"this","text":"This computer","platform":"linux"})");
  EXPECT_EQ(rows[3].state, DeviceState::Offline);
  EXPECT_EQ(rows[3].platform, "iosx");
  EXPECT_EQ(rows[3].text, "Offline");

  link({PathKind::Relay, fourth->id, "", Transport::Relay});
  // The engine's own connector tries the online device at once; with no
  // transport it fails and waits.
  ASSERT_TRUE(eng->Start());
  EXPECT_EQ(eng->transports().lan, nullptr) << "ports of -1 start no transport";
  EXPECT_NE(test::inside(*eng).connector(), nullptr) << "yet the connector runs";
  test::eventually([&] { return eng->PeerStatuses()[3].state == DeviceState::Waiting; });
  rows = eng->PeerStatuses();
  EXPECT_EQ(rows[1].state, DeviceState::Relay);
  EXPECT_EQ(rows[1].text, "Connected through fourth");
  EXPECT_EQ(rows[1].via, "fourth");
  EXPECT_EQ(rows[1].path, "relay via " + fourth->id);
  EXPECT_EQ(rows[3].state, DeviceState::Waiting);
  EXPECT_EQ(rows[3].text, "Waiting to reach Third");
  EXPECT_EQ(rows[3].detail, "");
  EXPECT_EQ(rows[0].state, DeviceState::Offline);
}

// The engine resets a device in its connector when the device comes online
// or onto this network; one that stays as it was keeps its back-off.
TEST_F(Conn, DeviceListChangesResetOnlyDevicesThatCameOnlineOrNear) {
  make(false, false, {});
  Device off = deviceOf(*peer, "Peer"), on = deviceOf(*peer, "Peer", true), near = on;
  near.sameNetwork = true;
  struct Case { const char* what; Device before, after; bool reset; };
  const Case cases[] = {
      {"came online", off, on, true},
      {"stayed online", on, on, false},
      {"came onto this network", on, near, true},
      {"stayed on this network", near, near, false},
      {"went offline", on, off, false},
  };
  eng->SetDevices({on, deviceOf(*self, "Self")});
  ASSERT_TRUE(eng->Start());  // its connector runs on the fake clock: one pass, then it waits
  // The loop's pause after a poke runs on the fake clock too: one step taken
  // before the loop starts that pause would leave it waiting for good, so the
  // clock moves in small steps until the attempt has failed, and no further.
  auto backedOff = [&] {
    return test::eventually([&] {
      if (test::inside(*eng).connector()->state(peer->id).backoff > Dur{}) return true;
      clock.advance(200ms);
      return false;
    });
  };
  for (const auto& c : cases) {
    eng->SetDevices({c.before, deviceOf(*self, "Self")});
    // Every case starts from a failed attempt's back-off.
    clock.advance(1h);
    test::inside(*eng).connector()->resetAll();
    if (c.before.online) {
      ASSERT_TRUE(backedOff()) << c.what;
    } else {
      // Not reachable: nothing is tried, so give it a back-off by hand through a failure of its own.
      eng->SetDevices({on, deviceOf(*self, "Self")});
      ASSERT_TRUE(backedOff()) << c.what;
      eng->SetDevices({c.before, deviceOf(*self, "Self")});
    }
    eng->SetDevices({c.after, deviceOf(*self, "Self")});
    EXPECT_EQ(test::inside(*eng).connector()->state(peer->id).backoff == Dur{}, c.reset) << c.what;
  }
}

// Which paths one attempt tries, by the link the device has and the switches.
TEST_F(Conn, RelayAndUpgradeDecisions) {
  test::LogCapture log;
  auto r1 = identity(3), r2 = identity(4);
  enum Linked { None, ViaDevice, ViaService };
  struct Case {
    const char* what;
    Linked linked;
    bool force, noPeer, noService;
    bool r1Works;
    std::vector<std::string> want;
    std::string row;  // the device's row afterwards
  };
  const std::string lan = "lan 10.0.0.7:47781@0";
  const Case cases[] = {
      {"unlinked: the LAN, each device relay in order, then the service", None, false, false, false, false,
       {lan, "relay R1@0", "relay R2@0", "service@0"}, "waiting"},
      {"unlinked: a device relay that works ends the attempt", None, false, false, false, true,
       {lan, "relay R1@0"}, "relay"},
      {"linked through a device: the upgrade tries a direct path only", ViaDevice, false, false, false, false,
       {lan}, "relay"},
      {"linked through the service: the upgrade tries device relays, not the service", ViaService, false, false, false,
       false, {lan, "relay R1@0", "relay R2@0"}, "relay"},
      {"linked through the service: a device relay replaces it", ViaService, false, false, false, true,
       {lan, "relay R1@0"}, "relay"},
      {"only relays when forced", None, true, false, false, false, {"relay R1@0", "relay R2@0", "service@0"}, "waiting"},
      {"no device relays", None, false, true, false, false, {lan, "service@0"}, "waiting"},
      {"no service relay", None, false, false, true, false, {lan, "relay R1@0", "relay R2@0"}, "waiting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    forceRelayOnly = c.force;
    noPeerRelay = c.noPeer;
    noServiceRelay = c.noService;
    make(false, false, {});
    eng->SetDevices({deviceOf(*peer, "Peer", true), deviceOf(*r1, "R1"), deviceOf(*r2, "R2"), deviceOf(*self, "Self")});
    {
      std::lock_guard lk(mu);
      lanAt = "10.0.0.7:47781";
      relays = {r1->id, r2->id};
      relayWorks = c.r1Works ? r1->id : "";
      serviceHub = true;
    }
    if (c.linked == ViaDevice) link({PathKind::Relay, r2->id, "", Transport::Relay});
    if (c.linked == ViaService) link({PathKind::Relay, "service", "", Transport::Relay});
    passAndSettle();
    EXPECT_EQ(taken(), c.want);
    auto r = rows();  // the peer's row comes first (sorted by name)
    EXPECT_EQ(deviceStateText(r[0].state), c.row);
    if (c.r1Works) {
      EXPECT_EQ(r[0].text, "Connected through R1");
    }
    if (c.linked == ViaDevice) {
      EXPECT_EQ(r[0].text, "Connected through R2");
    }
    EXPECT_EQ(conn->state(peer->id).waiting, c.row == "waiting");
    conn->stop();
    eng->Stop();
  }
  EXPECT_TRUE(log.has("relay to Peer via R1: relay refused"));
  EXPECT_TRUE(log.has("relay to Peer via R2: relay refused"));
  EXPECT_TRUE(log.has("service relay to Peer: the relay didn't pair the devices"));
}

TEST_F(Conn, DeviceRelayedPeerGetsOneDirectTryPerTenMinutesAndKeepsItsRelay) {
  auto r1 = identity(3);
  make(false, false, {});
  eng->SetDevices({deviceOf(*peer, "Peer", true), deviceOf(*r1, "R1"), deviceOf(*self, "Self")});
  {
    std::lock_guard lk(mu);
    lanAt = "10.0.0.7:47781";
    relays = {r1->id};
    serviceHub = true;
  }
  link({PathKind::Relay, r1->id, "", Transport::Relay});
  passAndSettle();
  EXPECT_EQ(taken(), std::vector<std::string>{"lan 10.0.0.7:47781@0"});
  advance(9min + 59s);
  passAndSettle();
  EXPECT_TRUE(taken().empty());
  advance(1s);
  passAndSettle();
  EXPECT_EQ(taken(), std::vector<std::string>{"lan 10.0.0.7:47781@600"});
  auto r = rows();
  EXPECT_EQ(r[0].state, DeviceState::Relay);
  EXPECT_EQ(r[0].text, "Connected through R1");
  EXPECT_EQ(r[0].via, "R1");
  EXPECT_EQ(conn->state(peer->id).backoff, Dur{});
  EXPECT_FALSE(conn->state(peer->id).waiting);
}

TEST_F(Conn, LargerIdWaitsTwentySecondsBeforeTheServiceRelay) {
  struct Case { const char* what; bool otherLinks; std::vector<std::string> want; std::string row; };
  const Case cases[] = {
      {"nobody links meanwhile", false, {"service@20"}, "waiting"},
      {"the other's relay arrives during the wait", true, {}, "relay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make(true, false, {});
    eng->SetDevices({deviceOf(*peer, "Peer", true), deviceOf(*self, "Self")});
    {
      std::lock_guard lk(mu);
      serviceHub = true;
    }
    serviceAsked = false;
    conn->pass();
    ASSERT_TRUE(test::eventually([&] { return serviceAsked.load(); }));
    std::this_thread::sleep_for(50ms);
    bool linked = false;
    for (int i = 0; i < 1000 && conn->state(peer->id).busy; ++i) {
      if (c.otherLinks && !linked && secs() >= 10) {
        link({PathKind::Relay, "service", "", Transport::Relay});
        linked = true;
      }
      advance(100ms);
      std::this_thread::sleep_for(20ms);
    }
    conn->joinAttempts();
    EXPECT_EQ(taken(), c.want);
    EXPECT_EQ(deviceStateText(rows()[0].state), c.row);
    conn->stop();
    eng->Stop();
    std::swap(self, peer);
  }
}
