// The multiplexer against a peer that speaks raw frames: every header this
// side sends is read back byte by byte, every header the peer sends is made
// by hand here, so the framing is checked independently of the code's own
// encoder.
#include "core/net/mux.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/kit/stream.h"

using namespace tdx;

namespace {

constexpr uint8_t DATA = 0, UPDATE = 1, PING = 2, NOTICE = 3;
constexpr uint16_t SYN = 1, ACK = 2, FIN = 4, RST = 8;
constexpr uint32_t kGrant = 8'126'464;  // 8 MiB less the initial 256 KiB

// A header as hex text: version, type, flags, stream ID, length.
std::string frame(uint8_t type, uint16_t flags, uint32_t id, uint32_t len) {
  return fmt::format("00{:02x}{:04x}{:08x}{:08x}", type, flags, id, len);
}

std::string hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

MuxSettings quietSettings() {
  MuxSettings s;
  s.keepAliveInterval = 1h;  // no pings unless a test wants them
  return s;
}

// One session on one end of a socket pair; the test plays the peer on the other.
struct RawPeer {
  explicit RawPeer(bool sessionIsClient, MuxSettings s = quietSettings()) {
    auto [a, b] = socketPair();
    sess = MuxSession::start(std::move(a), sessionIsClient, s).value();
    wire = std::move(b);
  }
  ~RawPeer() { sess->close(); }

  void sendRaw(const std::string& bytes) { (void)wire->write(bytes.data(), bytes.size()); }
  void send(uint8_t type, uint16_t flags, uint32_t id, uint32_t len, const std::string& payload = {}) {
    std::string h(12, '\0');
    h[1] = char(type);
    h[2] = char(flags >> 8);
    h[3] = char(flags);
    for (int i = 0; i < 4; ++i) {
      h[4 + i] = char(id >> (24 - 8 * i));
      h[8 + i] = char(len >> (24 - 8 * i));
    }
    sendRaw(h + payload);
  }
  // Exactly n bytes from the session, or what came before the end, a time-out or 5 s.
  std::string take(size_t n, Dur wait = 5s) {
    wire->setReadDeadline(Clock::real().deadlineAfter(wait));
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      auto r = wire->read(out.data() + got, n - got);
      if (!r || *r == 0) break;
      got += *r;
    }
    out.resize(got);
    return out;
  }
  // The next header as hex text ("" when none came).
  std::string next(Dur wait = 5s) { return hex(take(12, wait)); }
  // Data frame headers and payload until n payload bytes have come.
  std::string takeData(uint32_t id, size_t n) {
    std::string data;
    while (data.size() < n) {
      std::string h = take(12);
      if (h.size() < 12 || h[1] != DATA || uint8_t(h[7]) != (id & 0xff)) {
        ADD_FAILURE() << "expected a data frame, got " << hex(h);
        break;
      }
      uint32_t len = uint32_t(uint8_t(h[8])) << 24 | uint32_t(uint8_t(h[9])) << 16 | uint32_t(uint8_t(h[10])) << 8 |
                     uint8_t(h[11]);
      data += take(len);
    }
    return data;
  }
  bool quiet(Dur d = 150ms) { return take(1, d).empty(); }
  bool wireClosed() { return take(1).empty(); }
  bool ended(Dur d = 5s) { return sess->done().waitFor(d); }

  std::shared_ptr<MuxSession> sess;
  std::unique_ptr<FdStream> wire;
};

std::string readAll(Stream& s, size_t n) {
  std::string out(n, '\0');
  EXPECT_TRUE(readFull(s, out.data(), n));
  return out;
}

}  // namespace

