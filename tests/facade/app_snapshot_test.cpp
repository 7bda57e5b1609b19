// What the host sees and does: the snapshot, the folder table and its
// actions, and the peer cache that keeps devices and their states across a
// restart.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/sync/engine.h"
#include "core/sync/engine_settings.h"
#include "core/net/lan.h"
#include "core/kit/clean_path.h"
#include "core/kit/fsx.h"
#include "tests/net/fake_router.h"
#include "core/net/udp/udpnet.h"
#include "tests/support/stunserver.h"
#include "tests/support/twocores.h"
#include "tests/support/engine_access.h"
#include "core/kit/json.h"

using namespace tdx;
using namespace tdx::test;
namespace fs = std::filesystem;

namespace {

std::shared_ptr<const Identity> identity(uint8_t fill) { return test::identityOf(fill); }

Device deviceOf(const Identity& id, const std::string& name) { return test::deviceRecord(id, name); }

// The search goes on behind the inserted text, so a replacement that contains the pattern is not
// replaced again: "aa" with "a" to "ab" gives "abab". An empty pattern matches everywhere and
// would never end, hence the early return.
void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

// Compares text with a golden file; TDX_UPDATE_GOLDEN=1 rewrites it.
void expectGolden(const std::string& name, const std::string& text) {
  std::string path = goldenPath(name);
  // Only the variable's presence counts, so setting it to 0 rewrites the file too. The comparison
  // below then reads back what was just written.
  if (std::getenv("TDX_UPDATE_GOLDEN")) writeText(path, text);
  EXPECT_EQ(text, readText(path)) << "golden " << name;
}

// What the phone announces in several tests. Both golden files and the comparison after a restart
// depend on these values, so a change here needs the golden files rewritten.
PeerState phoneState() {
  return PeerState{"Phone",
                   {FolderInfo{"f1", "Photos", "", 3, 10}, FolderInfo{"f2", "Music", "Music", 5, 2048}},
                   {},
                   true};
}

// An Engine without the App around it. The tests keep hold of the config to redirect or inspect
// it, and may call open again after Stop to play a restart on the same directory. eng is declared
// last, so it is destroyed before the config, the identities and the directory it uses.
struct EngineCore {
  TempDir tmp;
  std::shared_ptr<const Identity> me = identity(1), phone = identity(2);
  std::shared_ptr<Config> cfg = std::make_shared<Config>();
  std::unique_ptr<Engine> eng;

  void open(EngineSettings s = {}) {
    cfg->name = "Desk";
    Options o;
    o.dataDir = tmp.sub("data");
    o.identity = me;
    o.config = cfg;
    o.lanPort = o.beaconPort = o.udpPort = -1;
    // On a second open the new engine is built before the old one is destroyed, so the old one has
    // to be stopped first.
    eng = std::make_unique<Engine>(std::move(o), s);
    ASSERT_TRUE(eng->Start());
  }
};

}  // namespace

// --- snapshot -------------------------------------------------------------------

TEST(Snapshot, EmptyCoreGolden) {
  TempDir tmp;
  auto c = openCore(tmp.sub("data"), "Desk");
  std::string text = dumpJson(c->app->Snapshot(), 2);
  // The device ID differs between fresh data directories, so a fixed placeholder takes its place
  // before comparing.
  replaceAll(text, c->device().id, "<this device>");
  expectGolden("snapshot/empty.json", text);
}

