// The LAN transport: the beacon on the wire and which beacons count, the
// broadcast targets, when a sighting leads to a dial, the listener's ports,
// and two engines that find each other by beacons over loopback and link.
// Beacons here go to loopback addresses only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <mutex>
#include <thread>

#include "core/sync/engine.h"
#include "core/sync/engine_settings.h"
#include "core/kit/log.h"
#include "core/net/lan.h"
#include "tests/support/memlink.h"
#include "tests/support/testutil.h"
#include "tests/support/engine_access.h"

using namespace tdx;

namespace {

using test::deviceRecord;
using test::eventually;
using test::LogCapture;

std::shared_ptr<const Identity> lanIdentity(uint8_t fill) { return test::identityOf(fill); }
Device lanDevice(const Identity& id, std::string name) { return deviceRecord(id, std::move(name)); }

IfAddr v4(const char* ip, int bits) {
  IfAddr a;
  a.family = AF_INET;
  inet_pton(AF_INET, ip, a.ip.data());
  a.bits = bits;
  return a;
}

// A socket bound to a port of the system's choice on 127.0.0.1; reuse off,
// so nobody else can bind the port while it lives.
struct HeldPort {
  UniqueFd fd;
  int port = 0;
  HeldPort(int type, int want = 0) : fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(want));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    if (type == SOCK_STREAM) ::listen(fd.get(), 1);
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
};

// One engine of an account whose ports the test chooses.
struct Dev {
  std::shared_ptr<const Identity> id;
  std::shared_ptr<Config> cfg = std::make_shared<Config>();
  std::unique_ptr<Engine> eng;
};

// A LAN port of kAny asks for any free port.
constexpr int kAny = 1;

std::unique_ptr<Engine> makeEngine(const std::string& dir, Dev& d, int lanPort, int beaconPort, EngineSettings es = {},
                                   const std::string& host = "127.0.0.1") {
  Options o;
  o.dataDir = dir;
  o.identity = d.id;
  o.config = d.cfg;
  o.lanHost = host;
  o.lanPort = lanPort;
  o.anyPorts = lanPort == kAny;
  o.beaconPort = beaconPort;
  o.udpPort = -1;
  return std::make_unique<Engine>(std::move(o), es);
}

}  // namespace