TEST(Mux, OpenedStreamStartsWithSynAndFullGrantAndSendsAtOnce) {
  RawPeer p(/*sessionIsClient=*/true);
  auto s1 = p.sess->open().value();
  auto s3 = p.sess->open().value();
  // Version 0, window update, SYN, stream 1, increment 8,126,464.
  EXPECT_EQ(p.next(), "000100010000000100" "7c0000");
  EXPECT_EQ(p.next(), frame(UPDATE, SYN, 3, kGrant));
  // Data goes out before any acknowledgement.
  ASSERT_TRUE(s1->write("hello", 5));
  EXPECT_EQ(p.next(), frame(DATA, 0, 1, 5));
  EXPECT_EQ(p.take(5), "hello");

  // The server side numbers its streams 2, 4, ….
  RawPeer q(/*sessionIsClient=*/false);
  auto s2 = q.sess->open().value();
  auto s4 = q.sess->open().value();
  EXPECT_EQ(q.next(), frame(UPDATE, SYN, 2, kGrant));
  EXPECT_EQ(q.next(), frame(UPDATE, SYN, 4, kGrant));
}

TEST(Mux, AckComesOnlyAtAccept) {
  RawPeer p(false);
  p.send(UPDATE, SYN, 1, kGrant);
  p.send(DATA, 0, 1, 5, "hello");
  p.send(DATA, SYN, 3, 2, "hi");  // a data frame may open a stream too
  EXPECT_TRUE(p.quiet());

  auto s1 = p.sess->accept().value();
  EXPECT_EQ(p.next(), frame(UPDATE, ACK, 1, kGrant));
  EXPECT_EQ(readAll(*s1, 5), "hello");
  auto s3 = p.sess->accept().value();
  EXPECT_EQ(p.next(), frame(UPDATE, ACK, 3, kGrant));
  EXPECT_EQ(readAll(*s3, 2), "hi");
  EXPECT_TRUE(p.quiet());
}

TEST(Mux, ReadsGatherSmallFramesAndSplitLargeOnes) {
  RawPeer p(false);
  p.send(DATA, SYN, 1, 2, "ab");
  p.send(DATA, 0, 1, 2, "cd");
  p.send(DATA, 0, 1, 2, "ef");
  p.send(PING, SYN, 0, 1);  // answered after the frames before it were handled
  EXPECT_EQ(p.next(), frame(PING, ACK, 0, 1));
  auto s = p.sess->accept().value();
  char b[5];
  EXPECT_EQ(s->read(b, 5).value(), 5u);
  EXPECT_EQ(std::string(b, 5), "abcde");
  EXPECT_EQ(s->read(b, 5).value(), 1u);
  EXPECT_EQ(b[0], 'f');
}

TEST(Mux, PayloadBeyondTheWindowOfAnUnacceptedStreamEndsTheSession) {
  struct Case {
    std::vector<uint32_t> frames;
    bool ends;
  };
  for (const Case& c : {Case{{262'145}, true}, Case{{262'144, 1}, true}, Case{{200'000, 62'144}, false}}) {
    SCOPED_TRACE(fmt::format("frames {}", fmt::join(c.frames, "+")));
    RawPeer p(false);
    p.send(UPDATE, SYN, 1, kGrant);
    for (uint32_t n : c.frames) p.send(DATA, 0, 1, n, std::string(n, 'x'));
    if (c.ends) {
      EXPECT_EQ(p.next(), frame(NOTICE, 0, 0, 1));
      EXPECT_TRUE(p.wireClosed());
      ASSERT_TRUE(p.ended());
      EXPECT_TRUE(p.sess->err().is(Kind::Protocol)) << p.sess->err().text();
      EXPECT_FALSE(p.sess->accept());
    } else {
      EXPECT_TRUE(p.quiet());
      EXPECT_FALSE(p.ended(0s));
      auto s = p.sess->accept().value();
      EXPECT_EQ(readAll(*s, 262'144), std::string(262'144, 'x'));
    }
  }
}