TEST(Snapshot, OneFolderAndOnePeerGoldenThenAMissingFolder) {
  TempDir tmp;
  auto c = openCore(tmp.sub("data"), "Desk");
  auto phone = identity(2);
  c->eng().SetDevices({c->device(), deviceOf(*phone, "Phone")});
  test::inside(c->eng()).onPeerState(phone->id, phoneState());
  std::string root = tmp.sub("Photos");
  // The same ID as the first folder the phone announces, so the snapshot shows one folder held by
  // both devices and a second one held by the phone alone.
  ASSERT_TRUE(c->eng().AddFolder(Folder{"f1", "Photos", root, "Photos", false}));
  test::writeText(root + "/a.txt", "0123456789");
  // The file was written after the folder was added, so a scan is asked for. Waiting for the count
  // keeps the golden text from depending on how far the scan has come.
  c->app->RescanFolders();
  ASSERT_TRUE(eventually([&] { return c->eng().Folders().at(0)->summary().files == 1; }));

  std::string text = dumpJson(c->app->Snapshot(), 2);
  replaceAll(text, c->device().id, "<this device>");
  replaceAll(text, phone->id, "<phone>");
  // Goes before the home directory: if the temporary directory lies inside it, replacing home
  // first would break up this path and leave it unmatched.
  replaceAll(text, tmp.path(), "<tmp>");
  // Without a home directory the pattern is a path that does not occur in the text, so nothing is
  // replaced.
  replaceAll(text, HomeDir().value_or("/nonexistent-home"), "<home>");
  expectGolden("snapshot/folder_and_peer.json", text);

  // No rescan is asked for here: the snapshot itself has to notice that the directory is gone.
  fs::remove_all(root);
  Json v = c->app->Snapshot()["folders"][0];
  EXPECT_EQ(v["missing"], true);
  EXPECT_EQ(v["status"], "Folder not found");
}

TEST(Snapshot, NetworkShowsTheLanPortWhileTheTransportListens) {
  TempDir tmp;
  AppOptions o;
  o.engine.lanPort = 1;  // any free port
  o.engine.anyPorts = true;
  o.engine.lanHost = "127.0.0.1";
  o.engine.beaconPort = o.engine.udpPort = -1;
  auto app = App::OpenApp(tmp.sub("data"), o, fastSettings());
  ASSERT_TRUE(app) << app.error().text();
  ASSERT_TRUE((*app)->Start());
  ASSERT_NE((*app)->engine().transports().lan, nullptr);
  int port = (*app)->engine().transports().lan->port();
  EXPECT_GT(port, 0);
  // Compares the whole block, so the transports that are off must not leave keys of their own.
  EXPECT_EQ((*app)->Snapshot()["network"], Json({{"tcp_port", port}}));
  (*app)->Stop();

  auto off = openCore(tmp.sub("off"), "Desk");  // every listening transport off
  EXPECT_EQ(off->app->Snapshot()["network"], Json::object());
}

TEST(Snapshot, NetworkShowsThePortMapperStatus) {
  TempDir tmp;
  // Each test with a router uses its own loopback address, so their sockets do not meet.
  test::FakeNatRouter router("127.0.0.167", Clock::real());
  ASSERT_TRUE(router.ok());
  AppOptions o;
  o.engine.lanPort = o.engine.beaconPort = -1;
  o.engine.udpPort = 47782;
  AppSettings s = fastSettings();
  // Points the port mapper at the fake router and away from the machine's real gateway.
  s.engine.portMap.gateway = [] { return parseIP("127.0.0.167"); };
  auto app = App::OpenApp(tmp.sub("data"), o, s);
  ASSERT_TRUE(app) << app.error().text();
  ASSERT_TRUE((*app)->Start());
  ASSERT_TRUE(eventually([&] { return (*app)->Snapshot()["network"].value("port_map", "") == "pcp"; }));
  ASSERT_NE((*app)->engine().transports().udp, nullptr);
  // Exactly one mapping is held, for the UDP port the transport really uses.
  EXPECT_EQ(router.held(), (std::map<std::string, int>{{"pcp/udp", (*app)->engine().transports().udp->port()}}));
  (*app)->Stop();
  // Checked without waiting, so Stop has to give the mapping back before it returns.
  EXPECT_TRUE(router.held().empty());

  o.engine.noPortMap = true;
  auto off = App::OpenApp(tmp.sub("off"), o, s);
  ASSERT_TRUE(off);
  ASSERT_TRUE((*off)->Start());
  // Switched off, the mapper leaves no key at all, not an empty status.
  EXPECT_FALSE((*off)->Snapshot()["network"].contains("port_map"));
  (*off)->Stop();
}

