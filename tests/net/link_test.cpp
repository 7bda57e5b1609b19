// Paths and their ranking, and links made by secureMux over real TLS on
// loopback TCP, including a TLS client of another implementation.
#include "core/net/link.h"

#include <gnutls/crypto.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <regex>
#include <thread>
#include <vector>

#include "core/kit/stream.h"
#include "tests/support/testutil.h"
#include "core/kit/json.h"

using namespace tdx;
using tdx::test::Listener;
using tdx::test::pump;
using tdx::test::tcpPair;

namespace {

// Each call draws a new random seed, so two calls give two different devices. The tests therefore
// compare against the IDs held in these objects and never against fixed text.
std::shared_ptr<const Identity> newIdentity() {
  uint8_t seed[32];
  gnutls_rnd(GNUTLS_RND_KEY, seed, sizeof seed);
  return IdentityFromSeed(seed).value();
}

// Accepts exactly one device: the ID and the public key must both match, so a right ID with
// another key is refused. The lambda holds the shared pointer by value, which keeps the identity
// alive for as long as a copy of the function exists.
TrustFunc trusts(std::shared_ptr<const Identity> who) {
  return [who](const std::string& id, const Bytes& pub) {
    return id == who->id && pub == Bytes(who->pub.begin(), who->pub.end());
  };
}

// A link of two devices over one loopback TCP connection; a dials b.
struct LinkPair {
  // Both results start out as errors, so an end that never ran shows up as "not run" in a failed
  // assertion.
  Result<std::shared_ptr<Link>> dialer = fail("not run");
  Result<std::shared_ptr<Link>> acceptor = fail("not run");
};

// Each side of a handshake waits for the other, so the two calls of secureMux must run at the same
// time: the accepting one on a thread, the dialling one here. The two write different members of
// p, and the join comes before the return, so no lock is needed.
LinkPair linkUp(std::shared_ptr<const Identity> a, std::shared_ptr<const Identity> b, const LinkSettings& s = {}) {
  auto [d, acc] = tcpPair();
  // The paths are read first because both byte streams are moved into secureMux further down.
  Path dialPath = pathFor(Transport::Tcp, d->remoteAddr());
  Path acceptPath = pathFor(Transport::Tcp, acc->remoteAddr());
  LinkPair p;
  // The lambda is mutable because it moves its captured stream out again.
  std::thread t([&, acc = std::move(acc)]() mutable {
    p.acceptor = secureMux(b, trusts(a), std::move(acc), false, "", acceptPath, s);
  });
  // The dialler names the device it wants; the accepting side above passes an empty ID and leaves
  // the decision to its trust function.
  p.dialer = secureMux(a, trusts(b), std::move(d), true, b->id, dialPath, s);
  t.join();
  return p;
}

std::string text(const Result<std::shared_ptr<Link>>& r) { return r ? "(no error)" : r.error().text(); }

// Stands in for a link where only the path and the ID matter.
class StubLink : public Link {
 public:
  // Opening and accepting always fail, and Close leaves the signal unfired, so code that waits on
  // Done would never return with this class.
  StubLink(Path p, std::string id) : path_(std::move(p)), id_(std::move(id)) {}
  Result<std::unique_ptr<Stream>> Accept(const Context&) override { return fail("stub"); }
  Status Close() override { return {}; }
  Signal& Done() override { return done_; }
  std::string ID() const override { return id_; }
  Result<std::unique_ptr<Stream>> Open(const Context&) override { return fail("stub"); }
  Path path() const override { return path_; }
  std::string Peer() const override { return ""; }

 private:
  Path path_;
  std::string id_;
  Signal done_;
};

}  // namespace

// ---- paths -------------------------------------------------------------------

