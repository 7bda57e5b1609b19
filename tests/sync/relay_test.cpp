// Relays through a device, one engine at a time, with the devices around it
// played by the test over real links: what a relaying device refuses, whom a
// requester asks, that a target reads the link set-up that came in with the
// relayed opening, and that the end of either side ends the relay.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>

#include "core/kit/task.h"
#include "core/net/mux.h"
#include "core/sync/engine.h"
#include "core/sync/engine_settings.h"
#include "core/sync/proto.h"
#include "tests/support/memlink.h"
#include "tests/support/testutil.h"
#include "tests/support/usage.h"
#include "tests/support/engine_access.h"

using namespace tdx;
using test::eventually;

namespace {

Path directLan() { return {PathKind::Lan, "", "192.168.1.20:47781", Transport::Tcp}; }
Path relayPath(const std::string& id) { return {PathKind::Relay, id, "", Transport::Relay}; }

std::string msgFrame(const Msg& m) {
  std::string body = m.encode();
  uint32_t n = uint32_t(body.size());
  return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + body;
}

// The far end of an engine's link, played by the test: it accepts every
// stream the engine opens and keeps the relayed ones for the test.
class Played {
 public:
  Played(std::shared_ptr<Link> l) : link_(std::move(l)) {
    task_.start("played", [this] {
      for (;;) {
        auto st = link_->Accept(Context());
        if (!st) return;
        auto s = newSession(std::move(*st), link_->Peer());
        s->setDeadline(5s);
        Msg first;
        if (!readMsg(s->r, first, kSmallMsgLen)) continue;
        std::lock_guard lk(mu_);
        if (first.kind == StreamKind::Relayed) relayed_.emplace_back(first.from, std::move(s));
        else held_.push_back(std::move(s));
        cv_.notify_all();
      }
    });
  }
  ~Played() {
    link_->Close();
    task_.join();
  }
  Link& link() { return *link_; }
  // The next relayed stream, with the requester its opening names.
  std::pair<std::string, std::unique_ptr<Session>> nextRelayed() {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, 10s, [&] { return !relayed_.empty(); })) return {};
    auto r = std::move(relayed_.front());
    relayed_.pop_front();
    return r;
  }

 private:
  std::shared_ptr<Link> link_;
  std::mutex mu_;  // guards relayed_, held_
  std::condition_variable cv_;
  std::deque<std::pair<std::string, std::unique_ptr<Session>>> relayed_;
  std::vector<std::unique_ptr<Session>> held_;
  Task task_;
};

struct Relay : ::testing::Test {
  test::TempDir dir;
  EngineSettings settings;
  std::map<char, std::shared_ptr<const Identity>> ids;  // by letter; seeds follow the letters
  std::map<char, std::unique_ptr<Engine>> engines;
  std::vector<std::unique_ptr<Played>> played;  // declared after engines: closed first

  std::shared_ptr<const Identity> id(char c) {
    auto& i = ids[c];
    if (!i) i = test::identityOf(uint8_t(c));
    return i;
  }
  std::string ID(char c) { return id(c)->id; }
  // An engine for c whose account lists the devices named by account.
  Engine& engine(char c, const std::string& account) {
    Options o;
    o.dataDir = dir.sub(std::string(1, c));
    o.identity = id(c);
    o.config = std::make_shared<Config>();
    o.lanPort = o.beaconPort = o.udpPort = -1;
    auto e = std::make_unique<Engine>(std::move(o), settings);
    std::vector<Device> list;
    for (char d : account) list.push_back(test::deviceRecord(*id(d), std::string(1, d)));
    e->SetDevices(list);
    EXPECT_TRUE(e->Start());
    return *(engines[c] = std::move(e));
  }
  // A link between engine e (device c) and device p, which the test plays;
  // both ends see it with path.
  Played& link(char c, char p, Path path) {
    TrustFunc any = [](const std::string&, const Bytes&) { return true; };
    auto pr = test::connectLinks({id(c), any, path}, {id(p), any, path});
    test::inside(*engines.at(c)).addLink(pr.a);
    played.push_back(std::make_unique<Played>(pr.b));
    keep.push_back(pr.keep);
    return *played.back();
  }
  std::vector<std::shared_ptr<void>> keep;

  // A relay request on a new stream of l; the answer's "ok" or its error.
  static std::string ask(Link& l, const std::string& to, std::unique_ptr<Session>* kept = nullptr) {
    auto st = l.Open(Context());
    if (!st) return "open: " + st.error().text();
    auto s = newSession(std::move(*st), l.Peer());
    s->setDeadline(10s);
    Msg req = openMsg(StreamKind::Relay);
    req.to = to;
    if (auto w = writeMsg(s->w, req); !w) return "write: " + w.error().text();
    Msg answer;
    if (auto r = readMsg(s->r, answer); !r) return "read: " + r.error().text();
    if (kept) *kept = std::move(s);
    return answer.type == MsgType::Ok ? "ok" : std::string(msgTypeText(answer.type)) + ": " + answer.err;
  }
};

}  // namespace