TEST(Snapshot, NetworkBlockKeysInOrderWithTheNatKindAndNat64) {
  TempDir tmp;
  // Both servers see the router's own external address and one port: an easy NAT.
  test::StunServer stunA("127.0.0.3", test::StunServer::Mode::Fixed, "203.0.113.9:4000");
  test::StunServer stunB("127.0.0.4", test::StunServer::Mode::Fixed, "203.0.113.9:4000");
  test::FakeNatRouter router("127.0.0.168", Clock::real());
  ASSERT_TRUE(router.ok());
  AppOptions o;
  o.engine.lanPort = 1;
  o.engine.anyPorts = true;
  o.engine.lanHost = "127.0.0.1";
  o.engine.beaconPort = -1;
  o.engine.udpPort = 47782;
  o.engine.stunServers = std::vector<std::string>{stunA.addr(), stunB.addr()};
  AppSettings s = fastSettings();
  s.engine.portMap.gateway = [] { return parseIP("127.0.0.168"); };
  // Both servers always answer, and the kind they make is under test: a
  // loaded machine gets a long wait, as a probe outrun by its short limit
  // reads as "unknown".
  s.engine.udp.nat.stunRetry = 1s;
  s.engine.udp.nat.probeLimit = 30s;
  s.engine.udp.nat.resolve = [](const Context&, const std::string& host, bool v6) {
    if (host == "ipv4only.arpa" && v6) return std::vector<IPAddr>{*parseIP("64:ff9b::c000:aa")};
    return std::vector<IPAddr>{};
  };
  auto app = App::OpenApp(tmp.sub("data"), o, s);
  ASSERT_TRUE(app) << app.error().text();
  ASSERT_TRUE((*app)->Start());
  UdpNet* udp = (*app)->engine().transports().udp;
  ASSERT_NE(udp, nullptr);
  ASSERT_NE((*app)->engine().transports().lan, nullptr);
  // The mapping, NAT64 and the NAT kind are found at different times. Each is settled before the
  // snapshot is taken, or its key might still be missing.
  ASSERT_TRUE(eventually([&] { return (*app)->Snapshot()["network"].value("port_map", "") == "pcp"; }));
  ASSERT_TRUE(eventually([&] { return udp->hasNAT64(); }));
  EXPECT_EQ(natKindText(udp->probeNAT(Context()).kind), "easy");

  Json net = (*app)->Snapshot()["network"];
  std::vector<std::string> keys;
  for (auto it = net.begin(); it != net.end(); ++it) keys.push_back(it.key());
  // Json keeps the order in which keys were added, so this compares their order and also shows
  // that there are no others.
  EXPECT_EQ(keys, (std::vector<std::string>{"nat", "port_map", "nat64", "udp_port", "tcp_port"})) << dumpJson(net);
  EXPECT_EQ(net.value("nat", ""), "easy");
  EXPECT_EQ(net.value("nat64", false), true);
  EXPECT_EQ(net.value("udp_port", 0), udp->port());
  EXPECT_EQ(net.value("tcp_port", 0), (*app)->engine().transports().lan->port());
  (*app)->Stop();
}

// --- the folder table and actions -----------------------------------------------

TEST(FolderTable, PathConflictsByCaseInsideAndContaining) {
  EngineCore e;
  e.open();
  std::string root = e.tmp.sub("Work/Photos");
  ASSERT_TRUE(e.eng->AddFolder(Folder{"f1", "Photos", root, "", false}));
  // Paths are compared without regard to case and by whole components: Work/Photo and Work/Photos2
  // share a beginning with Work/Photos but are separate folders.
  struct Case {
    std::string path, want;
  } cases[] = {
      {e.tmp.sub("work/photos/"), "That folder is already synced as \"Photos\"."},
      {e.tmp.sub("Work//Photos/./"), "That folder is already synced as \"Photos\"."},
      {e.tmp.sub("Work/Photos/2024"), "That folder is inside \"Photos\", which is already synced."},
      {e.tmp.sub("Work"), "That folder contains \"Photos\", which is already synced."},
      {e.tmp.sub("Work/Photo"), ""},
      {e.tmp.sub("Work/Photos2"), ""},
  };
  // CleanPath takes out the doubled slash, the "." and the slash at the end, so the check sees
  // plain paths.
  for (const auto& c : cases) EXPECT_EQ(e.eng->pathConflict(CleanPath(c.path)), c.want) << c.path;
  // The path is free but the ID is taken, and one ID may stand for just one folder on a device.
  auto again = e.eng->AddFolder(Folder{"f1", "Other", e.tmp.sub("elsewhere"), "", false});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "That folder is already synced on this device.");
}

