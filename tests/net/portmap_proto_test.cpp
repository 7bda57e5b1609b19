// The router protocols on their own: PCP and NAT-PMP bytes, the checks of
// their replies, the exchange's tries, and the small parsers of the mapper.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "core/kit/signal.h"
#include "core/net/portmap/portmap.h"
#include "core/net/portmap/router.h"
#include "core/net/portmap/upnp.h"
#include "tests/net/fake_router.h"
#include "tests/support/testutil.h"

namespace tdx {
namespace {

// Checks what the PCP and NAT-PMP builders write against byte strings spelled out in hex, and
// feeds the parsers a good reply followed by copies with one thing spoiled, so that a failure
// points at a single check. The exchange tests talk to a fake router on a loopback address of
// their own; router and settings share one FakeClock, so gaps and expiry times are measured in
// fake time. Address, route and URL parsing is checked case by case from fixed text. The last test
// fetches descriptions from a fake gateway on the real clock and changes that gateway's fields
// between calls.
Bytes hexOf(const std::string& s) {
  Bytes out;
  // The step is taken in the body because a space uses one character and a byte two. Spaces may
  // stand only between whole bytes, and a lone last digit is dropped.
  for (size_t i = 0; i + 1 < s.size();) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

const Nonce kNonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

TEST(PortMapFraming, PcpRequestBytes) {
  Bytes want = hexOf("02 01 00 00  00 00 1C 20  00000000000000000000 FFFF C0A80114"
                   " 0102030405060708090A0B0C  11 000000  BAA6 BAA6  00000000000000000000 FFFF 00000000");
  EXPECT_EQ(pcpRequest(*parseIP("192.168.1.20"), kNonce, "udp", 47782, 47782, 7200), want);
  // Different internal and external ports show that the two are not swapped, which the equal ports
  // above cannot. Offsets: lifetime at 4, protocol at 36 (6 is TCP), internal port at 40, external
  // port at 42.
  Bytes tcp = pcpRequest(*parseIP("192.168.1.20"), kNonce, "tcp", 47781, 443, 0);
  EXPECT_EQ(tcp[36], 6);
  EXPECT_EQ(Bytes(tcp.begin() + 4, tcp.begin() + 8), hexOf("00000000"));
  EXPECT_EQ(Bytes(tcp.begin() + 40, tcp.begin() + 44), hexOf("BAA5 01BB"));
}

Bytes pcpGoodReply() {
  Bytes r(60, 0);
  r[0] = 2;
  // The top bit marks a response and the low bits repeat the MAP opcode 1. The result code at r[3]
  // stays 0, which means success.
  r[1] = 0x81;
  r[7] = 0x78;  // 120 s
  std::copy(kNonce.begin(), kNonce.end(), r.begin() + 24);
  // BA A6 is the granted external port 47782. The external address follows at offset 44 and fills
  // the last 16 of the 60 bytes.
  r[42] = 0xBA;
  r[43] = 0xA6;
  IPAddr ext = *parseIP("203.0.113.9");
  std::copy(ext.begin(), ext.end(), r.begin() + 44);
  return r;
}

TEST(PortMapFraming, PcpReplyChecks) {
  auto ok = pcpParse(pcpGoodReply(), kNonce);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->lifetime, 120u);
  EXPECT_EQ(ok->extPort, 47782);
  EXPECT_EQ(ipText(ok->extIP), "203.0.113.9");

  // Each case damages one property of the good reply. The texts differ on purpose: a reply of the
  // wrong form reads as "not supported", while a refusal by the router keeps its result code.
  struct Case {
    const char* name;
    std::function<void(Bytes&)> spoil;
    const char* err;
  } cases[] = {
      {"59 bytes", [](Bytes& r) { r.pop_back(); }, "pcp: not supported"},
      {"version 0", [](Bytes& r) { r[0] = 0; }, "pcp: not supported"},
      {"request opcode", [](Bytes& r) { r[1] = 0x01; }, "pcp: not supported"},
      {"result 2", [](Bytes& r) { r[3] = 2; }, "pcp: result 2"},
      {"other nonce", [](Bytes& r) { r[30] ^= 1; }, "pcp: nonce mismatch"},
  };
  for (const auto& c : cases) {
    // A new reply for each case keeps one case's damage out of the next.
    Bytes r = pcpGoodReply();
    c.spoil(r);
    auto got = pcpParse(r, kNonce);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.err) << c.name;
  }
}

TEST(PortMapFraming, NatpmpBytesAndReplyChecks) {
  EXPECT_EQ(natpmpAddrRequest(), hexOf("00 00"));
  EXPECT_EQ(natpmpMapRequest("tcp", 47781, 443, 7200), hexOf("00 02 00 00 BA A5 01 BB 00 00 1C 20"));
  // A removal is a map request with external port 0 and lifetime 0. Opcode 1 stands for UDP and 2
  // for TCP.
  EXPECT_EQ(natpmpMapRequest("udp", 47782, 0, 0), hexOf("00 01 00 00 BA A6 00 00 00 00 00 00"));

  // Version 0, opcode 0 plus 128, result 0, four bytes of router uptime (5), then the address: CB
  // 00 71 09 is 203.0.113.9.
  Bytes addr = hexOf("00 80 00 00 00 00 00 05 CB 00 71 09");
  ASSERT_TRUE(natpmpAddrParse(addr));
  EXPECT_EQ(ipText(*natpmpAddrParse(addr)), "203.0.113.9");
  // In turn: 11 bytes instead of 12, PCP's version number, the reply opcode of a UDP mapping, and
  // a non-zero result. All four must give the same error.
  for (auto spoil : std::vector<std::function<void(Bytes&)>>{
           [](Bytes& r) { r.pop_back(); }, [](Bytes& r) { r[0] = 2; }, [](Bytes& r) { r[1] = 0x81; },
           [](Bytes& r) { r[3] = 3; }}) {
    Bytes r = addr;
    spoil(r);
    ASSERT_FALSE(natpmpAddrParse(r));
    EXPECT_EQ(natpmpAddrParse(r).error().text(), "nat-pmp: not supported");
  }

  // After the uptime come internal port 47781, external port 443 and the lifetime 0E10, which is
  // 3600 s.
  Bytes map = hexOf("00 82 00 00 00 00 00 05 BA A5 01 BB 00 00 0E 10");
  auto got = natpmpMapParse(map, 2);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->extPort, 443);
  EXPECT_EQ(got->lifetime, 3600u);
  Bytes shortReply(map.begin(), map.end() - 1);
  EXPECT_EQ(natpmpMapParse(shortReply, 2).error().text(), "nat-pmp: bad reply");
  // The second argument is the opcode that was asked. The reply carries 82 (128 + 2), so it does
  // not answer a request with opcode 1.
  EXPECT_EQ(natpmpMapParse(map, 1).error().text(), "nat-pmp: bad reply");
  Bytes refused = map;
  refused[3] = 3;
  EXPECT_EQ(natpmpMapParse(refused, 2).error().text(), "nat-pmp: result 3");
}

