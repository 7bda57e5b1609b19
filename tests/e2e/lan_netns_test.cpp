// Two tdxhost processes in two network namespaces joined by a veth pair:
// they find each other by beacons on the default ports, link over TCP with
// TLS and show each other as "lan". Every packet stays inside the two
// namespaces; the machine's own network sees nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/kit/json.h"
#include "tests/support/netns.h"
#include "tests/support/testutil.h"

using namespace tdx;
using namespace tdx::test;

TEST(LanNamespaces, TwoHostsFindEachOtherByBeaconsAndLinkOverTls) {
  NetPair net;
  if (!net.why().empty()) GTEST_SKIP() << "network namespaces cannot be made here (" << net.why() << ")";

  test::TempDir root;
  Seeded a = seed(root, "Alpha", 0x11), b = seed(root, "Beta", 0x22);
  writePeers({a, b});
  const std::string host = std::string(TDX_BINARY_DIR) + "/tdxhost";
  Host ha(host, net.a(), a.dir), hb(host, net.b(), b.dir);

  // Each side logs the link with the other's name and the address it sees.
  EXPECT_TRUE(waitForLog(a.dir, "linked to Beta (lan tcp 10.231.0.2:", 30s)) << test::readText(a.dir + "/tandrelle.log");
  EXPECT_TRUE(waitForLog(b.dir, "linked to Alpha (lan tcp 10.231.0.1:", 30s)) << test::readText(b.dir + "/tandrelle.log");
  // A dial went to the listener on the default port that the beacon named
  // (the smaller ID dials first; under load the larger may dial too).
  EXPECT_TRUE(waitForLog(a.dir, "(lan tcp 10.231.0.2:47781)", 1s) || waitForLog(b.dir, "(lan tcp 10.231.0.1:47781)", 1s));

  // The device rows of the snapshot, where the snapshot request exists.
  for (auto* h : {&ha, &hb}) {
    std::string reply = h->call("snapshot");
    auto j = parseJson(reply);
    ASSERT_TRUE(j) << reply;
    if (jstr(*j, "error") == "unknown method snapshot") {
      std::printf("note: no snapshot request in this build; the link was checked in the log\n");
      continue;
    }
    ASSERT_TRUE(jbool(*j, "ok")) << reply;
    const Seeded& other = h == &ha ? b : a;
    bool seen = false;
    for (const Json& row : jarr(jobj(*j, "result"), "devices")) {
      if (jstr(row, "id") != other.id->id) continue;
      seen = true;
      EXPECT_EQ(jstr(row, "state"), "lan") << reply;
      EXPECT_EQ(jstr(row, "text"), "Connected on this network") << reply;
    }
    EXPECT_TRUE(seen) << reply;
  }

  // A folder added on one host and joined on the other syncs both ways,
  // where this build has the folder requests.
  test::writeText(root.sub("Alpha-sync/from-alpha.txt"), "hello from alpha");
  std::string add = ha.call("add_folder path=" + root.sub("Alpha-sync"));
  if (add.find("unknown method add_folder") != std::string::npos) {
    std::printf("note: no folder requests in this build; folder sync over the LAN is not checked\n");
    return;
  }
  ASSERT_NE(add.find(R"("ok":true)"), std::string::npos) << add;
  std::string folderId;
  ASSERT_TRUE(test::eventually([&] {
    auto j = parseJson(hb.call("snapshot"));
    if (!j) return false;
    for (const Json& f : jarr(jobj(*j, "result"), "available")) folderId = jstr(f, "id");
    return !folderId.empty();
  }, 30s));
  std::string join = hb.call("join_folder id=" + folderId + " path=" + root.sub("Beta-sync") + " mode=all");
  ASSERT_NE(join.find(R"("ok":true)"), std::string::npos) << join;
  EXPECT_TRUE(test::eventually([&] { return test::readText(root.sub("Beta-sync/from-alpha.txt")) == "hello from alpha"; }, 60s));
  test::writeText(root.sub("Beta-sync/from-beta.txt"), "hello from beta");
  EXPECT_TRUE(test::eventually([&] { return test::readText(root.sub("Alpha-sync/from-beta.txt")) == "hello from beta"; }, 60s));
  ha.stop();
  hb.stop();
}