TEST(FolderTable, AFailedSaveLeavesNoRecordAndRemovingKeepsTheFolderOnDisk) {
  EngineCore e;
  e.open();
  test::writeText(e.tmp.sub("blocker"), "a file where a directory should be");
  // The parent of this path is a regular file, so the save cannot work and AddFolder has to take
  // its record back.
  e.cfg->path = e.tmp.sub("blocker/config.json");
  ASSERT_FALSE(e.eng->AddFolder(Folder{"f1", "Photos", e.tmp.sub("Photos"), "", false}));
  EXPECT_FALSE(test::inside(*e.eng).hasFolder("f1"));
  e.cfg->path = e.tmp.sub("config.json");
  // Saves the config to a path that works. Had the failed add left the folder in it, its label
  // would now turn up in the file.
  e.eng->withConfig([](Config& c) { return c.save(); });
  EXPECT_EQ(readText(e.tmp.sub("config.json")).find("Photos"), std::string::npos);

  ASSERT_TRUE(e.eng->AddFolder(Folder{"f1", "Photos", e.tmp.sub("Photos"), "", false}));
  test::writeText(e.tmp.sub("Photos/keep.txt"), "kept");
  // Refers to the folder the engine holds, so it is not used once RemoveFolder has run.
  auto& f = *e.eng->Folders().at(0);
  ASSERT_TRUE(eventually([&] { return f.summary().files == 1; }));
  // Writes the index now, so that there is a file whose disappearance can be checked.
  f.save();
  std::string index = e.tmp.sub("data/index/f1.journal");
  ASSERT_TRUE(fs::exists(index));
  ASSERT_TRUE(e.eng->RemoveFolder("f1"));
  EXPECT_FALSE(test::inside(*e.eng).hasFolder("f1"));
  EXPECT_FALSE(fs::exists(index));
  // Both index files go with the record, while the user's own files in the folder stay.
  EXPECT_FALSE(fs::exists(e.tmp.sub("data/index/f1.root")));
  EXPECT_EQ(readText(e.tmp.sub("Photos/keep.txt")), "kept");
  EXPECT_EQ(e.cfg->folders.size(), 0u);
}

TEST(FolderTable, OfferedFoldersAndIdleStatusesFollowLinks) {
  TempDir tmp;
  auto a = openCore(tmp.sub("a"), "Laptop");
  auto b = openCore(tmp.sub("b"), "Desktop");
  auto phone = identity(9);
  std::vector<Device> list = {a->device(), b->device(), deviceOf(*phone, "Phone")};
  a->eng().SetDevices(list);
  b->eng().SetDevices(list);
  ASSERT_TRUE(a->eng().AddFolder(Folder{"f1", "Photos", tmp.sub("pa"), "", false}));
  // An unlinked holder first: offered as unreachable, status waits for it.
  test::inside(b->eng()).onPeerState(phone->id, PeerState{"Phone", {FolderInfo{"f1", "Photos", "", 1, 0}}, {}, true});
  ASSERT_TRUE(b->eng().AddFolder(Folder{"own", "Own", tmp.sub("own"), "", false}));
  // A new state replaces the phone's earlier one, so f1 is listed again beside own.
  test::inside(b->eng()).onPeerState(phone->id, PeerState{"Phone", {FolderInfo{"f1", "Photos", "", 1, 0}, FolderInfo{"own", "Own", "", 1, 0}}, {}, true});
  auto offered = b->eng().NetworkFolders();
  // Only f1 is offered, as own is already synced on this device.
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered[0].fromId, phone->id);
  EXPECT_FALSE(offered[0].reachable);
  // The two idle texts differ by what is known: the phone is said to hold own but has no link,
  // while no device has told a that it holds f1.
  EXPECT_EQ(b->eng().StatusOf("own"), "Waiting to reach Phone");
  EXPECT_EQ(a->eng().StatusOf("f1"), "Not on any other computer yet");
  // A linked holder replaces it.
  auto link = linkCores(*a, *b);
  // There must still be one entry: the linked laptop takes the place of the phone for f1 and is
  // not added beside it.
  ASSERT_TRUE(eventually([&] {
    auto o = b->eng().NetworkFolders();
    return o.size() == 1 && o[0].fromId == a->device().id && o[0].reachable && o[0].from == "Laptop";
  }));
}

