// The rendezvous-service client against a scripted service on loopback: the
// handshake and its failures, the device list, requests and their waiters,
// signals, removal, the keep-alive and the waits between sessions; and
// against tdxservice over TLS, where the service's certificate decides.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nettle/eddsa.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/id/encoding.h"
#include "core/kit/json.h"
#include "core/kit/log.h"
#include "core/service/account.h"
#include "core/service/http.h"
#include "core/service/relay.h"
#include "core/service/service.h"
#include "core/service/websocket.h"
#include "tests/support/service_device.h"
#include "tests/support/service_proc.h"
#include "tests/support/testcerts.h"
#include "tests/support/testutil.h"
#include "tests/support/usage.h"
#include "tools/tdxservice/net.h"

namespace tdx {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// The engine's side, recorded.
class FakeHost : public ServiceHost {
 public:
  FakeHost() : id_(test::identityOf(7)) {}
  const std::string& ID() const override { return id_->id; }
  const std::shared_ptr<const Identity>& identity() const override { return id_; }
  std::string accountID() const override { return account; }
  void SetDevices(const std::vector<Device>& list) override {
    std::lock_guard lk(mu);
    devices = list;
    ++setDevices;
  }
  void setHub(std::shared_ptr<Hub> h) override {
    std::lock_guard lk(mu);
    hub = h.get();  // not owned: the test owns the client
  }
  void hubLost(const Hub* h) override {
    std::lock_guard lk(mu);
    if (hub == h) hub = nullptr;
    ++lost;
  }
  void onSignal(const std::string& from, const std::string& data) override {
    std::lock_guard lk(mu);
    signals.emplace_back(from, data);
  }
  void onServiceRelay(const std::string&, const std::string&, const std::string&) override {}
  void markRemoved() override { ++removed; }

  template <class F>
  auto with(F f) {
    std::lock_guard lk(mu);
    return f();
  }

  std::shared_ptr<const Identity> id_;
  std::string account = "A";
  std::mutex mu;
  std::vector<Device> devices;
  int setDevices = 0;
  const Hub* hub = nullptr;
  int lost = 0;
  std::vector<std::pair<std::string, std::string>> signals;
  std::atomic<int> removed{0};
};

// A service whose behaviour each test scripts. Its handlers run on the
// server's I/O thread.
class Script : public tdxs::Routes {
 public:
  std::function<void(const std::shared_ptr<tdxs::WsPeer>&)> onOpen;
  std::function<void(const std::shared_ptr<tdxs::WsPeer>&, const std::string&)> onMessage;
  int refuseWith = 0;
  std::atomic<int> connects{0};
  std::mutex mu;  // guards query, got
  std::string query;
  std::vector<std::string> got;

  tdxs::HttpRes http(const tdxs::HttpReq&) override { return {404, "text/plain", "no", {}}; }
  std::optional<tdxs::WsAccept> upgrade(const tdxs::HttpReq& req, tdxs::HttpRes* refusal) override {
    ++connects;
    {
      std::lock_guard lk(mu);
      query = req.path + "?" + req.query;
    }
    if (refuseWith) {
      *refusal = {refuseWith, "application/json", "{}", {}};
      return std::nullopt;
    }
    tdxs::WsAccept a;
    a.onOpen = [this](const std::shared_ptr<tdxs::WsPeer>& p) {
      if (onOpen) onOpen(p);
    };
    a.onMessage = [this](const std::shared_ptr<tdxs::WsPeer>& p, bool, const std::string& d) {
      {
        std::lock_guard lk(mu);
        got.push_back(d);
      }
      if (onMessage) onMessage(p, d);
    };
    return a;
  }
  std::vector<std::string> received() {
    std::lock_guard lk(mu);
    return got;
  }
};

// A service that challenges and answers "ready" to a good signature.
void standardHandshake(Script& s, const Identity& id, std::string readyDevices = "[]") {
  s.onOpen = [](const std::shared_ptr<tdxs::WsPeer>& p) { p->send(true, R"({"t":"challenge","nonce":"n1"})"); };
  s.onMessage = [&id, readyDevices](const std::shared_ptr<tdxs::WsPeer>& p, const std::string& d) {
    auto m = SvcMsg::parse(d);
    if (!m || m->type != SvcType::Auth) return;
    std::string text = authText("n1", "A", id.id);
    auto sig = base64UrlDecode(m->signature);
    bool ok = sig && sig->size() == 64 &&
              ed25519_sha512_verify(id.pub.data(), text.size(), reinterpret_cast<const uint8_t*>(text.data()),
                                    sig->data()) == 1;
    p->send(true, ok ? R"({"t":"ready","devices":)" + readyDevices + "}" : R"({"t":"nope","err":"bad sig"})");
  };
}

// A fake clock that counts its readings. The service's loop reads the clock
// for the session's length and for its wait's deadline, and then again and
// again while it waits: a few readings after a session was lost, the loop
// is waiting, and a few more after a move, it has seen the move.
class CountingClock : public FakeClock {
 public:
  Mono mono() const override {
    reads_.fetch_add(1);
    return FakeClock::mono();
  }
  // Waits until the clock has been read three more times.
  bool readAgain() const {
    int from = reads_.load();
    return eventually([&] { return reads_.load() >= from + 3; });
  }

