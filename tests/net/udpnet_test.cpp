// The UDP transport: its port and fallbacks, QUIC links handed to the host
// from dials and from the listener, relay-only refusals, the probe format,
// and the sorting of datagrams that are not QUIC into STUN answers and
// probes, also while bulk QUIC traffic runs on the same socket.
#include "core/net/udp/udpnet.h"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/net/udp/qstream.h"
#include "tests/support/fakehost.h"
#include "tests/support/netns.h"
#include "tests/support/stunserver.h"
#include "tests/support/testutil.h"

using namespace tdx;
using tdx::test::eventually;
using tdx::test::FakeHost;
using tdx::test::identityOf;

namespace {

UdpSettings quick() {
  UdpSettings s;
  s.nat.stunRetry = 100ms;
  // Every STUN server here answers: a query asks again until its answer
  // comes or its context ends, as a loaded machine may take longer than
  // three sends to read the answer behind what else the socket holds.
  s.nat.stunSends = 1000;
  s.nat.resolve = [](const Context&, const std::string&, bool) { return std::vector<IPAddr>{}; };
  return s;
}

std::unique_ptr<UdpNet> start(FakeHost& h, int port = 0) {
  h.opts().udpPort = port;
  h.opts().anyPorts = port == 0;
  h.opts().stunServers = std::vector<std::string>{};
  auto u = UdpNet::start(h, quick(), Clock::real());
  EXPECT_TRUE(u) << (u ? "" : u.error().text());
  return u ? std::move(*u) : nullptr;
}

std::string localOf(const UdpNet& u) { return "127.0.0.1:" + std::to_string(u.port()); }

// Records what reaches it as one session's probes.
class KeyedSession : public ProbeSession {
 public:
  KeyedSession(std::string peer, Bytes key) : peer_(std::move(peer)), key_(std::move(key)) {}
  std::string peer() const override { return peer_; }
  bool checkMAC(const Probe& p) const override {
    auto want = makeProbe(p.kind, p.device, key_, sid(p.sid));
    return std::equal(p.mac.begin(), p.mac.end(), want.end() - 16);
  }
  void onProbe(const Probe& p, const UdpAddr& from, QuicTransport&) override {
    std::lock_guard lk(mu_);
    seen_.push_back(std::to_string(p.kind) + " " + from.text());
  }
  std::vector<std::string> seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  static std::array<uint8_t, 8> sid(const std::string& hex) {
    std::array<uint8_t, 8> out{};
    for (size_t i = 0; i < 8; ++i) out[i] = uint8_t(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return out;
  }

 private:
  std::string peer_;
  Bytes key_;
  mutable std::mutex mu_;  // guards seen_
  std::vector<std::string> seen_;
};

// Sends 40 whole segments and a short one from one socket to another and
// reads them back as datagrams (a coalesced receive split by its segment
// size); empty when every datagram arrived whole and in order.
std::string segmentsArrive(UdpSocket& from, UdpSocket& to, const UdpAddr& dest, size_t seg) {
  std::vector<uint8_t> data(seg * 40 + 77);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + i / seg);
  if (auto st = from.sendSegments(data.data(), data.size(), seg, dest); !st) return st.error().text();
  std::vector<std::vector<uint8_t>> got;
  size_t bytes = 0;
  auto end = std::chrono::steady_clock::now() + 20s;
  while (bytes < data.size() && std::chrono::steady_clock::now() < end) {
    pollfd p{to.fd(), POLLIN, 0};
    ::poll(&p, 1, 100);
    auto batch = to.receive();
    if (!batch) return batch.error().text();
    for (const RecvSlot& r : *batch) {
      if (r.truncated) return "a truncated datagram";
      size_t step = r.segment ? r.segment : r.len;
      for (size_t off = 0; off < r.len; off += step) {
        got.emplace_back(r.data + off, r.data + std::min(r.len, off + step));
        bytes += got.back().size();
      }
    }
  }
  if (got.size() != 41) return std::to_string(got.size()) + " datagrams";
  std::vector<uint8_t> joined;
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i].size() != (i < 40 ? seg : 77)) return "datagram " + std::to_string(i) + " of " + std::to_string(got[i].size());
    joined.insert(joined.end(), got[i].begin(), got[i].end());
  }
  return joined == data ? "" : "bytes differ";
}

}  // namespace

