// Links between running engines: the registry's choice of link, the control
// streams and the states they carry, and a peer that sends bad frames.
// Links come from test::connectLinks, the one place that decides what kind
// of link the engines talk over.
#include <fcntl.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "core/sync/engine.h"
#include "core/sync/engine_settings.h"
#include "core/kit/log.h"
#include "core/sync/proto.h"
#include "tests/support/memlink.h"
#include "tests/support/testutil.h"
#include "tests/support/engine_access.h"
#include "core/kit/json.h"

using namespace tdx;
using test::LinkEnd;
using test::LinkPair;

namespace {

// Runs engines with their ports switched off, so that they meet only over links the test makes and
// hands to them. A device without an engine is played by the test, which reads the engine's states
// through ControlReader and writes raw frames on streams it opens itself. The order is settings,
// nodes, account, then join: settings are passed on when a node is built, and a link to a device
// that is not on the list is refused. Engines work on their own threads, so results are polled for
// with eventually or awaited on a link's Done.
std::shared_ptr<const Identity> identity(uint8_t fill) { return test::identityOf(fill); }

// A device record without a name: names then come from advertised states.
Device peerDevice(const Identity& id) {
  Device d;
  d.id = id.id;
  // SetDevices keeps a record only if its key matches its ID, so both are taken from the same
  // identity.
  d.pub = PubText(id.pub.data(), id.pub.size());
  return d;
}

// The address appears word for word in the log lines two tests look for, so they change together.
Path lan() { return {PathKind::Lan, "", "192.168.1.20:47781", Transport::Tcp}; }
Path relayVia(const std::string& id) { return {PathKind::Relay, id, "", Transport::Relay}; }
Path viaService() { return {PathKind::Relay, "service", "", Transport::Relay}; }

using test::eventually;

using test::LogCapture;

// One device of the account. For a device the test plays, eng is null, and then operator->, peek
// and rename must not be used; end copes with both.
struct Node {
  std::shared_ptr<const Identity> id;
  std::shared_ptr<Config> cfg = std::make_shared<Config>();
  std::atomic<int> updates{0};
  // Declared last and so destroyed first: the engine's callback counts in updates, which has to
  // outlive it.
  std::unique_ptr<Engine> eng;

  Engine* operator->() { return eng.get(); }
  test::EngineAccess peek() { return test::inside(*eng); }
  // A device the test plays trusts whoever the link brings.
  LinkEnd end(Path p) {
    TrustFunc any = [](const std::string&, const Bytes&) { return true; };
    return {id, eng ? peek().trustFunc() : any, std::move(p)};
  }
  void rename(const std::string& name) {
    eng->withConfig([&](Config& c) { c.name = name; });
    // The kick makes the new name go out now instead of with the next periodic send.
    eng->kickAll();
  }
};

struct Peers : ::testing::Test {
  test::TempDir dir;
  // Passed to an engine when node() builds it, so a test changes these before its first node.
  EngineSettings settings;
  // Held by pointer, so the references node() returns and the address in each callback stay good
  // as the vector grows. Declared last, so the engines end before their data directory goes.
  std::vector<std::unique_ptr<Node>> nodes;  // the engines, and devices the test itself plays

  Peers() { settings.controlSettle = 100ms; }

