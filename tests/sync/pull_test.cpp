// One engine against a device the test plays over an in-memory link: how
// pulls are scheduled (collapsing, back-off on the fake clock), what a
// "sync" stream is answered, and the peer cache.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "core/sync/engine.h"
#include "core/sync/engine_settings.h"
#include "core/kit/log.h"
#include "core/sync/proto.h"
#include "tests/support/folder_fixture.h"
#include "tests/support/hostile_peer.h"
#include "tests/support/memlink.h"
#include "tests/support/twocores.h"
#include "tests/support/engine_access.h"

using namespace tdx;
using namespace tdx::test;
namespace fs = std::filesystem;

namespace {

std::shared_ptr<const Identity> pullerIdentity(uint8_t fill) { return test::identityOf(fill); }

Device pullDevice(const Identity& id, const std::string& name) { return test::deviceRecord(id, name); }

Path lanPath() { return {PathKind::Lan, "", "192.168.1.20:47781", Transport::Tcp}; }

// Log lines written while it lives.
// The device the test plays: it answers the engine's "sync" streams with
// onIndex and sends states on a control stream of its own.
class PlayedPeer {
 public:
  std::function<Msg(const Msg&)> onIndex = [](const Msg&) {
    Msg m;
    m.type = MsgType::Index;
    return m;
  };
  std::atomic<int> indexRequests{0};

  void attach(std::shared_ptr<Link> l) {
    link_ = std::move(l);
    tasks_.spawn("played-accept", [this, l = link_] {
      for (;;) {
        auto s = l->Accept(Context());
        if (!s) return;
        auto held = std::make_shared<std::unique_ptr<Stream>>(std::move(*s));
        tasks_.spawn("played-stream", [this, held] { serve(std::move(*held)); });
      }
    });
    auto ctl = link_->Open(Context().withTimeout(5s));
    ASSERT_TRUE(ctl);
    ctl_ = newSession(std::move(*ctl), "");
    ASSERT_TRUE(writeMsg(ctl_->w, openMsg(StreamKind::Ctl)));
  }
  void announce(int64_t gen) {
    Msg m;
    m.type = MsgType::State;
    m.state = PeerState{"Played", {FolderInfo{"f1", "Photos", "", gen, 0}}, {}, true};
    ASSERT_TRUE(writeMsg(ctl_->w, m));
  }
  void close() {
    if (link_) link_->Close();
    tasks_.joinAll();
    ctl_.reset();
  }
  ~PlayedPeer() { close(); }

 private:
  void serve(std::unique_ptr<Stream> st) {
    auto s = newSession(std::move(st), "");
    Msg m;
    if (!readMsg(s->r, m) || m.type != MsgType::Open) return;
    if (m.kind != StreamKind::Sync) {
      while (readMsg(s->r, m)) {
      }
      return;
    }
    while (readMsg(s->r, m)) {
      if (m.type == MsgType::Bye) return;
      if (m.type == MsgType::Index) {
        ++indexRequests;
        if (!writeMsg(s->w, onIndex(m))) return;
      }
    }
  }

  std::shared_ptr<Link> link_;
  std::unique_ptr<Session> ctl_;
  TaskGroup tasks_;
};

struct PullFixture : ::testing::Test {
  TempDir tmp;
  FakeClock clock;  // outlives the engine, which may use it
  std::shared_ptr<const Identity> me = pullerIdentity(1), peer = pullerIdentity(2);
  std::shared_ptr<Config> cfg = std::make_shared<Config>();
  std::unique_ptr<Engine> eng;
  PlayedPeer played;
  LinkPair pr;