 private:
  mutable std::atomic<int> reads_{0};
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    port_ = srv_.listen("127.0.0.1", 0, &err);
    ASSERT_GT(port_, 0) << err;
    srv_.setRoutes(&script_);
    io_ = std::thread([this] { srv_.run(); });
    set_.firstRetry = 20ms;
    set_.doubleBelow = 100ms;
  }
  void TearDown() override {
    svc_.reset();
    srv_.stop();
    io_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  void start() { svc_ = StartService(host_, base(), set_); }
  // Runs fn on the server's I/O thread, where its peers may be used, and waits for it.
  void onServer(std::function<void()> fn) {
    std::promise<void> ran;
    srv_.after(0ms, [&] {
      fn();
      ran.set_value();
    });
    ran.get_future().wait();
  }
  bool ready() {
    return eventually([&] { return svc_->Connected().first; }, 10s);
  }

  FakeHost host_;
  Script script_;
  tdxs::Server srv_;
  int port_ = 0;
  std::thread io_;
  // A test's fake clock outlives the service whose loop reads it.
  CountingClock fakeClock_;
  ServiceSettings set_;
  std::shared_ptr<Service> svc_;
};

TEST_F(ServiceTest, HandshakeReachesReadyWithTheDeviceList) {
  auto other = test::identityOf(9);
  Device d = test::deviceRecord(*other, "Laptop", true);
  standardHandshake(script_, *host_.id_, "[" + dumpJson(d.toJson()) + "]");
  start();
  ASSERT_TRUE(ready());
  EXPECT_EQ(svc_->generation(), 1u);
  // The hub is handed over just after the session turns ready.
  EXPECT_TRUE(eventually([&] { return host_.with([&] { return host_.hub == svc_.get(); }); }));
  host_.with([&] {
    ASSERT_EQ(host_.devices.size(), 1u);
    EXPECT_EQ(host_.devices[0].id, other->id);
    EXPECT_EQ(host_.hub, svc_.get());
  });
  std::lock_guard lk(script_.mu);
  EXPECT_EQ(script_.query, "/v1/connect?account=A&device=" + host_.ID());
}

TEST_F(ServiceTest, HandshakeFailuresEndTheSessionWithTheirText) {
  struct Case {
    const char* first;
    const char* second;
    const char* want;
  } cases[] = {
      {R"({"t":"challenge"})", nullptr, "unexpected \"challenge\""},
      {R"({"t":"hello"})", nullptr, "unexpected \"hello\""},
      {R"({"t":"challenge","nonce":"n1"})", R"({"t":"denied","err":"no such device"})",
       "sign-in to the service failed: no such device"},
      {R"({"t":"challenge","nonce":"n1"})", R"({"t":"denied"})", "sign-in to the service failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    script_.onOpen = [&](const std::shared_ptr<tdxs::WsPeer>& p) { p->send(true, c.first); };
    script_.onMessage = [&](const std::shared_ptr<tdxs::WsPeer>& p, const std::string&) {
      if (c.second) p->send(true, c.second);
    };
    start();
    EXPECT_TRUE(eventually([&] { return svc_->Connected().second == c.want; }, 10s)) << svc_->Connected().second;
    EXPECT_FALSE(svc_->Connected().first);
    svc_.reset();
  }
}

TEST_F(ServiceTest, ReadyWithoutDevicesEmptiesTheListAndEndMarksOffline) {
  script_.onOpen = [](const std::shared_ptr<tdxs::WsPeer>& p) { p->send(true, R"({"t":"challenge","nonce":"n1"})"); };
  std::shared_ptr<tdxs::WsPeer> peer;
  std::mutex pm;
  script_.onMessage = [&](const std::shared_ptr<tdxs::WsPeer>& p, const std::string& d) {
    if (d.find("\"auth\"") != std::string::npos) {
      p->send(true, R"({"t":"ready"})");
      std::lock_guard lk(pm);
      peer = p;
    }
  };
  host_.devices = {test::deviceRecord(*test::identityOf(9), "Old")};
  start();
  ASSERT_TRUE(ready());
  // The connection shows a moment before the service hands the list over.
  EXPECT_TRUE(eventually([&] { return host_.with([&] { return host_.devices.empty(); }); }));
  onServer([&] {
    std::lock_guard lk(pm);
    peer->drop();
  });
  EXPECT_TRUE(eventually([&] { return host_.with([&] { return host_.lost > 0 && !host_.hub; }); }));
  EXPECT_FALSE(svc_->Connected().first);
}

TEST_F(ServiceTest, RefusedUpgradeWith403MarksRemovedAndNeverRetries) {
  script_.refuseWith = 403;
  start();
  ASSERT_TRUE(svc_->done().waitFor(10s));
  EXPECT_EQ(host_.removed.load(), 1);
  EXPECT_EQ(svc_->Connected().second, "this device was removed from the account");
  std::this_thread::sleep_for(100ms);  // several retry waits of this test's settings
  EXPECT_EQ(script_.connects.load(), 1);
}

TEST_F(ServiceTest, RemovedMessageAfterReadyEndsTheClient) {
  standardHandshake(script_, *host_.id_);
  start();
  ASSERT_TRUE(ready());
  // The next message from the device (a request) is answered with "removed".
  script_.onMessage = [](const std::shared_ptr<tdxs::WsPeer>& p, const std::string&) { p->send(true, R"({"t":"removed"})"); };
  SvcMsg m;
  m.type = SvcType::Rename;
  m.name = "x";
  auto r = svc_->Request(Context::background().withTimeout(1s), m);
  EXPECT_FALSE(r);
  ASSERT_TRUE(svc_->done().waitFor(10s));
  EXPECT_EQ(host_.removed.load(), 1);
  EXPECT_EQ(script_.connects.load(), 1);
}

TEST_F(ServiceTest, RepliesReachTheirOwnRequestInAnyOrder) {
  standardHandshake(script_, *host_.id_);
  std::vector<std::string> rids;
  std::mutex rm;
  auto base = script_.onMessage;
  script_.onMessage = [&, base](const std::shared_ptr<tdxs::WsPeer>& p, const std::string& d) {
    auto m = SvcMsg::parse(d);
    if (!m || m->type == SvcType::Auth) return base(p, d);
    std::lock_guard lk(rm);
    rids.push_back(m->requestId);
    if (rids.size() < 3) return;
    // Answer in reverse order, with a stray reply first.
    p->send(true, R"({"t":"reply","rid":"999","ok":true})");
    for (auto it = rids.rbegin(); it != rids.rend(); ++it)
      p->send(true, R"({"t":"reply","ok":)" + std::string(*it == "2" ? "false" : "true") + R"(,"rid":")" + *it +
                        R"(","id":"room-)" + *it + R"("})");
  };
  start();
  ASSERT_TRUE(ready());
  std::vector<Result<SvcMsg>> out(3, fail("unset"));
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i) {
    ts.emplace_back([&, i] {
      SvcMsg m;
      m.type = SvcType::Relay;
      m.to = "x";
      out[i] = svc_->Request(Context::background().withTimeout(10s), m);
    });
    // Consecutive IDs in the order sent.
    eventually([&] { std::lock_guard lk(rm); return rids.size() == size_t(i + 1); }, 5s);
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(rids, (std::vector<std::string>{"1", "2", "3"}));
  ASSERT_TRUE(out[0]);
  EXPECT_EQ(out[0]->id, "room-1");
  EXPECT_FALSE(out[1]);
  EXPECT_EQ(out[1].error().text(), "the service refused the request");
  ASSERT_TRUE(out[2]);
  EXPECT_EQ(out[2]->id, "room-3");
}