TEST_F(Relay, RelayingDeviceRefusesWhatItMayNotCarryAndJoinsTheRest) {
  test::LogCapture log;
  // C relays. A and B are linked to it directly, D only over a relayed link,
  // E is reached only through a relay, F not at all; S is of another account.
  engine('C', "ABCDEF");
  Played& a = link('C', 'A', directLan());
  Played& b = link('C', 'B', directLan());
  Played& d = link('C', 'D', relayPath(ID('X')));
  link('C', 'E', relayPath(ID('X')));
  struct Case { const char* what; Played* from; std::string to; std::string want; };
  const Case cases[] = {
      {"the requester itself", &a, ID('A'), "err: cannot relay to that device"},
      {"the relaying device itself", &a, ID('C'), "err: cannot relay to that device"},
      {"a device of another account", &a, ID('S'), "err: cannot relay to that device"},
      {"no device at all", &a, "", "err: cannot relay to that device"},
      {"a target reached only through a relay", &a, ID('E'), "err: not reachable from here"},
      {"a target without a link", &a, ID('F'), "err: not reachable from here"},
      {"a request over a relayed link", &d, ID('B'), "err: not reachable from here"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.from->link(), c.to), c.want) << c.what;

  std::unique_ptr<Session> there;
  ASSERT_EQ(ask(a.link(), ID('B'), &there), "ok");
  auto [from, back] = b.nextRelayed();
  ASSERT_TRUE(back) << "B gets a relayed stream";
  EXPECT_EQ(from, ID('A'));
  EXPECT_TRUE(eventually([&] { return log.has("relaying between A and B"); }));

  // Raw bytes both ways, then the target's end closes both streams at C.
  there->conn().setReadDeadline(kNoDeadline);
  there->conn().setWriteDeadline(kNoDeadline);
  ASSERT_TRUE(there->conn().write("hello", 5));
  char buf[5];
  ASSERT_TRUE(readFull(back->r, buf, 5));
  EXPECT_EQ(std::string(buf, 5), "hello");
  ASSERT_TRUE(back->conn().write("olleh", 5));
  ASSERT_TRUE(readFull(there->r, buf, 5));
  EXPECT_EQ(std::string(buf, 5), "olleh");
  back->conn().close();
  there->conn().setReadDeadline(Clock::real().deadlineAfter(10s));
  auto r = there->r.read(buf, 1);
  EXPECT_TRUE(r && *r == 0) << (r ? "a byte" : r.error().text());
}

TEST_F(Relay, CandidatesAnnounceRelayAndReachTheTargetOverADirectLink) {
  Engine& a = engine('A', "AXYWZT");
  for (char p : {'X', 'Y', 'W', 'T'}) link('A', p, directLan());
  link('A', 'Z', relayPath(ID('X')));
  auto st = [&](bool relay, std::vector<std::string> reach) { return PeerState{"", {}, std::move(reach), relay}; };
  test::inside(a).onPeerState(ID('X'), st(true, {ID('T'), ID('A')}));  // the one candidate
  test::inside(a).onPeerState(ID('Y'), st(false, {ID('T')}));          // does not relay
  test::inside(a).onPeerState(ID('W'), st(true, {ID('A')}));           // does not reach T
  test::inside(a).onPeerState(ID('Z'), st(true, {ID('T')}));           // linked only through a relay
  test::inside(a).onPeerState(ID('T'), st(true, {ID('T')}));           // the target itself
  std::vector<std::string> got;
  for (const auto& rec : test::inside(a).relays().candidates(ID('T'))) got.push_back(rec->peer);
  EXPECT_EQ(got, std::vector<std::string>{ID('X')});
  EXPECT_TRUE(test::inside(a).relays().candidates(ID('Y')).empty());
}

// The requester's first handshake bytes ride in the same piece as the
// relayed opening, so the target's reader takes them in with the opening.
namespace {
class Prefixed : public Stream {
 public:
  Prefixed(std::unique_ptr<Stream> s, std::string first) : s_(std::move(s)), first_(std::move(first)) {}
  Result<size_t> read(void* buf, size_t n) override { return s_->read(buf, n); }
  Status write(const void* buf, size_t n) override {
    if (first_.empty()) return s_->write(buf, n);
    std::string all = std::exchange(first_, "") + std::string(static_cast<const char*>(buf), n);
    return s_->write(all.data(), all.size());
  }
  void close() override { s_->close(); }
  void setReadDeadline(Mono t) override { s_->setReadDeadline(t); }
  void setWriteDeadline(Mono t) override { s_->setWriteDeadline(t); }

 private:
  std::unique_ptr<Stream> s_;
  std::string first_;
};
}  // namespace