TEST(UdpNet, PortFallsBackWhenTaken) {
  // Whatever other processes hold, the transport never lands on a taken port.
  auto inRange = [](int p) { return p >= 47782 && p <= 47789; };
  std::vector<std::unique_ptr<UdpSocket>> held;
  held.push_back(listenUDP(47782).value());
  auto next = listenUDP(47782).value();
  EXPECT_NE(next->port(), held[0]->port());
  if (held[0]->port() == 47782 && inRange(next->port())) EXPECT_GE(next->port(), 47783);
  for (int p = 47782; p <= 47789; ++p)
    if (auto s = UdpSocket::open(p, true)) held.push_back(std::move(*s));
  auto last = listenUDP(47782).value();
  EXPECT_FALSE(inRange(last->port())) << last->port();
  auto other = listenUDP(held.back()->port()).value();
  EXPECT_NE(other->port(), held.back()->port());

  FakeHost h(identityOf(1), {});
  auto t = start(h);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->String(), "udp :" + std::to_string(t->port()));
}

TEST(UdpNet, DialledAndAcceptedLinksReachBothHosts) {
  auto a = identityOf(1), b = identityOf(2);
  FakeHost ha(a, {b}), hb(b, {a});
  auto ua = start(ha), ub = start(hb);
  ASSERT_TRUE(ua && ub);
  ASSERT_TRUE(ua->dialQUIC(localOf(*ub), b->id));
  ASSERT_EQ(ha.links().size(), 1u);
  ASSERT_TRUE(eventually([&] { return hb.links().size() == 1; }));
  auto la = ha.links()[0], lb = hb.links()[0];
  EXPECT_EQ(la->ID(), lb->ID());
  EXPECT_EQ(la->Peer(), b->id);
  EXPECT_EQ(lb->Peer(), a->id);
  EXPECT_EQ(la->path().String(), "lan quic " + localOf(*ub));
  EXPECT_EQ(lb->path().String(), "lan quic " + localOf(*ua));

  auto s = la->Open(Context().withTimeout(5s)).value();
  ASSERT_TRUE(s->write("ping", 4));
  auto r = lb->Accept(Context().withTimeout(5s)).value();
  char buf[4];
  ASSERT_TRUE(readFull(*r, buf, 4));
  EXPECT_EQ(std::string(buf, 4), "ping");

  // Dial errors come back as they are; nothing reaches the host.
  auto wrong = ua->dialQUIC(localOf(*ub), identityOf(3)->id);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "expected device " + identityOf(3)->id + ", got " + b->id);
  EXPECT_FALSE(ua->dialQUIC("localhost:" + std::to_string(ub->port()), b->id));
  EXPECT_EQ(ha.links().size(), 1u);

  la->Close();
  EXPECT_TRUE(lb->Done().waitFor(10s));
}

TEST(UdpNet, RelayOnlyTurnsIncomingLinksAway) {
  auto a = identityOf(1), b = identityOf(2);
  FakeHost ha(a, {b}), hb(b, {a});
  hb.opts().forceRelayOnly = true;
  auto ua = start(ha), ub = start(hb);
  ASSERT_TRUE(ua && ub);
  // The handshake finishes, so the dialler has its link, which then ends with code 0.
  ASSERT_TRUE(ua->dialQUIC(localOf(*ub), b->id));
  auto la = ha.links().at(0);
  ASSERT_TRUE(la->Done().waitFor(10s));
  auto* q = dynamic_cast<QuicLink*>(la.get());
  ASSERT_TRUE(q);
  EXPECT_EQ(q->conn()->peerCloseCode(), 0u);
  EXPECT_TRUE(hb.links().empty());
}

TEST(UdpNet, ProbesHaveOneExactLayout) {
  Bytes key(32, 7);
  std::array<uint8_t, 8> sid = {1, 2, 3, 4, 5, 6, 7, 0xab};
  auto p = makeProbe(kProbe, "abcdefghijklmnop", key, sid);
  ASSERT_EQ(p.size(), 46u);
  EXPECT_EQ(p[0], 0x1E);
  auto parsed = parseProbe(p.data(), p.size());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->kind, kProbe);
  EXPECT_EQ(parsed->sid, "01020304050607ab");
  EXPECT_EQ(parsed->device, "abcdefghijklmnop");
  EXPECT_EQ(parsed->signedBytes.size(), 30u);

  auto bad = p;
  bad[13] = 17;  // says 17, is 16
  EXPECT_FALSE(parseProbe(bad.data(), bad.size()));
  std::string long65(65, 'x');
  auto p65 = makeProbe(kProbe, long65, key, sid);
  ASSERT_EQ(p65.size(), 95u);
  EXPECT_FALSE(parseProbe(p65.data(), p65.size()));
  EXPECT_TRUE(parseProbe(makeProbe(kProbeAnswer, std::string(64, 'x'), key, sid).data(), 94));
  EXPECT_FALSE(parseProbe(p.data(), 29));
}