TEST_F(ServiceTest, RequestWithoutReplyGivesTheDeadlineAndALateReplyIsDropped) {
  standardHandshake(script_, *host_.id_);
  std::shared_ptr<tdxs::WsPeer> peer;
  std::mutex pm;
  auto inner = script_.onMessage;
  script_.onMessage = [&, inner](const std::shared_ptr<tdxs::WsPeer>& p, const std::string& d) {
    inner(p, d);
    std::lock_guard lk(pm);
    peer = p;
  };
  // Not ready yet: fails at once.
  svc_ = std::make_shared<Service>(host_, base(), "A", set_);
  SvcMsg m;
  m.type = SvcType::Rename;
  auto early = svc_->Request(Context::background().withTimeout(5s), m);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text(), "not connected to the service");
  EXPECT_EQ(svc_->Send("x", "{}").error().text(), "not connected to the service");
  svc_.reset();

  start();
  ASSERT_TRUE(ready());
  // Long enough that a loaded machine still writes the request in time:
  // only the missing reply may end it.
  auto r = svc_->Request(Context::background().withTimeout(2s), m);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Kind::Timeout)) << r.error().text();
  onServer([&] {
    std::lock_guard lk(pm);
    peer->send(true, R"({"t":"reply","rid":"1","ok":true})");
  });
  // The late reply finds no waiter; the connection carries on.
  auto r2 = svc_->Request(Context::background().withTimeout(2s), m);
  EXPECT_FALSE(r2);
  EXPECT_TRUE(svc_->Connected().first);
}

