// Hole punching between two UDP transports in one process, their signals
// carried by an in-memory hub: candidates, the signal rules, a whole session,
// the priming's time-to-live on the wire, the birthday method through a
// claimed socket, and what a session leaves behind.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <fcntl.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "core/id/encoding.h"
#include "core/net/punch/punch.h"
#include "core/net/udp/qstream.h"
#include "tests/support/fakehost.h"
#include "tests/support/netns.h"
#include "tests/support/stunserver.h"
#include "tests/support/testutil.h"
#include "tests/support/usage.h"

using namespace tdx;
using namespace tdx::test;

namespace {

// The debug lines are read once, while the core loads: this turns them on
// for every test of this program, and these tests read them.
const int kDebugOn = (::setenv("TDX_DEBUG", "1", 1), 0);

// A host that knows which links it holds, as the engine's registry does.
class PunchHost : public FakeHost {
 public:
  using FakeHost::FakeHost;
  std::optional<Path> linkPath(const std::string& id) const override {
    for (const auto& l : links())
      if (l->Peer() == id && !l->Done().closed()) return l->path();
    return std::nullopt;
  }
  std::string deviceName(const std::string& id) const override { return id.substr(0, 4); }
};

// Hands every signal straight to the other transport, as the service would.
class MemHub : public Hub {
 public:
  explicit MemHub(std::string self) : self_(std::move(self)) {}
  void Close() override {}
  Status Send(const std::string&, const std::string& data) override {
    {
      std::lock_guard lk(mu_);
      sent_.push_back(data);
    }
    if (UdpNet* to = to_.load()) to->onSignal(self_, data);
    return {};
  }
  void connectTo(UdpNet* u) { to_ = u; }
  std::vector<std::string> sent() const {
    std::lock_guard lk(mu_);
    return sent_;
  }

 private:
  std::string self_;
  std::atomic<UdpNet*> to_{nullptr};
  mutable std::mutex mu_;
  std::vector<std::string> sent_;
};

// Waits that end early on success stay long (a loaded machine may be slow);
// the ones a session sits out in full are short.
PunchSettings quickPunch() {
  PunchSettings p;
  p.answerWait = 20s;
  p.goWait = 300ms;
  p.pingFor = 20s;
  p.firstWait = 20s;
  p.birthdayWait = 30s;
  p.bdayWait = 20s;
  p.bdaySockets = 16;
  p.bdayBurstEvery = 200ms;
  // Both devices run on this computer: the loopback address is their only one.
  p.loopbackCandidates = true;
  return p;
}

// One device: its host, its hub and its transport; the STUN server reflects
// the loopback address, which is then its only candidate.
struct PunchDev {
  std::shared_ptr<const Identity> id;
  PunchHost host;
  std::shared_ptr<MemHub> hub;
  std::unique_ptr<UdpNet> u;

  PunchDev(uint8_t fill, uint8_t peerFill, const std::string& stun, PunchSettings p = quickPunch(),
      bool noBirthday = false, decltype(PunchDeps::dialTCP) dialTCP = {})
      : id(identityOf(fill)), host(id, {identityOf(peerFill)}), hub(std::make_shared<MemHub>(id->id)) {
    host.opts().anyPorts = true;
    host.opts().noBirthday = noBirthday;
    host.opts().stunServers = stun.empty() ? std::vector<std::string>{} : std::vector<std::string>{stun};
    // Every STUN server here answers, and its answer is a device's only
    // candidate: a loaded machine gets a long wait for it, as a probe that
    // came back empty leaves nothing to punch with.
    UdpSettings s;
    s.nat.stunRetry = 1s;
    s.nat.probeLimit = 30s;
    s.nat.resolve = [](const Context&, const std::string&, bool) { return std::vector<IPAddr>{}; };
    s.nat.addrs = [] { return std::vector<IfAddr>{}; };
    s.punch = std::move(p);
    PunchDeps deps;
    deps.hub = [h = hub] { return std::shared_ptr<Hub>(h); };
    deps.addrs = [] { return std::vector<IfAddr>{}; };
    deps.dialTCP = std::move(dialTCP);
    u = UdpNet::start(host, s, Clock::real(), deps).value();
  }
  std::vector<std::shared_ptr<QuicLink>> quicLinks() const {
    std::vector<std::shared_ptr<QuicLink>> out;
    for (const auto& l : host.links())
      if (auto q = std::dynamic_pointer_cast<QuicLink>(l); q && !q->Done().closed()) out.push_back(q);
    return out;
  }
};

void wire(PunchDev& a, PunchDev& b) {
  a.hub->connectTo(b.u.get());
  b.hub->connectTo(a.u.get());
}

std::string local(const UdpNet& u) { return "127.0.0.1:" + std::to_string(u.port()); }

IfAddr ifaddr(const std::string& text) {
  IfAddr a;
  auto ip = parseIP(text).value();
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMapped, kMapped + 12, ip.begin())) {
    a.family = AF_INET;
    std::copy(ip.begin() + 12, ip.end(), a.ip.begin());
  } else {
    a.family = AF_INET6;
    a.ip = ip;
  }
  return a;
}

