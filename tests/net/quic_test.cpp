// QUIC on sockets this program owns: two transports on loopback (IPv4 and
// IPv6) link, carry many streams and bulk data, refuse the wrong peers,
// close with application codes, time out, and pass every datagram that is
// not QUIC to their own reader while QUIC runs.
#include "core/net/udp/quic.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "core/net/udp/qstream.h"
#include "core/net/udp/socket.h"
#include "tests/support/testutil.h"

using namespace tdx;
using tdx::test::eventually;
using tdx::test::identityOf;
using tdx::test::pump;

namespace {

TrustFunc quicTrusts(std::vector<std::shared_ptr<const Identity>> who) {
  return [who](const std::string& id, const Bytes& pub) {
    for (auto& w : who)
      if (id == w->id && pub == Bytes(w->pub.begin(), w->pub.end())) return true;
    return false;
  };
}

std::shared_ptr<QuicTransport> transport(std::shared_ptr<const Identity> self, TrustFunc trust,
                                         QuicSettings s = {}) {
  auto sock = UdpSocket::open(0, true);
  EXPECT_TRUE(sock) << (sock ? "" : sock.error().text());
  return QuicTransport::start(std::move(*sock), std::move(self), std::move(trust), s).value();
}

UdpAddr at(const std::string& host, int port) {
  return *UdpAddr::parse(host.find(':') != std::string::npos ? "[" + host + "]:" + std::to_string(port)
                                                              : host + ":" + std::to_string(port));
}

// Two devices' transports; a dials b, b listens.
struct Pair {
  std::shared_ptr<const Identity> a = identityOf(1), b = identityOf(2);
  std::shared_ptr<QuicTransport> ta, tb;
  std::shared_ptr<QuicConn> ca, cb;

  explicit Pair(const std::string& host, QuicSettings s = {}) {
    ta = transport(a, quicTrusts({b}), s);
    tb = transport(b, quicTrusts({a}), s);
    tb->listen();
    auto d = ta->dial(at(host, tb->port()), b->id, Context().withTimeout(10s));
    EXPECT_TRUE(d) << (d ? "" : d.error().text());
    if (d) ca = *d;
    auto acc = tb->accept(Context().withTimeout(10s));
    EXPECT_TRUE(acc) << (acc ? "" : acc.error().text());
    if (acc) cb = *acc;
  }
};

// A stream that a opens and b accepts; one byte through it lets b see it.
std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>> streamPair(QuicConn& a, QuicConn& b) {
  auto out = a.openStream(Context().withTimeout(10s)).value();
  EXPECT_TRUE(out->write("x", 1));
  auto in = b.acceptStream(Context().withTimeout(10s)).value();
  char c;
  EXPECT_TRUE(readFull(*in, &c, 1));
  return {std::move(out), std::move(in)};
}

class QuicLoopback : public ::testing::TestWithParam<std::string> {};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Hosts, QuicLoopback, ::testing::Values("127.0.0.1", "::1"));