TEST(UdpNet, ProbesReachTheirSessionOnly) {
  FakeHost h(identityOf(1), {});
  auto u = start(h);
  ASSERT_TRUE(u);
  Bytes key(32, 9);
  std::array<uint8_t, 8> sid = {9, 9, 9, 9, 9, 9, 9, 9};
  auto s = std::make_shared<KeyedSession>("peerpeerpeerpeer", key);
  u->addSession("0909090909090909", s);

  auto sendFrom = [&](const std::vector<uint8_t>& d, const UdpAddr& from) {
    u->handlePacket(d.data(), d.size(), from, u->transport());
  };
  auto send = [&](const std::vector<uint8_t>& d, const char* from) { sendFrom(d, *UdpAddr::parse(from)); };
  // An IPv4 sender as the dual-stack socket reports it: IPv4-mapped IPv6.
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  mapped.sin6_port = htons(5000);
  inet_pton(AF_INET6, "::ffff:198.51.100.4", &mapped.sin6_addr);
  UdpAddr mappedFrom(reinterpret_cast<sockaddr*>(&mapped), sizeof mapped);
  ASSERT_EQ(mappedFrom.family(), AF_INET6);
  sendFrom(makeProbe(kProbe, "peerpeerpeerpeer", key, sid), mappedFrom);
  send(makeProbe(kProbeAnswer, "peerpeerpeerpeer", key, sid), "[2001:db8::4]:5001");
  send(makeProbe(kProbe, "peerpeerpeerpeer", Bytes(32, 1), sid), "198.51.100.4:5000");  // wrong key
  send(makeProbe(kProbe, "otherotherothero", key, sid), "198.51.100.4:5000");           // another device
  send(makeProbe(kProbe, "peerpeerpeerpeer", key, {1, 1, 1, 1, 1, 1, 1, 1}), "198.51.100.4:5000");
  EXPECT_EQ(s->seen(), (std::vector<std::string>{"1 198.51.100.4:5000", "2 [2001:db8::4]:5001"}));
  u->removeSession("0909090909090909");
  send(makeProbe(kProbe, "peerpeerpeerpeer", key, sid), "198.51.100.4:5000");
  EXPECT_EQ(s->seen().size(), 2u);
}

TEST(UdpNet, StunAndProbesArriveDuringBulkQuic) {
  auto a = identityOf(1), b = identityOf(2);
  FakeHost ha(a, {b}), hb(b, {a});
  auto ua = start(ha), ub = start(hb);
  ASSERT_TRUE(ua && ub);
  ASSERT_TRUE(ua->dialQUIC(localOf(*ub), b->id));
  ASSERT_TRUE(eventually([&] { return hb.links().size() == 1; }));
  auto out = ha.links()[0]->Open(Context().withTimeout(5s)).value();
  ASSERT_TRUE(out->write("x", 1));
  auto in = hb.links()[0]->Accept(Context().withTimeout(5s)).value();
  char c;
  ASSERT_TRUE(readFull(*in, &c, 1));
  std::string bulk = "not run";
  std::thread t([&] { bulk = test::pump(*out, *in, size_t(48) << 20, 5); });

  test::StunServer stun("127.0.0.1", test::StunServer::Mode::Reflect);
  Bytes key(32, 3);
  std::array<uint8_t, 8> sid = {3, 3, 3, 3, 3, 3, 3, 3};
  auto s = std::make_shared<KeyedSession>(a->id, key);
  ub->addSession("0303030303030303", s);
  int stunOk = 0;
  for (int i = 0; i < 10; ++i) {
    auto r = ub->stunQuery(Context().withTimeout(5s), *UdpAddr::parse(stun.addr()));
    if (r && r->text() == localOf(*ub)) ++stunOk;
    // Probes go out from a's shared socket, as a punch session sends them; a lost one is sent again.
    auto p = makeProbe(kProbe, a->id, key, sid);
    size_t before = s->seen().size();
    for (int k = 0; k < 50 && s->seen().size() == before; ++k) {
      ASSERT_TRUE(ua->writeTo(p.data(), p.size(), *UdpAddr::parse(localOf(*ub))));
      eventually([&] { return s->seen().size() > before; }, 100ms);
    }
  }
  t.join();
  EXPECT_EQ(bulk, "");
  EXPECT_EQ(stunOk, 10);
  auto seen = s->seen();
  ASSERT_GE(seen.size(), 10u);
  EXPECT_EQ(seen[0], "1 " + localOf(*ua));
}