// True while the thread sleeps (in a wait or a poll), not running nor
// waiting for a CPU.
bool threadSleeping(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The thread's name stands in parentheses and may itself hold spaces or parentheses, so the last
  // one is looked for; the state letter comes two characters later, as in "12 (a) b) S". A file
  // that could not be read gives an empty string and so false.
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

TEST(PortMapExchange, SilentGatewayGetsThreeTriesThenNoReply) {
  FakeClock clock;
  test::FakeNatRouter router("127.0.0.141", clock);
  ASSERT_TRUE(router.ok());
  router.silent = true;
  RouterSettings set;
  set.clock = &clock;
  std::optional<Result<Bytes>> out;
  // The wait below reads only this signal: out belongs to the thread until
  // it is joined.
  Signal finished;
  // Zero means that the thread has not started yet. It is atomic because the thread writes it
  // while the loop below reads it.
  std::atomic<pid_t> tid{0};
  std::thread t([&] {
    tid = ::gettid();
    out = exchange(set, Context(), *parseIP("127.0.0.141"), natpmpAddrRequest());
    // Comes after the write to out, so a closed signal means that the result is there.
    finished.close();
  });
  // Move the clock in 5 ms steps, but only while the exchange sleeps in its
  // wait and no request waits unread at the router: a thread held back by a
  // loaded machine then finds the time where it left it, so the gaps are
  // those of the tries, not of the scheduler.
  ASSERT_TRUE(test::eventually([&] {
    if (router.count() >= 3 && finished.closed()) return true;
    if (tid != 0 && threadSleeping(tid) && !router.unread()) clock.advance(5ms);
    return false;
  }));
  t.join();
  ASSERT_FALSE(*out);
  EXPECT_EQ(out->error().text(), "no reply");
  auto reqs = router.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The ranges meet at 450 ms, so the second wait must be longer than the first: equal gaps cannot
  // pass both.
  Dur gap1 = reqs[1].at - reqs[0].at, gap2 = reqs[2].at - reqs[1].at;
  EXPECT_GE(gap1, 200ms);
  EXPECT_LT(gap1, 450ms);
  EXPECT_GE(gap2, 450ms);
  EXPECT_LT(gap2, 950ms);
}

TEST(PortMapExchange, NatpmpRemovalAsksTheAddressFirst) {
  FakeClock clock;
  test::FakeNatRouter router("127.0.0.142", clock);
  ASSERT_TRUE(router.ok());
  RouterSettings set;
  set.clock = &clock;
  IPAddr gw = *parseIP("127.0.0.142");
  ASSERT_TRUE(natpmpMap(set, Context(), gw, "udp", 47782, 47782, 7200s));
  EXPECT_EQ(router.held().at("nat-pmp/udp"), 47782);
  (void)natpmpMap(set, Context(), gw, "udp", 47782, 0, 0s);
  // Two calls make four requests, as each asks for the external address before it sends its map
  // request. The removal's pair is therefore at 2 and 3.
  auto reqs = router.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[2].bytes, hexOf("00 00"));
  EXPECT_EQ(reqs[3].bytes, hexOf("00 01 00 00 BA A6 00 00 00 00 00 00"));
  EXPECT_TRUE(router.held().empty());
}