size_t openFds() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The local ports of the UDP sockets this process holds open (ports freed by
// it may be taken by anyone else on a busy machine at once).
std::set<int> myUdpPorts() {
  std::set<std::string> inodes;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::string t = std::filesystem::read_symlink(e.path(), ec).string();
    if (t.starts_with("socket:[")) inodes.insert(t.substr(8, t.size() - 9));
  }
  std::set<int> out;
  for (const char* f : {"/proc/self/net/udp", "/proc/self/net/udp6"}) {
    std::istringstream in(readText(f));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream l(line);
      std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode;
      l >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode;
      if (inodes.contains(inode)) out.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
    }
  }
  return out;
}

bool portFree(int port) { return !myUdpPorts().contains(port); }

// A network namespace of the test's own, removed with the object; why()
// says why none could be made here.
class OwnNetns {
 public:
  explicit OwnNetns(const std::string& prefix) : name_(prefix + std::to_string(::getpid())) {
    if (::geteuid() != 0)
      why_ = "network namespaces need root";
    else if (sh("ip netns add " + name_).first != 0)
      why_ = "network namespaces cannot be made here";
  }
  ~OwnNetns() {
    if (why_.empty()) sh("ip netns del " + name_);
  }
  OwnNetns(const OwnNetns&) = delete;
  OwnNetns& operator=(const OwnNetns&) = delete;
  const std::string& name() const { return name_; }
  const std::string& why() const { return why_; }

 private:
  std::string name_, why_;
};

std::array<uint8_t, 8> sidOf(uint8_t fill) {
  std::array<uint8_t, 8> b{};
  b.fill(fill);
  return b;
}

}  // namespace

TEST(Punch, CandidatesComeInOrderAndPredictionFollowsASteadyStep) {
  NatInfo none;
  auto c = gatherCands({ifaddr("192.168.1.20"), ifaddr("2001:db8::5"), ifaddr("fe80::1"), ifaddr("127.0.0.1")},
                       47782, 47781, none, {{"198.51.100.9:40000", "map"}, {"198.51.100.9:40001", "tcpmap"}});
  EXPECT_EQ(c, (std::vector<Cand>{{"192.168.1.20:47782", CandType::Host},
                                  {"192.168.1.20:47781", CandType::Tcp},
                                  {"[2001:db8::5]:47782", CandType::V6},
                                  {"[2001:db8::5]:47781", CandType::Tcp},
                                  {"198.51.100.9:40000", CandType::Map},
                                  {"198.51.100.9:40001", CandType::TcpMap}}));

  struct Case {
    std::vector<int> ports;
    std::vector<int> want;
  };
  std::vector<int> every2;
  for (int j = 1; j <= 12; ++j) every2.push_back(30002 + 2 * j);
  for (const Case& k : {Case{{30000, 30002}, every2}, Case{{30000, 30020}, {}}, Case{{30002, 30000}, {}},
                        Case{{65530, 65532}, {65534}}, Case{{30000}, {}}}) {
    NatInfo hard{NatKind::Hard, "203.0.113.5", k.ports, {}, {}};
    std::vector<int> got;
    for (const Cand& p : gatherCands({}, 1, 0, hard, {}))
      if (p.type == CandType::Pred) got.push_back(UdpAddr::parse(p.addr)->port());
    EXPECT_EQ(got, k.want) << k.ports.front();
  }
}