  void open(EngineSettings s = {}) {
    cfg->name = "Me";
    Options o;
    o.dataDir = tmp.sub("data");
    o.identity = me;
    o.config = cfg;
    o.lanPort = o.beaconPort = o.udpPort = -1;
    s.controlSettle = 10ms;
    eng = std::make_unique<Engine>(std::move(o), s);
    ASSERT_TRUE(eng->Start());
    eng->SetDevices({pullDevice(*me, "Me"), pullDevice(*peer, "Played")});
    fs::create_directories(tmp.sub("folder"));
    ASSERT_TRUE(eng->AddFolder(Folder{"f1", "Photos", tmp.sub("folder"), "", false}));
  }
  void linkUp() {
    TrustFunc any = [](const std::string&, const Bytes&) { return true; };
    pr = connectLinks({me, test::inside(*eng).trustFunc(), lanPath()}, {peer, any, lanPath()});
    test::inside(*eng).addLink(pr.a);
    played.attach(pr.b);
  }
  ~PullFixture() override {
    played.close();
    if (eng) eng->Stop();
  }
};

}  // namespace

TEST_F(PullFixture, GenerationsAnnouncedDuringAPullLeaveOneMorePullForTheNewest) {
  open();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  played.onIndex = [&](const Msg&) {
    if (played.indexRequests == 1) {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return release; });
    }
    Msg m;
    m.type = MsgType::Index;
    return m;
  };
  linkUp();
  played.announce(4);
  ASSERT_TRUE(eventually([&] { return played.indexRequests == 1; }));
  played.announce(5);
  played.announce(6);
  played.announce(7);
  ASSERT_TRUE(eventually([&] { return test::inside(*eng).advertised(peer->id)->folders.at(0).gen == 7; }));
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(eventually([&] { return test::inside(*eng).syncedGen(peer->id, "f1") == 7; }));
  EXPECT_EQ(played.indexRequests, 2);
  EXPECT_EQ(eng->StatusOf("f1"), "Up to date");
}

TEST_F(PullFixture, FailedPullsBackOffPerPeerAndANewLinkResetsIt) {
  EngineSettings s;
  s.clock = &clock;
  LogCapture log;
  open(s);
  std::atomic<bool> failing{true};
  played.onIndex = [&](const Msg&) {
    Msg m;
    m.type = failing ? MsgType::Err : MsgType::Index;
    if (failing) m.err = "unknown folder";
    return m;
  };
  linkUp();
  played.announce(3);
  const char* waits[] = {"10s", "20s", "40s", "1m20s", "2m40s", "2m40s"};
  const int secs[] = {10, 20, 40, 80, 160, 160};
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(waits[i]);
    ASSERT_TRUE(eventually([&] { return log.count("(retry in ") == size_t(i + 1); })) << log.text();
    EXPECT_NE(log.text().find(std::string("(retry in ") + waits[i] + ")"), std::string::npos);
    EXPECT_EQ(eng->StatusOf("f1"), "Problem syncing with Played: unknown folder");
    if (i == 5) break;
    // Not a moment before the back-off and its 50 ms have passed.
    clock.advance(std::chrono::seconds(secs[i]) + 40ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(played.indexRequests, i + 1);
    clock.advance(20ms);
    ASSERT_TRUE(eventually([&] { return played.indexRequests == i + 2; }));
  }
  // A new link clears the back-off: the next state pulls at once, and the
  // next failure waits 10 s again.
  played.close();
  ASSERT_TRUE(eventually([&] { return !test::inside(*eng).link(peer->id); }));
  int before = played.indexRequests;
  linkUp();
  played.announce(3);
  ASSERT_TRUE(eventually([&] { return played.indexRequests == before + 1; }));
  ASSERT_TRUE(eventually([&] { return log.count("(retry in ") == 7; }));
  EXPECT_NE(log.text().rfind("(retry in 10s)"), log.text().find("(retry in 10s)"));
  // A pull with nothing to change clears the problem sentence.
  failing = false;
  clock.advance(10s + 60ms);
  EXPECT_TRUE(eventually([&] { return eng->StatusOf("f1") == "Up to date"; })) << eng->StatusOf("f1");
  EXPECT_EQ(test::inside(*eng).syncedGen(peer->id, "f1"), 3);
}

