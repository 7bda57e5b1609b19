// Three whole cores in one process, linked over loopback TCP as A–C and
// B–C only: A and B link through C, their folder syncs over that link, and
// a direct link between them replaces it when it comes.
#include <gtest/gtest.h>

#include "tests/support/folder_fixture.h"
#include "tests/support/twocores.h"
#include "tests/support/engine_access.h"

using namespace tdx;
using namespace tdx::test;

namespace {

PeerStatus rowOf(Core& at, Core& other) {
  for (const PeerStatus& r : at.eng().PeerStatuses())
    if (r.id == other.device().id) return r;
  return {};
}

void putFile(const std::string& root, const std::string& rel, const std::string& text) { putAged(root, rel, text); }

}  // namespace

TEST(RelayE2E, TwoCoresLinkThroughAThirdSyncAndMoveToADirectLink) {
  LogCapture log;
  TempDir tmp;
  AppSettings s = fastSettings();
  s.engine.conn.firstBackoff = 200ms;  // a try before the relay's state arrived is soon repeated
  auto a = openCore(tmp.sub("a-data"), "Laptop", s);
  auto b = openCore(tmp.sub("b-data"), "Desktop", s);
  auto c = openCore(tmp.sub("c-data"), "Server", s);
  std::vector<Device> list;
  for (Core* x : {a.get(), b.get(), c.get()}) {
    Device d = x->device();
    d.online = true;  // as the service would list them: the connectors try each other
    list.push_back(d);
  }
  for (Core* x : {a.get(), b.get(), c.get()}) x->eng().SetDevices(list);
  auto ac = linkCores(*a, *c);
  auto bc = linkCores(*b, *c);

  const std::string idA = a->device().id, idB = b->device().id, idC = c->device().id;
  const Path viaC{PathKind::Relay, idC, "", Transport::Relay};
  ASSERT_TRUE(eventually([&] { return test::inside(a->eng()).linkPath(idB) == viaC && test::inside(b->eng()).linkPath(idA) == viaC; }))
      << log.text();
  PeerStatus row = rowOf(*a, *b);
  EXPECT_EQ(row.state, DeviceState::Relay);
  EXPECT_EQ(row.text, "Connected through Server");
  EXPECT_EQ(row.via, "Server");
  EXPECT_EQ(row.path, "relay via " + idC);
  EXPECT_TRUE(log.has("relaying between "));

  // A folder syncs both ways over the relayed link.
  std::string rootA = tmp.sub("a-folder"), rootB = tmp.sub("b-folder");
  putFile(rootA, "notes/first.txt", "from the laptop");
  putFile(rootA, "big.bin", std::string(700'000, 'x'));
  ASSERT_TRUE(a->app->AddFolder(rootA));
  std::string id = a->eng().Folders().at(0)->folder().id;
  ASSERT_TRUE(eventually([&] { return seesFolder(*b, id); }));
  ASSERT_TRUE(b->app->JoinFolderMode(id, rootB, ""));
  ASSERT_TRUE(eventually([&] { return treeOf(rootA) == treeOf(rootB); })) << "A to B";
  putFile(rootB, "from-b.txt", "from the desktop");
  ASSERT_TRUE(eventually([&] { return treeOf(rootA) == treeOf(rootB); })) << "B to A";
  EXPECT_EQ(readText(rootA + "/from-b.txt"), "from the desktop");
  EXPECT_EQ(test::inside(a->eng()).linkPath(idB), viaC) << "all of it through C";

  // A direct link replaces the relayed one on both sides, and the relay ends.
  auto relayed = test::inside(a->eng()).link(idB)->link;
  auto ab = linkCores(*a, *b);
  ASSERT_TRUE(eventually([&] {
    auto pa = test::inside(a->eng()).linkPath(idB), pb = test::inside(b->eng()).linkPath(idA);
    return pa && pa->kind == PathKind::Lan && pb && pb->kind == PathKind::Lan;
  }));
  EXPECT_TRUE(relayed->Done().waitFor(10s)) << "the relayed link is closed";
  row = rowOf(*a, *b);
  EXPECT_EQ(row.state, DeviceState::Lan);
  EXPECT_EQ(row.text, "Connected on this network");
  putFile(rootA, "after.txt", "direct now");
  ASSERT_TRUE(eventually([&] { return treeOf(rootA) == treeOf(rootB); })) << "over the direct link";
}