TEST(Actions, RenameRemoveJoinAndCheckRefusals) {
  TempDir tmp;
  auto c = openCore(tmp.sub("data"), "Desk");
  App& app = *c->app;
  // The limit of 64 applies to the UTF-8 bytes left after trimming: 64 letters pass and 65 do not,
  // and 22 euro signs of three bytes each make 66 and are refused. Names of white space alone end
  // up empty.
  struct Case {
    std::string name;
    bool ok;
  } names[] = {{"  New name  ", true}, {std::string(64, 'n'), true}, {std::string(65, 'n'), false}, {"   ", false},
               {"\u3000\u00A0", false},
               {[] { std::string s; for (int i = 0; i < 22; ++i) s += "\xE2\x82\xAC"; return s; }(), false}};
  ASSERT_TRUE(app.RenameDevice("\u3000Den\u2003"));  // white space in the Unicode sense goes
  EXPECT_EQ(app.Snapshot()["device_name"], "Den");
  for (const auto& n : names) {
    auto r = app.RenameDevice(n.name);
    EXPECT_EQ(bool(r), n.ok) << n.name;
    if (!r) {
      EXPECT_EQ(r.error().text(), "Use a name of 1 to 64 characters.");
    }
  }
  // The last accepted name stands, so the refused ones after it changed nothing.
  EXPECT_EQ(app.Snapshot()["device_name"], std::string(64, 'n'));

  // Removing another device needs an account, while removing this device itself succeeds without
  // one.
  auto other = app.RemoveDevice(identity(5)->id);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "Not signed in.");
  EXPECT_TRUE(app.RemoveDevice(c->device().id));

  auto join = app.JoinFolderMode("f9", tmp.sub("x"), "");
  ASSERT_FALSE(join);
  EXPECT_EQ(join.error().text(), "That folder is not offered by any device right now.");
  // Folder IDs become file names under data/index, so one that looks like a path has to be
  // refused.
  EXPECT_FALSE(app.JoinFolderMode("../../etc", tmp.sub("x"), ""));
  EXPECT_FALSE(app.RemoveFolder("../x"));
  EXPECT_EQ(app.CheckFolder("source:photos").first, "This folder can only be synced in the app that offers it.");

  ASSERT_TRUE(app.AddFolder(tmp.sub("Pictures") + "/"));
  Json f = app.Snapshot()["folders"][0];
  EXPECT_EQ(f["label"], "Pictures");
  // The slash at the end is gone from the stored path, and the label is its last component.
  EXPECT_EQ(f["path"], tmp.sub("Pictures"));
}

// --- the peer cache -------------------------------------------------------------