TEST_P(QuicLoopback, LinksWithEqualIdsAndCarriesFiftyStreamsAtOnce) {
  Pair p(GetParam());
  ASSERT_TRUE(p.ca && p.cb);
  EXPECT_EQ(p.ca->linkID().size(), 16u);
  EXPECT_EQ(p.ca->linkID(), p.cb->linkID());
  EXPECT_EQ(p.ca->peer().value(), p.b->id);
  EXPECT_EQ(p.cb->peer().value(), p.a->id);
  EXPECT_EQ(normAddr(p.cb->remote()).ipText(), GetParam());

  // Each side opens 25 streams and the other echoes them; all 50 run at once.
  auto echo = [](std::shared_ptr<QuicConn> c, int n) {
    std::vector<std::thread> ts;
    for (int i = 0; i < n; ++i) {
      auto s = c->acceptStream(Context().withTimeout(20s));
      if (!s) return;
      ts.emplace_back([s = std::move(*s)]() mutable {
        std::vector<uint8_t> buf(4096);
        for (;;) {
          auto r = s->read(buf.data(), buf.size());
          if (!r || *r == 0) break;
          if (!s->write(buf.data(), *r)) break;
        }
        s->close();
      });
    }
    for (auto& t : ts) t.join();
  };
  auto ask = [](std::shared_ptr<QuicConn> c, int n, std::atomic<int>& ok) {
    std::vector<std::thread> ts;
    for (int i = 0; i < n; ++i) {
      ts.emplace_back([c, i, &ok] {
        auto s = c->openStream(Context().withTimeout(20s));
        if (!s) return;
        std::vector<uint8_t> msg(100'000 + i);
        for (size_t k = 0; k < msg.size(); ++k) msg[k] = uint8_t(k * 31 + i);
        std::thread w([&] { (void)(*s)->write(msg.data(), msg.size()); });
        std::vector<uint8_t> back(msg.size());
        Status got = readFull(**s, back.data(), back.size());
        w.join();
        if (got && back == msg) ++ok;
        (*s)->close();
      });
    }
    for (auto& t : ts) t.join();
  };
  std::atomic<int> okA{0}, okB{0};
  std::thread e1([&] { echo(p.cb, 25); });
  std::thread e2([&] { echo(p.ca, 25); });
  std::thread a1([&] { ask(p.ca, 25, okA); });
  std::thread a2([&] { ask(p.cb, 25, okB); });
  a1.join();
  a2.join();
  e1.join();
  e2.join();
  EXPECT_EQ(okA.load(), 25);
  EXPECT_EQ(okB.load(), 25);
}

TEST_P(QuicLoopback, BulkThroughOneStreamAndAllBytesBeforeTheEnd) {
  Pair p(GetParam());
  ASSERT_TRUE(p.ca && p.cb);
  auto [out, in] = streamPair(*p.ca, *p.cb);
  EXPECT_EQ(pump(*out, *in, size_t(64) << 20, 3), "");

  // A write followed at once by close: every byte arrives, then the end.
  auto out2 = p.cb->openStream(Context().withTimeout(10s)).value();
  const size_t total = 10'000'000;
  std::thread writer([&] {
    std::vector<uint8_t> buf(total);
    for (size_t i = 0; i < total; ++i) buf[i] = uint8_t(i * 13);
    EXPECT_TRUE(out2->write(buf.data(), buf.size()));
    out2->close();
  });
  auto in2 = p.ca->acceptStream(Context().withTimeout(10s)).value();
  std::vector<uint8_t> buf(65536);
  size_t got = 0;
  bool same = true;
  for (;;) {
    auto r = in2->read(buf.data(), buf.size());
    ASSERT_TRUE(r) << r.error().text();
    if (*r == 0) break;
    for (size_t i = 0; i < *r; ++i) same = same && buf[i] == uint8_t((got + i) * 13);
    got += *r;
  }
  writer.join();
  EXPECT_EQ(got, total);
  EXPECT_TRUE(same);
}

TEST(Quic, PeerChecksRefuseTheWrongDevice) {
  auto a = identityOf(1), b = identityOf(2), c = identityOf(3);
  auto ta = transport(a, quicTrusts({b, c}));
  auto tb = transport(b, quicTrusts({a}));
  tb->listen();
  // Dialling b while expecting c.
  auto d = ta->dial(at("127.0.0.1", tb->port()), c->id, Context().withTimeout(10s));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "expected device " + c->id + ", got " + b->id);

  // A device that b does not trust is turned away in the handshake.
  auto tc = transport(c, quicTrusts({b}));
  auto e = tc->dial(at("127.0.0.1", tb->port()), b->id, Context().withTimeout(10s));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "peer refused the handshake: Certificate is bad");
  EXPECT_FALSE(tb->accept(Context().withTimeout(200ms)));
}