TEST(Beacon, WireFormatAndWhichBeaconsCount) {
  test::TempDir dir;
  Dev self{lanIdentity(1)}, other{lanIdentity(2)};
  self.cfg->account = Account{"acct-1", "test", "", false};
  self.eng = makeEngine(dir.path(), self, kAny, -1);
  self.eng->SetDevices({lanDevice(*self.id, "Self"), lanDevice(*other.id, "Other")});
  std::string tag = test::inside(*self.eng).accountTag();
  EXPECT_EQ(tag.size(), 12u);
  EXPECT_EQ(tag.find_first_not_of("0123456789abcdef"), std::string::npos);

  LanBeacon b{"tdx1", other.id->id, 47781, tag};
  EXPECT_EQ(b.encode(), R"({"m":"tdx1","d":")" + other.id->id + R"(","p":47781,"a":")" + tag + R"("})");

  auto n = LanNet::start(*self.eng, {}, Clock::real(), [](const std::string&, const std::string&, Dur) -> Status { return {}; });
  ASSERT_TRUE(n) << n.error().text();
  const std::string od = other.id->id;
  auto beacon = [&](const std::string& d, const std::string& p, const std::string& a, const std::string& m = "tdx1") {
    return R"({"m":")" + m + R"(","d":")" + d + R"(","p":)" + p + R"(,"a":")" + a + R"("})";
  };
  struct Case { const char* what; std::string from; std::string payload; bool counts; };
  const Case cases[] = {
      {"a device of the account", "192.168.1.7", beacon(od, "47781", tag), true},
      {"keys in any case and order, with blanks", "10.1.2.3", R"({ "A":")" + tag + R"(", "P": 40000, "D":")" + od + R"(", "M":"tdx1", "x":1 })", true},
      {"loopback sender", "127.0.0.1", beacon(od, "1", tag), true},
      {"link-local sender", "169.254.9.9", beacon(od, "65535", tag), true},
      {"another account", "192.168.1.7", beacon(od, "47781", "000000000000"), false},
      {"not on the device list", "192.168.1.7", beacon(lanIdentity(3)->id, "47781", tag), false},
      {"own beacon heard back", "192.168.1.7", beacon(self.id->id, "47781", tag), false},
      {"port 0", "192.168.1.7", beacon(od, "0", tag), false},
      {"port 70000", "192.168.1.7", beacon(od, "70000", tag), false},
      {"a port that is not a whole number", "192.168.1.7", beacon(od, "47781.5", tag), false},
      {"a port as text", "192.168.1.7", beacon(od, "\"47781\"", tag), false},
      {"an ID of 65 characters", "192.168.1.7", beacon(std::string(65, 'a'), "47781", tag), false},
      {"another label", "192.168.1.7", beacon(od, "47781", tag, "tdx2"), false},
      {"public sender", "203.0.113.7", beacon(od, "47781", tag), false},
      {"carrier-grade NAT sender", "100.64.0.9", beacon(od, "47781", tag), false},
      {"not JSON", "192.168.1.7", "tdx1 " + od, false},
      {"a JSON array", "192.168.1.7", "[1,2]", false},
  };
  for (const auto& c : cases) {
    std::string id;
    int port = 0;
    EXPECT_EQ((*n)->accept(c.from, c.payload, id, port), c.counts) << c.what;
    if (c.counts) EXPECT_EQ(id, od) << c.what;
  }

  // A change of account changes the tag, so the old account's beacons stop counting.
  self.eng->withConfig([](Config& c) { c.account = Account{"acct-2", "test", "", false}; });
  std::string id;
  int port = 0;
  EXPECT_FALSE((*n)->accept("192.168.1.7", beacon(od, "47781", tag), id, port));
  EXPECT_NE(test::inside(*self.eng).accountTag(), tag);
}

TEST(Beacon, BroadcastTargets) {
  IfAddr mapped;
  mapped.family = AF_INET6;
  inet_pton(AF_INET6, "::ffff:10.9.8.7", mapped.ip.data());
  mapped.bits = 96 + 8;
  IfAddr v6;
  v6.family = AF_INET6;
  inet_pton(AF_INET6, "fd00::2", v6.ip.data());
  v6.bits = 64;
  auto got = broadcastTargets({v4("127.0.0.1", 8), v4("192.168.1.20", 24), v4("192.168.1.21", 24), v6,
                               v4("10.0.5.1", 16), v4("100.64.0.5", 10), v4("203.0.113.7", 24), mapped,
                               v4("169.254.7.7", 16)});
  EXPECT_EQ(got, (std::vector<std::string>{"192.168.1.255", "10.0.255.255", "10.255.255.255", "169.254.255.255"}));
}