TEST(Mux, FullBacklogRefusesTheNextStreamWithResetAndTheSessionStays) {
  MuxSettings s = quietSettings();
  s.maxStreams = 1024;  // waiting streams count against it too: here the backlog binds first
  RawPeer p(false, s);
  for (uint32_t i = 0; i < 256; ++i) p.send(UPDATE, SYN, 2 * i + 1, kGrant);
  EXPECT_TRUE(p.quiet());
  p.send(UPDATE, SYN, 513, kGrant);
  EXPECT_EQ(p.next(), frame(UPDATE, RST, 513, 0));
  // The refused stream's later frames are for an unknown stream: a payload is skipped.
  p.send(DATA, 0, 513, 3, "zzz");
  p.send(PING, SYN, 0, 7);
  EXPECT_EQ(p.next(), frame(PING, ACK, 0, 7));

  auto s1 = p.sess->accept().value();
  EXPECT_EQ(p.next(), frame(UPDATE, ACK, 1, kGrant));
  // Accepting made room for one more.
  p.send(UPDATE, SYN, 515, kGrant);
  EXPECT_TRUE(p.quiet());
  EXPECT_FALSE(p.ended(0s));
}

TEST(Mux, UnansweredPingEndsTheSession) {
  MuxSettings s;
  s.keepAliveInterval = 30ms;
  s.writeTimeout = 1s;
  RawPeer p(true, s);
  EXPECT_EQ(p.next(), frame(PING, SYN, 0, 0));
  p.send(PING, ACK, 0, 0);
  // The counter goes on; this one stays unanswered.
  EXPECT_EQ(p.next(), frame(PING, SYN, 0, 1));
  EXPECT_FALSE(p.ended(200ms));
  ASSERT_TRUE(p.ended());
  EXPECT_TRUE(p.sess->err().is(Kind::Timeout)) << p.sess->err().text();
  EXPECT_FALSE(p.sess->open());
  EXPECT_TRUE(p.wireClosed());  // and no closing notice came
}

TEST(Mux, UnacknowledgedOpenEndsTheSessionAfterTheOpenLimit) {
  MuxSettings s = quietSettings();
  s.streamOpenTimeout = 1s;
  {
    RawPeer p(true, s);
    auto st = p.sess->open().value();
    EXPECT_EQ(p.next(), frame(UPDATE, SYN, 1, kGrant));
    EXPECT_FALSE(p.ended(200ms));
    ASSERT_TRUE(p.ended());
    EXPECT_EQ(p.sess->err().text(), "stream open timed out");
    char b;
    EXPECT_FALSE(st->read(&b, 1));
  }
  {  // Acknowledged in time, the stream stays.
    RawPeer p(true, s);
    auto st = p.sess->open().value();
    EXPECT_EQ(p.next(), frame(UPDATE, SYN, 1, kGrant));
    p.send(UPDATE, ACK, 1, kGrant);
    EXPECT_FALSE(p.ended(1500ms));
  }
}

TEST(Mux, OpenWaitsWhileTheBacklogOfUnacknowledgedOpensIsFull) {
  MuxSettings s = quietSettings();
  s.acceptBacklog = 2;
  RawPeer p(true, s);
  auto a = p.sess->open().value();
  auto b = p.sess->open().value();
  std::atomic<bool> opened{false};
  std::thread t([&] {
    auto c = p.sess->open();
    EXPECT_TRUE(c);
    opened = true;
  });
  EXPECT_EQ(p.next(), frame(UPDATE, SYN, 1, kGrant));
  EXPECT_EQ(p.next(), frame(UPDATE, SYN, 3, kGrant));
  EXPECT_TRUE(p.quiet());
  EXPECT_FALSE(opened);
  p.send(UPDATE, ACK, 3, kGrant);
  EXPECT_EQ(p.next(), frame(UPDATE, SYN, 5, kGrant));
  t.join();
}