TEST(Quic, CloseCodesReachThePeer) {
  for (uint64_t code : {0, 1}) {
    Pair p("127.0.0.1");
    ASSERT_TRUE(p.ca && p.cb);
    p.cb->close(code);
    EXPECT_TRUE(p.cb->done().closed());
    EXPECT_TRUE(p.ca->done().waitFor(10s));
    EXPECT_EQ(p.ca->peerCloseCode(), code);
    EXPECT_EQ(p.ca->endError().text(), "connection closed by peer with code " + std::to_string(code));
    auto s = p.ca->openStream(Context().withTimeout(1s));
    EXPECT_FALSE(s);
  }
}

TEST(Quic, OpenWaitsWhileThePeersStreamLimitIsUsedUp) {
  QuicSettings s;
  s.maxIncomingStreams = 2;
  Pair p("127.0.0.1", s);
  ASSERT_TRUE(p.ca && p.cb);
  auto s1 = p.ca->openStream(Context().withTimeout(5s)).value();
  auto s2 = p.ca->openStream(Context().withTimeout(5s)).value();
  ASSERT_TRUE(s1->write("1", 1) && s2->write("2", 1));
  auto third = p.ca->openStream(Context().withTimeout(300ms));
  ASSERT_FALSE(third);
  EXPECT_TRUE(third.error().is(Kind::Timeout));

  // Both ends close the first stream: a third may open.
  auto r1 = p.cb->acceptStream(Context().withTimeout(5s)).value();
  s1->close();
  char c;
  EXPECT_TRUE(readFull(*r1, &c, 1));
  EXPECT_EQ(r1->read(&c, 1).value(), 0u);
  r1->close();
  auto later = p.ca->openStream(Context().withTimeout(10s));
  EXPECT_TRUE(later) << later.error().text();
}

TEST(Quic, OneSourceCannotTakeEveryHandshakePlace) {
  QuicSettings s;
  s.maxHandshakes = 4;
  s.maxHandshakesPerSource = 2;
  s.handshakeTimeout = 60s;  // the stranger's handshakes stay open for the whole test
  auto a = identityOf(1), b = identityOf(2);
  auto tb = transport(b, quicTrusts({a}), s);
  tb->listen();

  // Six first packets of dials that never go on, caught at a silent socket:
  // replayed from 127.0.0.2, each starts a handshake that never finishes.
  auto sink = UdpSocket::openAt(UdpAddr(*parseIP("127.0.0.1"), 0)).value();
  auto td = transport(identityOf(3), quicTrusts({b}));
  std::map<std::string, std::vector<uint8_t>> initials;  // by destination connection ID
  auto idOf = [](const uint8_t* d, size_t n) {
    return n > 6 && size_t(6 + d[5]) <= n ? std::string(d + 6, d + 6 + d[5]) : std::string();
  };
  for (int i = 0; initials.size() < 6 && i < 50; ++i) {
    (void)td->dial(*UdpAddr::parse(sink->localAddr()), b->id, Context().withTimeout(100ms));
    for (bool more = true; more;) {
      auto got = sink->receive();
      more = got && !got->empty();
      if (!more) break;
      for (const RecvSlot& r : *got)
        if (r.len >= 1200 && (r.data[0] & 0xf0) == 0xc0) initials.try_emplace(idOf(r.data, r.len), r.data, r.data + r.len);
    }
  }
  ASSERT_EQ(initials.size(), 6u);
  auto stranger = UdpSocket::openAt(UdpAddr(*parseIP("127.0.0.2"), 0)).value();
  for (auto& [id, d] : initials) ASSERT_TRUE(stranger->sendTo(d.data(), d.size(), at("127.0.0.1", tb->port())));

  // A device from another address still links: the stranger holds two places of four.
  auto ta = transport(a, quicTrusts({b}), s);
  auto d = ta->dial(at("127.0.0.1", tb->port()), b->id, Context().withTimeout(10s));
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_TRUE(tb->accept(Context().withTimeout(10s)));

  // The stranger's datagrams were queued before the device's, so every one
  // was seen by now; answers went to two of its handshakes only.
  std::set<std::string> answered;
  for (bool more = true; more;) {
    auto got = stranger->receive();
    more = got && !got->empty();
    if (!more) break;
    for (const RecvSlot& r : *got)
      if (r.data[0] & 0x80) answered.insert(idOf(r.data, r.len));
  }
  EXPECT_EQ(answered.size(), 2u);
}