  // A device of the account; with an engine unless the test plays it.
  Node& node(uint8_t seed, const std::string& name, bool engine = true) {
    // Within a test the seeds must differ, since the identity comes from them, and so must the
    // names, since each names a data directory.
    auto n = std::make_unique<Node>();
    n->id = identity(seed);
    n->cfg->name = name;
    if (engine) {
      Options o;
      o.dataDir = dir.sub(name);
      o.identity = n->id;
      o.config = n->cfg;
      // The callback needs the plain pointer because n is moved into the list below; the Node
      // itself stays where it is.
      Node* raw = n.get();
      o.onUpdate = [raw] { ++raw->updates; };
      o.lanPort = o.beaconPort = o.udpPort = -1;
      n->eng = std::make_unique<Engine>(std::move(o), settings);
      EXPECT_TRUE(n->eng->Start());
    }
    nodes.push_back(std::move(n));
    return *nodes.back();
  }
  // Every engine's device list holds every node.
  void account() {
    // Call this after the last node(): a device added later is on nobody's list. The list includes
    // the receiving device itself.
    std::vector<Device> list;
    for (auto& n : nodes) list.push_back(peerDevice(*n->id));
    for (auto& n : nodes)
      if (n->eng) n->eng->SetDevices(list);
  }
  // The ends are added one after the other on this thread. A test in which both engines must
  // decide at the same time uses connectLinks and threads of its own instead. For a device without
  // an engine the end is left to the test.
  LinkPair join(Node& x, Node& y, Path p) {
    LinkPair pr = test::connectLinks(x.end(p), y.end(p));
    if (x.eng) x.peek().addLink(pr.a);
    if (y.eng) y.peek().addLink(pr.b);
    return pr;
  }
  // Waits for the end, where Done().closed() only looks at this moment; tests use the latter when
  // the link must be closed already.
  static bool ended(const std::shared_ptr<Link>& l, Dur limit = 5s) { return l->Done().waitFor(limit); }
  // The link a node's engine has registered for a device, or none.
  static std::shared_ptr<Link> linked(Node& n, const std::string& id) {
    auto rec = n.peek().link(id);
    return rec ? rec->link : nullptr;
  }
};

// Plays the peer's accepting side of an engine's control stream: records the
// JSON of every state the engine sends.
class ControlReader {
 public:
  explicit ControlReader(std::shared_ptr<Link> l) : link_(std::move(l)) {
    task_.start("ctl-reader", [this] {
      // Only one stream is accepted, the control stream the engine opens of its own accord. If it
      // starts with anything else the task ends, states() stays empty and the test's wait runs
      // out.
      auto s = link_->Accept(Context());
      if (!s) return;
      BufReader r(**s, kSessionBuf);
      Msg m;
      if (!readMsg(r, m) || m.type != MsgType::Open || m.kind != StreamKind::Ctl) return;
      while (readMsg(r, m))
        if (m.type == MsgType::State && m.state) {
          // The reading task adds states while the test's thread copies them out.
          std::lock_guard lk(mu_);
          states_.push_back(dumpJson(m.state->toJson()));
        }
    });
  }
  ~ControlReader() {
    // Close has to come before join: the task may be blocked in Accept or in a read, and the
    // closed link is what wakes it.
    link_->Close();
    task_.join();
  }
  std::vector<std::string> states() {
    std::lock_guard lk(mu_);
    return states_;
  }

 private:
  std::shared_ptr<Link> link_;
  std::mutex mu_;  // guards states_
  std::vector<std::string> states_;
  Task task_;
};

// Puts a four-byte length, highest byte first, before the body: "[1]" becomes 0, 0, 0, 3 and then
// its three bytes. The body isn't checked, so broken JSON can travel in a well-formed frame.
std::string frameOf(const std::string& body) {
  uint32_t n = uint32_t(body.size());
  std::string f = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  return f + body;
}

}  // namespace

// --- Advertised states ---

TEST(Peer, LimitsDropWholeStatesOrSingleFolders) {
  // Generation 1 and byte count 0 throughout, since the cases vary only the texts and the number
  // of entries.
  auto folder = [](std::string id, std::string label, std::string rel = "") {
    return FolderInfo{std::move(id), std::move(label), std::move(rel), 1, 0};
  };
  auto many = [&](size_t n) {
    PeerState st{"n", {}, {}, true};
    for (size_t i = 0; i < n; ++i) st.folders.push_back(folder("f" + std::to_string(i), "L"));
    return st;
  };
  // kept tells whether a state comes back at all, folders how many entries it still has. Too long
  // a name, too many folders or too many reach entries lose the whole state; a bad folder loses
  // only itself.
  struct Case { const char* what; PeerState in; bool kept; size_t folders; };
  PeerState fiveHundredOneBad = many(500);
  // 500 entries pass the limit on their number, then this one falls for its empty label and 499
  // stay.
  fiveHundredOneBad.folders[7].label = "";
  PeerState reach200{"n", {}, std::vector<std::string>(200, "d"), true};
  PeerState reach201{"n", {}, std::vector<std::string>(201, "d"), true};
  // Limits are tried in pairs, the last value that passes beside the first that doesn't. Of the
  // seven IDs in the last row two remain: "ok_ID-1" and the one of 64 letters.
  Case cases[] = {
      {"name of 64 bytes", {std::string(64, 'n'), {}, {}, true}, true, 0},
      {"name of 65 bytes", {std::string(65, 'n'), {}, {}, true}, false, 0},
      {"501 folders", many(501), false, 0},
      {"500 folders, one without a label", fiveHundredOneBad, true, 499},
      {"200 reach entries", reach200, true, 0},
      {"201 reach entries", reach201, false, 0},
      {"rel of 1000 and 1001 bytes",
       {"n", {folder("a", "L", std::string(1000, 'r')), folder("b", "L", std::string(1001, 'r'))}, {}, true}, true, 1},
      {"label of 200 and 201 bytes",
       {"n", {folder("a", std::string(200, 'l')), folder("b", std::string(201, 'l'))}, {}, true}, true, 1},
      {"folder IDs that are not one safe name",
       {"n",
        {folder("", "L"), folder("../x", "L"), folder("a/b", "L"), folder(".", "L"), folder(std::string(65, 'a'), "L"),
         folder("ok_ID-1", "L"), folder(std::string(64, 'a'), "L")},
        {},
        true},
       true,
       2},
  };
  for (const auto& c : cases) {
    auto got = limitPeerState(c.in);
    ASSERT_EQ(got.has_value(), c.kept) << c.what;
    if (got) {
      EXPECT_EQ(got->folders.size(), c.folders) << c.what;
    }
  }
}