TEST_F(ServiceTest, SignalsPassBothWaysAndOddMessagesAreSkipped) {
  standardHandshake(script_, *host_.id_);
  auto base = script_.onMessage;
  script_.onMessage = [&, base](const std::shared_ptr<tdxs::WsPeer>& p, const std::string& d) {
    base(p, d);
    if (d.find("\"auth\"") == std::string::npos) return;
    p->send(true, "pong");
    p->send(true, "nope!");
    p->send(true, R"({"t":"signal","from":"","data":{"a":1}})");
    p->send(true, R"({"t":"signal","from":"dev9"})");
    p->send(false, R"({"t":"signal","from":"dev9","data":{"kind":"cand","n":[1,2]}})");
  };
  start();
  ASSERT_TRUE(ready());
  ASSERT_TRUE(eventually([&] { return host_.with([&] { return !host_.signals.empty(); }); }));
  host_.with([&] {
    ASSERT_EQ(host_.signals.size(), 1u);
    EXPECT_EQ(host_.signals[0].first, "dev9");
    EXPECT_EQ(host_.signals[0].second, R"({"kind":"cand","n":[1,2]})");
  });
  ASSERT_TRUE(svc_->Send("dev3", R"({"x":[true]})"));
  EXPECT_TRUE(eventually([&] {
    for (const auto& g : script_.received())
      if (g == R"({"t":"signal","to":"dev3","data":{"x":[true]}})") return true;
    return false;
  }));
}

// 100,000 levels in 195 KiB, far under the message limit.
std::string deepJson() { return std::string(100000, '[') + std::string(100000, ']'); }

TEST_F(ServiceTest, MessagesNestedTooDeeplyAreSkippedAndDataPassesAsItCame) {
  standardHandshake(script_, *host_.id_);
  auto base = script_.onMessage;
  script_.onMessage = [&, base](const std::shared_ptr<tdxs::WsPeer>& p, const std::string& d) {
    base(p, d);
    if (d.find("\"auth\"") == std::string::npos) return;
    const std::string deep = deepJson();
    p->send(true, R"({"t":"signal","from":"dev9","data":)" + deep + "}");
    p->send(true, deep);
    p->send(true, R"({"t":"devices","devices":)" + deep + "}");
    p->send(true, R"({"t":"reply","rid":"1","ok":true,"data":)" + deep + "}");
    p->send(true, R"({"t":"signal","from":"dev9","data": {"kind" : "cand", "n":[1, 2]} })");
  };
  test::Usage before = test::usageOf();
  start();
  ASSERT_TRUE(ready());
  const uint64_t gen = svc_->generation();
  ASSERT_TRUE(eventually([&] { return host_.with([&] { return !host_.signals.empty(); }); }));
  host_.with([&] {
    ASSERT_EQ(host_.signals.size(), 1u);
    EXPECT_EQ(host_.signals[0].second, R"({"kind" : "cand", "n":[1, 2]})");
  });
  // The same session goes on: still connected, never reconnected.
  EXPECT_TRUE(svc_->Connected().first);
  EXPECT_EQ(svc_->generation(), gen);
  EXPECT_EQ(host_.with([&] { return host_.lost; }), 0);
  // The client's loop, keep-alive and I/O thread, and the one connection with
  // both its ends in this process: nothing piles up.
  test::Usage after = test::settled([] { return test::usageOf(); }, [&](const test::Usage& u) {
    return u.threads <= before.threads + 6 && u.fds <= before.fds + 8 && u.heapKiB < before.heapKiB + 16 * 1024;
  });
  EXPECT_LE(after.threads, before.threads + 6) << test::usageChange(before, after);
  EXPECT_LE(after.fds, before.fds + 8) << test::usageChange(before, after);
  EXPECT_LT(after.heapKiB, before.heapKiB + 16 * 1024) << test::usageChange(before, after);
}

