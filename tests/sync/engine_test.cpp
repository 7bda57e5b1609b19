// The engine's options, device list and trust check, and the facade's
// default name and change queue.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/facade/app.h"
#include "core/sync/engine.h"
#include "tests/support/testutil.h"
#include "tests/support/engine_access.h"
#include "tests/support/app_access.h"

using namespace tdx;

namespace {

// Drives engines and apps on throwaway data directories and looks inside them through the test
// access helpers. The fixture builds an engine with make(), hands it device records through
// SetDevices and then asks for its options, its list, its trust decisions or its names. The config
// object is shared between fixture and engine, so a test can change it behind a running check. The
// app tests start from OpenApp, with a config file or settings prepared beforehand, since these
// are read on opening.
std::shared_ptr<const Identity> makeIdentity(uint8_t fill) { return test::identityOf(fill); }

Device deviceOf(const Identity& id, std::string name) { return test::deviceRecord(id, name); }

struct EngineFixture : ::testing::Test {
  test::TempDir dir;
  std::shared_ptr<const Identity> self = makeIdentity(1), a = makeIdentity(2), b = makeIdentity(3);
  std::shared_ptr<Config> cfg = std::make_shared<Config>();
  // Atomic because the engine may signal from a thread of its own while a test polls the count.
  std::atomic<int> updates{0};

  // One value goes to all three ports: 0 asks the engine for its defaults, -1 switches them off.
  // The callback holds the fixture's address, so the engine must be gone before the fixture is;
  // the tests keep it in a local variable.
  std::unique_ptr<Engine> make(int port = 0) {
    Options o;
    o.dataDir = dir.path();
    o.identity = self;
    o.config = cfg;
    o.onUpdate = [this] { ++updates; };
    o.lanPort = o.beaconPort = o.udpPort = port;
    return std::make_unique<Engine>(std::move(o));
  }
  // The trust function takes the key as raw bytes, while a Device record carries it as text.
  static Bytes pubOf(const Identity& id) { return Bytes(id.pub.begin(), id.pub.end()); }
};

}  // namespace

TEST_F(EngineFixture, PortDefaultsAndSwitchedOffPorts) {
  auto e = make(0);
  EXPECT_EQ(test::inside(*e).options().lanPort, 47781);
  EXPECT_EQ(test::inside(*e).options().beaconPort, 47780);
  EXPECT_EQ(test::inside(*e).options().udpPort, 47782);
  EXPECT_EQ(test::inside(*e).options().stunServers->size(), 3u);
  auto off = make(-1);
  EXPECT_EQ(test::inside(*off).options().lanPort, -1);
  EXPECT_EQ(test::inside(*off).options().udpPort, -1);
  ASSERT_TRUE(off->Start());
  EXPECT_EQ(off->transports().lan, nullptr);  // no transport, yet the connector runs
  EXPECT_NE(test::inside(*off).connector(), nullptr);
  off->Stop();
  off->Stop();
  EXPECT_TRUE(off->isStopped());
}

TEST_F(EngineFixture, SetDevicesKeepsOnlyRecordsWhoseIdMatchesTheirKey) {
  auto e = make(-1);
  Device forged = deviceOf(*b, "forged");
  forged.id = a->id;  // a's ID with b's key
  Device noKey = deviceOf(*b, "nokey");
  noKey.pub = "";
  Device badKey = deviceOf(*b, "badkey");
  badKey.pub = "not-a-key";
  // The three bad records come before the good ones with the same IDs, so a bad one must neither
  // stay nor block its successor. Six go in, three remain.
  e->SetDevices({deviceOf(*self, "Me"), forged, noKey, badKey, deviceOf(*b, "bee"), deviceOf(*a, "Ay")});
  auto list = test::inside(*e).Devices();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "Ay");  // a record of the right key replaced the forged one
  // Alphabetical without regard to case: by plain bytes "Me" would precede "bee", as 'M' is 0x4D
  // and 'b' 0x62.
  EXPECT_EQ(list[1].name, "bee");
  EXPECT_EQ(list[2].name, "Me");
  // The signal may come after SetDevices has returned, so this waits up to 100 times 5 ms.
  for (int i = 0; i < 100 && updates.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(updates.load(), 1);
}

