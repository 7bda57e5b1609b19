// The engine's components on their own: the link registry's choice, the
// peer table's trust, device changes and cache, and the folder table's
// insert, take and status sentences.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/sync/folder_table.h"
#include "core/sync/link_registry.h"
#include "core/sync/peer_table.h"
#include "tests/support/folder_fixture.h"
#include "tests/support/testutil.h"

using namespace tdx;

namespace {

// A link that only answers who and how; enough for the registry.
class StubLink final : public Link {
 public:
  StubLink(std::string peer, std::string id, Path path) : peer_(std::move(peer)), id_(std::move(id)), path_(std::move(path)) {}
  Result<std::unique_ptr<Stream>> Accept(const Context&) override { return fail("stub", Kind::Closed); }
  Result<std::unique_ptr<Stream>> Open(const Context&) override { return fail("stub", Kind::Closed); }
  Status Close() override {
    done_.close();
    return {};
  }
  Signal& Done() override { return done_; }
  std::string ID() const override { return id_; }
  Path path() const override { return path_; }
  std::string Peer() const override { return peer_; }

 private:
  std::string peer_, id_;
  Path path_;
  Signal done_;
};

std::shared_ptr<LinkInfo> linkTo(const std::string& peer, const std::string& id, const std::string& kind) {
  bool relay = kind == "relay";
  Path p{relay ? PathKind::Relay : kind == "lan" ? PathKind::Lan : PathKind::Direct, relay ? "other" : "",
         relay ? "" : "10.0.0.2:1", relay ? Transport::Relay : Transport::Tcp};
  return std::make_shared<LinkInfo>(std::make_shared<StubLink>(peer, id, p));
}

}  // namespace