TEST_F(ServiceTest, KeepAliveSendsPing) {
  standardHandshake(script_, *host_.id_);
  set_.ping = 30ms;
  start();
  ASSERT_TRUE(ready());
  EXPECT_TRUE(eventually([&] {
    int n = 0;
    for (const auto& g : script_.received()) n += g == "ping";
    return n >= 2;
  }));
}

TEST(ServiceBackoff, DoublesToTheCapAndRestartsAfterALongSession) {
  ServiceSettings s;
  Backoff b(s);
  std::vector<int64_t> waits;
  for (int i = 0; i < 9; ++i) waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(b.next(0s)).count());
  EXPECT_EQ(waits, (std::vector<int64_t>{1, 2, 4, 8, 16, 32, 64, 128, 128}));
  EXPECT_EQ(b.next(61s), 1s);
  EXPECT_EQ(b.next(60s), 2s);
}

TEST_F(ServiceTest, RetriesFollowTheBackoffOnTheKitClock) {
  CountingClock& clock = fakeClock_;
  set_.clock = &clock;
  set_.firstRetry = 1s;
  set_.doubleBelow = 120s;
  script_.refuseWith = 500;
  start();
  ASSERT_TRUE(eventually([&] { return script_.connects.load() == 1; }));
  // Each retry comes once the fake clock has moved by its wait, 1, 2, 4 s,
  // and not a moment before.
  int seen = 1;
  for (Dur wait : {1s, 2s, 4s}) {
    ASSERT_TRUE(eventually([&] { return host_.with([&] { return host_.lost == seen; }); }));
    ASSERT_TRUE(clock.readAgain());  // the loop waits
    clock.advance(wait - 1ms);
    ASSERT_TRUE(clock.readAgain());  // and has seen the move (a dial would have been answered)
    EXPECT_EQ(script_.connects.load(), seen) << "dialled before " << wait.count() << " ns";
    clock.advance(1ms);
    ASSERT_TRUE(eventually([&] { return script_.connects.load() == seen + 1; }))
        << "no dial after " << wait.count() << " ns";
    ++seen;
  }
}

TEST_F(ServiceTest, EightThreadsSendWhileTheConnectionCloses) {
  standardHandshake(script_, *host_.id_);
  auto base = script_.onMessage;
  script_.onMessage = [base](const std::shared_ptr<tdxs::WsPeer>& p, const std::string& d) {
    base(p, d);
    auto m = SvcMsg::parse(d);
    if (m && !m->requestId.empty()) p->send(true, R"({"t":"reply","ok":true,"rid":")" + m->requestId + "\"}");
  };
  start();
  ASSERT_TRUE(ready());
  std::atomic<bool> stop{false};
  std::atomic<int> okReplies{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      while (!stop.load()) {
        if (i % 2) {
          (void)svc_->Send("dev" + std::to_string(i), R"({"n":1})");
        } else {
          SvcMsg m;
          m.type = SvcType::Rename;
          if (svc_->Request(Context::background().withTimeout(2s), m)) ++okReplies;
        }
      }
    });
  ASSERT_TRUE(eventually([&] { return okReplies.load() > 20; }));
  svc_->Close();
  ASSERT_TRUE(svc_->done().waitFor(10s));
  stop = true;
  for (auto& t : ts) t.join();
  // Every frame the service read was one whole message.
  for (const auto& g : script_.received()) EXPECT_TRUE(g == "ping" || parseJson(g)) << g;
}