TEST_F(EngineFixture, TrustTable) {
  auto e = make(-1);
  e->SetDevices({deviceOf(*self, "Me"), deviceOf(*a, "A")});
  struct Case { const char* what; std::string id; Bytes pub; bool removed; bool want; };
  Case cases[] = {
      {"listed device with its key", a->id, pubOf(*a), false, true},
      {"listed device with another key", a->id, pubOf(*b), false, false},
      {"device not on the list", b->id, pubOf(*b), false, false},
      {"this device itself", self->id, pubOf(*self), false, false},
      {"removed from the account", a->id, pubOf(*a), true, false},
  };
  for (const auto& c : cases) {
    // The engine reads the shared config at each question. The last row repeats the first with
    // only this flag changed.
    cfg->removed = c.removed;
    EXPECT_EQ(test::inside(*e).trustFunc()(c.id, c.pub), c.want) << c.what;
  }
}

TEST_F(EngineFixture, DeviceNameFallsBackToAnotherDevice) {
  auto e = make(-1);
  Device unnamed = deviceOf(*a, "");
  e->SetDevices({unnamed, deviceOf(*b, "Bee")});
  EXPECT_EQ(test::inside(*e).deviceName(b->id), "Bee");
  EXPECT_EQ(test::inside(*e).deviceName(a->id), "another device");
  EXPECT_EQ(test::inside(*e).deviceName("zzzzzzzzzzzzzzzz"), "another device");
}

TEST(App, DefaultNameRules) {
  // "machine" and "localhost" give way to an offered name, "Kitchen" stays. In the last row 22
  // characters of 3 bytes make 66; 64 would cut into the last one, so 21 remain, 63 bytes.
  struct Case { const char* configured; std::string offered; std::string want; };
  Case cases[] = {
      {"machine", "  Studio  ", "Studio"},
      {"localhost", "Laptop", "Laptop"},
      {"Kitchen", "Laptop", "Kitchen"},
      {"machine", "   ", "machine"},
      {"machine", std::string(70, 'n'), std::string(64, 'n')},
      // White space in the Unicode sense (ideographic and no-break blanks).
      {"machine", "\u3000Studio\u00A0", "Studio"},
      {"machine", "\u3000\u2003", "machine"},
      // The cut never splits a character: a name ending in a broken one
      // would grow past 64 bytes on the wire and peers would drop the state.
      {"machine", [] { std::string s; for (int i = 0; i < 22; ++i) s += "\u65E5"; return s; }(),
       [] { std::string s; for (int i = 0; i < 21; ++i) s += "\u65E5"; return s; }()},
  };
  for (const auto& c : cases) {
    test::TempDir d;
    test::writeText(d.sub("config.json"), std::string(R"({"name":")") + c.configured + "\"}");
    auto app = App::OpenApp(d.path(), {});
    ASSERT_TRUE(app) << app.error().text();
    (*app)->DefaultName(c.offered);
    std::string name = (*app)->engine().withConfig([](Config& cfg) { return cfg.name; });
    EXPECT_EQ(name, c.want) << c.configured << " / " << c.offered;
    (*app)->Stop();
  }
}

TEST(App, BurstOfChangesWakesOnce) {
  test::TempDir d;
  AppSettings s;
  s.changeSettle = std::chrono::milliseconds(500);  // wide enough that the late post lands inside it
  auto app = App::OpenApp(d.path(), {}, s);
  ASSERT_TRUE(app);
  test::inside(**app).notify();
  test::inside(**app).notify();
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    test::inside(**app).notify();  // folded into the same wake-up
  });
  EXPECT_TRUE((*app)->WaitChanged(std::chrono::seconds(5)));
  // Joined first, so the third post is certainly in before the second wait looks for a stray
  // wake-up.
  late.join();
  EXPECT_FALSE((*app)->WaitChanged(std::chrono::milliseconds(30)));
}