// When sightings lead to dials: the fake clock stands for time, the dialer
// records what it was asked.
TEST(Beacon, SightingsDialTheSmallerIdFirstAndTheLargerAfterFourSeconds) {
  test::TempDir dir;
  auto a = lanIdentity(1), b = lanIdentity(2);
  auto small = a->id < b->id ? a : b, large = a->id < b->id ? b : a;

  struct Case { const char* what; bool selfLarger; };
  for (const Case& c : {Case{"smaller ID", false}, Case{"larger ID", true}}) {
    SCOPED_TRACE(c.what);
    FakeClock clock;
    Dev self{c.selfLarger ? large : small};
    auto other = c.selfLarger ? small : large;
    self.eng = makeEngine(dir.path(), self, kAny, -1);
    self.eng->SetDevices({lanDevice(*self.id, "Self"), lanDevice(*other, "Other")});
    std::mutex mu;
    std::vector<std::string> dials;
    auto n = LanNet::start(*self.eng, {}, clock, [&](const std::string& at, const std::string& id, Dur t) -> Status {
      std::lock_guard lk(mu);
      EXPECT_EQ(id, other->id);
      EXPECT_EQ(t, 3s);
      dials.push_back(at);
      return fail("refused");
    });
    ASSERT_TRUE(n);
    // A dial runs on a task of its own: wait long for one that should come,
    // briefly for one that should not.
    bool expectDial = false;
    auto step = [&](const char* ip, Dur after) {
      clock.advance(after);
      (*n)->heard(other->id, ip, 47781);
      eventually([&] {
        std::lock_guard lk(mu);
        return !dials.empty();
      }, expectDial ? Dur(10s) : Dur(200ms));
      std::lock_guard lk(mu);
      return std::exchange(dials, {});
    };
    using V = std::vector<std::string>;
    const V once{"192.168.1.7:47781"};
    const V none{};
    if (!c.selfLarger) {
      expectDial = true;
      EXPECT_EQ(step("192.168.1.7", 0s), once) << "at the first beacon";
      expectDial = false;
      EXPECT_EQ(step("192.168.1.7", 3s), none) << "within 5 s of the last dial";
      expectDial = true;
      EXPECT_EQ(step("192.168.1.7", 3s), once) << "5 s after it";
    } else {
      expectDial = false;
      EXPECT_EQ(step("192.168.1.7", 0s), none) << "at the first beacon";
      expectDial = false;
      EXPECT_EQ(step("192.168.1.7", 3s), none) << "3 s after the first";
      expectDial = true;
      EXPECT_EQ(step("192.168.1.7", 3s), once) << "6 s after the first";
      expectDial = false;
      EXPECT_EQ(step("192.168.1.8", 6s), none) << "a new address restarts the wait";
      expectDial = true;
      EXPECT_EQ(step("192.168.1.8", 4s), V{"192.168.1.8:47781"}) << "4 s at the new address";
    }
    EXPECT_EQ((*n)->lanAddr(other->id), c.selfLarger ? "192.168.1.8:47781" : "192.168.1.7:47781");
    clock.advance(14s + 999ms);
    EXPECT_NE((*n)->lanAddr(other->id), "") << "fresh until 15 s after the last beacon";
    clock.advance(1ms);
    EXPECT_EQ((*n)->lanAddr(other->id), "");
    (*n)->close();
    self.eng->Stop();
  }
}

TEST(Beacon, ExistingLanLinkStopsDialsButARelayDoesNot) {
  test::TempDir dir;
  Dev self{lanIdentity(1)};
  auto other = lanIdentity(2);
  self.eng = makeEngine(dir.path(), self, kAny, -1);
  self.eng->SetDevices({lanDevice(*self.id, "Self"), lanDevice(*other, "Other")});
  std::atomic<int> dials{0};
  FakeClock clock;
  auto n = LanNet::start(*self.eng, {}, clock, [&](const std::string&, const std::string&, Dur) -> Status {
    ++dials;
    return fail("refused");
  });
  ASSERT_TRUE(n);
  TrustFunc any = [](const std::string&, const Bytes&) { return true; };
  Path relay{PathKind::Relay, "service", "", Transport::Relay}, lan{PathKind::Lan, "", "192.168.1.7:47781", Transport::Tcp};
  auto p1 = test::connectLinks({self.id, test::inside(*self.eng).trustFunc(), relay}, {other, any, relay});
  test::inside(*self.eng).addLink(p1.a);
  clock.advance(1min);  // the larger ID's wait is over either way
  (*n)->heard(other->id, "192.168.1.7", 47781);
  clock.advance(4s);
  (*n)->heard(other->id, "192.168.1.7", 47781);
  EXPECT_TRUE(eventually([&] { return dials.load() == 1; })) << "a relay does not stop the dial";
  auto p2 = test::connectLinks({self.id, test::inside(*self.eng).trustFunc(), lan}, {other, any, lan});
  test::inside(*self.eng).addLink(p2.a);
  clock.advance(10s);
  (*n)->heard(other->id, "192.168.1.7", 47781);
  (*n)->close();
  EXPECT_EQ(dials.load(), 1) << "a LAN link does";
  self.eng->Stop();
}