TEST(Peer, ChangeCountsNamesReachAndFolderLabelsNotGenerations) {
  PeerState base{"Desk", {{"f1", "Docs", "Documents", 5, 100}, {"f2", "Pics", "", 6, 0}}, {"aa", "bb"}, true};
  // Each edit works on a fresh copy of base, so the cases don't build on one another.
  auto with = [&](auto edit) {
    PeerState s = base;
    edit(s);
    return s;
  };
  struct Case { const char* what; PeerState after; bool changed; };
  // In the last row both states have two entries and each entry of the new one is also in the old,
  // so neither a count nor a comparison in one direction would notice that f2 is gone.
  Case cases[] = {
      {"the same state", base, false},
      {"new generation and byte count", with([](PeerState& s) { s.folders[0].gen = 9; s.folders[1].bytes = 7; }), false},
      {"relay flag", with([](PeerState& s) { s.relay = false; }), false},
      {"folders in another order", with([](PeerState& s) { std::swap(s.folders[0], s.folders[1]); }), false},
      {"renamed label", with([](PeerState& s) { s.folders[0].label = "Papers"; }), true},
      {"new rel", with([](PeerState& s) { s.folders[1].rel = "Pictures"; }), true},
      {"new name", with([](PeerState& s) { s.name = "Laptop"; }), true},
      {"reach", with([](PeerState& s) { s.reach.pop_back(); }), true},
      {"folder added", with([](PeerState& s) { s.folders.push_back({"f3", "New", "", 1, 0}); }), true},
      {"folder replaced", with([](PeerState& s) { s.folders[1].id = "f9"; }), true},
      {"one folder listed twice instead of two", with([](PeerState& s) { s.folders[1] = s.folders[0]; }), true},
  };
  for (const auto& c : cases) EXPECT_EQ(peerStateChanged(base, c.after), c.changed) << c.what;
  EXPECT_TRUE(peerStateChanged(std::nullopt, base)) << "no state before";
}

// --- Control streams ---

TEST_F(Peers, TwoEnginesSeeEachOthersNameAndReach) {
  Node& a = node(1, "Alpha");
  Node& b = node(2, "Bravo");
  account();
  LinkPair ab = join(a, b, lan());
  ASSERT_TRUE(eventually([&] { return a.peek().advertised(b.id->id) && b.peek().advertised(a.id->id); }));
  auto seenByA = *a.peek().advertised(b.id->id);
  // The device records carry no names, so this one can only have come with the state over the
  // control stream.
  EXPECT_EQ(seenByA.name, "Bravo");
  EXPECT_EQ(seenByA.reach, std::vector<std::string>{a.id->id});
  EXPECT_TRUE(seenByA.relay);
  EXPECT_TRUE(seenByA.folders.empty());
  EXPECT_EQ(a.peek().deviceName(b.id->id), "Bravo");
  EXPECT_EQ(b.peek().deviceName(a.id->id), "Alpha");
  EXPECT_EQ(a.peek().myState().reach, std::vector<std::string>{b.id->id});

  // Taken before the rename; read later, it might already include the signal that the last line
  // waits for.
  int before = a.updates.load();
  b.rename("Bravo 2");
  EXPECT_TRUE(eventually([&] { return a.peek().deviceName(b.id->id) == "Bravo 2"; }));
  EXPECT_TRUE(eventually([&] { return a.updates.load() > before; }));
}

