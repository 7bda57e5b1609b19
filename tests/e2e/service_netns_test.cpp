// Two tdxhost processes in two network namespaces and tdxservice reachable
// from both: each signs in to the same account with "test_sign_in" (no
// device list is written by hand), learns of the other from the service,
// links over the LAN and syncs a folder. Renaming, a restart of the service,
// removing a device and signing out follow.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/kit/json.h"
#include "tests/support/host_calls.h"
#include "tests/support/netns.h"
#include "tests/support/service_proc.h"
#include "tests/support/testutil.h"

using namespace tdx;
using namespace tdx::test;

namespace {

// The state of the other device's row, or "" when there is none.
std::string rowState(Host& h, const std::string& id, std::string* name = nullptr) {
  Json s = result(h, "snapshot");
  for (const Json& row : jarr(s, "devices"))
    if (jstr(row, "id") == id) {
      if (name) *name = jstr(row, "name");
      return jstr(row, "state");
    }
  return {};
}

bool serviceUp(Host& h) { return jbool(jobj(result(h, "snapshot"), "service"), "connected"); }

}  // namespace

TEST(ServiceNamespaces, SignInLinkSyncRenameRemoveAndSignOut) {
  NetPair net;
  if (!net.why().empty()) GTEST_SKIP() << "network namespaces cannot be made here (" << net.why() << ")";

  TempDir root;
  ServiceProc svc(root.sub("svc"), "10.231.0.1:0", net.a());
  ASSERT_FALSE(svc.base().empty());
  // The account server is the same stand-in; the hosts inherit this.
  ::setenv("TDX_ACCOUNT", svc.base().c_str(), 1);

  auto seedDir = [&](const std::string& name) {
    std::string dir = root.sub(name);
    writeText(dir + "/config.json", R"({"name":")" + name + R"(","service":")" + svc.base() + R"("})");
    return dir;
  };
  std::string da = seedDir("Alpha"), db = seedDir("Beta");
  const std::string prog = std::string(TDX_BINARY_DIR) + "/tdxhost";
  Host ha(prog, net.a(), da);
  auto hb = std::make_unique<Host>(prog, net.b(), db);

  ASSERT_TRUE(ok(ha, "test_sign_in token=test:e2e@example.com"));
  ASSERT_TRUE(ok(*hb, "test_sign_in token=test:e2e@example.com"));
  std::string idA = jstr(result(ha, "snapshot"), "device_id");
  std::string idB = jstr(result(*hb, "snapshot"), "device_id");
  ASSERT_FALSE(idA.empty());

  // Each receives the other from the service and links on the LAN.
  EXPECT_TRUE(eventually([&] { return rowState(ha, idB) == "lan" && rowState(*hb, idA) == "lan"; }, 60s))
      << rowState(ha, idB) << " / " << rowState(*hb, idA);

  writeText(root.sub("Alpha-sync/a.txt"), "from alpha");
  ASSERT_TRUE(ok(ha, "add_folder path=" + root.sub("Alpha-sync")));
  std::string folderId;
  ASSERT_TRUE(eventually([&] {
    Json snap = result(*hb, "snapshot");
    for (const Json& f : jarr(snap, "available")) folderId = jstr(f, "id");
    return !folderId.empty();
  }, 60s));
  ASSERT_TRUE(ok(*hb, "join_folder id=" + folderId + " path=" + root.sub("Beta-sync") + " mode=all"));
  EXPECT_TRUE(eventually([&] { return readText(root.sub("Beta-sync/a.txt")) == "from alpha"; }, 60s));

  // A rename on A shows in A's row on B.
  ASSERT_TRUE(ok(ha, "rename_device name=Alpha-Renamed"));
  EXPECT_TRUE(eventually([&] {
    std::string name;
    rowState(*hb, idA, &name);
    return name == "Alpha-Renamed";
  }, 30s));

  // The service goes away and comes back: both reconnect within the waits.
  svc.restart();
  ASSERT_FALSE(svc.base().empty());
  EXPECT_TRUE(eventually([&] { return serviceUp(ha) && serviceUp(*hb); }, 60s));

  // B removed from A: B is removed, its links close, and it stays away.
  ASSERT_TRUE(ok(ha, "remove_device id=" + idB));
  EXPECT_TRUE(eventually([&] { return jbool(result(*hb, "snapshot"), "removed"); }, 30s));
  EXPECT_TRUE(eventually([&] { return rowState(ha, idB).empty(); }, 30s));
  EXPECT_TRUE(waitForLog(db, "this device was removed from the account", 10s));
  hb.reset();
  hb = std::make_unique<Host>(prog, net.b(), db);
  Json again = result(*hb, "snapshot");
  EXPECT_TRUE(jbool(again, "removed"));
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(serviceUp(*hb));
  EXPECT_EQ(readText(root.sub("Beta-sync/a.txt")), "from alpha");

  // Signing out leaves the folder and its files.
  ASSERT_TRUE(ok(ha, "sign_out"));
  Json out = result(ha, "snapshot");
  EXPECT_FALSE(jbool(out, "signed_in"));
  EXPECT_EQ(jarr(out, "folders").size(), 1u);
  EXPECT_EQ(readText(root.sub("Alpha-sync/a.txt")), "from alpha");
  ::unsetenv("TDX_ACCOUNT");
}