// A service that takes the connection (the system accepts it for the
// listener) and never says a word. The opening to the rendezvous service and
// to a relay room each wait their whole limit, which here is longer than
// the WebSocket library's own handshake limit, and then say that the service
// did not answer, instead of naming an answer that never came.
TEST(ServiceSilence, OpeningWaitsItsWholeLimitAndSaysTheServiceDidNotAnswer) {
  UniqueFd ln(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(ln.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(ln.get(), 16), 0);
  socklen_t len = sizeof sa;
  ::getsockname(ln.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string hostPort = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  const std::string base = "http://" + hostPort + "/";
  const std::string sentence = "websocket: the server at " + hostPort + " accepted the connection but did not answer";
  constexpr Dur kLimit = 6s;

  test::LogCapture log;
  FakeHost host;
  ServiceSettings set;
  set.open = kLimit;
  set.firstRetry = 1h;  // one session is enough
  auto t0 = std::chrono::steady_clock::now();
  auto svc = StartService(host, base, set);

  ServiceRelaySettings rs;
  rs.join = kLimit;
  auto room = dialRoom(base, "r1", "secret-token", Context::background(), rs);
  Dur roomTook = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(room);
  EXPECT_EQ(room.error().text(), sentence);
  EXPECT_TRUE(room.error().is(Kind::Timeout));
  EXPECT_GE(roomTook, kLimit - 100ms);
  EXPECT_LT(roomTook, kLimit + 10s);

  ASSERT_TRUE(eventually([&] { return !svc->Connected().second.empty(); }, 30s));
  Dur svcTook = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(svc->Connected().second, sentence);
  EXPECT_GE(svcTook, kLimit - 100ms);
  // The service logs the error after it has published it.
  EXPECT_TRUE(eventually([&] { return log.has("service: " + sentence); }));
  svc->Close();
  ASSERT_TRUE(svc->done().waitFor(10s));
}

// POST base + path with a JSON body over https, trusting caFile.
Result<Json> postJson(const std::string& base, const std::string& path, const Json& body, const std::string& caFile) {
  HttpRequest req;
  req.method = "POST";
  req.url = base + path;
  req.body = dumpJson(body);
  req.headers.emplace_back("Content-Type", "application/json");
  req.caFile = caFile;
  auto res = httpDo(Context::background().withTimeout(20s), req);
  if (!res) return fail(res.error());
  if (res->status != 200) return fail(res->statusLine + ": " + res->body);
  return parseJson(res->body);
}

TEST(ServiceTls, ReachesReadyOnlyWithATrustedCertificateForTheHost) {
  test::TempDir dir, data;
  test::TestCa ca("Tandrelle test authority"), stranger("Stranger authority");
  auto writeCert = [&](const std::string& name, const test::IssuedCert& c) {
    test::writeText(dir.sub(name + ".pem"), c.certPem);
    test::writeText(dir.sub(name + ".key"), c.keyPem);
    return std::vector<std::string>{"--tls-cert", dir.sub(name + ".pem"), "--tls-key", dir.sub(name + ".key")};
  };
  const std::string trusted = dir.sub("ca.pem");
  test::writeText(trusted, ca.certPem());
  auto good = writeCert("good", ca.issue("127.0.0.1"));
  FakeHost host;
  ServiceSettings set;
  set.firstRetry = 20ms;
  set.doubleBelow = 100ms;
  set.caFile = trusted;

  {
    test::ServiceProc svc(data.path(), "127.0.0.1:0", "", good);
    ASSERT_TRUE(svc.base().starts_with("https://127.0.0.1:")) << svc.base();
    // The account calls check the certificate too: without the authority they fail.
    Json signIn{{"app", "tandrelle"}, {"id_token", "test:tls@example.com"}, {"pub", pubText(*host.id_)}};
    EXPECT_FALSE(postJson(svc.base(), "/v1/app/signin", signIn, ""));
    auto in = postJson(svc.base(), "/v1/app/signin", signIn, trusted);
    ASSERT_TRUE(in) << in.error().text();
    host.account = jstr(*in, "account");
    Json join{{"token", jstr(*in, "token")}, {"pub", pubText(*host.id_)}, {"name", "Desk"}, {"platform", "linux"}};
    auto joined = postJson(svc.base(), "/v1/join", join, trusted);
    ASSERT_TRUE(joined) << joined.error().text();

    auto svcClient = StartService(host, svc.base(), set);
    ASSERT_TRUE(eventually([&] { return svcClient->Connected().first; }, 20s)) << svcClient->Connected().second;
    host.with([&] {
      ASSERT_EQ(host.devices.size(), 1u);
      EXPECT_EQ(host.devices[0].id, host.ID());
    });
    // A signal to itself goes out over the TLS connection and comes back.
    ASSERT_TRUE(svcClient->Send(host.ID(), R"({"k":"tls"})"));
    EXPECT_TRUE(eventually([&] { return host.with([&] { return host.signals.size() == 1; }); }, 20s));
    svcClient->Close();

    // The system's authorities alone do not know the test's certificate.
    ServiceSettings untrusting = set;
    untrusting.caFile.clear();
    auto refused = StartService(host, svc.base(), untrusting);
    EXPECT_TRUE(eventually([&] { return refused->Connected().second.find("certificate verify failed") !=
                                        std::string::npos; }, 20s))
        << refused->Connected().second;
    EXPECT_FALSE(refused->Connected().first);
  }

  // A certificate of a trusted authority for another host, and one of an
  // authority the client was not told of: neither connects.
  struct Case {
    const char* what;
    test::IssuedCert cert;
  } cases[] = {{"another host", ca.issue("127.0.0.2")}, {"unknown authority", stranger.issue("127.0.0.1")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::ServiceProc svc(data.path(), "127.0.0.1:0", "", writeCert("wrong", c.cert));
    ASSERT_FALSE(svc.base().empty());
    auto client = StartService(host, svc.base(), set);
    EXPECT_TRUE(eventually([&] { return client->Connected().second.find("certificate verify failed") !=
                                       std::string::npos; }, 20s))
        << client->Connected().second;
    EXPECT_FALSE(client->Connected().first);
    EXPECT_FALSE(postJson(svc.base(), "/v1/app/signin", Json::object(), trusted));
  }
  EXPECT_EQ(host.removed.load(), 0);
}

// A device of the account sends tdxservice a signal nested 100,000 levels
// deep: the service refuses it, stays up for everyone, and passes the next
// signal on as the text that came.
TEST(ServiceDeep, TdxserviceRefusesADeepSignalAndForwardsTheNextAsItCame) {
  test::TempDir data;
  test::ServiceProc svc(data.path());
  ASSERT_FALSE(svc.base().empty());
  auto a = test::playDevice(svc.base(), "deep@example.com", test::identityOf(31), "A");
  ASSERT_TRUE(a) << a.error().text();
  auto b = test::playDevice(svc.base(), "deep@example.com", test::identityOf(32), "B");
  ASSERT_TRUE(b) << b.error().text();
  test::Usage before = test::usageOf(svc.pid());
  ASSERT_GT(before.threads, 0u);

  const std::string to = R"({"t":"signal","to":")" + b->id->id + R"(","data":)";
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(a->send(to + deepJson() + "}"));
  ASSERT_TRUE(a->send(to + R"( {"x" : [1, 2], "y":"z"} })"));
  std::string got;
  while (got.empty()) {
    auto m = b->read();
    ASSERT_TRUE(m) << m.error().text();
    if (m->find(R"("t":"signal")") != std::string::npos) got = *m;
  }
  EXPECT_EQ(got, R"({"t":"signal","from":")" + a->id->id + R"(","data":{"x" : [1, 2], "y":"z"}})");

  // Still up and serving: another device signs in and its signal passes.
  auto c = test::playDevice(svc.base(), "deep@example.com", test::identityOf(33), "C");
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE(c->send(R"({"t":"signal","to":")" + b->id->id + R"(","data":[true]})"));
  for (got.clear(); got.empty();) {
    auto m = b->read();
    ASSERT_TRUE(m) << m.error().text();
    if (m->find(R"("t":"signal")") != std::string::npos) got = *m;
  }
  EXPECT_EQ(got, R"({"t":"signal","from":")" + c->id->id + R"(","data":[true]})");
  test::Usage after = test::settled([&] { return test::usageOf(svc.pid()); }, [&](const test::Usage& u) {
    return u.threads <= before.threads + 2 && u.fds <= before.fds + 4 && u.rssKiB < before.rssKiB + 64 * 1024;
  });
  EXPECT_LE(after.threads, before.threads + 2);
  EXPECT_LE(after.fds, before.fds + 4);  // C's connection
  EXPECT_LT(after.rssKiB, before.rssKiB + 64 * 1024);
}

}  // namespace
}  // namespace tdx