TEST(Quic, TimesOutWithoutAPeerAndWithoutTraffic) {
  QuicSettings s;
  s.handshakeTimeout = 300ms;
  s.idleTimeout = 400ms;
  s.keepAlive = Dur::zero();
  auto a = identityOf(1), b = identityOf(2);
  auto ta = transport(a, quicTrusts({b}), s);
  // A socket that never answers.
  auto silent = UdpSocket::open(0, false).value();
  auto d = ta->dial(at("127.0.0.1", silent->port()), b->id, Context().withTimeout(10s));
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().is(Kind::Timeout)) << d.error().text();

  // Without keep-alive an idle connection ends; with it, it lives on. The
  // handshakes between two live peers get the whole of a loaded machine's
  // pace: only the idle time is under test here.
  s.handshakeTimeout = 10s;
  s.idleTimeout = 1s;
  Pair quiet("127.0.0.1", s);
  ASSERT_TRUE(quiet.ca);
  EXPECT_TRUE(quiet.ca->done().waitFor(30s));
  EXPECT_EQ(quiet.ca->endError().text(), "timeout: no recent network activity");

  s.keepAlive = 100ms;
  s.idleTimeout = 1s;
  Pair kept("127.0.0.1", s);
  ASSERT_TRUE(kept.ca);
  EXPECT_FALSE(kept.ca->done().waitFor(3s));
}

TEST(Quic, ClosingTheTransportEndsItsConnections) {
  Pair p("127.0.0.1");
  ASSERT_TRUE(p.ca && p.cb);
  auto stream = p.cb->openStream(Context().withTimeout(5s)).value();
  p.ta->close();
  EXPECT_TRUE(p.ca->done().closed());
  EXPECT_TRUE(p.cb->done().waitFor(10s));
  EXPECT_EQ(p.cb->peerCloseCode(), 0u);
  EXPECT_FALSE(stream->write("x", 1) && stream->write("y", 1) && p.ca->openStream(Context()));
  UdpAddr from;
  char buf[8];
  EXPECT_FALSE(p.ta->readNonQuic(buf, sizeof buf, from));
}

TEST(Quic, DatagramsThatAreNotQuicReachTheirReaderDuringBulk) {
  Pair p("127.0.0.1");
  ASSERT_TRUE(p.ca && p.cb);
  auto [out, in] = streamPair(*p.ca, *p.cb);
  std::atomic<bool> bulkDone{false};
  std::string bulk;
  std::thread t([&] {
    bulk = pump(*out, *in, size_t(32) << 20, 9);
    bulkDone = true;
  });
  // Each datagram is sent again until it arrives: a full socket buffer may
  // drop one, as the network may.
  std::atomic<uint32_t> seen{0};
  auto plain = UdpSocket::open(0, true).value();
  std::thread reader([&] {
    uint8_t buf[1500];
    UdpAddr from;
    while (auto n = p.tb->readNonQuic(buf, sizeof buf, from))
      if (*n == 46 && buf[0] == 0x1E && from.port() == plain->port()) seen |= 1u << buf[5];
  });
  UdpAddr to = at("127.0.0.1", p.tb->port());
  for (int i = 0; i < 20; ++i) {
    uint8_t d[46] = {0x1E, 'T', 'D', 'X', 1, uint8_t(i)};
    for (int tries = 0; tries < 100 && !(seen.load() & (1u << i)); ++tries) {
      ASSERT_TRUE(plain->sendTo(d, sizeof d, to));
      eventually([&] { return (seen.load() & (1u << i)) != 0; }, 100ms);
    }
  }
  t.join();
  p.tb->close();
  reader.join();
  EXPECT_EQ(bulk, "");
  EXPECT_TRUE(bulkDone);
  EXPECT_EQ(seen.load(), (1u << 20) - 1);
}
