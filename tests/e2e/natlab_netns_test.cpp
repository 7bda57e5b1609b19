// The NAT lab itself: each kind of NAT looks to two STUN servers as it
// should, the machine's own network is left alone, and nothing of the lab
// outlives it.
#include <gtest/gtest.h>

#include "core/net/udp/udpnet.h"
#include "tests/support/fakehost.h"
#include "tests/support/natlab.h"

using namespace tdx;
using namespace tdx::test;

TEST(NatLab, KindsLookRightToStunAndTheLabLeavesNothingBehind) {
  const std::string linksBefore = sh("ip -o link show | cut -d: -f2").second;
  const std::string prefix = "tdxl" + std::to_string(::getpid());
  {
    NatLab lab;
    if (!lab.why().empty()) GTEST_SKIP() << "the NAT lab cannot be made here (" << lab.why() << ")";
    TempDir root;
    const NatLab::Device* devs[] = {&lab.add("open"), &lab.add("easy"), &lab.add("hard")};
    ASSERT_FALSE(lab.startService(root.sub("svc")).empty()) << lab.why();
    ASSERT_TRUE(lab.why().empty()) << lab.why();

    for (const NatLab::Device* d : devs) {
      SCOPED_TRACE(d->kind);
      FakeHost host(identityOf(7), {});
      host.opts().anyPorts = true;
      host.opts().stunServers = NatLab::stunServers();
      // What each kind looks like is under test, not how fast the lab's
      // servers answer: a loaded machine gets the whole of a long wait.
      UdpSettings s;
      s.nat.stunRetry = 2s;
      s.nat.stunSends = 10;
      s.nat.probeLimit = 60s;
      std::unique_ptr<UdpNet> u;
      // The probe lists this computer's addresses, so it runs in the namespace too.
      NatInfo n;
      ASSERT_TRUE(NatLab::inNs(d->ns, [&] {
        u = UdpNet::start(host, s, Clock::real()).value();
        n = u->probeNAT(Context());
      }));
      EXPECT_EQ(natKindText(n.kind), d->kind);
      EXPECT_EQ(n.public4, d->publicIP);
      ASSERT_EQ(n.ports.size(), 2u);
      if (d->kind == "hard") {
        EXPECT_NE(n.ports[0], n.ports[1]);
      } else {
        EXPECT_EQ(n.ports[0], n.ports[1]);
      }
      u->close();
    }
    EXPECT_NE(sh("ip netns list").second.find(prefix), std::string::npos);
  }
  EXPECT_EQ(sh("ip netns list").second.find(prefix), std::string::npos);
  EXPECT_EQ(sh("ip -o link show | cut -d: -f2").second, linksBefore);
}