// Signal, candidate and NAT types travel as their text both ways; what this
// device does not know reads as Other and is never taken for a known type.
TEST(Punch, SignalTypesTravelAsTheirText) {
  SigMsg m{SigType::Offer, "00000000000000a1", "k", {}, NatInfo{NatKind::Hard, "198.51.100.1", {1, 2}, {}, {}}};
  for (CandType t : {CandType::Host, CandType::V6, CandType::Tcp, CandType::Srflx, CandType::Map, CandType::TcpMap,
                     CandType::Pred})
    m.cands.push_back({"198.51.100.1:4000", t});
  std::string text = m.encode();
  EXPECT_EQ(text,
            R"({"t":"offer","sid":"00000000000000a1","key":"k","c":[{"a":"198.51.100.1:4000","t":"host"},)"
            R"({"a":"198.51.100.1:4000","t":"v6"},{"a":"198.51.100.1:4000","t":"tcp"},)"
            R"({"a":"198.51.100.1:4000","t":"srflx"},{"a":"198.51.100.1:4000","t":"map"},)"
            R"({"a":"198.51.100.1:4000","t":"tcpmap"},{"a":"198.51.100.1:4000","t":"pred"}],)"
            R"("nat":{"kind":"hard","public4":"198.51.100.1","ports":[1,2]}})");
  auto back = decodeSignal(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->type, SigType::Offer);
  EXPECT_EQ(back->cands, m.cands);
  ASSERT_TRUE(back->nat);
  EXPECT_EQ(back->nat->kind, NatKind::Hard);

  for (const char* t : {"offer", "answer", "go", "bday", ""}) EXPECT_EQ(sigTypeText(sigTypeFrom(t)), t);
  for (const char* k : {"unknown", "easy", "hard", "open", ""}) EXPECT_EQ(natKindText(natKindFrom(k)), k);
  auto odd = decodeSignal(R"({"t":"Offer","sid":"x","c":[{"a":"1.2.3.4:5","t":"relay"}],"nat":{"kind":"odd"}})");
  ASSERT_TRUE(odd) << odd.error().text();
  EXPECT_EQ(odd->type, SigType::Other);
  ASSERT_EQ(odd->cands.size(), 1u);
  EXPECT_EQ(odd->cands[0].type, CandType::Other);
  EXPECT_EQ(odd->nat->kind, NatKind::Other);
}