TEST_F(Peers, KicksWithinTheSettleTimeSendOneState) {
  // Puts the periodic send out of reach, so that every state counted here was caused by a kick or
  // by the link's arrival.
  settings.controlResend = 1h;
  Node& a = node(1, "Alpha");
  Node& b = node(2, "Bravo", false);
  account();
  LinkPair pr = join(a, b, lan());
  ControlReader peer(pr.b);
  ASSERT_TRUE(eventually([&] { return peer.states().size() == 1; }));
  std::this_thread::sleep_for(3 * settings.controlSettle);  // the kick of the link's own arrival has passed

  for (int i = 0; i < 10; ++i) a->kickAll();  // nothing changed: nothing is sent
  std::this_thread::sleep_for(3 * settings.controlSettle);
  EXPECT_EQ(peer.states().size(), 1u);

  a.rename("Alpha 2");
  // With the kick inside rename this makes ten, all meant to fall into one settle time of 100 ms.
  for (int i = 0; i < 9; ++i) a->kickAll();
  ASSERT_TRUE(eventually([&] { return peer.states().size() >= 2; }));
  // Leaves time for a surplus state to arrive; without this wait a third one could slip past the
  // count.
  std::this_thread::sleep_for(3 * settings.controlSettle);
  auto states = peer.states();
  ASSERT_EQ(states.size(), 2u);
  // An empty folder list is written as null, not as []. The reach holds the played device, because
  // the link to it is direct.
  EXPECT_EQ(states[1], R"({"name":"Alpha 2","folders":null,"reach":[")" + b.id->id + R"("],"relay":true})");
}

TEST_F(Peers, StateIsSentAgainEachResendPeriodEvenUnderKicks) {
  // The reading side gives up on a silent control stream, so a steady run of
  // kicks that change nothing must not starve the periodic send.
  settings.controlResend = 100ms;
  // With a kick about every millisecond, some twenty fall into one settle time and a hundred into
  // one resend period. A timer that each kick started afresh would not run out.
  settings.controlSettle = 20ms;
  Node& a = node(1, "Alpha");
  Node& b = node(2, "Bravo", false);
  account();
  LinkPair pr = join(a, b, lan());
  ControlReader peer(pr.b);
  ASSERT_TRUE(eventually([&] { return peer.states().size() >= 1; }));
  std::atomic<bool> stop{false};
  std::thread kicker([&] {
    while (!stop) {
      a->kickAll();
      std::this_thread::sleep_for(1ms);
    }
  });
  // The first state and three repeats, which takes about 300 ms at this resend period.
  bool resent = eventually([&] { return peer.states().size() >= 4; }, 5s);
  stop = true;
  // The thread is joined before the assertion because a failed ASSERT leaves the function, and
  // destroying a std::thread that is still joinable ends the whole program.
  kicker.join();
  ASSERT_TRUE(resent);
  auto states = peer.states();
  EXPECT_EQ(states.front(), states.back());
}

TEST_F(Peers, ChangedStateSignalsAndNewGenerationOnlyIsStored) {
  Node& a = node(1, "Alpha");
  Node& b = node(2, "Bravo", false);
  account();
  ASSERT_TRUE(eventually([&] { return a.updates.load() >= 1; }));  // SetDevices
  // Lets any further signal from SetDevices come in before the count is taken as the base for
  // exact comparisons.
  std::this_thread::sleep_for(20ms);
  int base = a.updates.load();
  PeerState st{"Bravo", {{"f1", "Docs", "", 5, 0}, {"../up", "Bad", "", 1, 0}}, {}, true};
  // The state is handed over directly, so no link and no stream timing can disturb the count of
  // signals.
  a.peek().onPeerState(b.id->id, st);
  ASSERT_TRUE(eventually([&] { return a.updates.load() == base + 1; }));
  ASSERT_EQ(a.peek().advertised(b.id->id)->folders.size(), 1u);  // the unsafe ID is dropped

  st.folders[0].gen = 6;
  a.peek().onPeerState(b.id->id, st);
  EXPECT_EQ(a.peek().advertised(b.id->id)->folders[0].gen, 6);
  std::this_thread::sleep_for(50ms);
  // The new generation was stored, as seen above, yet 50 ms later no signal has been added.
  EXPECT_EQ(a.updates.load(), base + 1);

  a.peek().onPeerState(b.id->id, PeerState{std::string(65, 'x'), {}, {}, true});  // dropped whole
  // A state that is refused leaves the earlier one in place.
  EXPECT_EQ(a.peek().advertised(b.id->id)->name, "Bravo");
  a.peek().onPeerState("zzzzzzzzzzzzzzzz", st);  // not on the account
  EXPECT_FALSE(a.peek().advertised("zzzzzzzzzzzzzzzz"));
}

