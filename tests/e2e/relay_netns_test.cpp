// Two tdxhost processes behind "hard" NATs of the NAT lab (a new public
// port for every destination on both sides) find no direct path; they link
// through the service relay of tdxservice and sync a folder over it. What
// the service passed between them, recorded per room and side, is TLS
// records only, and neither host's log shows a relay URL or token.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/kit/json.h"
#include "tests/support/host_calls.h"
#include "tests/support/lab_pair.h"
#include "tests/support/natlab.h"
#include "tests/support/netns.h"
#include "tests/support/testutil.h"
#include "tests/support/tls_records.h"

using namespace tdx;
using namespace tdx::test;

namespace {

bool relayed(Host& h, const std::string& id) {
  Json r = deviceRow(h, id);
  return jstr(r, "state") == "relay" && jstr(r, "text") == "Connected through the Tandrelle relay" &&
         jstr(r, "via") == "Tandrelle relay";
}

}  // namespace

TEST(RelayLab, HardAndHardLinkThroughTheServiceRelayAndSync) {
  NatLab lab;
  if (!lab.why().empty()) GTEST_SKIP() << "the NAT lab cannot be made here (" << lab.why() << ")";
  TempDir root;
  const std::string rec = root.sub("relayed");
  LabPair p;
  // The debug lines show every service message: none may carry a token.
  ASSERT_NO_FATAL_FAILURE(startSignedInPair(lab, root, "hard", "hard", "relay@example.com", p, {"--relay-record", rec}));
  Host& ha = *p.a;
  Host& hb = *p.b;
  const std::string &idA = p.idA, &idB = p.idB, &dirA = p.dirA, &dirB = p.dirB;

  auto logs = [&] { return p.logs(); };
  ASSERT_TRUE(slowly([&] { return relayed(ha, idB) && relayed(hb, idA); }, 240s))
      << dumpJson(deviceRow(ha, idB)) << " / " << dumpJson(deviceRow(hb, idA)) << "\n" << logs();
  std::string logA = readText(dirA + "/tandrelle.log"), logB = readText(dirB + "/tandrelle.log");
  EXPECT_NE(logA.find("connected to Beta through the service relay"), std::string::npos) << logA;
  EXPECT_NE(logB.find("connected to Alpha through the service relay"), std::string::npos) << logB;
  // Hole punching was tried and found no way through.
  EXPECT_NE((logA + logB).find("no direct path to"), std::string::npos) << logA << "\n" << logB;

  const std::string secret = "carried by the relay as ciphertext only";
  writeText(root.sub("Alpha-sync/a.txt"), secret);
  ASSERT_TRUE(ok(ha, "add_folder path=" + root.sub("Alpha-sync")));
  std::string folderId;
  ASSERT_TRUE(slowly([&] {
    Json snap = result(hb, "snapshot");
    for (const Json& f : jarr(snap, "available")) folderId = jstr(f, "id");
    return !folderId.empty();
  }, 60s));
  ASSERT_TRUE(ok(hb, "join_folder id=" + folderId + " path=" + root.sub("Beta-sync") + " mode=all"));
  EXPECT_TRUE(slowly([&] { return readText(root.sub("Beta-sync/a.txt")) == secret; }, 90s)) << logs();
  // No direct path came up meanwhile: the relay carried the sync.
  EXPECT_TRUE(relayed(ha, idB)) << dumpJson(deviceRow(ha, idB));

  size_t files = 0, records = 0;
  for (const auto& e : std::filesystem::directory_iterator(rec)) {
    std::string bytes = readText(e.path().string());
    size_t n = 0;
    EXPECT_EQ(tlsRecordsOnly(bytes, &n), "") << e.path();
    EXPECT_EQ(bytes.find(secret), std::string::npos) << e.path();
    ++files;
    records += n;
  }
  EXPECT_GE(files, 2u);
  EXPECT_GT(records, 4u);

  std::string all = logs();
  EXPECT_EQ(all.find("/v1/relay"), std::string::npos) << all;
  EXPECT_NE(all.find("debug: service <- relay from"), std::string::npos) << all;
  ::unsetenv("TDX_DEBUG");
  ::unsetenv("TDX_ACCOUNT");
}