TEST(Punch, SignalRulesTable) {
  StunServer stun("127.0.0.1", StunServer::Mode::Reflect);
  PunchDev b(2, 1, stun.addr());
  const std::string from = identityOf(1)->id;
  LogCapture log;
  auto key = [](size_t n) { return base64UrlEncode(Bytes(n, 7)); };
  auto offer = [&](const std::string& sid, const std::string& k, size_t cands = 1) {
    SigMsg m{SigType::Offer, sid, k, {}, NatInfo{NatKind::Easy, "198.51.100.1", {4000, 4000}, {}, {}}};
    for (size_t i = 0; i < cands; ++i) m.cands.push_back({"198.51.100.1:" + std::to_string(4000 + i), CandType::Srflx});
    return m.encode();
  };
  auto answers = [&] {
    size_t n = 0;
    for (const auto& s : b.hub->sent()) n += s.find(R"("t":"answer")") != std::string::npos;
    return n;
  };

  b.u->onSignal(from, offer("0000000000000001", key(15)));
  EXPECT_FALSE(b.u->hasSession("0000000000000001"));
  EXPECT_FALSE(b.u->offeredWithin(from, 1min));

  b.u->onSignal(from, offer("0000000000000002", key(16)));
  EXPECT_TRUE(b.u->offeredWithin(from, 1min));
  EXPECT_TRUE(eventually([&] { return answers() == 1; }));
  b.u->onSignal(from, offer("0000000000000002", key(16)));  // the same offer again: no second session

  b.u->onSignal(from, offer("0000000000000003", key(32), 65));
  EXPECT_TRUE(eventually([&] { return log.has("dropped: <nil>"); }));
  EXPECT_FALSE(b.u->hasSession("0000000000000003"));
  b.u->onSignal(from, offer("zzzzzzzzzzzzzzzz", key(32)));
  EXPECT_FALSE(b.u->hasSession("zzzzzzzzzzzzzzzz"));
  b.u->onSignal(from, R"({"T":"offer","SID":"00000000000000)");
  EXPECT_TRUE(eventually([&] { return log.count("dropped:") == 2; }));
  // A type this device does not know is named in the log as it came.
  b.u->onSignal(from, R"({"t":"Later","sid":"0000000000000009"})");
  // A line break in the type (escaped in the JSON, so the message is valid)
  // stays escaped in the log and cannot start a forged line of its own.
  b.u->onSignal(from, R"({"t":"x\n2026/01/01 forged","sid":"0000000000000009"})");
  EXPECT_TRUE(eventually([&] { return log.has(R"(signal "Later" <- )") && log.has(R"(signal "x\n2026/01/01 forged" <- )"); }))
      << log.text();
  EXPECT_FALSE(log.has("\n2026/01/01 forged")) << log.text();

  // The newest offer of a device wins: the older responder session ends.
  EXPECT_TRUE(b.u->hasSession("0000000000000002"));
  b.u->onSignal(from, offer("0000000000000004", key(24)));
  EXPECT_TRUE(b.u->hasSession("0000000000000004"));
  EXPECT_FALSE(b.u->hasSession("0000000000000002"));
  EXPECT_TRUE(eventually([&] { return answers() == 2; }));

  // Answers reach only the session's own peer, and a full slot drops the next.
  auto s = std::make_shared<PunchSess>(*b.u, from, sidOf(0xab), Bytes(24, 1), true);
  b.u->addSession(s->sidStr(), s);
  auto answer = [&](const std::string& c) {
    return SigMsg{SigType::Answer, s->sidStr(), "", {{c, CandType::Srflx}}, std::nullopt}.encode();
  };
  b.u->onSignal(identityOf(3)->id, answer("198.51.100.3:1"));
  EXPECT_FALSE(s->answer.pending());
  b.u->onSignal(from, answer("198.51.100.1:1"));
  b.u->onSignal(from, answer("198.51.100.1:2"));
  auto got = s->answer.tryTake();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->cands.front().addr, "198.51.100.1:1");
  EXPECT_FALSE(s->answer.pending());
  s->finish();
  EXPECT_FALSE(b.u->hasSession(s->sidStr()));
  EXPECT_EQ(answers(), 2u);  // the repeated offer started no session of its own
}

TEST(Punch, ConnectLinksDirectlyAndOnlyTheInitiatorDials) {
  StunServer stun("127.0.0.1", StunServer::Mode::Reflect);
  PunchDev a(1, 2, stun.addr(), quickPunch(), true), b(2, 1, stun.addr(), quickPunch(), true);
  wire(a, b);
  LogCapture log;
  auto t0 = std::chrono::steady_clock::now();
  auto r = a.u->connect(Context().withTimeout(30s), b.id->id);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_TRUE(r) << r.error().text() << "\n" << log.text();
  std::printf("connect linked in %.2f s\n", took);
  ASSERT_TRUE(eventually([&] { return b.quicLinks().size() == 1; }));
  ASSERT_EQ(a.quicLinks().size(), 1u);
  EXPECT_FALSE(a.quicLinks()[0]->conn()->server());
  EXPECT_TRUE(b.quicLinks()[0]->conn()->server());
  EXPECT_EQ(a.quicLinks()[0]->ID(), b.quicLinks()[0]->ID());
  EXPECT_FALSE(log.has("QUIC to"));
}