TEST_F(Peers, MalformedFramesCloseOnlyTheirStream) {
  // Short limits let the engine give up on the two silent rows, one before any open and one after
  // it, well within the 5 s read deadline below.
  settings.proto.openWait = 200ms;
  settings.proto.ctlSilence = 200ms;
  Node& a = node(1, "Alpha");
  Node& b = node(2, "Bravo", false);
  account();
  LinkPair pr = join(a, b, lan());
  ControlReader ctl(pr.b);  // takes the engine's own control stream
  ASSERT_TRUE(eventually([&] { return ctl.states().size() == 1; }));
  std::string open = frameOf(R"({"t":"open","kind":"ctl"})");
  // Read highest byte first this is 4 * 2^24 + 1, one byte more than 64 MiB. Only the length is
  // sent, with no body, so the refusal has to come from the length alone. The list form keeps the
  // zero bytes, at which a string literal would end.
  std::string tooLong = {4, 0, 0, 1};
  struct Case { const char* what; std::string bytes; };
  Case cases[] = {
      {"nothing at all", ""},
      {"a first message that is not open", frameOf(R"({"t":"state","state":{"name":"x"}})")},
      {"an unknown kind", frameOf(R"({"t":"open","kind":"bogus"})")},
      {"an open that is not JSON", frameOf(R"({"t":"open","kind":)")},
      {"a control stream that stays silent", open},
      {"a length over the limit", open + tooLong},
      {"broken JSON", open + frameOf(R"({"t":"state","state":{"name":"x")")},
      {"a name that is a number", open + frameOf(R"({"t":"state","state":{"name":7}})")},
      {"folders that are not a list", open + frameOf(R"({"t":"state","state":{"folders":{"id":"a"}}})")},
      {"a generation that is text", open + frameOf(R"({"t":"state","state":{"folders":[{"id":"a","label":"L","gen":"1"}]}})")},
      {"invalid UTF-8", open + frameOf("{\"t\":\"state\",\"state\":{\"name\":\"\xff\xfe\"}}")},
      {"a message that is a list", open + frameOf("[1]")},
  };
  // Each row gets a new stream on the same link, so a row that brought the link down would fail
  // the rows after it.
  for (const auto& c : cases) {
    auto s = pr.b->Open(Context());
    ASSERT_TRUE(s);
    if (!c.bytes.empty()) {
      ASSERT_TRUE((*s)->write(c.bytes.data(), c.bytes.size()));
    }
    (*s)->setReadDeadline(std::chrono::steady_clock::now() + 5s);
    char byte;
    // A closed stream shows either as a Closed error or as a read of 0 bytes. A byte read would
    // mean that the engine answered.
    auto r = (*s)->read(&byte, 1);
    EXPECT_TRUE(!r ? r.error().is(Kind::Closed) : *r == 0) << c.what << ": not closed, or answered";
  }
  // No bad row has left a state behind, not even one with a readable part.
  EXPECT_FALSE(a.peek().advertised(b.id->id));
  EXPECT_EQ(linked(a, b.id->id), pr.a);

  // The link and new streams on it still work, and unsafe folder IDs only
  // lose their entry.
  EXPECT_TRUE(pingLink(*pr.b, 2s));
  auto s = pr.b->Open(Context());
  ASSERT_TRUE(s);
  std::string good = open + frameOf(R"({"t":"state","state":{"name":"Bravo","folders":[
      {"id":"../../etc","label":"Bad","gen":1},{"id":"f1","label":"Docs","gen":2}]}})");
  ASSERT_TRUE((*s)->write(good.data(), good.size()));
  ASSERT_TRUE(eventually([&] { return a.peek().advertised(b.id->id).has_value(); }));
  auto st = *a.peek().advertised(b.id->id);
  EXPECT_EQ(st.name, "Bravo");
  ASSERT_EQ(st.folders.size(), 1u);
  EXPECT_EQ(st.folders[0].id, "f1");
}