TEST(Cache, PeersJsonGoldenAndARestartKeepsDevicesAndStates) {
  EngineCore e;
  e.open();
  // Given values that differ from a plain record, so the reload can show which ones are kept.
  Device phone = deviceOf(*e.phone, "Phone");
  phone.online = true;
  phone.sameNetwork = true;
  phone.lastSeen = 1'700'000'000'000;
  phone.platform = "android";
  Device bad = deviceOf(*identity(3), "Bad");
  bad.id = identity(4)->id;  // an ID that is not its key's
  e.eng->SetDevices({deviceOf(*e.me, "Desk"), phone, bad});
  test::inside(*e.eng).onPeerState(e.phone->id, phoneState());
  // The cache has to be on disk once Stop returns, as it is read right after.
  e.eng->Stop();
  expectGolden("peers/peers.json", readText(e.tmp.sub("data/peers.json")));

  e.open();
  auto devices = test::inside(*e.eng).Devices();
  // Desk and Phone come back; the record whose ID does not match its key does not.
  ASSERT_EQ(devices.size(), 2u);
  // The order of the list is not relied on.
  Device back = devices[1].name == "Phone" ? devices[1] : devices[0];
  // Being online is not carried over a restart, since no link exists yet. The network hint and the
  // last time seen are.
  EXPECT_FALSE(back.online);
  EXPECT_TRUE(back.sameNetwork);
  EXPECT_EQ(back.lastSeen, phone.lastSeen);
  EXPECT_EQ(test::inside(*e.eng).advertised(e.phone->id), phoneState());
  auto offered = e.eng->NetworkFolders();
  ASSERT_EQ(offered.size(), 2u);
  EXPECT_FALSE(offered[0].reachable);
  // The remembered state alone tells the engine that the phone holds f1, without any link in this
  // run.
  ASSERT_TRUE(e.eng->AddFolder(Folder{"f1", "Photos", e.tmp.sub("Photos"), "", false}));
  EXPECT_EQ(e.eng->StatusOf("f1"), "Waiting to reach Phone");
}

TEST(Cache, LoadDropsStatesOfUnknownDevicesAndOverLimit) {
  EngineCore e;
  Json many = Json::array();
  // One state with 501 folders, more than is accepted. It is dropped whole and not cut down to
  // size.
  for (int i = 0; i < 501; ++i) many.push_back(Json{{"id", "f" + std::to_string(i)}, {"label", "L"}, {"gen", 1}});
  Device phone = deviceOf(*e.phone, "Phone");
  Device three = deviceOf(*identity(3), "Three");
  // Three states, each with a different fate: the phone's loses just the folder without a label,
  // Three's is dropped for its length, and the stranger's because no device in the file has that
  // ID.
  Json file = {{"devices", Json::array({phone.toJson(), three.toJson()})},
               {"states",
                {{phone.id, {{"name", "Phone"}, {"folders", Json::array({{{"id", "ok"}, {"label", "Kept"}, {"gen", 2}},
                                                                          {{"id", "nolabel"}, {"label", ""}, {"gen", 2}}})}}},
                 {three.id, {{"name", "Three"}, {"folders", many}}},
                 {identity(7)->id, {{"name", "Stranger"}, {"folders", nullptr}}}}}};
  // Written before the engine opens, which is when the cache is read.
  test::writeText(e.tmp.sub("data/peers.json"), dumpJson(file, 1));
  e.open();
  auto st = test::inside(*e.eng).advertised(e.phone->id);
  ASSERT_TRUE(st);
  ASSERT_EQ(st->folders.size(), 1u);
  EXPECT_EQ(st->folders[0].id, "ok");
  EXPECT_FALSE(test::inside(*e.eng).advertised(three.id));
  EXPECT_FALSE(test::inside(*e.eng).advertised(identity(7)->id));
}

TEST(Cache, ABurstOfStatesIsWrittenOnceAfterTwoSeconds) {
  // Declared before the engine, so it outlives the engine that holds its address.
  FakeClock clock;
  EngineCore e;
  EngineSettings s;
  s.clock = &clock;
  e.open(s);
  // Setting the devices causes a write of its own. It is let through and its file removed, so a
  // file seen later must come from the burst.
  e.eng->SetDevices({deviceOf(*e.phone, "")});
  clock.advance(2s + 10ms);
  std::string path = e.tmp.sub("data/peers.json");
  ASSERT_TRUE(eventually([&] { return fs::exists(path); }));
  fs::remove(path);
  for (int i = 0; i < 10; ++i) test::inside(*e.eng).onPeerState(e.phone->id, PeerState{"Phone " + std::to_string(i), {}, {}, true});
  clock.advance(1900ms);
  // Real time for the engine's threads to write too early, since the fake clock does not move
  // during it.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(path));
  // Brings the fake time since the burst from 1900 to 2100 ms, past the two seconds.
  clock.advance(200ms);
  ASSERT_TRUE(eventually([&] { return fs::exists(path); }));
  // The one write holds the last of the ten states.
  EXPECT_NE(readText(path).find("Phone 9"), std::string::npos);
}