TEST(Punch, PrimeLeavesWithTimeToLiveThreeAndPingsWithSixtyFour) {
  PunchDev a(1, 2, "");
  UniqueFd rx(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  int on = 1;
  ASSERT_EQ(::setsockopt(rx.get(), IPPROTO_IP, IP_RECVTTL, &on, sizeof on), 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(rx.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  socklen_t len = sizeof sin;
  ::getsockname(rx.get(), reinterpret_cast<sockaddr*>(&sin), &len);
  std::string target = "127.0.0.1:" + std::to_string(ntohs(sin.sin_port));

  auto s = std::make_shared<PunchSess>(*a.u, identityOf(2)->id, sidOf(1), Bytes(24, 1), true);
  // Only IP literals of UDP kinds are probed: a name is never looked up, TCP is dialled instead.
  s->setRemote({{"localhost:5000", CandType::Host}, {target, CandType::Tcp}, {target, CandType::Host}, {"0.0.0.0:9", CandType::Srflx}}, std::nullopt);
  ASSERT_EQ(s->udpTargets().size(), 1u);

  auto ttlOfNext = [&]() -> int {
    pollfd p{rx.get(), POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return -1;
    uint8_t buf[256];
    alignas(cmsghdr) char ctl[256];
    iovec iov{buf, sizeof buf};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
    if (::recvmsg(rx.get(), &m, 0) <= 0) return -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) return *reinterpret_cast<int*>(CMSG_DATA(c));
    return 0;
  };
  s->prime();
  EXPECT_EQ(ttlOfNext(), 3);
  EXPECT_EQ(ttlOfNext(), 3);
  s->pinger(Context(), 1ms);
  EXPECT_EQ(ttlOfNext(), 64);
  s->finish();
}

// A listed device's candidates that name this computer itself (loopback,
// unspecified) or no single computer (link-local, multicast) are neither
// probed nor dialled, whatever their kind; the session still follows the good
// ones, and the two devices then link by their real address. Runs in a
// network namespace of its own, where the devices' one address is not a
// loopback address.
TEST(Punch, CandidatesNamingThisComputerAreNeitherProbedNorDialled) {
  OwnNetns own("tdxc");
  if (!own.why().empty()) GTEST_SKIP() << own.why();
  const std::string& ns = own.name();
  for (const char* step : {"link set lo up", "link add v0 type veth peer name v1", "addr add 10.9.0.1/24 dev v0",
                                  "link set v0 up", "link set v1 up"})
    ASSERT_EQ(sh("ip -n " + ns + " " + std::string(step)).first, 0) << step;

  bool entered = inNamespace(ns, [&] {
    // Whatever reaches this computer's own addresses on this port lands here.
    UniqueFd own(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    int off = 0;
    ::setsockopt(own.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    ASSERT_EQ(::bind(own.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    socklen_t len = sizeof any;
    ::getsockname(own.get(), reinterpret_cast<sockaddr*>(&any), &len);
    const std::string p = std::to_string(ntohs(any.sin6_port));
    // The good UDP candidate: a socket on the namespace's real address.
    auto good = UdpSocket::openAt(UdpAddr(*parseIP("10.9.0.1"), 0)).value();
    const std::string goodUdp = "10.9.0.1:" + std::to_string(good->port());
    const std::string goodTcp = "10.9.0.1:7";

    std::mutex mu;
    std::vector<std::string> dialled;
    auto dial = [&](const std::string& a, const std::string&, Dur) -> Status {
      std::lock_guard lk(mu);
      dialled.push_back(a);
      return fail("connection refused");
    };
    PunchSettings set = quickPunch();
    set.loopbackCandidates = false;
    set.firstWait = 5s;
    set.pingFor = 5s;
    StunServer stun("10.9.0.1", StunServer::Mode::Reflect);
    PunchDev a(1, 2, stun.addr(), set, true), b(2, 1, stun.addr(), set, true, dial);
    wire(a, b);

    SigMsg offer{SigType::Offer, "00000000000000a1", base64UrlEncode(Bytes(24, 7)), {},
                 NatInfo{NatKind::Hard, "127.0.0.1", {4000, 4001}, {}, {}}};
    for (const char* bad : {"127.0.0.1", "127.0.0.2", "0.0.0.0", "169.254.1.1", "224.0.0.1", "255.255.255.255"})
      for (CandType kind : {CandType::Host, CandType::Srflx, CandType::Map, CandType::Pred, CandType::Tcp, CandType::TcpMap})
        offer.cands.push_back({std::string(bad) + ":" + p, kind});
    for (const char* bad : {"[::1]", "[::]", "[::ffff:127.0.0.1]", "[fe80::1]", "[ff02::1]"})
      for (CandType kind : {CandType::V6, CandType::Srflx, CandType::Tcp}) offer.cands.push_back({std::string(bad) + ":" + p, kind});
    offer.cands.push_back({goodUdp, CandType::Host});
    offer.cands.push_back({goodTcp, CandType::Tcp});
    b.u->onSignal(a.id->id, offer.encode());

    // The session reaches its good candidates, then ends without a link.
    pollfd pf{good->fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&pf, 1, 20000), 1) << "no probe reached the good candidate";
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lk(mu);
      return !dialled.empty();
    }));
    EXPECT_TRUE(eventually([&] { return !b.u->hasSession("00000000000000a1"); }, 30s));
    uint8_t buf[256];
    EXPECT_LT(::recv(own.get(), buf, sizeof buf, 0), 0) << "a probe went to this computer's own address";
    {
      std::lock_guard lk(mu);
      EXPECT_EQ(dialled, std::vector<std::string>{goodTcp});
    }

    // The honest way still links, by the address STUN saw.
    auto r = a.u->connect(Context().withTimeout(30s), b.id->id);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(eventually([&] { return b.quicLinks().size() == 1; }));
    EXPECT_TRUE(a.quicLinks()[0]->path().addr.starts_with("10.9.0.1:")) << a.quicLinks()[0]->path().addr;
  });
  ASSERT_TRUE(entered);
}

TEST(Punch, BirthdayWithForcedRolesLinksThroughTheClaimedSocket) {
  // The hard side's own probes go to a socket nobody reads (the lab's NATs
  // drop them by their time-to-live); the easy side's probes are steered to
  // the hard side's extra sockets.
  auto dead = UdpSocket::openAt(UdpAddr(*parseIP("127.0.0.1"), 0)).value();
  std::shared_ptr<PunchSess> hard;
  std::atomic<size_t> next{0};
  PunchSettings easySet = quickPunch();
  easySet.firstWait = easySet.pingFor = 200ms;
  // The extra sockets' ports first, then ports nobody listens on.
  std::vector<int> injected;
  easySet.bdayPort = [&]() -> int {
    if (injected.empty() && hard) injected = hard->extraPorts();
    size_t n = next++;
    return n < injected.size() ? injected[n] : dead->port() + 1 + int(n);
  };
  PunchSettings hardSet = quickPunch();
  hardSet.firstWait = hardSet.pingFor = 200ms;
  PunchDev a(1, 2, "", hardSet), b(2, 1, "", easySet);
  wire(a, b);
  LogCapture log;

  NatInfo hardNat{NatKind::Hard, "127.0.0.1", {1111, 2222}, {}, {}};
  NatInfo easyNat{NatKind::Easy, "127.0.0.1", {dead->port(), dead->port()}, {}, {}};
  Bytes key(24, 9);
  hard = std::make_shared<PunchSess>(*a.u, b.id->id, sidOf(5), key, true);
  auto easy = std::make_shared<PunchSess>(*b.u, a.id->id, sidOf(5), key, false);
  a.u->addSession(hard->sidStr(), hard);
  b.u->addSession(easy->sidStr(), easy);
  hard->setMine(hardNat);
  hard->setRemote({}, easyNat);
  easy->setMine(easyNat);
  easy->setRemote({}, hardNat);
  EXPECT_EQ(hard->birthdayRole(), "hard");
  EXPECT_EQ(easy->birthdayRole(), "easy");

  Context ctx = Context().withTimeout(60s);
  Status ra, rb;
  std::thread ta([&] { ra = hard->run(ctx); });
  std::thread tb([&] { rb = easy->run(ctx); });
  ta.join();
  tb.join();
  EXPECT_TRUE(ra) << (ra ? "" : ra.error().text()) << "\n" << log.text();
  EXPECT_TRUE(rb) << (rb ? "" : rb.error().text());
  EXPECT_EQ(log.count("got through from"), 1u) << log.text();
  EXPECT_TRUE(hard->claimed());
  ASSERT_EQ(b.quicLinks().size(), 1u);
  int claimedPort = b.quicLinks()[0]->conn()->remote().port();
  EXPECT_NE(claimedPort, a.u->port());
  EXPECT_FALSE(portFree(claimedPort));  // the claimed socket outlives the session as a listener
  hard->finish();
  easy->finish();
}

TEST(Punch, TwoProbesAtOnceClaimOnlyTheFirstAndFinishClosesEveryExtraSocket) {
  auto dead = UdpSocket::openAt(UdpAddr(*parseIP("127.0.0.1"), 0)).value();
  PunchDev a(1, 2, "");
  const std::string peer = identityOf(2)->id;
  Bytes key(24, 4);
  auto s = std::make_shared<PunchSess>(*a.u, peer, sidOf(6), key, true);
  s->setMine({NatKind::Hard, "127.0.0.1", {1, 2}, {}, {}});
  s->setRemote({}, NatInfo{NatKind::Easy, "127.0.0.1", {dead->port()}, {}, {}});
  LogCapture log;

  size_t before = openFds();
  ASSERT_TRUE(s->openBirthdaySockets());
  std::vector<int> ports = s->extraPorts();
  ASSERT_EQ(ports.size(), 16u);
  EXPECT_EQ(openFds(), before + 16);

  // A wrong MAC is dropped and the socket reads on; then two right probes at once.
  auto tx = UdpSocket::openAt(UdpAddr(*parseIP("127.0.0.1"), 0)).value();
  auto bad = makeProbe(kProbe, peer, Bytes(24, 5), sidOf(6));
  (void)tx->sendTo(bad.data(), bad.size(), UdpAddr(*parseIP("127.0.0.1"), ports[0]));
  auto good = makeProbe(kProbe, peer, key, sidOf(6));
  (void)tx->sendTo(good.data(), good.size(), UdpAddr(*parseIP("127.0.0.1"), ports[0]));
  (void)tx->sendTo(good.data(), good.size(), UdpAddr(*parseIP("127.0.0.1"), ports[1]));
  ASSERT_TRUE(eventually([&] { return s->claimed() && s->extraCount() == 0; }, 20s));
  EXPECT_TRUE(eventually([&] { return log.count("got through from") == 1; }));
  EXPECT_NE(log.text().find(":" + std::to_string(ports[0]) + " got through"), std::string::npos) << log.text();
  EXPECT_FALSE(portFree(ports[0]));
  // Both probes may be taken in one read: the second socket answers, finds the claim made, and closes.
  for (size_t i = 1; i < ports.size(); ++i) EXPECT_TRUE(eventually([&] { return portFree(ports[i]); })) << ports[i];
  // The claimed socket answered the probe that got through.
  pollfd p{tx->fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 10000), 1);

  // A second session: finish closes all of its extra sockets.
  auto s2 = std::make_shared<PunchSess>(*a.u, peer, sidOf(7), key, true);
  s2->setMine({NatKind::Hard, "127.0.0.1", {1, 2}, {}, {}});
  s2->setRemote({}, NatInfo{NatKind::Easy, "127.0.0.1", {dead->port()}, {}, {}});
  ASSERT_TRUE(s2->openBirthdaySockets());
  std::vector<int> ports2 = s2->extraPorts();
  s2->finish();
  s2->finish();
  std::set<int> held = myUdpPorts();
  for (int p2 : ports2) EXPECT_FALSE(held.contains(p2)) << p2;
  s->finish();
}

// The method opens no more sockets than its budget, goes on with those the
// system gave when it refuses one, and fails cleanly when it gives none.
// The partial case runs in a network namespace with 40 ports to give rather
// than under a descriptor limit: the threads the method starts then would
// meet a process with no descriptor left, where the sanitizer build's type
// checker, which reads through a pipe, reports false errors. The method's
// path is the same for either refusal.
TEST(Punch, BirthdaySocketsStayWithinTheDescriptorLimit) {
  OwnNetns own("tdxb");
  if (!own.why().empty()) GTEST_SKIP() << own.why();
  const std::string& ns = own.name();
  auto [rc, out] = sh("ip netns exec " + ns + " sysctl -w net.ipv4.ip_local_port_range='40000 40039'");
  ASSERT_EQ(rc, 0) << out;

  auto dead = UdpSocket::openAt(UdpAddr(*parseIP("127.0.0.1"), 0)).value();
  PunchSettings p = quickPunch();
  p.bdaySockets = 256;
  PunchDev a(1, 2, "", p);
  auto make = [&](uint8_t n) {
    auto s = std::make_shared<PunchSess>(*a.u, identityOf(2)->id, sidOf(n), Bytes(24, 4), true);
    s->setMine({NatKind::Hard, "127.0.0.1", {1, 2}, {}, {}});
    s->setRemote({}, NatInfo{NatKind::Easy, "127.0.0.1", {dead->port()}, {}, {}});
    return s;
  };
  size_t base = openFds();

  auto s = make(1);
  ASSERT_TRUE(s->openBirthdaySockets());
  EXPECT_EQ(s->extraCount(), 256u);  // never more than the budget
  s->finish();
  ASSERT_TRUE(eventually([&] { return openFds() == base; }));

  // The 41st socket is refused: the 40 opened take part, all on the
  // namespace's ports.
  auto s2 = make(2);
  Status r2 = fail("not run");
  ASSERT_TRUE(inNamespace(ns, [&] { r2 = s2->openBirthdaySockets(); }));
  EXPECT_TRUE(r2);
  EXPECT_EQ(s2->extraCount(), 40u);
  for (int port : s2->extraPorts()) EXPECT_TRUE(port >= 40000 && port <= 40039) << port;
  s2->finish();
  ASSERT_TRUE(eventually([&] { return openFds() == base; }));

  // Every descriptor below a lowered limit taken: no socket at all, and the
  // method fails cleanly without starting anything.
  auto s3 = make(3);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low{rlim_t(base + 200), old.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<UniqueFd> filler;
  for (;;) {
    UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!fd) break;
    filler.push_back(std::move(fd));
  }
  auto r3 = s3->openBirthdaySockets();
  filler.clear();
  ::setrlimit(RLIMIT_NOFILE, &old);
  s3->finish();
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().text(), "cannot open sockets");
  EXPECT_EQ(s3->extraCount(), 0u);
}

// 1,000 offers from one device in a blink, and one each from twenty more:
// the device keeps one responder that takes the newest offer, a few
// responders run in all, the rest are dropped with one log line, and the
// device still links directly afterwards.
TEST(Punch, AFloodOfOffersKeepsOneResponderPerDeviceAndFewInAll) {
  StunServer stun("127.0.0.1", StunServer::Mode::Reflect);
  PunchDev a(1, 2, stun.addr(), quickPunch(), true), b(2, 1, stun.addr(), quickPunch(), true);
  wire(a, b);
  LogCapture log;
  const std::string key = base64UrlEncode(Bytes(24, 7));
  auto offer = [&](uint32_t n) {
    SigMsg m{SigType::Offer, fmt::format("{:016x}", n), key, {{"198.51.100.1:4000", CandType::Srflx}},
             NatInfo{NatKind::Easy, "198.51.100.1", {4000, 4000}, {}, {}}};
    return m.encode();
  };
  const size_t cap = quickPunch().responders;
  Usage before = usageOf();
  PeakUsage peak;
  for (uint32_t n = 1; n <= 1000; ++n) b.u->onSignal(a.id->id, offer(n));
  for (uint32_t i = 0; i < 20; ++i) b.u->onSignal(identityOf(uint8_t(100 + i))->id, offer(5000 + i));
  // The newest offer of the device stands; the sessions of older ones ended.
  EXPECT_TRUE(b.u->hasSession(fmt::format("{:016x}", 1000)));
  for (uint32_t n : {1u, 2u, 500u, 999u}) EXPECT_FALSE(b.u->hasSession(fmt::format("{:016x}", n))) << n;
  size_t others = 0;
  for (uint32_t i = 0; i < 20; ++i) others += b.u->hasSession(fmt::format("{:016x}", 5000 + i));
  EXPECT_EQ(others, cap - 1);
  EXPECT_EQ(log.count("too many offers being answered, offers dropped"), 1u) << log.text();
  // Its responder answers the newest offer.
  EXPECT_TRUE(eventually([&] {
    for (const auto& s : b.hub->sent())
      if (s.find(R"("t":"answer")") != std::string::npos && s.find(fmt::format("{:016x}", 1000)) != std::string::npos)
        return true;
    return false;
  }));

  // The honest path: A's own offer replaces its last one and links.
  auto r = a.u->connect(Context().withTimeout(60s), b.id->id);
  ASSERT_TRUE(r) << r.error().text() << "\n" << log.text();
  ASSERT_TRUE(eventually([&] { return b.quicLinks().size() == 1; }));
  Usage most = peak.stop();
  std::printf("at the peak: %s\n", usageChange(before, most).c_str());
  // A responder holds its task, a pinger and a short TCP step at most; the
  // link adds its own few. Unbounded, the offers made about 1,000 threads.
  EXPECT_LE(most.threads, before.threads + 4 * cap + 16) << before.threads;
  EXPECT_LE(most.fds, before.fds + 32) << before.fds;
  EXPECT_LT(most.heapKiB, before.heapKiB + 64 * 1024) << before.heapKiB;
}
