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
#include "tests/support/natlab.h"
#include "tests/support/netns.h"
#include "tests/support/testutil.h"
#include "tests/support/tls_records.h"

using namespace tdx;
using namespace tdx::test;

namespace {

Json row(Host& h, const std::string& id) {
  Json snap = result(h, "snapshot");
  for (const Json& r : jarr(snap, "devices"))
    if (jstr(r, "id") == id) return r;
  return Json();
}

bool relayed(Host& h, const std::string& id) {
  Json r = row(h, id);
  return jstr(r, "state") == "relay" && jstr(r, "text") == "Connected through the Tandrelle relay" &&
         jstr(r, "via") == "Tandrelle relay";
}

// Polls without hammering the hosts: each look is a snapshot over a pipe.
bool slowly(const std::function<bool()>& pred, Dur limit) {
  return eventually([&] {
    if (pred()) return true;
    std::this_thread::sleep_for(200ms);
    return false;
  }, limit);
}

}  // namespace

TEST(RelayLab, HardAndHardLinkThroughTheServiceRelayAndSync) {
  NatLab lab;
  if (!lab.why().empty()) GTEST_SKIP() << "the NAT lab cannot be made here (" << lab.why() << ")";
  TempDir root;
  const NatLab::Device& da = lab.add("hard");
  const NatLab::Device& db = lab.add("hard");
  const std::string rec = root.sub("relayed");
  std::string base = lab.startService(root.sub("svc"), {"--relay-record", rec});
  ASSERT_FALSE(base.empty()) << lab.why();
  // The debug lines show every service message: none may carry a token.
  ::setenv("TDX_ACCOUNT", base.c_str(), 1);
  ::setenv("TDX_DEBUG", "1", 1);

  auto seedDir = [&](const std::string& name) {
    std::string dir = root.sub(name);
    writeText(dir + "/config.json", R"({"name":")" + name + R"(","service":")" + base + R"("})");
    return dir;
  };
  std::string dirA = seedDir("Alpha"), dirB = seedDir("Beta");
  const std::string prog = std::string(TDX_BINARY_DIR) + "/tdxhost";
  Host ha(prog, da.ns, dirA, 0, NatLab::stunArgs());
  Host hb(prog, db.ns, dirB, 0, NatLab::stunArgs());
  ASSERT_TRUE(ok(ha, "test_sign_in token=test:relay@example.com"));
  ASSERT_TRUE(ok(hb, "test_sign_in token=test:relay@example.com"));
  std::string idA = jstr(result(ha, "snapshot"), "device_id");
  std::string idB = jstr(result(hb, "snapshot"), "device_id");
  ASSERT_FALSE(idA.empty());
  ASSERT_FALSE(idB.empty());

  auto logs = [&] { return readText(dirA + "/tandrelle.log") + "\n" + readText(dirB + "/tandrelle.log"); };
  ASSERT_TRUE(slowly([&] { return relayed(ha, idB) && relayed(hb, idA); }, 240s))
      << dumpJson(row(ha, idB)) << " / " << dumpJson(row(hb, idA)) << "\n" << logs();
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
  EXPECT_TRUE(relayed(ha, idB)) << dumpJson(row(ha, idB));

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