TEST(Path, RankDisplayFormAndJson) {
  struct Case {
    Path path;
    int rank;
    bool viaService;
    const char* shown;
    const char* json;
  };
  // Lan and Direct share rank 3, so only the link ID can decide between them. A relay through a
  // device ranks 2, and the via text "service" lowers that to 1. Empty fields are left out of the
  // JSON: the first two rows have no "via", the relay rows no "addr".
  const Case cases[] = {
      {{PathKind::Lan, "", "192.168.1.20:47781", Transport::Tcp}, 3, false, "lan tcp 192.168.1.20:47781",
       R"({"kind":"lan","addr":"192.168.1.20:47781","net":"tcp"})"},
      {{PathKind::Direct, "", "203.0.113.7:47782", Transport::Quic}, 3, false, "direct quic 203.0.113.7:47782",
       R"({"kind":"direct","addr":"203.0.113.7:47782","net":"quic"})"},
      {{PathKind::Relay, "abcdefghijklmnop", "", Transport::Relay}, 2, false, "relay via abcdefghijklmnop",
       R"({"kind":"relay","via":"abcdefghijklmnop","net":"relay"})"},
      {{PathKind::Relay, "service", "", Transport::Relay}, 1, true, "relay via service",
       R"({"kind":"relay","via":"service","net":"relay"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(c.path.rank(), c.rank);
    EXPECT_EQ(c.path.viaService(), c.viaService);
    EXPECT_EQ(c.path.String(), c.shown);
    EXPECT_EQ(dumpJson(c.path.toJson()), c.json);
  }
}

TEST(Path, BetterPrefersRankThenTheSmallerLinkId) {
  // The relays get the smallest ID of all, so they would win if IDs were compared before ranks.
  // lanA is a Direct path despite its name; it ties with lanB at rank 3 and wins by its ID.
  StubLink lanB({PathKind::Lan, "", "10.0.0.2:1", Transport::Tcp}, "bbbbbbbbbbbbbbbb");
  StubLink lanA({PathKind::Direct, "", "203.0.113.7:1", Transport::Quic}, "aaaaaaaaaaaaaaaa");
  StubLink device({PathKind::Relay, "abcdefghijklmnop", "", Transport::Relay}, "0000000000000000");
  StubLink service({PathKind::Relay, "service", "", Transport::Relay}, "0000000000000000");
  EXPECT_TRUE(better(lanB, device));
  EXPECT_FALSE(better(device, lanB));
  EXPECT_TRUE(better(device, service));
  EXPECT_TRUE(better(lanA, lanB));  // equal rank: the smaller ID
  EXPECT_FALSE(better(lanB, lanA));
  // The order is strict: a link is not better than itself.
  EXPECT_FALSE(better(lanA, lanA));
}

TEST(Path, PathForAddrIpAndIsLan) {
  struct Case {
    const char* addr;
    const char* kind;
  };
  const Case cases[] = {
      {"100.64.0.1:5", "direct"},      {"100.127.255.254:5", "direct"}, {"203.0.113.7:47782", "direct"},
      {"10.0.0.5:5", "lan"},           {"127.0.0.1:5", "lan"},          {"169.254.1.1:5", "lan"},
      {"[fe80::1]:5", "lan"},          {"[fd12::1]:5", "lan"},          {"[::ffff:192.168.1.2]:5", "lan"},
      {"[::1]:5", "lan"},              {"172.16.0.1:5", "lan"},         {"172.31.255.255:5", "lan"},
      {"172.15.0.1:5", "direct"},      {"172.32.0.1:5", "direct"},      {"192.169.0.1:5", "direct"},
      {"[::ffff:100.64.0.1]:5", "direct"}, {"[2001:db8::1]:5", "direct"}, {"[fec0::1]:5", "direct"},
      {"8.8.8.8:53", "direct"},        {"fe80::1", "direct"},           {"10.0.0.5", "direct"},
      {"lanhost:80", "direct"},        {"[10.0.0.5]x:5", "direct"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    Path p = pathFor(Transport::Tcp, c.addr);
    EXPECT_EQ(pathKindText(p.kind), c.kind);
    // The address is kept exactly as given, also when it is mapped or cannot be parsed.
    EXPECT_EQ(p, (Path{p.kind, "", c.addr, Transport::Tcp}));
  }
  EXPECT_EQ(pathFor(Transport::Quic, ""), (Path{PathKind::Direct, "", "", Transport::Quic}));

  // The plain and the mapped form of an IPv4 address parse to equal values, so callers can compare
  // them directly.
  EXPECT_EQ(addrIP("192.168.1.2:80"), parseIP("::ffff:192.168.1.2"));
  EXPECT_EQ(addrIP("[fe80::1]:80"), parseIP("fe80::1"));
  EXPECT_FALSE(addrIP("fe80::1"));  // no port
  EXPECT_FALSE(addrIP("host:80"));
  EXPECT_FALSE(addrIP(""));
  // Brackets belong to the form with a port; parseIP takes the bare address only.
  EXPECT_FALSE(parseIP("[::1]"));
  EXPECT_FALSE(isLAN(std::nullopt));
  EXPECT_TRUE(isLAN(parseIP("192.168.0.1")));
  EXPECT_FALSE(isLAN(parseIP("100.100.100.100")));
}

// ---- links over TLS on loopback TCP ----------------------------------------------

TEST(Link, BothEndsAgreeOnTheIdAndASecondLinkDiffers) {
  auto a = newIdentity(), b = newIdentity();
  LinkPair p = linkUp(a, b);
  ASSERT_TRUE(p.dialer) << text(p.dialer);
  ASSERT_TRUE(p.acceptor) << text(p.acceptor);
  Link& d = **p.dialer;
  Link& acc = **p.acceptor;
  EXPECT_TRUE(std::regex_match(d.ID(), std::regex("[0-9a-f]{16}"))) << d.ID();
  EXPECT_EQ(d.ID(), acc.ID());
  EXPECT_EQ(d.Peer(), b->id);
  EXPECT_EQ(acc.Peer(), a->id);
  EXPECT_EQ(d.path().kind, PathKind::Lan);
  EXPECT_EQ(d.path().net, Transport::Tcp);
  EXPECT_EQ(d.path().String(), "lan tcp " + d.path().addr);

  // The same two devices link again while the first link is still open. The ID must belong to the
  // connection, not to the pair of devices, or two links between them could not be told apart.
  LinkPair again = linkUp(a, b);
  ASSERT_TRUE(again.dialer && again.acceptor);
  EXPECT_EQ((*again.dialer)->ID(), (*again.acceptor)->ID());
  EXPECT_NE((*again.dialer)->ID(), d.ID());
  // Both links are LAN over TCP and so of equal rank, which leaves the comparison to the IDs.
  // These differ from run to run, so the test checks that the two answers agree instead of naming
  // a winner.
  EXPECT_EQ(better(d, **again.dialer), d.ID() < (*again.dialer)->ID());
}

TEST(Link, OneStreamCarries64MiBIntact) {
  auto a = newIdentity(), b = newIdentity();
  LinkPair p = linkUp(a, b);
  ASSERT_TRUE(p.dialer && p.acceptor);
  auto out = (*p.dialer)->Open(Context()).value();
  ASSERT_TRUE(out->write("x", 1));  // the peer learns of a stream from its first frame
  auto in = (*p.acceptor)->Accept(Context()).value();
  char x;
  ASSERT_TRUE(readFull(*in, &x, 1));
  // The "x" was read off first, so the pattern starts at the next byte on both ends. An empty
  // result means that all 64 MiB arrived unchanged.
  EXPECT_EQ(pump(*out, *in, 64u << 20, 5), "");
}

TEST(Link, FiftyParallelStreamsArriveIntact) {
  auto a = newIdentity(), b = newIdentity();
  LinkPair p = linkUp(a, b);
  ASSERT_TRUE(p.dialer && p.acceptor);
  // Must stay even, because each end accepts exactly half of the streams below, and must fit the
  // one-byte tag.
  constexpr int kStreams = 50;
  constexpr size_t kBytes = 1 << 20;
  // Both ends open half of the streams; each stream carries its own pattern.
  std::vector<std::string> results(kStreams);
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<Stream>> opened(kStreams), accepted(kStreams);
  for (int i = 0; i < kStreams; ++i) {
    // Odd numbers are opened by the dialler and even ones by the acceptor, 25 each.
    Link& opener = i % 2 ? **p.dialer : **p.acceptor;
    opened[i] = opener.Open(Context()).value();
    uint8_t tag = uint8_t(i);
    ASSERT_TRUE(opened[i]->write(&tag, 1));
  }
  // The order in which streams are accepted is not relied on: the tag read from each one says
  // which opened stream it belongs to. A tag seen twice would leave another place empty, which the
  // check before the threads start reports.
  for (Link* l : {&**p.acceptor, &**p.dialer}) {
    for (int n = 0; n < kStreams / 2; ++n) {
      auto s = l->Accept(Context()).value();
      uint8_t tag;
      ASSERT_TRUE(readFull(*s, &tag, 1));
      ASSERT_LT(tag, kStreams);
      accepted[tag] = std::move(s);
    }
  }
  for (int i = 0; i < kStreams; ++i) {
    ASSERT_TRUE(accepted[i]) << i;
    // i is captured by value since the loop goes on changing it. Each thread writes only its own
    // element of results, and these are read after the joins.
    threads.emplace_back([&, i] { results[i] = pump(*opened[i], *accepted[i], kBytes, uint8_t(i)); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kStreams; ++i) EXPECT_EQ(results[i], "") << "stream " << i;
}

TEST(Link, WritingThenClosingAtOnceDeliversEverythingThenTheEnd) {
  auto a = newIdentity(), b = newIdentity();
  LinkPair p = linkUp(a, b);
  ASSERT_TRUE(p.dialer && p.acceptor);
  const size_t total = 10'000'000;
  std::vector<uint8_t> data(total);
  // The first term alone repeats every 256 bytes; the second shifts it by one every 8,192, so
  // swapped blocks show. Byte 0 is 0, while byte 8,192 is 1, as 8,192 * 31 is a multiple of 256.
  for (size_t i = 0; i < total; ++i) data[i] = uint8_t(i * 31 + (i >> 13));
  std::thread writer([&] {
    auto s = (*p.dialer)->Open(Context()).value();
    EXPECT_TRUE(s->write(data.data(), data.size()));
    s->close();
  });
  auto in = (*p.acceptor)->Accept(Context()).value();
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(100'000);
  for (;;) {
    auto r = in->read(buf.data(), buf.size());
    ASSERT_TRUE(r) << r.error().text();
    // A read of 0 bytes is the orderly end of the stream; a broken link would come back as an
    // error and fail the assertion above.
    if (*r == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + long(*r));
  }
  writer.join();
  EXPECT_EQ(got.size(), total);
  EXPECT_TRUE(got == data);
}

TEST(Link, CloseEndsTheLinkAtBothEnds) {
  auto a = newIdentity(), b = newIdentity();
  LinkPair p = linkUp(a, b);
  ASSERT_TRUE(p.dialer && p.acceptor);
  Link& d = **p.dialer;
  Link& acc = **p.acceptor;
  auto s = d.Open(Context()).value();
  ASSERT_TRUE(s->write("hi", 2));
  auto t = acc.Accept(Context()).value();
  // The only stream has already been accepted, so this call has nothing to take and can return
  // only because the link ends. If closing did not wake it, the join below would hang.
  std::thread waiter([&] { EXPECT_FALSE(acc.Accept(Context())); });

  EXPECT_TRUE(d.Close());
  // The closing end is done as soon as Close returns; the other end has to learn of it over the
  // connection, hence the wait.
  EXPECT_TRUE(d.Done().closed());
  ASSERT_TRUE(acc.Done().waitFor(5s));
  waiter.join();
  EXPECT_FALSE(d.Open(Context()));
  EXPECT_FALSE(acc.Open(Context()));
  EXPECT_FALSE(s->write("x", 1));
  char buf[2];
  EXPECT_TRUE(readFull(*t, buf, 2));  // what had arrived stays readable
  // Once the two buffered bytes are used up, the read is an error and not a 0: the link ended, but
  // the stream itself was never closed by its writer.
  EXPECT_FALSE(t->read(buf, 1));
  EXPECT_TRUE(d.Close());  // again: still no error
}

TEST(Link, FailedHandshakeReturnsItsErrorAndClosesTheByteStream) {
  auto a = newIdentity(), b = newIdentity(), c = newIdentity();
  {  // A peer that never answers: the handshake deadline ends it.
    LinkSettings s;
    s.handshakeTimeout = 200ms;
    // The silent end stays open throughout, so only the deadline can end the handshake.
    auto [d, silent] = tcpPair();
    auto r = secureMux(a, trusts(b), std::move(d), true, b->id, pathFor(Transport::Tcp, ""), s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(Kind::Timeout)) << r.error().text();
    std::vector<char> buf(4096);
    for (;;) {  // the hello, then the end of the connection
      auto n = silent->read(buf.data(), buf.size());
      ASSERT_TRUE(n) << n.error().text();
      if (*n == 0) break;
    }
  }
  {  // A dialler that wants another device refuses the one it meets.
    // a does trust b here, so the refusal comes from the expected ID alone. The accepting side
    // must fail as well, although it trusts a.
    auto [d, acc] = tcpPair();
    Result<std::shared_ptr<Link>> accepted = fail("not run");
    std::thread t([&, acc = std::move(acc)]() mutable {
      accepted = secureMux(b, trusts(a), std::move(acc), false, "", pathFor(Transport::Tcp, ""));
    });
    auto r = secureMux(a, trusts(b), std::move(d), true, c->id, pathFor(Transport::Tcp, ""));
    t.join();
    EXPECT_EQ(text(r), "expected device " + c->id + ", got " + b->id);
    EXPECT_FALSE(accepted);
  }
}

// ---- another TLS implementation on the other end -----------------------------------

namespace {

// A TLS 1.3 client of OpenSSL with the peer-link settings that carries a's
// key and certificate and trusts any server. Returns the link ID it derives,
// or "ERR ...". After the handshake it opens stream 1 with "hello" in raw
// frames and reads the acknowledgement into *ack.
std::string opensslClient(const Identity& a, int fd, std::string* ack) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  // d2i_X509 advances the pointer it is given, so it gets a local copy.
  const unsigned char* der = a.certDer.data();
  X509* cert = d2i_X509(nullptr, &der, long(a.certDer.size()));
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, a.priv.data(), 32);
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // This callback replaces OpenSSL's whole chain check and always reports success, so verification
  // is switched on but accepts whatever certificate the server shows.
  SSL_CTX_set_cert_verify_callback(ctx, [](X509_STORE_CTX*, void*) { return 1; }, nullptr);
  // The protocol list is length-prefixed: one byte with the value 5, then the five characters of
  // "tdx/1", 6 bytes in all.
  SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>("\x05tdx/1"), 6);
  SSL* ssl = SSL_new(ctx);
  SSL_set_tlsext_host_name(ssl, "tdx");
  // SSL_free does not close a descriptor set this way; the caller keeps ownership of it.
  SSL_set_fd(ssl, fd);
  std::string out;
  if (SSL_connect(ssl) != 1) {
    char e[256];
    ERR_error_string_n(ERR_get_error(), e, sizeof e);
    out = std::string("ERR ") + e;
  } else {
    // Both ends get the same bytes only if label, length and context agree. Eight bytes become the
    // 16 hex digits of a link ID, high half first: 0xa3 gives "a3".
    unsigned char ex[8];
    const char* label = "EXPORTER-tdx-link";
    SSL_export_keying_material(ssl, ex, sizeof ex, label, strlen(label), nullptr, 0, 0);
    for (unsigned char c : ex) out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 15];
    // Window update, SYN, stream 1, 8,126,464; then data "hello" on stream 1.
    const unsigned char frames[] = {0, 1, 0, 1, 0, 0, 0, 1, 0, 0x7c, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 5,
                                    'h', 'e', 'l', 'l', 'o'};
    SSL_write(ssl, frames, sizeof frames);
    unsigned char got[12];
    size_t have = 0;
    // One read may return less than the full header, so it is collected piece by piece. If the
    // connection ends early, the short text fails the comparison in the test.
    while (have < sizeof got) {
      int n = SSL_read(ssl, got + have, int(sizeof got - have));
      if (n <= 0) break;
      have += size_t(n);
    }
    ack->assign(reinterpret_cast<char*>(got), have);
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  EVP_PKEY_free(key);
  X509_free(cert);
  return out;
}

}  // namespace

TEST(LinkInterop, OpenSslClientAndGnuTlsServerDeriveTheSameLinkId) {
  auto a = newIdentity(), b = newIdentity();
  Listener l;
  UniqueFd fd = l.connectRaw();
  Result<std::shared_ptr<Link>> server = fail("not run");
  std::string received;
  // The results live outside the thread, so the link stays open after the thread ends and the
  // client can still read its acknowledgement. On failure the thread just returns and leaves the
  // report to the assertions after the join.
  std::thread t([&] {
    server = secureMux(b, trusts(a), l.accept(), false, "", pathFor(Transport::Tcp, ""));
    if (!server) return;
    auto s = (*server)->Accept(Context());
    if (!s) return;
    // The string needs its full size before readFull writes into it.
    received.resize(5);
    if (!readFull(**s, received.data(), 5)) received.clear();
  });
  std::string ack;
  std::string clientId = opensslClient(*a, fd.get(), &ack);
  t.join();
  ASSERT_TRUE(server) << text(server);
  EXPECT_EQ(clientId, (*server)->ID());
  EXPECT_TRUE(std::regex_match(clientId, std::regex("[0-9a-f]{16}"))) << clientId;
  EXPECT_EQ((*server)->Peer(), a->id);
  // The multiplexer spoke to it as well.
  EXPECT_EQ(received, "hello");
  // The answer has the same layout with flag 2 in place of 1, and the same window length. The size
  // is given explicitly because the first byte is zero and would otherwise end the text at once.
  EXPECT_EQ(ack, std::string("\x00\x01\x00\x02\x00\x00\x00\x01\x00\x7c\x00\x00", 12));
}

TEST(Link, ASilentDiallerLosesItsPlaceAfterTheFirstBytesLimit) {
  auto a = newIdentity(), b = newIdentity();
  LinkSettings s;
  s.firstBytes = 200ms;  // the whole handshake keeps its 15 s
  {  // Nothing at all comes: the accepting side gives up early.
    auto [silent, acc] = tcpPair();
    auto start = std::chrono::steady_clock::now();
    auto r = secureMux(b, trusts(a), std::move(acc), false, "", pathFor(Transport::Tcp, ""), s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(Kind::Timeout)) << r.error().text();
    // Ten seconds lie well above the 200 ms limit but below the 15 s for the whole handshake, so
    // the shorter limit must have been the one that fired.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    char c;
    // If the connection were left open, this deadline would turn the read into an error. That
    // becomes 99 below, so only a real end of stream passes as 0.
    silent->setReadDeadline(Clock::real().deadlineAfter(5s));
    EXPECT_EQ(silent->read(&c, 1).value_or(99), 0u) << "the connection was closed";
  }
  {  // A dialler that speaks in time links as ever, whatever comes later.
    auto p = linkUp(a, b, s);
    ASSERT_TRUE(p.dialer) << text(p.dialer);
    ASSERT_TRUE(p.acceptor) << text(p.acceptor);
  }
}

TEST(Link, SourceKeysGroupAnIpv6PrefixAndKeepIpv4Apart) {
  struct Case { const char* a; const char* b; bool same; };
  // Only equality of the keys is checked, not their text. Ports never matter; IPv6 addresses share
  // a key when their first 64 bits agree, as in rows three and four.
  const Case cases[] = {
      {"10.0.0.1:5000", "10.0.0.1:6000", true},
      {"10.0.0.1:5000", "10.0.0.2:5000", false},
      {"[2001:db8:1:2::1]:1", "[2001:db8:1:2:ffff::9]:2", true},
      {"[2001:db8:1:2::1]:1", "[2001:db8:1:3::1]:1", false},
      {"[::ffff:10.0.0.1]:7", "10.0.0.1:8", true},
  };
  for (const Case& c : cases) EXPECT_EQ(sourceKey(c.a) == sourceKey(c.b), c.same) << c.a << " / " << c.b;
}

TEST(Link, ShortAndLongWritesAndReadsKeepTheBytesInOrder) {
  auto a = newIdentity(), b = newIdentity();
  LinkPair p = linkUp(a, b);
  ASSERT_TRUE(p.dialer && p.acceptor);
  // Short writes are copied and queued, long ones written where they lie;
  // short reads take from what was buffered, long ones are filled straight
  // from the connection. Mixed on one stream, no byte may change place.
  const std::vector<size_t> writes = {1, 16'383, 16'384, 70'000, 3, 262'144, 300'001, 12, 1'000'000};
  // Six read sizes against nine write sizes, so the borders of reads and writes keep shifting
  // against each other. The largest, 400,000, is also the size of buf below and must not exceed
  // it.
  const std::vector<size_t> reads = {7, 65'536, 16'384, 1, 400'000, 100};
  size_t total = 0;
  // One round is 1,664,928 bytes, eight rounds 13,319,424.
  for (int round = 0; round < 8; ++round)
    for (size_t w : writes) total += w;
  std::vector<uint8_t> data(total);
  for (size_t i = 0; i < total; ++i) data[i] = uint8_t(i * 131 + (i >> 11));
  auto out = (*p.dialer)->Open(Context()).value();
  // The writer must be running before the Accept below, since the other end hears of the stream
  // only through its first frame.
  std::thread writer([&] {
    size_t off = 0;
    for (int round = 0; round < 8; ++round)
      for (size_t w : writes) {
        EXPECT_TRUE(out->write(data.data() + off, w));
        off += w;
      }
    out->close();
  });
  auto in = (*p.acceptor)->Accept(Context()).value();
  std::vector<uint8_t> got, buf(400'000);
  for (size_t k = 0;; ++k) {
    // A read may return fewer bytes than asked for; k moves to the next size after every call
    // regardless, and only the bytes returned are kept.
    auto r = in->read(buf.data(), reads[k % reads.size()]);
    ASSERT_TRUE(r) << r.error().text();
    if (*r == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + long(*r));
  }
  writer.join();
  EXPECT_EQ(got.size(), total);
  EXPECT_TRUE(got == data);
}