TEST(LinkRegistry, KeepsTheBestLinkPerPeerAndOnlyItsOwnEndRemovesIt) {
  LinkRegistry reg;
  std::shared_ptr<LinkInfo> replaced;
  auto relayed = linkTo("b", "id5", "relay");
  ASSERT_TRUE(reg.put(relayed, nullptr, replaced));
  EXPECT_EQ(replaced, nullptr);
  EXPECT_TRUE(reg.direct().empty());

  // A direct link outranks the relayed one and hands it back to be closed.
  auto direct = linkTo("b", "id9", "lan");
  ASSERT_TRUE(reg.put(direct, nullptr, replaced));
  EXPECT_EQ(replaced, relayed);
  EXPECT_EQ(reg.get("b"), direct);
  EXPECT_EQ(reg.direct(), std::vector<std::string>{"b"});

  // Same rank: the smaller link ID wins, unless the registered one is dead.
  replaced = nullptr;
  EXPECT_FALSE(reg.put(linkTo("b", "idz", "direct"), nullptr, replaced));
  auto smaller = linkTo("b", "id1", "direct");
  ASSERT_TRUE(reg.put(smaller, nullptr, replaced));
  auto later = linkTo("b", "id7", "lan");
  EXPECT_FALSE(reg.put(later, nullptr, replaced));
  EXPECT_TRUE(reg.put(later, smaller, replaced));

  // The replaced link ends after its successor registered: it takes nothing along.
  EXPECT_FALSE(reg.remove(smaller));
  EXPECT_EQ(reg.get("b"), later);
  ASSERT_TRUE(reg.put(linkTo("a", "x", "direct"), nullptr, replaced));
  EXPECT_EQ(reg.direct(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(reg.remove(later));
  EXPECT_FALSE(reg.has("b"));
  EXPECT_EQ(reg.all().size(), 1u);
}

TEST(PeerTable, TrustsListedKeysOnlyAndReportsWhatChanged) {
  test::TempDir dir;
  TimerService timers;
  auto me = test::identityOf(1), a = test::identityOf(2), b = test::identityOf(3);
  PeerTable t(dir.path(), me->id, Clock::real(), timers, 1h);

  Device forged = test::deviceRecord(*a, "Forged");
  forged.id = b->id;  // the key does not give this ID
  auto change = t.setDevices({test::deviceRecord(*me, "Me"), test::deviceRecord(*a, "A", true), forged});
  EXPECT_EQ(change.cameOnline, std::vector<std::string>{a->id});
  EXPECT_TRUE(change.changed.empty());
  EXPECT_TRUE(t.isDevice(a->id));
  EXPECT_FALSE(t.isDevice(b->id));
  EXPECT_TRUE(t.trust(a->id, Bytes(a->pub.begin(), a->pub.end())));
  EXPECT_FALSE(t.trust(a->id, Bytes(b->pub.begin(), b->pub.end())));
  EXPECT_FALSE(t.trust(me->id, Bytes(me->pub.begin(), me->pub.end())));  // never this device itself

  // A state names an unnamed device; an unlisted device's state is refused.
  bool changed = false;
  PeerState st;
  st.name = "Laptop";
  EXPECT_FALSE(t.setState(b->id, st, changed));
  ASSERT_TRUE(t.setState(a->id, st, changed));
  EXPECT_TRUE(changed);
  EXPECT_TRUE(t.setState(a->id, st, changed));
  EXPECT_FALSE(changed);
  EXPECT_EQ(t.name(a->id), "A");
  EXPECT_EQ(t.name(b->id), "another device");

  // Leaving the list drops what the device said.
  change = t.setDevices({test::deviceRecord(*me, "Me")});
  EXPECT_EQ(change.changed, std::vector<std::string>{a->id});
  EXPECT_FALSE(t.state(a->id));
  EXPECT_FALSE(t.trust(a->id, Bytes(a->pub.begin(), a->pub.end())));
}

TEST(PeerTable, TheCacheBringsBackDevicesAndStatesOffline) {
  test::TempDir dir;
  TimerService timers;
  auto me = test::identityOf(1), a = test::identityOf(2);
  PeerState st;
  st.name = "Laptop";
  st.folders = {FolderInfo{"f1", "Photos", "", 4, 10}};
  {
    PeerTable t(dir.path(), me->id, Clock::real(), timers, 1h);
    t.setDevices({test::deviceRecord(*a, "", true)});
    bool changed = false;
    ASSERT_TRUE(t.setState(a->id, st, changed));
    t.saveNow();
  }
  PeerTable back(dir.path(), me->id, Clock::real(), timers, 1h);
  ASSERT_EQ(back.devices().size(), 1u);
  EXPECT_FALSE(back.devices()[0].online);
  ASSERT_TRUE(back.state(a->id));
  EXPECT_EQ(*back.state(a->id), st);
  EXPECT_EQ(back.name(a->id), "Laptop");
}

TEST(PeerTable, LastQuicAddressCountsWhileFresh) {
  test::TempDir dir;
  TimerService timers;
  FakeClock clock;
  auto me = test::identityOf(1), a = test::identityOf(2);
  PeerTable t(dir.path(), me->id, clock, timers, 1h);
  t.setDevices({test::deviceRecord(*a)});
  t.linked(a->id, Path{PathKind::Direct, "", "198.51.100.7:4000", Transport::Quic});
  EXPECT_EQ(t.lastQUIC(a->id, 10s), "");  // still linked
  t.unlinked(a->id);
  EXPECT_EQ(t.lastQUIC(a->id, 10s), "198.51.100.7:4000");
  clock.advance(10s);
  EXPECT_EQ(t.lastQUIC(a->id, 10s), "");
}

TEST(FolderTable, InsertsBuiltFoldersTakesThemOutWithTheirStatus) {
  test::FolderFixture fx;
  FolderTable table;
  std::shared_ptr<FolderState> f = fx.make();
  ASSERT_TRUE(table.insert(f));
  EXPECT_FALSE(table.insert(fx.make()));  // the ID is taken
  EXPECT_EQ(table.get("f1"), f);

  table.setStatus("f1", "Syncing");
  table.setStatus("gone", "Problem", true);  // not in the table: dropped
  EXPECT_EQ(table.status("f1"), "Syncing");
  EXPECT_FALSE(table.status("gone"));
  auto adv = table.advertised();
  ASSERT_EQ(adv.size(), 1u);
  EXPECT_EQ(adv[0].id, "f1");
  EXPECT_EQ(adv[0].label, "Photos");

  EXPECT_EQ(table.take("f1"), f);
  EXPECT_FALSE(table.has("f1"));
  EXPECT_FALSE(table.status("f1"));
  EXPECT_EQ(table.take("f1"), nullptr);
}