TEST(Mux, ProtocolErrorsEndTheSessionWithReasonOne) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint8_t, uint16_t>> after;  // frames on stream 1 after it was accepted
  };
  const Case cases[] = {
      {"second FIN", {{UPDATE, FIN}, {UPDATE, FIN}}},
      {"FIN on a data frame, then FIN", {{DATA, FIN}, {UPDATE, FIN}}},
      {"FIN after RST", {{UPDATE, RST}, {UPDATE, FIN}}},
      {"SYN for a stream in use", {{UPDATE, SYN}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer p(false);
    p.send(UPDATE, SYN, 1, kGrant);
    auto s = p.sess->accept().value();
    EXPECT_EQ(p.next(), frame(UPDATE, ACK, 1, kGrant));
    for (auto [type, flags] : c.after) p.send(type, flags, 1, 0);
    EXPECT_EQ(p.next(), frame(NOTICE, 0, 0, 1));
    EXPECT_TRUE(p.wireClosed());
    ASSERT_TRUE(p.ended());
    EXPECT_TRUE(p.sess->err().is(Kind::Protocol)) << p.sess->err().text();
  }
}

TEST(Mux, OneEndOfStreamReadsAsEndAfterTheData) {
  RawPeer p(false);
  p.send(UPDATE, SYN, 1, kGrant);
  p.send(DATA, FIN, 1, 4, "last");
  auto s = p.sess->accept().value();
  EXPECT_EQ(p.next(), frame(UPDATE, ACK, 1, kGrant));
  EXPECT_EQ(readAll(*s, 4), "last");
  char b;
  EXPECT_EQ(s->read(&b, 1).value(), 0u);
  // Closing answers with FIN; both ends are done, so the stream is forgotten
  // and the peer may use its ID again.
  s->close();
  EXPECT_EQ(p.next(), frame(UPDATE, FIN, 1, 0));
  p.send(UPDATE, SYN, 1, kGrant);
  EXPECT_TRUE(p.sess->accept());
  EXPECT_FALSE(p.ended(0s));
}

TEST(Mux, CloseSendsFinAfterTheDataAndResetsWhenThePeerNeverEnds) {
  MuxSettings s = quietSettings();
  s.streamCloseTimeout = 1s;
  RawPeer p(true, s);
  auto st = p.sess->open().value();
  EXPECT_EQ(p.next(), frame(UPDATE, SYN, 1, kGrant));
  p.send(UPDATE, ACK, 1, kGrant);
  ASSERT_TRUE(st->write("abc", 3));
  st->close();
  EXPECT_EQ(p.next(), frame(DATA, 0, 1, 3));
  EXPECT_EQ(p.take(3), "abc");
  EXPECT_EQ(p.next(), frame(UPDATE, FIN, 1, 0));
  EXPECT_TRUE(p.quiet(200ms));
  EXPECT_EQ(p.next(), frame(UPDATE, RST, 1, 0));
  char b;
  EXPECT_FALSE(st->read(&b, 1));
  EXPECT_FALSE(st->write("x", 1));

  // A peer that ends its side in time gets no reset.
  auto st2 = p.sess->open().value();
  EXPECT_EQ(p.next(), frame(UPDATE, SYN, 3, kGrant));
  p.send(UPDATE, ACK | FIN, 3, kGrant);
  EXPECT_EQ(st2->read(&b, 1).value(), 0u);
  st2.reset();  // dropping the handle closes it
  EXPECT_EQ(p.next(), frame(UPDATE, FIN, 3, 0));
  EXPECT_TRUE(p.quiet(1500ms));
  EXPECT_FALSE(p.ended(0s));
}

TEST(Mux, SendingStopsAtTheWindowAndGoesOnWithAnUpdate) {
  RawPeer p(true);
  auto st = p.sess->open().value();
  EXPECT_EQ(p.next(), frame(UPDATE, SYN, 1, kGrant));
  std::string data(300'000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 13);
  std::thread w([&] { EXPECT_TRUE(st->write(data.data(), data.size())); });
  std::string got = p.takeData(1, 262'144);
  EXPECT_EQ(got.size(), 262'144u);
  EXPECT_TRUE(p.quiet());
  p.send(UPDATE, ACK, 1, 40'000);
  got += p.takeData(1, 300'000 - 262'144);
  w.join();
  EXPECT_EQ(got, data);

  // A write deadline ends a write that waits for the window.
  st->setWriteDeadline(Clock::real().deadlineAfter(50ms));
  std::string more(10'000, 'm');
  auto r = st->write(more.data(), more.size());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Kind::Timeout));
  EXPECT_EQ(p.takeData(1, 2'144), std::string(2'144, 'm'));  // what the window allowed
  EXPECT_TRUE(p.quiet());
}

TEST(Mux, WindowUpdatesGoOutOnlyInHalfWindowSteps) {
  RawPeer p(false);
  p.send(UPDATE, SYN, 1, kGrant);
  auto s = p.sess->accept().value();
  EXPECT_EQ(p.next(), frame(UPDATE, ACK, 1, kGrant));
  const uint32_t half = 4'194'304;
  std::thread sender([&] {
    for (uint32_t sent = 0; sent < half - 1;) {
      uint32_t n = std::min<uint32_t>(65'536, half - 1 - sent);
      p.send(DATA, 0, 1, n, std::string(n, 'd'));
      sent += n;
    }
  });
  EXPECT_EQ(readAll(*s, half - 1).size(), half - 1);
  sender.join();
  EXPECT_TRUE(p.quiet());  // 4 MiB less one byte is not worth an update
  p.send(DATA, 0, 1, 1, "d");
  EXPECT_EQ(readAll(*s, 1), "d");
  EXPECT_EQ(p.next(), frame(UPDATE, 0, 1, half));
}

TEST(Mux, UnknownStreamsPingsAndClosingNotices) {
  {
    RawPeer p(false);
    p.send(DATA, 0, 99, 1000, std::string(1000, 'u'));  // read and thrown away
    p.send(UPDATE, FIN, 99, 5);                         // ignored
    p.send(PING, SYN, 0, 0xdeadbeef);
    EXPECT_EQ(p.next(), frame(PING, ACK, 0, 0xdeadbeef));
    // Reason 0: no new streams, the existing ones go on.
    p.send(UPDATE, SYN, 1, kGrant);
    auto s = p.sess->accept().value();
    EXPECT_EQ(p.next(), frame(UPDATE, ACK, 1, kGrant));
    p.send(NOTICE, 0, 0, 0);
    p.send(DATA, 0, 1, 2, "ok");
    EXPECT_EQ(readAll(*s, 2), "ok");
    EXPECT_FALSE(p.sess->open());
    EXPECT_FALSE(p.ended(0s));
  }
  struct Case {
    const char* name;
    std::string bytes;
    const char* err;
  };
  const Case cases[] = {
      {"notice, internal error", "000300000000000000000002", "the peer ended the session: internal error"},
      {"notice, unknown reason", "000300000000000000000009", "the peer ended the session: reason 9"},
      {"version 1", "010200010000000000000000", "bad frame header: version 1, type 2"},
      {"type 4", "000400000000000000000000", "bad frame header: version 0, type 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer p(false);
    std::string raw;
    for (size_t i = 0; i < c.bytes.size(); i += 2) raw += char(std::stoi(c.bytes.substr(i, 2), nullptr, 16));
    p.sendRaw(raw);
    ASSERT_TRUE(p.ended());
    EXPECT_EQ(p.sess->err().text(), c.err);
    EXPECT_TRUE(p.wireClosed());  // no notice of this side's own
  }
}

TEST(Mux, ResetFailsWaitingAndLaterCalls) {
  RawPeer p(false);
  p.send(UPDATE, SYN, 1, kGrant);
  auto s = p.sess->accept().value();
  EXPECT_EQ(p.next(), frame(UPDATE, ACK, 1, kGrant));
  std::thread reader([&] {
    char b;
    auto r = s->read(&b, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "stream reset by the peer");
  });
  std::this_thread::sleep_for(50ms);
  p.send(UPDATE, RST, 1, 0);
  reader.join();
  EXPECT_FALSE(s->write("x", 1));
  // A stream reset while it waits to be accepted is never handed out.
  p.send(UPDATE, SYN, 3, kGrant);
  p.send(UPDATE, RST, 3, 0);
  p.send(PING, SYN, 0, 1);  // the answer shows the frames before it were handled
  EXPECT_EQ(p.next(), frame(PING, ACK, 0, 1));
  p.send(UPDATE, SYN, 5, kGrant);
  auto next = p.sess->accept().value();
  EXPECT_EQ(p.next(), frame(UPDATE, ACK, 5, kGrant));
}

TEST(Mux, DeadlinesReachWaitingReads) {
  RawPeer p(false);
  p.send(UPDATE, SYN, 1, kGrant);
  auto s = p.sess->accept().value();
  s->setReadDeadline(Clock::real().deadlineAfter(50ms));
  char b[4];
  auto r = s->read(b, sizeof b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Kind::Timeout));
  // A deadline set from another thread reaches a read that already waits.
  s->setReadDeadline(kNoDeadline);
  std::thread setter([&] {
    std::this_thread::sleep_for(50ms);
    s->setReadDeadline(Clock::real().deadlineAfter(10ms));
  });
  r = s->read(b, sizeof b);
  setter.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Kind::Timeout));
  // Lifted, the stream reads on.
  s->setReadDeadline(kNoDeadline);
  p.send(DATA, 0, 1, 4, "late");
  EXPECT_EQ(readAll(*s, 4), "late");
}

TEST(Mux, EndOfSessionFailsWaitersButKeepsDataThatArrived) {
  RawPeer p(false);
  p.send(UPDATE, SYN, 1, kGrant);
  p.send(UPDATE, SYN, 3, kGrant);
  auto s1 = p.sess->accept().value();
  auto s3 = p.sess->accept().value();
  p.send(DATA, FIN, 1, 4, "done");
  p.send(DATA, 0, 3, 4, "part");
  EXPECT_EQ(p.next(), frame(UPDATE, ACK, 1, kGrant));
  EXPECT_EQ(p.next(), frame(UPDATE, ACK, 3, kGrant));
  std::this_thread::sleep_for(50ms);
  p.wire->close();  // the connection breaks
  ASSERT_TRUE(p.ended());
  EXPECT_TRUE(p.sess->err().is(Kind::Closed));
  EXPECT_EQ(readAll(*s1, 4), "done");
  char b;
  EXPECT_EQ(s1->read(&b, 1).value(), 0u);
  EXPECT_EQ(readAll(*s3, 4), "part");
  EXPECT_FALSE(s3->read(&b, 1));
  EXPECT_FALSE(s3->write("x", 1));
  EXPECT_FALSE(p.sess->accept());
  EXPECT_FALSE(p.sess->open());
}

TEST(Mux, CloseEndsEverythingWithoutANotice) {
  RawPeer p(true);
  auto s = p.sess->open().value();
  EXPECT_EQ(p.next(), frame(UPDATE, SYN, 1, kGrant));
  std::thread waiter([&] { EXPECT_FALSE(p.sess->accept()); });
  std::thread reader([&] {
    char b;
    EXPECT_FALSE(s->read(&b, 1));
  });
  std::this_thread::sleep_for(50ms);
  p.sess->close();
  waiter.join();
  reader.join();
  EXPECT_TRUE(p.sess->done().closed());
  EXPECT_EQ(p.sess->err().text(), "session closed");
  EXPECT_TRUE(p.wireClosed());
}

TEST(Mux, StreamsWithThisSidesNumbersOrBeyondTheCapAreRefused) {
  MuxSettings s = quietSettings();
  s.maxStreams = 2;
  RawPeer p(false, s);  // this side numbers 2, 4, …; the peer 1, 3, …
  struct Case { const char* what; uint32_t id; };
  for (const Case& c : {Case{"this side's number", 2}, Case{"stream 0", 0}}) {
    SCOPED_TRACE(c.what);
    p.send(UPDATE, SYN, c.id, kGrant);
    EXPECT_EQ(p.next(), frame(UPDATE, RST, c.id, 0));
  }
  // A stream this side opens later with that number is its own.
  auto mine = p.sess->open().value();
  EXPECT_EQ(p.next(), frame(UPDATE, SYN, 2, kGrant));

  // Two accepted streams fill the cap; a third is refused until one closes.
  p.send(UPDATE, SYN, 1, kGrant);
  p.send(UPDATE, SYN, 3, kGrant);
  auto s1 = p.sess->accept().value();
  auto s3 = p.sess->accept().value();
  EXPECT_EQ(p.next(), frame(UPDATE, ACK, 1, kGrant));
  EXPECT_EQ(p.next(), frame(UPDATE, ACK, 3, kGrant));
  p.send(UPDATE, SYN, 5, kGrant);
  EXPECT_EQ(p.next(), frame(UPDATE, RST, 5, 0));
  s1->close();
  EXPECT_EQ(p.next(), frame(UPDATE, FIN, 1, 0));
  p.send(UPDATE, SYN, 7, kGrant);
  EXPECT_TRUE(p.quiet());
  auto s7 = p.sess->accept().value();
  EXPECT_EQ(p.next(), frame(UPDATE, ACK, 7, kGrant));
  EXPECT_FALSE(p.ended(0s));
}

TEST(Mux, StreamsWaitingForAcceptCountAgainstTheCapInABurst) {
  RawPeer p(false);  // the product's cap (128) and backlog (256)
  const MuxSettings s;
  // A burst of 300 opens before this side accepts any: the cap's worth
  // waits, every later one is refused at once.
  for (uint32_t i = 0; i < 300; ++i) p.send(UPDATE, SYN, 2 * i + 1, kGrant);
  for (uint32_t i = s.maxStreams; i < 300; ++i) ASSERT_EQ(p.next(), frame(UPDATE, RST, 2 * i + 1, 0)) << i;
  std::vector<std::unique_ptr<Stream>> got;
  for (size_t i = 0; i < s.maxStreams; ++i) got.push_back(p.sess->accept().value());
  for (uint32_t i = 0; i < s.maxStreams; ++i) ASSERT_EQ(p.next(), frame(UPDATE, ACK, 2 * i + 1, kGrant)) << i;

  // Nothing else waits: the accepted ones hold the whole cap.
  std::atomic<bool> more{false};
  std::thread extra([&] { more = bool(p.sess->accept()); });
  p.send(UPDATE, SYN, 1001, kGrant);
  EXPECT_EQ(p.next(), frame(UPDATE, RST, 1001, 0));
  // One closed here makes room for one more.
  got.front()->close();
  EXPECT_EQ(p.next(), frame(UPDATE, FIN, 1, 0));
  p.send(UPDATE, SYN, 1003, kGrant);
  EXPECT_EQ(p.next(), frame(UPDATE, ACK, 1003, kGrant));
  extra.join();
  EXPECT_TRUE(more);
  EXPECT_FALSE(p.ended(0s));
}

TEST(Mux, TheClosingNoticeGoesOutEvenWhenTheSessionIsClosedAtOnce) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    RawPeer p(false);
    p.send(UPDATE, SYN, 1, kGrant);
    auto s = p.sess->accept().value();
    EXPECT_EQ(p.next(), frame(UPDATE, ACK, 1, kGrant));
    p.send(UPDATE, FIN, 1, 0);
    p.send(UPDATE, FIN, 1, 0);  // a protocol error
    ASSERT_TRUE(p.ended());
    p.sess->close();  // as the owner of a link does as soon as it sees the end
    EXPECT_EQ(p.next(), frame(NOTICE, 0, 0, 1));
    EXPECT_TRUE(p.wireClosed());
  }
}