TEST(Lan, ListenerPortsAndFailures) {
  test::TempDir dir;
  Dev d{lanIdentity(1)};
  auto noDial = [](const std::string&, const std::string&, Dur) -> Status { return {}; };

  HeldPort taken(SOCK_STREAM);
  ASSERT_GT(taken.port, 0);
  d.eng = makeEngine(dir.path(), d, taken.port, -1);
  auto n = LanNet::start(*d.eng, {}, Clock::real(), noDial);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_NE((*n)->port(), taken.port) << "a taken port falls back to any free one";
  EXPECT_GT((*n)->port(), 0);
  EXPECT_FALSE((*n)->beacons());

  // The default port, then its neighbours (never the UDP transport's 47782).
  std::vector<std::unique_ptr<HeldPort>> held;
  held.push_back(std::make_unique<HeldPort>(SOCK_STREAM, 47781));
  if (held.back()->port == 47781) {
    d.eng = makeEngine(dir.path(), d, 0, -1);
    HeldPort probe(SOCK_STREAM, 47783);
    bool free83 = probe.port == 47783;
    probe.fd.reset();
    auto m = LanNet::start(*d.eng, {}, Clock::real(), noDial);
    ASSERT_TRUE(m);
    if (free83) EXPECT_EQ((*m)->port(), 47783);
    (*m)->close();
    for (int p = 47783; p <= 47789; ++p) held.push_back(std::make_unique<HeldPort>(SOCK_STREAM, p));
    auto k = LanNet::start(*d.eng, {}, Clock::real(), noDial);
    ASSERT_TRUE(k);
    EXPECT_TRUE((*k)->port() < 47781 || (*k)->port() > 47789) << (*k)->port();
  }

  // An address that is not this computer's: no port at all. The engine's
  // start fails with the transport's error; a taken beacon port is only logged.
  LogCapture log;
  HeldPort beacon(SOCK_DGRAM);
  d.eng = makeEngine(dir.path(), d, kAny, beacon.port, {}, "192.0.2.1");
  auto r = d.eng->Start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("cannot open a network port: listen tcp 192.0.2.1:", 0), 0u) << r.error().text();
  EngineSettings loopbackOnly;  // should the beacon socket open after all, nothing leaves the machine
  loopbackOnly.lan.beaconTo = {"127.0.0.1:9"};
  d.eng = makeEngine(dir.path(), d, kAny, beacon.port, loopbackOnly);
  ASSERT_TRUE(d.eng->Start());
  EXPECT_TRUE(log.has("LAN beacons unavailable: "));
  EXPECT_FALSE(d.eng->transports().lan->beacons());
  EXPECT_GT(d.eng->transports().lan->port(), 0) << "links still work without beacons";
  d.eng->Stop();
}