// A linked device that opens a hundred streams, each announcing a 64 MiB
// message and sending nothing more: the engine reserves nothing for them,
// closes them, and the link's other streams go on.
TEST_F(Peers, StreamsAnnouncingHugeMessagesCostLittleAndTheLinkGoesOn) {
  Node& a = node(1, "Alpha");
  Node& b = node(2, "Bravo", false);
  account();
  LinkPair pr = join(a, b, lan());
  ControlReader ctl(pr.b);
  ASSERT_TRUE(eventually([&] { return ctl.states().size() == 1; }));
  // The second number in statm is the count of resident pages, which the page size turns into
  // bytes. If it can't be read, the result is 0.
  auto resident = [] {
    long pages = 0, rss = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
      std::fclose(f);
    }
    return size_t(rss) * size_t(::sysconf(_SC_PAGESIZE));
  };
  // Measured once the link and the engine's control stream are up, so that their cost isn't put
  // down to the hundred streams.
  const size_t before = resident();
  // 4 * 2^24 bytes, exactly 64 MiB and one less than the length the test above sends as too long.
  const std::string huge = {4, 0, 0, 0};
  struct Case { const char* what; std::string bytes; };
  const Case kinds[] = {
      {"as the first message", huge},
      {"as a sync request", frameOf(R"({"t":"open","kind":"sync"})") + huge},
      {"on a control stream", frameOf(R"({"t":"open","kind":"ctl"})") + huge},
  };
  std::vector<std::unique_ptr<Stream>> streams;
  for (int i = 0; i < 100; ++i) {
    auto s = pr.b->Open(Context());
    ASSERT_TRUE(s) << i;
    // The kinds take turns: 34 streams use the first and 33 each of the other two, so 33 * 64 MiB
    // is the least one kind could reserve.
    const Case& c = kinds[i % 3];
    ASSERT_TRUE((*s)->write(c.bytes.data(), c.bytes.size())) << c.what;
    // Kept open until the end, so that whatever the engine reserved for them would add up.
    streams.push_back(std::move(*s));
  }
  for (size_t i = 0; i < streams.size(); ++i) {
    streams[i]->setReadDeadline(std::chrono::steady_clock::now() + 10s);
    char byte;
    auto r = streams[i]->read(&byte, 1);
    EXPECT_TRUE(!r ? r.error().is(Kind::Closed) : *r == 0) << kinds[i % 3].what << ": not closed, or answered";
  }
  const size_t after = resident();
  std::printf("resident memory %zu MiB before the streams, %zu MiB after\n", before >> 20, after >> 20);
  // A kind of stream that reserved what it was told would do so for each of
  // its third of the streams (over 2 GiB); the allowance is for what a
  // hundred streams cost anyway, which sanitizer builds multiply.
  EXPECT_LT(after > before ? after - before : 0, size_t(256) << 20) << "what was announced was reserved";

  // The link and its other streams work on: a ping, and a state on a new control stream.
  EXPECT_EQ(linked(a, b.id->id), pr.a);
  EXPECT_TRUE(pingLink(*pr.b, 2s));
  auto s = pr.b->Open(Context());
  ASSERT_TRUE(s);
  std::string good = frameOf(R"({"t":"open","kind":"ctl"})") + frameOf(R"({"t":"state","state":{"name":"Bravo"}})");
  ASSERT_TRUE((*s)->write(good.data(), good.size()));
  ASSERT_TRUE(eventually([&] { return a.peek().advertised(b.id->id).has_value(); }));
  EXPECT_EQ(a.peek().advertised(b.id->id)->name, "Bravo");
}

// --- Link registry ---

TEST_F(Peers, BetterLinkReplacesAWorseOneWhoseEndKeepsTheNew) {
  Node& a = node(1, "Alpha");
  Node& b = node(2, "Bravo");
  Node& c = node(3, "Charlie", false);
  account();
  LogCapture log;
  LinkPair relay = join(a, b, relayVia(c.id->id));
  // The name must be known before the LAN link comes, because the log line for that link is
  // expected to say Bravo. The relay's line was written before any state and says "another
  // device".
  ASSERT_TRUE(eventually([&] { return a.peek().deviceName(b.id->id) == "Bravo"; }));
  EXPECT_TRUE(a.peek().myState().reach.empty());  // a relay is no direct reach

  LinkPair direct = join(a, b, lan());
  EXPECT_TRUE(ended(relay.a));
  EXPECT_EQ(linked(a, b.id->id), direct.a);
  EXPECT_EQ(linked(b, a.id->id), direct.b);
  std::this_thread::sleep_for(50ms);  // the relay's end has been handled
  // The relay ends after its successor was registered for the same device. Clearing the entry by
  // device ID alone would remove the direct link here.
  EXPECT_EQ(linked(a, b.id->id), direct.a);
  EXPECT_FALSE(direct.a->Done().closed());
  EXPECT_EQ(a.peek().myState().reach, std::vector<std::string>{b.id->id});
  EXPECT_TRUE(eventually([&] { return b.peek().advertised(a.id->id) && b.peek().advertised(a.id->id)->reach.size() == 1; }));
  EXPECT_TRUE(log.has("linked to another device (relay via " + c.id->id + ")"));  // before any state
  EXPECT_TRUE(log.has("linked to Bravo (lan tcp 192.168.1.20:47781)"));
}

