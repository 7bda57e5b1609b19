// STUN answers as they come off the wire, the NAT kinds, and probeNAT
// against STUN servers of the test's own on loopback (reflecting, answering
// from another port, naming mapped addresses per server, silent), the cache,
// and the NAT64 prefix through a resolver of the test's own.
#include "core/net/stun/nat.h"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "core/net/stun/stun.h"
#include "core/net/udp/udpnet.h"
#include "tests/support/fakehost.h"
#include "tests/support/stunserver.h"
#include "tests/support/testutil.h"

using namespace tdx;
using tdx::test::eventually;

namespace {

// A fixed ID built from one repeated byte makes messages reproducible and lets a test hand the
// same ID to answer() and to the server's encoder.
StunTxID txid(uint8_t fill) {
  StunTxID id;
  id.fill(fill);
  return id;
}

// A binding success with the given attributes (type, value) and, unless
// told otherwise, a message length that covers them.
std::vector<uint8_t> answer(const StunTxID& id, std::vector<std::pair<uint16_t, std::vector<uint8_t>>> attrs,
                            int lengthOverride = -1, uint16_t type = 0x0101) {
  // Each attribute is type, length and value, numbers high byte first. The length leaves the zero
  // padding out: the 3-byte "srv" is written with length 3 and one pad byte, 8 bytes in all.
  // Padding by the whole body's size works because every earlier attribute already ended on a
  // multiple of four.
  std::vector<uint8_t> body;
  for (auto& [t, v] : attrs) {
    body.push_back(uint8_t(t >> 8));
    body.push_back(uint8_t(t));
    body.push_back(uint8_t(v.size() >> 8));
    body.push_back(uint8_t(v.size()));
    body.insert(body.end(), v.begin(), v.end());
    while (body.size() % 4) body.push_back(0);
  }
  // Any override from 0 up is written as given while the body stays as it is, so the header can
  // lie: one IPv4 address attribute makes a 12-byte body, and an override of 40 claims 28 bytes
  // that are not there.
  size_t len = lengthOverride >= 0 ? size_t(lengthOverride) : body.size();
  // Type and length, then STUN's fixed magic cookie; with the 12-byte ID that follows, the header
  // is 20 bytes.
  std::vector<uint8_t> m = {uint8_t(type >> 8), uint8_t(type), uint8_t(len >> 8), uint8_t(len), 0x21, 0x12, 0xA4, 0x42};
  m.insert(m.end(), id.begin(), id.end());
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// A plain (not XORed) IPv4 address attribute value.
std::vector<uint8_t> plain4(const char* ip, int port) {
  auto a = *parseIP(ip);
  // A zero byte, family 1 for IPv4, the port high byte first (4500 gives 0x11 0x94), then the
  // address, which sits in the last four of parseIP's 16 bytes.
  return {0, 1, uint8_t(port >> 8), uint8_t(port), a[12], a[13], a[14], a[15]};
}

// The XOR-MAPPED-ADDRESS value of a server's own encoder.
std::vector<uint8_t> xor4(const StunTxID& id, const char* ip, int port) {
  // Cutting 24 bytes drops the 20-byte header and the 4-byte attribute header. This relies on
  // stunSuccess writing the mapped address as its sole attribute; with another one before or after
  // it, the returned value would be wrong.
  auto m = stunSuccess(id, *UdpAddr::parse(std::string(ip) + ":" + std::to_string(port)));
  return std::vector<uint8_t>(m.begin() + 24, m.end());
}

// Folds success and failure into one text, so a table can hold an address or "error: ..." in the
// same column.
std::string parsed(const std::vector<uint8_t>& m) {
  auto r = parseSTUNResponse(m.data(), m.size());
  return r ? r->text() : "error: " + r.error().text();
}

using Mode = test::StunServer::Mode;
using test::StunServer;

// A UDP transport with the test's STUN servers and quick STUN timing.
struct UdpTransport {
  // Declared before u so that it is destroyed after it: the transport is started on this host and
  // must not outlive it.
  test::FakeHost host;
  FakeClock* clock = nullptr;
  std::unique_ptr<UdpNet> u;

  explicit UdpTransport(std::vector<std::string> servers, UdpSettings s = {}, const Clock& clock = Clock::real())
      : host(test::identityOf(1), {}) {
    host.opts().udpPort = 0;
    host.opts().anyPorts = true;
    host.opts().stunServers = std::move(servers);
    // The caller's settings arrive as a copy and just these two are replaced, so a probeLimit set
    // by a test survives. The empty resolver keeps name lookups off the network; the servers are
    // passed as literal addresses, which need none.
    s.nat.stunRetry = 100ms;
    s.nat.resolve = [](const Context&, const std::string&, bool) { return std::vector<IPAddr>{}; };
    u = UdpNet::start(host, s, clock).value();
  }
};

}  // namespace

TEST(Stun, ResponsesGiveTheMappedAddress) {
  StunTxID id = txid(7);
  struct Case {
    const char* what;
    std::vector<uint8_t> msg;
    std::string want;
  } cases[] = {
      {"xor", answer(id, {{0x0020, xor4(id, "203.0.113.7", 4500)}}), "203.0.113.7:4500"},
      {"xor v6", stunSuccess(id, *UdpAddr::parse("[2001:db8::7]:4501")), "[2001:db8::7]:4501"},
      {"plain", answer(id, {{0x0001, plain4("198.51.100.1", 80)}}), "198.51.100.1:80"},
      {"xor wins over plain", answer(id, {{0x0001, plain4("198.51.100.1", 80)}, {0x0020, xor4(id, "203.0.113.7", 9)}}),
       "203.0.113.7:9"},
      {"a later plain replaces", answer(id, {{0x0001, plain4("198.51.100.1", 80)}, {0x0001, plain4("198.51.100.2", 81)}}),
       "198.51.100.2:81"},
      {"a later plain that does not decode replaces too",
       answer(id, {{0x0001, plain4("198.51.100.1", 80)}, {0x0001, {0, 9, 0, 1, 1, 2, 3, 4}}}),
       "error: no mapped address"},
      {"other attributes skipped", answer(id, {{0x8022, {'s', 'r', 'v'}}, {0x0020, xor4(id, "203.0.113.8", 1)}}),
       "203.0.113.8:1"},
      {"error response", answer(id, {{0x0020, xor4(id, "203.0.113.7", 1)}}, -1, 0x0111), "error: not a binding success"},
      {"length past the end", answer(id, {{0x0020, xor4(id, "203.0.113.7", 1)}}, 40), "error: short stun message"},
      {"no attributes", answer(id, {}), "error: no mapped address"},
      {"v6 value too short", answer(id, {{0x0020, {0, 2, 0, 1, 1, 2, 3, 4}}}), "error: no mapped address"},
  };
  for (auto& c : cases) EXPECT_EQ(parsed(c.msg), c.want) << c.what;

  // The last attribute's padding runs past the message length: what was found so far stands.
  auto m = answer(id, {{0x0001, plain4("198.51.100.1", 80)}, {0x8022, std::vector<uint8_t>(5, 'x')}});
  // The 5-byte attribute has 3 pad bytes. Taking them off both the length (24 to 21) and the data
  // leaves an attribute whose padded end lies past the message. Changing the low length byte alone
  // is enough while the body is under 256 bytes.
  m[3] = uint8_t(m[3] - 3);
  m.resize(m.size() - 3);
  EXPECT_EQ(parsed(m), "198.51.100.1:80");
}

TEST(Stun, AnyDatagramIsReadSafely) {
  // Every length up to well past a datagram, random bytes, often with the
  // cookie or the probe magic in place: nothing is read outside the bytes.
  std::vector<uint8_t> buf(1600);
  test::FakeHost host(test::identityOf(1), {});
  host.opts().anyPorts = true;
  host.opts().stunServers = std::vector<std::string>{};
  UdpSettings s;
  s.nat.resolve = [](const Context&, const std::string&, bool) { return std::vector<IPAddr>{}; };
  auto u = UdpNet::start(host, s, Clock::real()).value();
  UdpAddr from = *UdpAddr::parse("127.0.0.1:9");
  // Lengths 0 to 1600 in three variants give 4803 datagrams. Nothing is compared: the test fails
  // by crashing, or through a memory checker if one is in use.
  for (size_t n = 0; n <= buf.size(); ++n) {
    for (int variant = 0; variant < 3; ++variant) {
      std::vector<uint8_t> d(n);
      // An empty vector may have a null data pointer, so the fill is skipped; the parsers still
      // get the zero-length input.
      if (n) gnutls_rnd(GNUTLS_RND_NONCE, d.data(), n);
      // Clearing the top two bits and planting the cookie makes it look like STUN. The rest of the
      // first byte stays random, so about one in 64 of these carries the success type 0x0101.
      if (variant == 1 && n >= 8) {
        d[0] &= 0x3f;
        std::memcpy(d.data() + 4, "\x21\x12\xA4\x42", 4);
        if (n >= 4 && variant == 1) d[1] = 0x01;
      }
      // Byte 13 holds the device name's length, and a probe is 30 bytes plus that name, so n = 46
      // stores 16 and the sizes agree. From n = 286 the value wraps around in its one byte, and
      // the claimed length no longer matches.
      if (variant == 2 && n >= 14) {
        std::memcpy(d.data(), "\x1ETDX", 4);
        d[13] = uint8_t(n >= 30 ? n - 30 : d[13]);
      }
      (void)parseSTUNResponse(d.data(), d.size());
      (void)parseProbe(d.data(), d.size());
      u->handlePacket(d.data(), d.size(), from, u->transport());
    }
  }
}

TEST(Stun, NatKindsFromAnswers) {
  auto a = [](const char* t) { return *UdpAddr::parse(t); };
  std::vector<std::string> local = {"127.0.0.1", "192.168.1.20"};
  // The table fixes the rules: one answer equal to a local address and port means open, even
  // beside a different one; two equal IPv4 answers mean easy; a differing port or address means
  // hard; a single outside answer proves nothing. Ports keep one entry per IPv4 answer, repeats
  // included, while srflx drops repeats and also lists IPv6.
  struct Case {
    std::vector<UdpAddr> answers;
    std::string kind;
    std::vector<int> ports;
    std::vector<std::string> srflx;
  } cases[] = {
      {{}, "unknown", {}, {}},
      {{a("203.0.113.5:4000"), a("203.0.113.5:4000")}, "easy", {4000, 4000}, {"203.0.113.5:4000"}},
      {{a("203.0.113.5:4000"), a("203.0.113.5:4001")}, "hard", {4000, 4001}, {"203.0.113.5:4000", "203.0.113.5:4001"}},
      {{a("203.0.113.5:4000"), a("203.0.113.6:4000")}, "hard", {4000, 4000}, {"203.0.113.5:4000", "203.0.113.6:4000"}},
      {{a("203.0.113.5:4000")}, "unknown", {4000}, {"203.0.113.5:4000"}},
      {{a("192.168.1.20:47782"), a("203.0.113.5:4000")}, "open", {47782, 4000},
       {"192.168.1.20:47782", "203.0.113.5:4000"}},
      {{a("[2001:db8::1]:5000")}, "unknown", {}, {"[2001:db8::1]:5000"}},
      {{a("[::ffff:203.0.113.5]:4000"), a("203.0.113.5:4000")}, "easy", {4000, 4000}, {"203.0.113.5:4000"}},
  };
  for (auto& c : cases) {
    NatInfo n = classifyNAT(c.answers, local, 47782);
    EXPECT_EQ(natKindText(n.kind), c.kind);
    EXPECT_EQ(n.ports, c.ports);
    EXPECT_EQ(n.srflx, c.srflx);
    // Expects the first answer's address whenever there are ports, so a new case that mixes
    // versions must put an IPv4 answer first.
    EXPECT_EQ(n.public4, c.ports.empty() ? "" : c.answers[0].ipText());
  }
}

TEST(Stun, ServerTextsResolveToOneVersionAndNeverLookUpLiterals) {
  int lookups = 0;
  // Counts its calls and checks that it is given the bare host name, without the port.
  Resolver r = [&](const Context&, const std::string& host, bool v6) {
    ++lookups;
    EXPECT_EQ(host, "stun.test");
    return v6 ? std::vector<IPAddr>{*parseIP("2001:db8::9")} : std::vector<IPAddr>{*parseIP("192.0.2.9")};
  };
  Context ctx;
  auto text = [&](const std::string& s, bool v6) {
    auto a = resolveUDP(ctx, s, v6, r);
    return a ? a->text() : "-";
  };
  EXPECT_EQ(text("192.0.2.1:3478", false), "192.0.2.1:3478");
  EXPECT_EQ(text("192.0.2.1:3478", true), "-");
  EXPECT_EQ(text("[2001:db8::1]:3478", true), "[2001:db8::1]:3478");
  EXPECT_EQ(text("[2001:db8::1]:3478", false), "-");
  // Must stay ahead of the name cases below, which do raise the count. A literal of the wrong
  // version fails without a lookup.
  EXPECT_EQ(lookups, 0);
  EXPECT_EQ(text("stun.test:19302", false), "192.0.2.9:19302");
  EXPECT_EQ(text("stun.test:19302", true), "[2001:db8::9]:19302");
  EXPECT_EQ(text("stun.test", false), "-");
  EXPECT_EQ(text("stun.test:port", false), "-");
  // Without brackets the final 3478 could as well be the address's last group, so the text is
  // refused.
  EXPECT_EQ(text("2001:db8::1:3478", false), "-");
}

TEST(Stun, ProbeFindsEveryKindAgainstServersOnLoopback) {
  StunServer reflect("127.0.0.1", Mode::Reflect);
  StunServer fromAnother("127.0.0.2", Mode::OtherPort);
  StunServer fixedA("127.0.0.3", Mode::Fixed, "203.0.113.5:4000");
  StunServer fixedB("127.0.0.4", Mode::Fixed, "203.0.113.5:4000");
  StunServer otherPort("127.0.0.5", Mode::Fixed, "203.0.113.5:4001");
  StunServer silent("127.0.0.6", Mode::Silent);

  // Each call starts a fresh transport, so no case sees a result kept from an earlier one. It also
  // checks that nat() reports the kind the probe just returned.
  auto probe = [](std::vector<std::string> servers, UdpSettings s, const Clock& clock) {
    UdpTransport t(std::move(servers), std::move(s), clock);
    NatInfo n = t.u->probeNAT(Context());
    EXPECT_EQ(t.u->nat().kind, n.kind);
    return n;
  };
  auto kind = [&](std::vector<std::string> servers) { return probe(std::move(servers), {}, Clock::real()); };
  // Where every server answers, the probe runs on a clock that stands still
  // and so waits for the answers, however long a loaded machine takes to
  // give them (its own limit only catches a hang); only the silent servers'
  // cases let the time run out.
  FakeClock still;
  auto answered = [&](std::vector<std::string> servers) {
    UdpSettings s;
    s.nat.probeLimit = 60s;
    return probe(std::move(servers), std::move(s), still);
  };
  // The socket answers as itself: no translation.
  NatInfo open = answered({reflect.addr(), fixedA.addr()});
  EXPECT_EQ(natKindText(open.kind), "open");
  EXPECT_EQ(open.srflx.size(), 2u);
  // An answer from another port counts: its transaction ID is what matters.
  EXPECT_EQ(answered({fromAnother.addr()}).srflx.size(), 1u);
  EXPECT_EQ(natKindText(answered({fromAnother.addr(), reflect.addr()}).kind), "open");

  NatInfo easy = answered({fixedA.addr(), fixedB.addr()});
  EXPECT_EQ(natKindText(easy.kind), "easy");
  EXPECT_EQ(easy.public4, "203.0.113.5");
  EXPECT_EQ(easy.ports, (std::vector<int>{4000, 4000}));
  EXPECT_EQ(easy.srflx, std::vector<std::string>{"203.0.113.5:4000"});
  EXPECT_EQ(natKindText(answered({fixedA.addr(), otherPort.addr()}).kind), "hard");
  // One server's silence leaves a single mapping with nothing to compare it to.
  EXPECT_EQ(natKindText(kind({fixedA.addr(), silent.addr()}).kind), "unknown");

  auto start = std::chrono::steady_clock::now();
  NatInfo none = kind({silent.addr()});
  EXPECT_EQ(natKindText(none.kind), "unknown");
  EXPECT_TRUE(none.srflx.empty() && none.public4.empty());
  // The server counts over its whole life, so queries from the fixedA and silent case above are
  // included.
  EXPECT_GE(silent.requests(), 3);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(natKindText(kind({}).kind), "unknown");
}

TEST(Stun, ProbeResultsAreKeptAWhileAndForgotten) {
  StunServer a("127.0.0.3", Mode::Fixed, "203.0.113.5:4000");
  StunServer b("127.0.0.4", Mode::Fixed, "203.0.113.5:4000");
  FakeClock clock;
  // The fake clock stands still, so no query is sent again and each waits
  // for its first answer; the probe's own limit is on the real clock, and a
  // loaded machine must not outrun it.
  UdpSettings s;
  s.nat.probeLimit = 60s;
  UdpTransport t({a.addr(), b.addr()}, s, clock);
  EXPECT_EQ(natKindText(t.u->nat().kind), "");
  EXPECT_EQ(natKindText(t.u->probeNAT(Context()).kind), "easy");
  int asked = a.requests();
  // The result is still used at 44 seconds and asked for anew at 46, so its lifetime must lie
  // between the two.
  clock.advance(44s);
  EXPECT_EQ(natKindText(t.u->probeNAT(Context()).kind), "easy");
  EXPECT_EQ(a.requests(), asked);
  clock.advance(2s);
  t.u->probeNAT(Context());
  // The new query may reach the server after the call has returned, so this waits. After forgetNAT
  // the count is compared at once: that call must not return before asking.
  EXPECT_TRUE(eventually([&] { return a.requests() > asked; }));
  asked = a.requests();
  t.u->forgetNAT();
  EXPECT_EQ(natKindText(t.u->nat().kind), "");
  t.u->probeNAT(Context());
  EXPECT_GT(a.requests(), asked);
}

TEST(Stun, QueriesEndWithTheCallersContext) {
  StunServer silent("127.0.0.6", Mode::Silent);
  UdpTransport t({});
  Context ctx = Context().withCancel();
  std::thread canceller([&] {
    // Waiting for the first request makes the cancel hit a query in flight, not one yet to start.
    // The transport has no servers of its own, so the request can come from stunQuery alone.
    eventually([&] { return silent.requests() > 0; });
    ctx.cancel();
  });
  auto r = t.u->stunQuery(ctx, *UdpAddr::parse(silent.addr()));
  // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
  // that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Kind::Cancelled)) << r.error().text();
  // Nobody cancels this context, so the query ends by itself, with an error that differs from the
  // cancelled one.
  auto late = t.u->stunQuery(Context(), *UdpAddr::parse(silent.addr()));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "no STUN reply");
}

