// Two cores with no LAN and no UDP transport, signed in to one account at a
// real tdxservice on loopback: the only path left is the service relay.
// They link through it, each logs the other by name, a folder syncs, and
// what the service passed on is TLS records only. Room notices that do not
// fit are ignored without a word, and no room token reaches the log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/facade/app.h"
#include "core/kit/json.h"
#include "tests/support/service_device.h"
#include "tests/support/service_proc.h"
#include "tests/support/testutil.h"
#include "tests/support/tls_records.h"
#include "tests/support/usage.h"
#include "tests/support/engine_access.h"

namespace tdx {
namespace {

using test::eventually;
using test::LogCapture;
using test::ServiceProc;
using test::TempDir;

struct RelayCore {
  std::shared_ptr<App> app;

  RelayCore(const std::string& dir, const std::string& base, const std::string& name) {
    AppSettings s;
    s.engine.service.firstRetry = 50ms;
    s.engine.conn.passEvery = 200ms;
    s.engine.conn.relayWait = 2s;
    s.engine.controlSettle = 20ms;
    s.engine.folder.debounce = 50ms;
    // The name the device joins the account with.
    test::writeText(dir + "/config.json", R"({"name":")" + name + R"("})");
    AppOptions o;
    o.service = base;
    o.engine.lanPort = o.engine.beaconPort = o.engine.udpPort = -1;
    auto a = App::OpenApp(dir, o, s);
    EXPECT_TRUE(a) << (a ? "" : a.error().text());
    app = *a;
    app->DefaultName(name);
    EXPECT_TRUE(app->Start());
  }
  ~RelayCore() { app->Stop(); }
  const std::string& id() { return app->identity().id; }
  Json row(const std::string& id) {
    Json snap = app->Snapshot();
    for (const Json& r : jarr(snap, "devices"))
      if (jstr(r, "id") == id) return r;
    return Json();
  }
  bool relayed(const std::string& id) {
    Json r = row(id);
    return jstr(r, "state") == "relay" && jstr(r, "text") == "Connected through the Tandrelle relay" &&
           jstr(r, "via") == "Tandrelle relay" && jstr(r, "path") == "relay via service";
  }
};

TEST(ServiceRelayE2E, TwoCoresLinkThroughTheServiceOnlyAndSyncAFolder) {
  TempDir tmp;
  const std::string rec = tmp.sub("relayed");
  // A small queue per room: the relay holds back the faster side often.
  ServiceProc svc(tmp.sub("svc"), "127.0.0.1:0", "", {"--relay-record", rec, "--relay-queue", "65536"});
  ASSERT_FALSE(svc.base().empty());
  ::setenv("TDX_ACCOUNT", svc.base().c_str(), 1);
  LogCapture log;
  {
    RelayCore a(tmp.sub("a"), svc.base(), "Alpha");
    RelayCore b(tmp.sub("b"), svc.base(), "Beta");
    ASSERT_TRUE(a.app->SignInWithToken("test:relay@example.com"));
    ASSERT_TRUE(b.app->SignInWithToken("test:relay@example.com"));

    ASSERT_TRUE(eventually([&] { return a.relayed(b.id()) && b.relayed(a.id()); }, 90s))
        << dumpJson(a.row(b.id())) << " / " << dumpJson(b.row(a.id())) << "\n" << log.text();
    EXPECT_TRUE(log.has("connected to Beta through the service relay")) << log.text();
    EXPECT_TRUE(log.has("connected to Alpha through the service relay")) << log.text();

    const std::string secret = "only through the relay, never in the clear";
    test::writeText(tmp.sub("Shared/note.txt"), secret);
    // Large enough to fill what the service queues for one side many times.
    std::string big(12 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char((i * 2654435761u) >> 13);
    test::writeText(tmp.sub("Shared/big.bin"), big);
    ASSERT_TRUE(a.app->AddFolder(tmp.sub("Shared")));
    std::string folderId;
    ASSERT_TRUE(eventually([&] {
      Json snap = b.app->Snapshot();
      for (const Json& f : jarr(snap, "available")) folderId = jstr(f, "id");
      return !folderId.empty();
    }, 60s));
    ASSERT_TRUE(b.app->JoinFolderMode(folderId, tmp.sub("Joined"), "all"));
    ASSERT_TRUE(eventually([&] { return test::readText(tmp.sub("Joined/note.txt")) == secret; }, 60s))
        << log.text();
    ASSERT_TRUE(eventually([&] { return test::readText(tmp.sub("Joined/big.bin")) == big; }, 120s)) << log.text();

    // The service carried TLS records and nothing else.
    size_t files = 0, records = 0;
    for (const auto& e : std::filesystem::directory_iterator(rec)) {
      std::string bytes = test::readText(e.path().string());
      size_t n = 0;
      EXPECT_EQ(test::tlsRecordsOnly(bytes, &n), "") << e.path();
      EXPECT_EQ(bytes.find(secret), std::string::npos) << e.path();
      ++files;
      records += n;
    }
    EXPECT_GE(files, 2u);
    EXPECT_GT(records, 4u);

    // Notices that do not fit are dropped without a log line: from a device
    // not on the account, or without a room or a token. One for an unknown
    // room is tried, fails, and its log line does not show the token.
    const std::string token = "tok-3c4e1f-do-not-log";
    size_t before = log.count("service relay from");
    test::inside(a.app->engine()).onServiceRelay(test::identityOf(99)->id, "room", token);
    test::inside(a.app->engine()).onServiceRelay(b.id(), "", token);
    test::inside(a.app->engine()).onServiceRelay(b.id(), "room", "");
    test::inside(a.app->engine()).onServiceRelay(b.id(), "no-such-room", token);
    ASSERT_TRUE(eventually([&] { return log.count("service relay from Beta: ") == before + 1; }, 30s))
        << log.text();
    EXPECT_EQ(log.count("service relay from"), before + 1) << log.text();
    EXPECT_FALSE(log.has(token)) << log.text();
    EXPECT_FALSE(log.has("/v1/relay?")) << log.text();
    EXPECT_TRUE(a.relayed(b.id()));
  }
  ::unsetenv("TDX_ACCOUNT");
}

// A device of the account asks the service for 300 rooms with A and never
// joins them: A joins one of its rooms at a time and drops the other
// notices with one log line, its tasks and descriptors stay few, and a real
// device still links to A through the service relay afterwards.
TEST(ServiceRelayE2E, AFloodOfRoomNoticesJoinsFewRoomsAndAnotherDeviceStillLinks) {
  TempDir tmp;
  ServiceProc svc(tmp.sub("svc"));
  ASSERT_FALSE(svc.base().empty());
  ::setenv("TDX_ACCOUNT", svc.base().c_str(), 1);
  LogCapture log;
  {
    RelayCore a(tmp.sub("a"), svc.base(), "Alpha");
    ASSERT_TRUE(a.app->SignInWithToken("test:rooms@example.com"));
    auto m = test::playDevice(svc.base(), "rooms@example.com", test::identityOf(77), "Mallory");
    ASSERT_TRUE(m) << m.error().text();
    ASSERT_TRUE(eventually([&] { return !a.row(m->id->id).is_null(); }, 30s)) << log.text();
    test::Usage before = test::usageOf();
    test::PeakUsage peak;
    for (int i = 1; i <= 300; ++i)
      ASSERT_TRUE(m->send(R"({"t":"relay","to":")" + a.id() + R"(","rid":")" + std::to_string(i) + R"("})"));
    ASSERT_TRUE(eventually([&] { return log.has("too many rooms being joined, notices dropped"); }, 30s))
        << log.text();
    // Every notice has arrived once the service answered the last request.
    for (bool last = false; !last;) {
      auto r = m->read();
      ASSERT_TRUE(r) << r.error().text();
      last = r->find(R"("rid":"300")") != std::string::npos;
    }
    EXPECT_EQ(log.count("too many rooms being joined"), 1u) << log.text();
    test::Usage most = peak.stop();
    std::printf("at the peak: %s\n", test::usageChange(before, most).c_str());
    // Unbounded, 300 notices took a core from 37 to about 938 threads and
    // from 20 to 1,220 descriptors.
    EXPECT_LE(most.threads, before.threads + 16) << before.threads;
    EXPECT_LE(most.fds, before.fds + 16) << before.fds;
    EXPECT_LT(most.heapKiB, before.heapKiB + 64 * 1024) << before.heapKiB;

    RelayCore b(tmp.sub("b"), svc.base(), "Beta");
    ASSERT_TRUE(b.app->SignInWithToken("test:rooms@example.com"));
    ASSERT_TRUE(eventually([&] { return a.relayed(b.id()) && b.relayed(a.id()); }, 90s))
        << dumpJson(a.row(b.id())) << " / " << dumpJson(b.row(a.id())) << "\n" << log.text();
  }
  ::unsetenv("TDX_ACCOUNT");
}

}  // namespace
}  // namespace tdx