// Two engines on one machine: each sends its beacons to the other's beacon
// port on 127.0.0.1, hears the other, and the two link over TCP with TLS.
TEST(Lan, TwoEnginesFindEachOtherByBeaconsAndLink) {
  test::TempDir dir;
  Dev a{lanIdentity(1)}, b{lanIdentity(2)};
  for (Dev* d : {&a, &b}) d->cfg->account = Account{"acct", "test", "", false};
  HeldPort pa(SOCK_DGRAM), pb(SOCK_DGRAM);
  int portA = pa.port, portB = pb.port;
  pa.fd.reset();
  pb.fd.reset();
  EngineSettings sa, sb;
  sa.lan.beaconTo = {"127.0.0.1:" + std::to_string(portB)};
  sb.lan.beaconTo = {"127.0.0.1:" + std::to_string(portA)};
  sa.lan.beaconEvery = sb.lan.beaconEvery = 200ms;
  a.eng = makeEngine(dir.sub("a"), a, kAny, portA, sa);
  b.eng = makeEngine(dir.sub("b"), b, kAny, portB, sb);
  std::vector<Device> list = {lanDevice(*a.id, "Alpha"), lanDevice(*b.id, "Beta")};
  for (Dev* d : {&a, &b}) {
    d->eng->SetDevices(list);
    ASSERT_TRUE(d->eng->Start());
    ASSERT_TRUE(d->eng->transports().lan->beacons());
  }
  // Under load both sides may dial before either hears the other's link;
  // the registry then settles on one link, seen from both ends.
  ASSERT_TRUE(eventually([&] {
    auto x = test::inside(*a.eng).link(b.id->id), y = test::inside(*b.eng).link(a.id->id);
    return x && y && x->id == y->id;
  }));
  auto la = test::inside(*a.eng).link(b.id->id), lb = test::inside(*b.eng).link(a.id->id);
  EXPECT_EQ(la->path.kind, PathKind::Lan);
  EXPECT_EQ(la->path.net, Transport::Tcp);
  EXPECT_EQ(la->path.addr.rfind("127.0.0.1:", 0), 0u) << la->path.addr;
  // One end dialled the port the other's beacon names.
  std::string toB = "127.0.0.1:" + std::to_string(b.eng->transports().lan->port());
  std::string toA = "127.0.0.1:" + std::to_string(a.eng->transports().lan->port());
  EXPECT_TRUE(la->path.addr == toB || lb->path.addr == toA) << la->path.addr << " " << lb->path.addr;
  EXPECT_EQ(a.eng->transports().lan->lanAddr(b.id->id), "127.0.0.1:" + std::to_string(b.eng->transports().lan->port()));

  auto rows = a.eng->PeerStatuses();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].name, "Beta");
  EXPECT_EQ(rows[1].state, DeviceState::Lan);
  EXPECT_EQ(rows[1].text, "Connected on this network");
  EXPECT_EQ(rows[1].path, la->path.String());

  // A device whose beacons stop is no longer dialled; one that stops is offline soon.
  b.eng->Stop();
  ASSERT_TRUE(eventually([&] { return !test::inside(*a.eng).link(b.id->id); }));
  a.eng->Stop();
}

// Idle connections from strangers: past the set-up budget each is closed as
// soon as it is accepted, and the places come back once set-ups end.
TEST(Lan, ConnectionsOverTheSetupBudgetAreClosedAtOnce) {
  test::TempDir dir;
  Dev d{lanIdentity(1)};
  d.eng = makeEngine(dir.path(), d, kAny, -1);
  LanSettings s;
  s.setups = {3, 2};
  s.link.handshakeTimeout = s.link.firstBytes = 60s;  // no set-up ends by itself while the test looks
  auto n = LanNet::start(*d.eng, s, Clock::real(), [](const std::string&, const std::string&, Dur) -> Status { return {}; });
  ASSERT_TRUE(n) << n.error().text();
  auto dialFrom = [&](const char* ip) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    a.sin_port = htons(uint16_t((*n)->port()));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  };
  // Closed by the listener: the end of the stream is readable.
  auto closed = [](const UniqueFd& fd) {
    pollfd p{fd.get(), POLLIN, 0};
    char c;
    return ::poll(&p, 1, 0) == 1 && ::recv(fd.get(), &c, 1, MSG_PEEK) <= 0;
  };
  std::vector<UniqueFd> conns;
  for (int i = 0; i < 5; ++i) conns.push_back(dialFrom("127.0.0.1"));  // 2 of these fit
  for (int i = 0; i < 5; ++i) conns.push_back(dialFrom("127.0.0.2"));  // 1 more fits in total
  auto countClosed = [&] { return std::count_if(conns.begin(), conns.end(), closed); };
  EXPECT_TRUE(eventually([&] { return countClosed() == 7; }, 10s)) << countClosed();
  EXPECT_EQ(std::count_if(conns.begin(), conns.begin() + 5, closed), 3);
  EXPECT_EQ(std::count_if(conns.begin() + 5, conns.end(), closed), 4);

  // The waiting ones hang up; their places come back.
  conns.clear();
  EXPECT_TRUE(eventually([&] {
    UniqueFd fd = dialFrom("127.0.0.1");
    std::this_thread::sleep_for(100ms);
    return !closed(fd);
  }, 10s));
  (*n)->close();
}