TEST_F(Peers, WorseLinkIsClosedWhileTheRegisteredOneAnswers) {
  Node& a = node(1, "Alpha");
  Node& b = node(2, "Bravo");
  account();
  LinkPair direct = join(a, b, lan());
  // The LAN link is registered on both sides and still answers, which is what decides here: in
  // DeadLinkIsReplacedAfterThePing a relay link takes the place of a LAN link that doesn't.
  LinkPair service = join(a, b, viaService());
  EXPECT_TRUE(ended(service.a));
  EXPECT_FALSE(direct.a->Done().closed());
  EXPECT_EQ(linked(a, b.id->id), direct.a);
  EXPECT_EQ(linked(b, a.id->id), direct.b);
}

TEST_F(Peers, CrossedEqualLinksKeepTheSmallerIdOnBothSides) {
  Node& a = node(1, "Alpha");
  Node& b = node(2, "Bravo");
  account();
  LinkPair one = test::connectLinks(a.end(lan()), b.end(lan()));
  LinkPair two = test::connectLinks(a.end(lan()), b.end(lan()));
  // Each device sees its own dial first, as when both dial at once.
  std::thread ta([&] {
    // a sees one before two, b the other way round. If each side kept whichever came first, a
    // would hold one and b two, and each would close the link the other had kept. Comparing link
    // IDs gives both the same answer in either order.
    a.peek().addLink(one.a);
    a.peek().addLink(two.a);
  });
  std::thread tb([&] {
    b.peek().addLink(two.b);
    b.peek().addLink(one.b);
  });
  ta.join();
  tb.join();
  LinkPair& keep = one.a->ID() < two.a->ID() ? one : two;
  LinkPair& drop = &keep == &one ? two : one;
  EXPECT_TRUE(ended(drop.a));
  EXPECT_TRUE(eventually([&] { return a.peek().link(b.id->id) && b.peek().link(a.id->id); }));
  EXPECT_EQ(linked(a, b.id->id), keep.a);
  EXPECT_EQ(linked(b, a.id->id), keep.b);
  EXPECT_FALSE(keep.a->Done().closed());
}

TEST_F(Peers, DeadLinkIsReplacedAfterThePing) {
  // Bounds how long addLink waits for an old link that doesn't answer.
  settings.pingLimit = 300ms;
  Node& a = node(1, "Alpha");
  Node& b = node(2, "Bravo");
  account();
  LinkPair old = join(a, b, lan());
  // Both states must have crossed before the freeze: the log line needs Bravo's name, and b must
  // hold a's earlier reach for the last check to show a change.
  ASSERT_TRUE(eventually([&] { return a.peek().deviceName(b.id->id) == "Bravo" && b.peek().deviceName(a.id->id) == "Alpha"; }));
  LogCapture log;
  old.freeze();
  LinkPair fresh = test::connectLinks(a.end(relayVia("x")), b.end(relayVia("x")));
  // addLink blocks until the ping to the old link has failed, so each engine gets its own thread
  // and they wait side by side.
  std::thread tb([&] { b.peek().addLink(fresh.b); });
  a.peek().addLink(fresh.a);  // waits for the ping to fail
  tb.join();
  EXPECT_TRUE(old.a->Done().closed());
  EXPECT_EQ(linked(a, b.id->id), fresh.a);
  EXPECT_EQ(linked(b, a.id->id), fresh.b);
  EXPECT_TRUE(log.has("old link to Bravo did not answer; replacing it"));
  EXPECT_TRUE(eventually([&] {  // now over a relay
    // The state received over the LAN link listed b in its reach. An empty reach therefore proves
    // that a new state came over the fresh link.
    auto st = b.peek().advertised(a.id->id);
    return st && st->reach.empty();
  }));
}

TEST_F(Peers, LinksFromOutsideTheAccountOrAfterStopAreRefused) {
  Node& a = node(1, "Alpha");
  Node& b = node(2, "Bravo", false);
  Node& stranger = node(3, "Stranger", false);
  account();
  a->SetDevices({peerDevice(*a.id), peerDevice(*b.id)});  // the stranger is not on a's list
  LinkPair outside = join(a, stranger, lan());
  // Checked without waiting: the refusal is complete when addLink returns.
  EXPECT_TRUE(outside.a->Done().closed());
  EXPECT_FALSE(a.peek().link(stranger.id->id));
  EXPECT_EQ(a.peek().deviceName(stranger.id->id), "another device");

  // Device b is still on the list, so the flag alone causes this refusal.
  a->withConfig([](Config& c) { c.removed = true; });
  LinkPair removed = join(a, b, lan());
  EXPECT_TRUE(removed.a->Done().closed());
  a->withConfig([](Config& c) { c.removed = false; });

  // Shows that b is accepted again with the flag cleared, so the refusal further down can only be
  // due to Stop.
  LinkPair before = join(a, b, lan());
  ASSERT_TRUE(a.peek().link(b.id->id));
  a->Stop();
  // Stop closes registered links before it returns, hence no wait here.
  EXPECT_TRUE(before.a->Done().closed());
  EXPECT_FALSE(a.peek().link(b.id->id));
  LinkPair after = join(a, b, lan());
  EXPECT_TRUE(after.a->Done().closed());
  EXPECT_FALSE(a.peek().link(b.id->id));
}