TEST(PortMapExchange, PcpRenewalKeepsTheNonce) {
  FakeClock clock;
  test::FakeNatRouter router("127.0.0.143", clock);
  ASSERT_TRUE(router.ok());
  RouterSettings set;
  set.clock = &clock;
  IPAddr gw = *parseIP("127.0.0.143");
  // The PCP request carries the client's own address, so without one the call has to fail.
  EXPECT_EQ(pcpMap(set, Context(), gw, std::nullopt, "udp", 1, 1, 7200s, nullptr).error().text(), "no local address");
  auto first = pcpMap(set, Context(), gw, *parseIP("127.0.0.1"), "udp", 47782, 47782, 7200s, nullptr);
  ASSERT_TRUE(first) << first.error().text();
  // Exact equality holds because nothing moves the fake clock during this test.
  EXPECT_EQ(first->expires, clock.mono() + 7200s);
  // Passing the earlier mapping makes this a renewal. PCP routers match a renewal to its mapping
  // by the nonce, so a new one would not extend it.
  auto again = pcpMap(set, Context(), gw, *parseIP("127.0.0.1"), "udp", 47782, 47782, 7200s, &*first);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->nonce, first->nonce);
  auto fresh = pcpMap(set, Context(), gw, *parseIP("127.0.0.1"), "udp", 47782, 47782, 7200s, nullptr);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->nonce, first->nonce);
}