// What a "sync" stream answers, request by request, on one stream.
TEST_F(PullFixture, ServingAnswersEveryRequestAndKeepsTheStreamOpen) {
  EngineSettings quiet;
  quiet.folder.debounce = 1h;  // only asked-for scans see the edits below
  std::string root = tmp.sub("folder");
  fs::create_directories(root);
  int64_t old = unixNanos(Clock::real().now()) - 60 * kSec;
  writeText(root + "/a.txt", "alpha");
  setMtime(root + "/a.txt", old);
  writeText(root + "/empty", "");
  setMtime(root + "/empty", old);
  writeText(root + "/link.txt", "was a file");
  setMtime(root + "/link.txt", old);
  writeText(root + "/edited.txt", "before");
  setMtime(root + "/edited.txt", old);
  writeText(root + "/nudged.txt", "same size");
  setMtime(root + "/nudged.txt", old);
  fs::create_directories(root + "/dir");
  writeText(tmp.sub("outside.txt"), "secret");
  open(quiet);
  FolderState& f = *eng->Folders().at(0);
  ASSERT_TRUE(f.scanned().waitFor(20s));
  ASSERT_EQ(f.summary().files, 5);
  // Changed on disk after the scan, before anything asks for them.
  fs::remove(root + "/link.txt");
  fs::create_symlink(tmp.sub("outside.txt"), root + "/link.txt");
  writeText(root + "/edited.txt", "after, longer");
  setMtime(root + "/edited.txt", old);
  setMtime(root + "/nudged.txt", old + kSec);
  linkUp();

  auto opened = pr.b->Open(Context().withTimeout(5s));
  ASSERT_TRUE(opened);
  auto s = newSession(std::move(*opened), "");
  ASSERT_TRUE(writeMsg(s->w, openMsg(StreamKind::Sync)));
  auto ask = [&](const char* t, const std::string& folder, const std::string& p) {
    Msg m;
    m.type = msgTypeFrom(t);
    m.folderId = folder;
    m.relPath = p;
    EXPECT_TRUE(writeMsg(s->w, m));
    Msg got;
    EXPECT_TRUE(readMsg(s->r, got));
    return got;
  };
  struct Case {
    const char* t;
    std::string folder, path, reply, err;
  };
  Case cases[] = {
      {"index", "nope", "", "err", "unknown folder"},
      {"get", "nope", "a.txt", "err", "unknown file"},
      {"get", "f1", "../outside.txt", "err", "unknown file"},
      {"state", "f1", "", "err", "unknown request"},
      {"get", "f1", "missing.txt", "err", "no such file"},
      {"get", "f1", "dir", "err", "no such file"},
      {"get", "f1", "link.txt", "err", "cannot read file"},
      {"get", "f1", "edited.txt", "err", "file changed, try again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.t) + " " + c.path);
    Msg got = ask(c.t, c.folder, c.path);
    EXPECT_EQ(msgTypeText(got.type), c.reply);
    EXPECT_EQ(got.err, c.err);
  }
  Msg idx = ask("index", "f1", "");
  EXPECT_EQ(idx.type, MsgType::Index);
  EXPECT_TRUE(idx.files.contains("a.txt"));

  // A time moved by less than 1.5 s is sent, dated as the index has it.
  Msg h = ask("get", "f1", "nudged.txt");
  EXPECT_EQ(h.type, MsgType::File);
  EXPECT_EQ(h.size, 9);
  EXPECT_EQ(h.mtime, old);
  std::string body(9, '\0');
  ASSERT_TRUE(readFull(s->r, body.data(), body.size()));
  EXPECT_EQ(body, "same size");
  Msg e = ask("get", "f1", "empty");
  EXPECT_EQ(e.type, MsgType::File);
  EXPECT_EQ(e.size, 0);
  // The edited file asked for a scan, which now indexes it.
  EXPECT_TRUE(eventually([&] { return f.entry("edited.txt")->size == 13; }));
  s->close();
}

// A peer whose clock runs ahead still gets its entries applied, with one log
// line for all of them; paths that could leave the folder are passed over.
TEST_F(PullFixture, EntriesDatedAheadAreAppliedAndCountedOnce) {
  LogCapture log;
  open();
  int64_t now = unixNanos(Clock::real().now());
  played.onIndex = [&](const Msg&) {
    Entry dir;
    dir.dir = true;
    dir.origin = Origin(peer->id);
    Msg m;
    m.type = MsgType::Index;
    for (auto [rel, ahead] : {std::pair{"ahead", true}, {"later", true}, {"plain", false}, {"../outside", true}}) {
      dir.mtime = ahead ? now + 2 * 3600 * kSec : now - kSec;
      m.files[rel] = dir;
    }
    return m;
  };
  linkUp();
  played.announce(2);
  ASSERT_TRUE(eventually([&] { return test::inside(*eng).syncedGen(peer->id, "f1") == 2; }));
  EXPECT_TRUE(fs::is_directory(tmp.sub("folder/ahead")));
  EXPECT_TRUE(fs::is_directory(tmp.sub("folder/plain")));
  EXPECT_FALSE(fs::exists(tmp.sub("outside")));
  EXPECT_EQ(log.count("dated over an hour ahead"), 1u);
  EXPECT_TRUE(log.has("[Photos] 2 entries from Played are dated over an hour ahead; its clock may be wrong"))
      << log.text();
}

// A "sync" stream that asks nothing is closed once the idle limit passes.
TEST_F(PullFixture, AnIdleSyncStreamIsClosed) {
  EngineSettings s;
  s.serveIdle = 300ms;
  open(s);
  linkUp();
  auto opened = pr.b->Open(Context().withTimeout(5s));
  ASSERT_TRUE(opened);
  auto ss = newSession(std::move(*opened), "");
  ASSERT_TRUE(writeMsg(ss->w, openMsg(StreamKind::Sync)));
  ss->conn().setReadDeadline(Clock::real().deadlineAfter(15s));
  Msg m;
  auto r = readMsg(ss->r, m);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is(Kind::Timeout)) << r.error().text();
}