TEST_F(Relay, TargetSetsUpTheLinkFromBytesThatCameWithTheOpening) {
  test::LogCapture log;
  Engine& b = engine('B', "ABCD");
  Played& c = link('B', 'C', directLan());
  TrustFunc any = [](const std::string&, const Bytes&) { return true; };
  // A's set-up behind an opening that names the requester it comes from.
  auto relayed = [&](const std::string& from) {
    Msg opening = openMsg(StreamKind::Relayed);
    opening.from = from;
    auto st = c.link().Open(Context());
    EXPECT_TRUE(st);
    return secureMux(id('A'), any, std::make_unique<Prefixed>(std::move(*st), msgFrame(opening)), true, ID('B'),
                     relayPath(ID('C')));
  };
  auto l = relayed(ID('A'));
  ASSERT_TRUE(l) << l.error().text();
  ASSERT_TRUE(eventually([&] { return test::inside(b).linkPath(ID('A')) == relayPath(ID('C')); }));

  // An opening that names another requester than the one at the far end
  // fails the set-up on the target, which says so.
  auto wrong = relayed(ID('D'));  // the requester may think it done before the target refuses
  EXPECT_TRUE(eventually([&] { return log.has("relayed connection from D via C: "); })) << log.text();
  EXPECT_FALSE(test::inside(b).linkPath(ID('D')));
}

// 300 relay requests from one device for the same target, all at once: one
// relay runs, the rest are refused with one log line, the relaying device's
// tasks stay within the multiplexer's stream cap and fall back once the
// answers are out, and a relay for the pair goes through once the first ends.
TEST_F(Relay, AFloodOfRequestsCarriesOneRelayPerRequesterAndTarget) {
  test::LogCapture log;
  engine('C', "ABC");
  Played& a = link('C', 'A', directLan());
  Played& b = link('C', 'B', directLan());
  test::Usage before = test::usageOf();
  test::PeakUsage peak;
  // The requester's side holds bare streams: what grows is the relaying device's.
  Msg req = openMsg(StreamKind::Relay);
  req.to = ID('B');
  const std::string request = msgFrame(req);
  std::vector<std::unique_ptr<Stream>> asks;
  for (int i = 0; i < 300; ++i) {
    auto st = a.link().Open(Context().withTimeout(10s));
    if (!st) continue;
    (*st)->setReadDeadline(Clock::real().deadlineAfter(20s));
    if ((*st)->write(request.data(), request.size())) asks.push_back(std::move(*st));
  }
  std::unique_ptr<Stream> live;
  size_t ok = 0, busy = 0;
  for (auto& s : asks) {
    BufReader r(*s, 64);  // nothing follows the answer until the target speaks
    Msg answer;
    if (!readMsg(r, answer)) continue;  // refused by the multiplexer's cap
    if (answer.type == MsgType::Ok) {
      ++ok;
      live = std::move(s);
    } else if (answer.err == kNotReachable) {
      ++busy;
    }
  }
  asks.clear();
  EXPECT_EQ(ok, 1u);
  EXPECT_GE(busy, 100u);
  EXPECT_EQ(log.count("relay from A to B refused"), 1u) << log.text();
  auto [from, carried] = b.nextRelayed();
  ASSERT_TRUE(carried);
  EXPECT_EQ(from, ID('A'));
  const size_t cap = MuxSettings().maxStreams;
  ASSERT_TRUE(eventually([&] { return test::usageOf().threads <= before.threads + 8; }))
      << test::usageOf().threads << " threads, " << before.threads << " before";
  test::Usage most = peak.stop();
  std::printf("at the peak: %s\n", test::usageChange(before, most).c_str());
  // One task per stream the multiplexer lets in, two for the relay; unbounded,
  // 300 requests took a core to 410-610 threads and 259-368 MB.
  EXPECT_LE(most.threads, before.threads + cap + 16) << before.threads;
  EXPECT_LE(most.fds, before.fds + 16) << before.fds;
  EXPECT_LT(most.heapKiB, before.heapKiB + 48 * 1024) << before.heapKiB;

  // The relay carries bytes; once it ends, the pair may have the next one.
  live->setReadDeadline(kNoDeadline);
  carried->conn().setReadDeadline(kNoDeadline);
  ASSERT_TRUE(live->write("ping", 4));
  char buf[4];
  ASSERT_TRUE(readFull(carried->r, buf, 4));
  EXPECT_EQ(std::string(buf, 4), "ping");
  live.reset();
  std::unique_ptr<Session> there;
  ASSERT_TRUE(eventually([&] { return ask(a.link(), ID('B'), &there) == "ok"; }));
  auto [from2, back] = b.nextRelayed();
  ASSERT_TRUE(back);
  for (Session* s : {there.get(), back.get()}) {
    s->conn().setReadDeadline(kNoDeadline);
    s->conn().setWriteDeadline(kNoDeadline);
  }
  ASSERT_TRUE(there->conn().write("hello", 5));
  char hello[5];
  ASSERT_TRUE(readFull(back->r, hello, 5));
  EXPECT_EQ(std::string(hello, 5), "hello");
}
