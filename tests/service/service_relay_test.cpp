// Joining a relay room against a scripted service on loopback: the room's
// URL, the "ready" that must come first (or a close with 1008), one binary
// message per write, and no token in any error text.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "core/service/relay.h"
#include "tests/support/testutil.h"
#include "tools/tdxservice/net.h"

namespace tdx {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// https becomes wss and http becomes ws; other schemes stay, so ftp remains ftp here. The base's
// own path and query are replaced, and room and token are form-escaped, so a & inside a token
// cannot start a new parameter.
TEST(RelayUrl, SchemePathAndQuery) {
  struct Case {
    std::string base, room, token, want;
  };
  const Case cases[] = {
      {"https://svc.example.com", "r1", "t1", "wss://svc.example.com/v1/relay?room=r1&t=t1"},
      {"https://svc.example.com/", "r1", "t1", "wss://svc.example.com/v1/relay?room=r1&t=t1"},
      {"http://127.0.0.1:8080/some/path?x=1", "r1", "t1", "ws://127.0.0.1:8080/v1/relay?room=r1&t=t1"},
      {"http://[::1]:9", "r1", "t1", "ws://[::1]:9/v1/relay?room=r1&t=t1"},
      {"wss://svc.example.com", "r1", "t1", "wss://svc.example.com/v1/relay?room=r1&t=t1"},
      {"ftp://svc.example.com", "r1", "t1", "ftp://svc.example.com/v1/relay?room=r1&t=t1"},
      {"https://svc.example.com", "a b", "x/y+z=&", "wss://svc.example.com/v1/relay?room=a+b&t=x%2Fy%2Bz%3D%26"},
  };
  for (const Case& c : cases) {
    auto u = relayUrl(c.base, c.room, c.token);
    ASSERT_TRUE(u) << c.base;
    EXPECT_EQ(*u, c.want) << c.base;
  }
  EXPECT_FALSE(relayUrl("not a url", "r", "t"));
}

// A room service whose first message each test chooses. Its handlers run
// on the server's I/O thread.
class Room : public tdxs::Routes {
 public:
  // The lock does not cover onOpen, refuseWith and echo, so tests set them before a join, when no
  // connection is reading them.
  std::function<void(const std::shared_ptr<tdxs::WsPeer>&)> onOpen;
  int refuseWith = 0;
  bool echo = false;

  tdxs::HttpRes http(const tdxs::HttpReq&) override { return {404, "text/plain", "no", {}}; }
  std::optional<tdxs::WsAccept> upgrade(const tdxs::HttpReq& req, tdxs::HttpRes* refusal) override {
    {
      // The target is recorded before the refusal check, so a refused request leaves its target
      // too.
      std::lock_guard lk(mu_);
      target_ = req.path + "?" + req.query;
    }
    // Any value but zero is the HTTP status of the refusal, and the empty return keeps the
    // connection from becoming a WebSocket.
    if (refuseWith) {
      *refusal = {refuseWith, "application/json", R"({"err":"no such room"})", {}};
      return std::nullopt;
    }
    tdxs::WsAccept a;
    // The limit of 2 MiB leaves room for the 300000-byte message one test sends.
    a.maxMessage = 2 << 20;
    a.onOpen = [this](const std::shared_ptr<tdxs::WsPeer>& p) {
      // Calling an empty std::function would throw; the check lets a test leave the peer silent by
      // setting onOpen to nullptr.
      if (onOpen) onOpen(p);
    };
    a.onMessage = [this](const std::shared_ptr<tdxs::WsPeer>& p, bool text, const std::string& d) {
      {
        // The message is recorded before it is echoed, so a client that has read the echo can
        // count on finding it in got(). The lock ends before send runs.
        std::lock_guard lk(mu_);
        got_.emplace_back(text, d);
      }
      if (echo) p->send(false, d);
    };
    a.onClose = [this](const std::shared_ptr<tdxs::WsPeer>& p) {
      std::lock_guard lk(mu_);
      closed_ = p->closeCode();
    };
    return a;
  }
  std::string target() {
    std::lock_guard lk(mu_);
    return target_;
  }
  std::vector<std::pair<bool, std::string>> got() {
    std::lock_guard lk(mu_);
    return got_;
  }
  int closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }
  // Without going back to -1, a wait for a close code could be met by the code of the previous
  // connection.
  void reset() {
    std::lock_guard lk(mu_);
    closed_ = -1;
  }

 private:
  std::mutex mu_;  // guards target_, got_, closed_
  std::string target_;
  std::vector<std::pair<bool, std::string>> got_;
  int closed_ = -1;
};

class RelayRoomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    // Port 0 lets the system pick a free port, and listen returns the one it got.
    port_ = srv_.listen("127.0.0.1", 0, &err);
    ASSERT_GT(port_, 0) << err;
    // The routes are in place before the thread starts serving.
    srv_.setRoutes(&room_);
    io_ = std::thread([this] { srv_.run(); });
    set_.join = 2s;
  }
  void TearDown() override {
    // stop() has to come first: it ends run(), and join() would otherwise wait forever.
    srv_.stop();
    io_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // The default token holds a slash and a plus so that the target seen by the server shows the
  // escaping.
  Result<std::unique_ptr<Stream>> join(const std::string& token = "tok/en+1") {
    return dialRoom(base(), "room 7", token, Context::background(), set_);
  }

  // Members are destroyed in reverse order, so srv_, which was given a pointer to room_, goes
  // before it.
  Room room_;
  tdxs::Server srv_;
  int port_ = 0;
  std::thread io_;
  ServiceRelaySettings set_;
};

TEST_F(RelayRoomTest, ReadyOpensAByteStreamOfBinaryMessages) {
  // Carries the peer from the server's thread to the test's thread.
  std::promise<std::shared_ptr<tdxs::WsPeer>> opened;
  room_.onOpen = [&](const std::shared_ptr<tdxs::WsPeer>& p) {
    p->send(true, "ready");
    opened.set_value(p);
  };
  room_.echo = true;
  auto s = join();
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(room_.target(), "/v1/relay?room=room+7&t=tok%2Fen%2B1");
  auto peer = opened.get_future().get();

  // Each write is one binary message; the echo comes back as bytes.
  ASSERT_TRUE((*s)->write("hello", 5));
  std::string big(300000, 'x');
  ASSERT_TRUE((*s)->write(big.data(), big.size()));
  // The reader sees no message edges: the two echoes come back as one run of 5 + 300000 bytes.
  std::string back(5 + big.size(), '\0');
  ASSERT_TRUE(readFull(**s, back.data(), back.size()));
  EXPECT_EQ(back, "hello" + big);
  auto got = room_.got();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::make_pair(false, std::string("hello")));
  EXPECT_EQ(got[1].second.size(), big.size());
  EXPECT_FALSE(got[1].first);

  // A text message between binary ones carries no bytes of the stream.
  srv_.after(0ms, [peer] {
    peer->send(true, "noise");
    peer->send(false, "tail");
  });
  char buf[16];
  // The read must skip "noise" and return the four bytes of "tail".
  auto n = (*s)->read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "tail");

  // A read deadline that passes leaves the stream usable.
  (*s)->setReadDeadline(Clock::real().deadlineAfter(50ms));
  // Nothing is on its way at this point, so the read can end only by its deadline.
  auto late = (*s)->read(buf, sizeof buf);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(Kind::Timeout));
  (*s)->setReadDeadline(kNoDeadline);
  ASSERT_TRUE((*s)->write("again", 5));
  ASSERT_TRUE(readFull(**s, buf, 5));
  EXPECT_EQ(std::string(buf, 5), "again");

  (*s)->close();
  // 1000 is the normal WebSocket close code. The server notes it on its own thread, hence the
  // polling.
  EXPECT_TRUE(eventually([&] { return room_.closed() == 1000; }, 10s)) << room_.closed();
}

TEST_F(RelayRoomTest, AnythingButTextReadyFirstClosesWith1008) {
  struct Case {
    bool text;
    std::string first;
  };
  // In turn: the right word as binary, a wrong word, a trailing space and an empty text. Both the
  // kind of message and its exact bytes count.
  const Case cases[] = {{false, "ready"}, {true, "go"}, {true, "ready "}, {true, ""}};
  for (const Case& c : cases) {
    room_.reset();
    // c is captured by value because the handler stays in room_ after this turn of the loop ends.
    room_.onOpen = [c](const std::shared_ptr<tdxs::WsPeer>& p) { p->send(c.text, c.first); };
    auto s = join();
    ASSERT_FALSE(s) << c.first;
    EXPECT_EQ(s.error().text(), "the relay didn't pair the devices") << c.first;
    EXPECT_TRUE(eventually([&] { return room_.closed() == 1008; }, 10s)) << c.first << " " << room_.closed();
  }
}

TEST_F(RelayRoomTest, ErrorsNeverCarryTheToken) {
  const std::string token = "s3cret-token";
  room_.refuseWith = 404;
  auto refused = join(token);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text().find(token), std::string::npos) << refused.error().text();
  // The query's "t=" must be absent as well, which also catches a token quoted in escaped form.
  EXPECT_EQ(refused.error().text().find("t="), std::string::npos) << refused.error().text();

  // A room that never pairs ends at the join limit.
  room_.refuseWith = 0;
  // The upgrade now succeeds but no first message follows, so the join waits until its limit, cut
  // here to 300 ms.
  room_.onOpen = nullptr;
  set_.join = 300ms;
  auto silent = join(token);
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().is(Kind::Timeout)) << silent.error().text();
  EXPECT_EQ(silent.error().text().find(token), std::string::npos);

  // Nothing listens: the dial error names the host, never the query.
  auto gone = dialRoom("http://127.0.0.1:1", "r", token, Context::background(), set_);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text().find(token), std::string::npos) << gone.error().text();
}

}  // namespace
}  // namespace tdx