// Changes the folder refuses one by one are logged as one line per pull,
// naming the first few, not a line per file on every retry.
TEST_F(PullFixture, RefusedChangesAreLoggedAsOneLine) {
  LogCapture log;
  fs::create_directories(tmp.sub("folder"));
  writeText(tmp.sub("folder/f"), "a file where the peer has a directory");
  setMtime(tmp.sub("folder/f"), unixNanos(clock.now()) - 100 * kSec);
  open();
  ASSERT_TRUE(eventually([&] { return eng->Folders().at(0)->entry("f").has_value(); }));
  int64_t now = unixNanos(Clock::real().now());
  played.onIndex = [&](const Msg&) {
    Msg m;
    m.type = MsgType::Index;
    m.files["f"] = Entry{0, now, Origin(peer->id), 0, false, true};
    for (const char* rel : {"f/1", "f/2", "f/3", "f/4", "f/5"}) m.files[rel] = Entry{1, now, Origin(peer->id), 0, false, false};
    return m;
  };
  linkUp();
  played.announce(2);
  ASSERT_TRUE(eventually([&] { return log.has("(retry in "); })) << log.text();
  EXPECT_TRUE(log.has("[Photos] 5 of 5 changes from Played not applied: f/1: f is a file on this device; "
                      "f/2: f is a file on this device; f/3: f is a file on this device; and 2 more"))
      << log.text();
  EXPECT_FALSE(log.has("f/4")) << log.text();
}