TEST(UdpNet, RandomDatagramsOnTheWireNeitherCrashNorStallTheSocket) {
  // Datagrams of every length up to beyond one receive slot, random bytes,
  // with the first byte below 0x40 (the read loop's), with QUIC's long and
  // short header bits, with the STUN cookie, and with the probe magic: sent
  // to a transport that holds a link. Afterwards the link carries a stream,
  // a STUN answer and a probe still reach their waiters, and a new dial works.
  auto a = identityOf(1), b = identityOf(2);
  FakeHost ha(a, {b}), hb(b, {a});
  auto ua = start(ha), ub = start(hb);
  ASSERT_TRUE(ua && ub);
  ASSERT_TRUE(ua->dialQUIC(localOf(*ub), b->id));
  ASSERT_TRUE(eventually([&] { return hb.links().size() == 1; }));

  auto junk = UdpSocket::open(0, false).value();
  const UdpAddr to = *UdpAddr::parse(localOf(*ub));
  std::vector<uint8_t> d;
  for (size_t n = 0; n <= 4200; n += (n < 64 ? 1 : 37)) {
    for (int variant = 0; variant < 5; ++variant) {
      d.resize(n);
      if (n) gnutls_rnd(GNUTLS_RND_NONCE, d.data(), n);
      if (n >= 1 && variant == 0) d[0] &= 0x3f;
      if (n >= 1 && variant == 1) d[0] |= 0xc0;  // a long header
      if (n >= 1 && variant == 2) d[0] = uint8_t((d[0] & 0x3f) | 0x40);  // a short header
      if (n >= 8 && variant == 3) {
        d[0] = 0x01;
        d[1] = 0x01;
        std::memcpy(d.data() + 4, "\x21\x12\xA4\x42", 4);
      }
      if (n >= 14 && variant == 4) {
        std::memcpy(d.data(), "\x1ETDX", 4);
        d[13] = uint8_t(n >= 30 ? n - 30 : d[13]);
      }
      (void)junk->sendTo(d.data(), d.size(), to);
    }
  }

  auto out = ha.links()[0]->Open(Context().withTimeout(10s));
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_TRUE((*out)->write("after", 5));
  auto in = hb.links()[0]->Accept(Context().withTimeout(10s));
  ASSERT_TRUE(in) << in.error().text();
  char buf[5];
  ASSERT_TRUE(readFull(**in, buf, 5));
  EXPECT_EQ(std::string(buf, 5), "after");

  test::StunServer stun("127.0.0.1", test::StunServer::Mode::Reflect);
  auto r = ub->stunQuery(Context().withTimeout(10s), *UdpAddr::parse(stun.addr()));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->text(), localOf(*ub));

  Bytes key(32, 5);
  auto s = std::make_shared<KeyedSession>(a->id, key);
  ub->addSession("0505050505050505", s);
  auto p = makeProbe(kProbe, a->id, key, {5, 5, 5, 5, 5, 5, 5, 5});
  for (int k = 0; k < 50 && s->seen().empty(); ++k) {
    ASSERT_TRUE(ua->writeTo(p.data(), p.size(), to));
    eventually([&] { return !s->seen().empty(); }, 100ms);
  }
  EXPECT_EQ(s->seen(), std::vector<std::string>{"1 " + localOf(*ua)});

  EXPECT_TRUE(ua->dialQUIC(localOf(*ub), b->id));
  EXPECT_TRUE(eventually([&] { return hb.links().size() == 2; }));
}

TEST(UdpNet, SegmentedSendsArriveWholeWithTheKernelsOffloadAndWithout) {
  // On loopback the kernel takes the segments in one call where it can, and
  // the receiver may be handed them coalesced.
  auto from = UdpSocket::open(0, true).value();
  auto to = UdpSocket::openAt(UdpAddr(*parseIP("127.0.0.1"), 0)).value();
  EXPECT_EQ(segmentsArrive(*from, *to, *UdpAddr::parse(to->localAddr()), 1200), "");

  // A path whose MTU is below the segment size refuses segmentation: the
  // batch goes as separate datagrams (fragmented on the way), and later
  // batches to that path as well.
  test::NetPair net;
  if (!net.why().empty()) GTEST_SKIP() << "network namespaces cannot be made here (" << net.why() << ")";
  ASSERT_EQ(test::sh("ip -n " + net.a() + " link set va mtu 1200").first, 0);
  std::unique_ptr<UdpSocket> sender, receiver;
  ASSERT_TRUE(test::inNamespace(net.a(), [&] { sender = UdpSocket::open(0, true).value(); }));
  ASSERT_TRUE(test::inNamespace(net.b(), [&] { receiver = UdpSocket::openAt(UdpAddr(*parseIP("10.231.0.2"), 0)).value(); }));
  const UdpAddr dest = *UdpAddr::parse(receiver->localAddr());
  const bool offload = sender->segmentOffload();
  EXPECT_EQ(segmentsArrive(*sender, *receiver, dest, 1200), "");
  EXPECT_EQ(segmentsArrive(*sender, *receiver, dest, 1200), "");
  // One path's MTU does not turn the offload off for the socket's other paths.
  EXPECT_EQ(sender->segmentOffload(), offload);
  // Segments that fit the path still go as they are.
  EXPECT_EQ(segmentsArrive(*sender, *receiver, dest, 1100), "");
}