TEST(Stun, Nat64PrefixFromTheWellKnownName) {
  test::LogCapture log;
  struct Case {
    std::vector<std::string> answers;
    bool block;
    std::string synth;  // of 198.51.100.4, "" for none
  } cases[] = {
      {{"192.0.0.170", "64:ff9b::c000:aa"}, false, "64:ff9b::c633:6404"},
      {{"2001:db8:64::c000:ab"}, false, "2001:db8:64::c633:6404"},
      {{"2001:db8::1"}, false, ""},
      {{}, false, ""},
      {{"64:ff9b::c000:aa"}, true, ""},  // the answer comes after the limit: abandoned
  };
  for (auto& c : cases) {
    test::FakeHost host(test::identityOf(1), {});
    host.opts().anyPorts = true;
    host.opts().stunServers = std::vector<std::string>{};
    UdpSettings s;
    s.nat.nat64Limit = 200ms;
    std::atomic<bool> asked{false};
    s.nat.resolve = [&](const Context& ctx, const std::string& name, bool v6) {
      EXPECT_EQ(name, "ipv4only.arpa");
      EXPECT_TRUE(v6);
      // Holds the lookup until its context ends, which happens by the 200 ms limit since close
      // comes later. The answer returned then would be a valid one, yet must leave no prefix.
      if (c.block) ctx.doneSignal().wait();
      std::vector<IPAddr> out;
      for (auto& a : c.answers) out.push_back(*parseIP(a));
      asked = true;
      return out;
    };
    auto u = UdpNet::start(host, s, Clock::real()).value();
    ASSERT_TRUE(eventually([&] { return asked.load(); }));
    // The asked flag is set just before the resolver returns, so the prefix may not be stored yet
    // and needs its own wait. Cases without a prefix have nothing to wait for.
    if (!c.synth.empty()) ASSERT_TRUE(eventually([&] { return u->hasNAT64(); }));
    u->close();
    EXPECT_EQ(u->hasNAT64(), !c.synth.empty());
    auto s64 = u->synth64(*parseIP("198.51.100.4"));
    char text[64] = "";
    if (s64) inet_ntop(AF_INET6, s64->data(), text, sizeof text);
    EXPECT_EQ(std::string(text), c.synth);
    // An IPv6 address is refused even when a prefix is known.
    EXPECT_FALSE(u->synth64(*parseIP("2001:db8::4")));
  }
  EXPECT_TRUE(log.has("NAT64 prefix 64:ff9b::/96"));
  // Counted over all five cases: the first two each log a prefix, so a third line would mean that
  // a wrong or late answer was taken.
  EXPECT_EQ(log.count("NAT64 prefix"), 2u);
}