// A listed peer's index may name as origin nothing longer than a device ID,
// and holds no text far longer than any path: the read ends as soon as one
// shows, and the log says why.
TEST_F(PullFixture, OverlongOriginsEndThePullWithASentence) {
  EngineSettings s;
  s.clock = &clock;
  LogCapture log;
  open(s);
  std::string origin;
  played.onIndex = [&](const Msg&) {
    Msg m;
    m.type = MsgType::Index;
    Entry e;
    e.size = 1;
    e.mtime = 1;
    e.origin = Origin(origin);
    m.files.emplace("a.txt", e);
    return m;
  };
  linkUp();
  struct Case {
    std::string origin, says;
  };
  int64_t gen = 3;
  for (const Case& c : {Case{peer->id + "x", "malformed message: an origin longer than a device ID"},
                        Case{std::string(3u << 20, 'o'), "malformed message: a text longer than 64 KiB"}}) {
    SCOPED_TRACE(c.says);
    origin = c.origin;
    size_t before = log.count(c.says);
    // Past the back-off of the last failure (10 s), yet well inside the
    // control stream's silence limit: a jump past that would let the
    // engine drop the played peer's control stream before it is heard.
    clock.advance(30s);
    played.announce(gen++);
    // The link's control task may be settling on the test's clock.
    ASSERT_TRUE(eventually([&] {
      clock.advance(10ms);
      return log.count(c.says) > before;
    })) << log.text();
    EXPECT_NE(log.text().find("[Photos] sync with Played failed: " + c.says), std::string::npos);
    EXPECT_FALSE(fs::exists(tmp.sub("folder/a.txt")));
  }
}

#if defined(__SANITIZE_THREAD__)
// What n threads that only wait add to the resident figure: ThreadSanitizer
// keeps over a MiB of its own state for every thread, which is no cost of
// what the thread runs.
double idleThreadsRssMiB(int n) {
  std::mutex m;
  std::condition_variable cv;
  int up = 0;
  bool go = false;
  std::vector<std::thread> threads;
  double start = selfRssMiB();
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&] {
      std::unique_lock lk(m);
      ++up;
      cv.notify_all();
      cv.wait(lk, [&] { return go; });
    });
  double grown;
  {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return up == n; });
    grown = selfRssMiB() - start;
    go = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
  return grown;
}
#endif

// What a listed device can make this one hold: giant indexes, each with
// another giant origin, leave little behind once refused, and streams
// opened and left silent cost little each. The allowances fit the
// sanitizer's build, whose freed memory waits in quarantine; the release
// figures are peer_mem_bench's.
TEST_F(PullFixture, GiantIndexesAndSilentStreamsLeaveMemoryBounded) {
  EngineSettings s;
  s.backoffUnit = 1ms;
  open(s);
  TrustFunc any = [](const std::string&, const Bytes&) { return true; };
  pr = connectLinks({me, test::inside(*eng).trustFunc(), lanPath()}, {peer, any, lanPath()});
  test::inside(*eng).addLink(pr.a);
  HostilePeer hostile;
  ASSERT_TRUE(hostile.attach(pr.b));
  ASSERT_TRUE(eventually([&] { return test::inside(*eng).link(peer->id) != nullptr; }));

  // What the heap holds: the sanitizer keeps freed memory aside for a
  // while, which the resident figure would count.
  double start = heapInUseMiB();
  ASSERT_TRUE(hostile.announce(1));
  ASSERT_TRUE(eventually([&] { return test::inside(*eng).syncedGen(peer->id, "f1") == 1; }, 120s));
  ASSERT_TRUE(eventually([&] { return hostile.indexesEnded.load() == hostile.giants; }, 60s));
  double giant = heapInUseMiB() - start;

  int threads = selfThreads();
  start = selfRssMiB();
  hostile.openSilent(200);
  // Every stream the multiplexer takes in is waiting for its first word.
  int seen = 0;
  ASSERT_TRUE(eventually([&] {
    int now = selfThreads();
    bool still = now == seen && now > threads + 100;
    seen = now;
    if (!still) std::this_thread::sleep_for(200ms);
    return still;
  }, 60s));
  double silent = selfRssMiB() - start;
#if defined(__SANITIZE_THREAD__)
  silent -= idleThreadsRssMiB(seen - threads);
#endif
  std::printf("giant indexes +%.1f MiB, %d silent streams +%.1f MiB\n", giant, seen - threads, silent);
  EXPECT_LT(giant, 32);
  EXPECT_LT(silent, 64);
}