TEST_F(Peers, SetDevicesWithoutTheDeviceClosesItsLink) {
  Node& a = node(1, "Alpha");
  Node& b = node(2, "Bravo");
  Node& c = node(3, "Charlie");
  account();
  LinkPair ab = join(a, b, lan());
  LinkPair ac = join(a, c, lan());  // stays
  // Both states have to be stored first, otherwise the later checks that one is gone and the other
  // kept would prove nothing.
  ASSERT_TRUE(eventually([&] { return a.peek().advertised(b.id->id) && a.peek().advertised(c.id->id); }));
  LogCapture log;
  a->SetDevices({peerDevice(*a.id), peerDevice(*c.id)});
  EXPECT_TRUE(ended(ab.a));
  EXPECT_TRUE(eventually([&] { return !a.peek().link(b.id->id); }));
  EXPECT_TRUE(log.has("closing link to " + b.id->id + ": no longer on the account"));
  EXPECT_FALSE(a.peek().advertised(b.id->id));  // gone with the device
  // With the record and the state both gone there is no source for a name left.
  EXPECT_EQ(a.peek().deviceName(b.id->id), "another device");
  EXPECT_FALSE(ac.a->Done().closed());
  EXPECT_TRUE(a.peek().advertised(c.id->id));
}

TEST_F(Peers, EndedQuicLinkLeavesItsAddressForARedial) {
  Node& a = node(1, "Alpha");
  Node& b = node(2, "Bravo", false);
  account();
  LinkPair ab = join(a, b, {PathKind::Direct, "", "203.0.113.7:47782", Transport::Quic});
  ASSERT_TRUE(a.peek().link(b.id->id));
  EXPECT_EQ(a.peek().lastQUIC(b.id->id, 15min), "");  // still linked: no end yet
  // Closed from the far side, so the engine has to notice the end by itself.
  ab.b->Close();
  ASSERT_TRUE(eventually([&] { return !a.peek().link(b.id->id); }));
  // Read right after the link is gone from the registry, so the address has to be stored by the
  // time the entry disappears.
  EXPECT_EQ(a.peek().lastQUIC(b.id->id, 15min), "203.0.113.7:47782");
  EXPECT_EQ(a.peek().lastQUIC(b.id->id, 0s), "");  // no end is fresh enough for zero
}

TEST_F(Peers, LinkEndResendsStateOnOtherLinks) {
  Node& a = node(1, "Alpha");
  Node& b = node(2, "Bravo");
  Node& c = node(3, "Charlie");
  account();
  LinkPair ab = join(a, b, lan());
  LinkPair ac = join(a, c, lan());
  std::vector<std::string> both = {b.id->id, c.id->id};
  // The reach is compared as a sorted list, and the order of the IDs doesn't follow the seeds, so
  // the expected list is sorted too.
  std::sort(both.begin(), both.end());
  ASSERT_TRUE(eventually([&] {
    auto st = b.peek().advertised(a.id->id);
    return st && st->reach == both;
  }));
  // The closing line in the log is expected to name Charlie, so the name must have arrived before
  // the link ends.
  ASSERT_TRUE(eventually([&] { return a.peek().deviceName(c.id->id) == "Charlie"; }));
  LogCapture log;
  ac.a->Close();
  // Nothing happened on the link to b itself. Its reach there shrinks from two entries to one only
  // because the end of the other link sends the state again.
  EXPECT_TRUE(eventually([&] {
    auto st = b.peek().advertised(a.id->id);
    return st && st->reach == std::vector<std::string>{b.id->id};
  }));
  EXPECT_FALSE(a.peek().link(c.id->id));
  // Polled for, as the line may be written a little after the link has left the registry.
  EXPECT_TRUE(eventually([&] { return log.has("link to Charlie closed (lan tcp 192.168.1.20:47781)"); })) << log.text();
}