TEST(PortMapAddrs, UsableExternal) {
  struct Case {
    const char* ip;
    bool usable;
  } cases[] = {
      {"203.0.113.9", true},   {"100.128.0.1", true}, {"100.63.255.255", true}, {"2001:db8::1", true},
      {"100.72.1.1", false},   {"100.64.0.0", false}, {"100.127.255.255", false}, {"0.0.0.0", false},
      {"127.0.0.1", false},    {"10.1.2.3", false},   {"172.16.0.1", false},    {"172.31.255.1", false},
      {"192.168.0.1", false},  {"169.254.1.1", false}, {"::", false},           {"::1", false},
      {"fd00::1", false},      {"fe80::1", false},    {"::ffff:192.168.0.1", false}, {"::ffff:100.72.1.1", false},
      {"172.32.0.1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(usableExternal(parseIP(c.ip)), c.usable) << c.ip;
  EXPECT_FALSE(usableExternal(std::nullopt));
  EXPECT_EQ(ipText(*parseIP("::ffff:203.0.113.9")), "203.0.113.9");
}

TEST(PortMapAddrs, RouteTable) {
  // Rows below follow the kernel's layout, with addresses as little-endian hex: 0101A8C0 is read
  // from its last byte as C0 A8 01 01, or 192.168.1.1. Flag 1 means the route is up and 2 that it
  // has a gateway, so a usable default route shows 0003.
  const std::string head = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  struct Case {
    const char* name;
    std::string table;
    std::optional<std::string> gw;
  } cases[] = {
      {"default route", head + "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                               "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
       "192.168.1.1"},
      {"lowest metric wins", head + "wlan0\t00000000\t0100000A\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                                    "eth0\t00000000\t FE01A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "192.168.1.254"},
      {"first of equal metrics", head + "a\t00000000\t0100000A\t0003\t0\t0\t0\t00000000\n"
                                        "b\t00000000\t0200000A\t0003\t0\t0\t0\t00000000\n",
       "10.0.0.1"},
      {"route down", head + "eth0\t00000000\t0101A8C0\t0002\t0\t0\t0\t00000000\n", std::nullopt},
      {"no gateway flag", head + "eth0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\n", std::nullopt},
      {"only a network route", head + "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\n", std::nullopt},
      {"garbage", "not a table\n\n\t\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseRouteTable(c.table);
    // Checked first, so that c.gw is read below only when the case has an address.
    ASSERT_EQ(got.has_value(), c.gw.has_value()) << c.name;
    if (got) EXPECT_EQ(ipText(*got), *c.gw) << c.name;
  }
  auto here = localIPToward(*parseIP("127.0.0.144"));
  ASSERT_TRUE(here);
  EXPECT_EQ(ipText(*here), "127.0.0.1");
  EXPECT_FALSE(localIPToward(*parseIP("2001:db8::1")));
}

TEST(PortMapUpnp, SearchAnswersAndURLs) {
  // Header names come in mixed case and the location has spaces around it: names must match in any
  // case and values be trimmed.
  auto a = parseSSDPAnswer("HTTP/1.1 200 OK\r\nst: urn:x\r\nLocation:  http://192.168.1.1:5000/d.xml \r\n\r\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->location, "http://192.168.1.1:5000/d.xml");
  EXPECT_EQ(a->st, "urn:x");
  EXPECT_FALSE(parseSSDPAnswer("NOTIFY * HTTP/1.1\r\nLOCATION: http://x/\r\n\r\n"));
  EXPECT_FALSE(parseSSDPAnswer("HTTP/1.1 200 OK\r\nST: urn:x\r\n\r\n"));

  EXPECT_EQ(urlHost("http://192.168.1.1:5000/d.xml"), "192.168.1.1");
  EXPECT_EQ(urlHost("HTTP://[fe80::1]:80/"), "fe80::1");
  // User information before the host and any scheme but http give an empty host, which can equal
  // no responder's address.
  EXPECT_EQ(urlHost("http://user@10.0.0.1/"), "");
  EXPECT_EQ(urlHost("https://10.0.0.1/"), "");
  EXPECT_EQ(resolveURL("http://h:1/a/d.xml", "/ctl"), "http://h:1/ctl");
  // A relative path replaces what follows the last slash of the base, so d.xml gives way to ctl.
  // With a leading slash, as above, the whole path is replaced.
  EXPECT_EQ(resolveURL("http://h:1/a/d.xml", "ctl"), "http://h:1/a/ctl");
  EXPECT_EQ(resolveURL("http://h:1", "ctl"), "http://h:1/ctl");
  EXPECT_EQ(resolveURL("http://h:1/a/", "http://o/x"), "http://o/x");
}

// The description and its control URL must be on the host that answered.
TEST(PortMapUpnp, DescriptionChecks) {
  test::FakeIGD igd("127.0.0.145");
  UpnpSettings set;
  const std::string type = "urn:schemas-upnp-org:service:WANIPConnection:1";
  IPAddr responder = *parseIP("127.0.0.145");
  // The deadline is a point in time, not a length, so it is worked out anew to give each call its
  // own 5 s.
  auto deadline = [&] { return Clock::real().mono() + 5s; };
  auto ok = igdFromDescription(set, Context(), deadline(), igd.descURL(), responder, type);
  ASSERT_TRUE(ok) << ok.error().text();
  auto ip = (*ok)->GetExternalIPAddress(Context(), deadline());
  ASSERT_TRUE(ip) << ip.error().text();
  EXPECT_EQ(*ip, "203.0.113.9");

  EXPECT_FALSE(igdFromDescription(set, Context(), deadline(), igd.descURL(), *parseIP("127.0.0.146"), type));
  EXPECT_FALSE(igdFromDescription(set, Context(), deadline(), igd.descURL(), responder,
                                  "urn:schemas-upnp-org:service:WANPPPConnection:1"));
  igd.controlURL = "http://127.0.0.99:80/ctl";
  auto elsewhere = igdFromDescription(set, Context(), deadline(), igd.descURL(), responder, type);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().text(), "upnp: control URL not on the answering host");
  // Puts the control URL back on the answering host, so that the next failure can come only from
  // the size.
  igd.controlURL = "/ctl/IPConn";
  igd.padDescription = 64 * 1024;
  auto big = igdFromDescription(set, Context(), deadline(), igd.descURL(), responder, type);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "upnp: reply too large");
}

}  // namespace
}  // namespace tdx
