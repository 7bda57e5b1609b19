// The peer stream protocol: message JSON, framing, and the client side of a
// sync conversation against a scripted peer.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "core/folder/folder.h"
#include "core/kit/json.h"
#include "core/sync/proto.h"

using namespace tdx;

namespace {

// The two bools sit side by side, deleted first and dir second: entry(0, 4, false, true, "", 0) is
// a directory, not a deletion. An empty origin and a base of 0 mean the entry has none, and
// encoding then leaves those keys out.
Entry entry(int64_t size, int64_t mtime, bool deleted, bool dir, const char* origin, int64_t base) {
  Entry e;
  e.size = size;
  e.mtime = mtime;
  e.deleted = deleted;
  e.dir = dir;
  e.origin = Origin(origin);
  e.base = base;
  return e;
}

std::string lengthFramed(const std::string& body) {
  uint32_t n = uint32_t(body.size());
  // Four bytes, highest first, counting the body but not themselves. The 13 bytes of {"t":"index"}
  // go out behind 0, 0, 0, 13.
  std::string f = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  return f + body;
}

// ASSERT_TRUE needs a function returning void, and a failure leaves only this helper: the calling
// test is marked failed but runs on.
void put(Stream& s, const std::string& bytes) { ASSERT_TRUE(s.write(bytes.data(), bytes.size())); }

// Reads what a client wrote: every frame's JSON text until the stream is empty.
std::vector<std::string> framesIn(Stream& s) {
  std::vector<std::string> out;
  BufReader r(s, 1024);
  // Set once for the whole loop, not per frame. It ends the reading when the other end is still
  // open and would otherwise leave the last read waiting.
  s.setReadDeadline(std::chrono::steady_clock::now() + 50ms);
  for (;;) {
    Msg m;
    // Whatever makes readMsg fail ends the list, be it the deadline, the end of the stream or a
    // frame that does not decode. What is collected is the message encoded again, so callers
    // compare with the text encode() gives.
    if (!readMsg(r, m)) return out;
    out.push_back(m.encode());
  }
}

// The index answer of an already encoded "files" object, fed in pieces.
Status writeIndexReply(BufWriter& w, std::string_view files, const std::function<void()>& deadline,
                       uint32_t limit = kMaxIndexLen) {
  // Drops the outer braces, since the feed carries only the members between them. "{}" becomes an
  // empty view, and so does text too short to hold both braces. The view points into the caller's
  // text, which has to live until the reply is written.
  std::string_view members = files.size() >= 2 ? files.substr(1, files.size() - 2) : std::string_view();
  IndexFeed feed;
  // Reports what is left, because next shortens the same view. It equals the full length only
  // before the first call of next.
  feed.length = [&] { return uint64_t(members.size()); };
  feed.next = [&](std::string& out, size_t room) {
    // A piece is at most 256 KiB, and less when the room or the remaining text is smaller. It may
    // end in the middle of a member, as the pieces are only joined again. The result tells whether
    // text remains.
    size_t k = std::min({size_t(256) << 10, room, members.size()});
    out.append(members.substr(0, k));
    members.remove_prefix(k);
    return !members.empty();
  };
  // The qualified name selects the library's function that takes a feed, not this overload that
  // takes text.
  return tdx::writeIndexReply(w, feed, deadline, limit);
}

}  // namespace

TEST(Proto, MessageJsonKeepsExactKeysAndLeavesEmptyFieldsOut) {
  Msg index;
  index.type = MsgType::Index;
  // Inserted ahead of "a", yet the wanted text lists a, b/c, d: the encoded paths come out sorted.
  // Size and mtime are written even when zero, while d, dir, o and b appear only when set.
  index.files["b/c"] = entry(0, 3, true, false, "dev", 9);
  index.files["a"] = entry(1, 2, false, false, "", 0);
  index.files["d"] = entry(0, 4, false, true, "", 0);
  Msg emptyFile;
  // The size stays 0 and its key is left out, so a reader has to take a file message without a
  // size as an empty file.
  emptyFile.type = MsgType::File;
  emptyFile.mtime = 5;
  emptyFile.origin = "o1";
  Msg state;
  state.type = MsgType::State;
  // The two empty lists encode differently: folders becomes null, reach disappears. Decoding
  // therefore has to accept null for a list.
  state.state = PeerState{"Desk", {}, {}, true};
  Msg full;
  full.type = MsgType::State;
  full.state = PeerState{"Desk", {{"f1", "Docs", "Documents", 7, 3}, {"f2", "Pics", "", 8, 0}}, {"aa", "bb"}, true};
  Msg every;
  every.type = MsgType::Err;
  every.folderId = "f";
  every.relPath = "p";
  every.size = 1;
  every.mtime = -2;
  every.origin = "o";
  every.err = "e";
  every.kind = StreamKind::Relayed;
  every.to = "to";
  every.from = "from";
  struct Case { Msg m; const char* want; };
  Case cases[] = {
      {openMsg(StreamKind::Ctl), R"({"t":"open","kind":"ctl"})"},
      {Msg{}, R"({"t":""})"},
      {index, R"({"t":"index","files":{"a":{"s":1,"m":2},"b/c":{"s":0,"m":3,"d":true,"o":"dev","b":9},"d":{"s":0,"m":4,"dir":true}}})"},
      {emptyFile, R"({"t":"file","mtime":5,"origin":"o1"})"},
      {state, R"({"t":"state","state":{"name":"Desk","folders":null,"relay":true}})"},
      {full, R"({"t":"state","state":{"name":"Desk","folders":[{"id":"f1","label":"Docs","rel":"Documents","gen":7,"bytes":3},{"id":"f2","label":"Pics","gen":8}],"reach":["aa","bb"],"relay":true}})"},
      {every, R"({"t":"err","f":"f","p":"p","size":1,"mtime":-2,"origin":"o","err":"e","kind":"relayed","to":"to","from":"from"})"},
  };
  for (const auto& c : cases) {
    // Encoding, decoding and encoding again must give the same text, so a field that decoding lost
    // or altered would show without comparing messages member by member.
    std::string text = c.m.encode();
    EXPECT_EQ(text, c.want);
    auto back = Msg::decode(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->encode(), text);
  }
}

TEST(Proto, MessageTypesAreReadFromTheirExactText) {
  for (const char* t : {"open", "ok", "err", "pong", "state", "index", "get", "file", "bye", ""})
    EXPECT_EQ(msgTypeText(msgTypeFrom(t)), t);
  // A type this device does not know stays unknown, whatever it resembles.
  for (const char* t : {"x", "GET", "index "}) EXPECT_EQ(msgTypeFrom(t), MsgType::Other) << t;
  // An unknown type is not a decoding error. The message arrives as Other, and whoever reads it
  // decides what to do.
  auto unknown = Msg::decode(R"({"t":"later"})");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->type, MsgType::Other);
}

TEST(Proto, StreamKindsAreReadFromTheirExactText) {
  for (const char* k : {"ctl", "ping", "sync", "relay", "relayed", ""})
    EXPECT_EQ(streamKindText(streamKindFrom(k)), k);
  for (const char* k : {"k", "Sync", "relay "}) EXPECT_EQ(streamKindFrom(k), StreamKind::Other) << k;
  auto unknown = Msg::decode(R"({"t":"open","kind":"later"})");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->kind, StreamKind::Other);
}

TEST(Proto, DecodingIgnoresKeyCaseAndRefusesWhatIsNotAMessage) {
  // Keys match in any case, at every level. A null size counts as absent, and the unknown key is
  // skipped together with the array and object nested in it.
  auto ok = Msg::decode(R"({"T":"get","F":"f1","P":"a/b","Size":null,"extra":[1,{"x":2}],
      "STATE":{"Name":"n","Folders":[{"ID":"x","LABEL":"L","Gen":3}],"Relay":true},
      "files":{"p":{"S":4,"M":5,"D":false,"DIR":true,"O":"o","B":6}}})");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->type, MsgType::Get);
  EXPECT_EQ(ok->relPath, "a/b");
  ASSERT_TRUE(ok->state);
  EXPECT_EQ(ok->state->name, "n");
  ASSERT_EQ(ok->state->folders.size(), 1u);
  EXPECT_EQ(ok->state->folders[0].gen, 3);
  EXPECT_EQ(ok->files.at("p"), entry(4, 5, false, true, "o", 6));
  // Null reads like a missing key: no entries, and no state at all rather than a state with empty
  // fields.
  auto nulls = Msg::decode(R"({"t":"index","files":null,"state":null})");
  ASSERT_TRUE(nulls);
  EXPECT_TRUE(nulls->files.empty());
  EXPECT_FALSE(nulls->state);

  // Covers cut-off text, a top level that is no object, and wrong types at each depth.
  // 18446744073709551615 is 2^64 - 1, more than a signed 64-bit integer holds. The last two are
  // invalid UTF-8: a byte that never occurs in it, and a lead byte without its continuation.
  const char* bad[] = {
      "",
      "{\"t\":\"open\"",
      "[1,2]",
      "\"t\"",
      "{\"t\":5}",
      "{\"t\":\"file\",\"size\":\"12\"}",
      "{\"t\":\"file\",\"size\":1.5}",
      "{\"t\":\"file\",\"size\":18446744073709551615}",
      "{\"t\":\"index\",\"files\":[]}",
      "{\"t\":\"index\",\"files\":{\"a\":{\"s\":\"x\"}}}",
      "{\"t\":\"index\",\"files\":{\"a\":{\"d\":1}}}",
      "{\"t\":\"index\",\"files\":{\"a\":7}}",
      "{\"t\":\"state\",\"state\":\"x\"}",
      "{\"t\":\"state\",\"state\":{\"name\":7}}",
      "{\"t\":\"state\",\"state\":{\"folders\":{}}}",
      "{\"t\":\"state\",\"state\":{\"folders\":[{\"gen\":\"1\"}]}}",
      "{\"t\":\"state\",\"state\":{\"reach\":[1]}}",
      "{\"t\":\"state\",\"state\":{\"relay\":\"yes\"}}",
      "{\"t\":\"a\xff\"}",
      "{\"t\":\"state\",\"state\":{\"name\":\"\xc3\x28\"}}",
  };
  for (const char* b : bad) {
    auto m = Msg::decode(b);
    ASSERT_FALSE(m) << b;
    // The kind matters as well as the failure: a malformed message has to be distinguishable from
    // a timeout.
    EXPECT_TRUE(m.error().is(Kind::Protocol)) << b;
  }
}

TEST(Proto, FramesUpToTheLimitAreReadAndLongerOnesRefusedBeforeTheBody) {
  auto [a, b] = socketPair();
  // A body of exactly the largest length: {"t":"x","err":"aaa..."}.
  std::string head = R"({"t":"x","err":")", tail = R"("})";
  // The limit is 64 MiB, 67108864 bytes. Head and tail take 16 + 2 of them, which leaves 67108846
  // for the filler.
  std::string body = head + std::string(kMaxMsgLen - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(body.size(), kMaxMsgLen);
  // A body this large does not fit in the socket's buffers, so the write would block for good if
  // the same thread had to read it afterwards. The init capture gives the structured binding a
  // name that a lambda can capture before C++20 too.
  std::thread writer([&, &a = a] {
    put(*a, lengthFramed(body));
    std::string over = {4, 0, 0, 1};  // one byte more than the limit
    put(*a, over + "{\"t\":");
  });
  BufReader r(*b, kSessionBuf);
  Msg m;
  auto big = readMsg(r, m);
  ASSERT_TRUE(big) << big.error().text();
  EXPECT_EQ(m.err.size(), kMaxMsgLen - head.size() - tail.size());
  // m still holds the first message here, so finding it empty afterwards shows that a refused read
  // clears what was there.
  auto refused = readMsg(r, m);
  writer.join();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "message too large");
  EXPECT_EQ(m.type, MsgType::None);  // left empty
  char next[5];
  ASSERT_TRUE(readFull(r, next, 5));
  EXPECT_EQ(std::string(next, 5), "{\"t\":");  // nothing of the body was consumed

  // The end of the stream before a length, and within one.
  auto [c, d] = memPipe();
  // Two of the four length bytes. The explicit count is needed because a plain literal would end
  // at its first zero byte. Ending inside the length gives "unexpected EOF", ending before it
  // plain "EOF", so a cut-off frame differs from a finished conversation.
  put(*c, std::string("\0\0", 2));
  c->close();
  BufReader rd(*d, 64);
  auto partway = readMsg(rd, m);
  ASSERT_FALSE(partway);
  EXPECT_EQ(partway.error().text(), "unexpected EOF");
  auto [e, f] = memPipe();
  e->close();
  BufReader rf(*f, 64);
  auto atStart = readMsg(rf, m);
  ASSERT_FALSE(atStart);
  EXPECT_EQ(atStart.error().text(), "EOF");
}

TEST(Proto, GetIndexReadsEveryKindOfAnswer) {
  struct Case { std::string reply; bool ok; std::string err; size_t files; };
  // An err answer without text still fails, with an empty error text. An answer of another type is
  // refused even though it is a valid message.
  Case cases[] = {
      {R"({"t":"index"})", true, "", 0},
      {R"({"t":"index","files":{"a":{"s":1,"m":2},"b":{"s":0,"m":3,"d":true}}})", true, "", 2},
      {R"({"t":"err","err":"no such folder"})", false, "no such folder", 0},
      {R"({"t":"err"})", false, "", 0},
      {R"({"t":"file","size":3})", false, "unexpected reply", 0},
  };
  for (const auto& c : cases) {
    auto [mine, theirs] = memPipe();
    // The answer is in the pipe before the question is asked. The pipe buffers it, so one thread
    // can play both sides.
    put(*theirs, lengthFramed(c.reply));
    Session s(std::move(mine), "peer");
    auto got = s.getIndex("f1");
    EXPECT_EQ(got.has_value(), c.ok) << c.reply;
    if (got) EXPECT_EQ(got->size(), c.files);
    else EXPECT_EQ(got.error().text(), c.err);
    EXPECT_EQ(framesIn(*theirs), std::vector<std::string>{R"({"t":"index","f":"f1"})"});
  }
}

TEST(Proto, GetFileHandsOverExactlyTheFileAndKeepsTheConversationInStep) {
  auto [mine, theirs] = memPipe();
  Stream& peer = *theirs;
  Session s(std::move(mine), "peer");
  // The three-byte buffer makes "abcd" take more than one read. A read of 0 marks the end of the
  // file, not of the stream. An error ends the loop as well and shows up as missing text.
  auto readAll = [](Reader& r) {
    std::string got;
    char buf[3];
    for (;;) {
      auto k = r.read(buf, sizeof buf);
      if (!k || *k == 0) return got;
      got.append(buf, *k);
    }
  };

  // An empty file has no size key and no bytes.
  put(peer, lengthFramed(R"({"t":"file","mtime":5,"origin":"o1"})"));
  Entry seen;
  // Starts non-empty, so the later comparison with "" proves the receiver really ran.
  std::string content = "x";
  ASSERT_TRUE(s.getFile("f1", "empty", [&](const Entry& e, Reader& r) {
    seen = e;
    content = readAll(r);
    return Status{};
  }));
  EXPECT_EQ(seen, entry(0, 5, false, false, "o1", 0));
  EXPECT_EQ(content, "");

  // A receiver that stops early: the rest is skipped and the next frame reads.
  put(peer, lengthFramed(R"({"t":"file","size":10,"mtime":6})") + "0123456789");
  // Four of ten bytes are taken and six remain. Were they not skipped, the next frame's length
  // would be read out of "4567".
  ASSERT_TRUE(s.getFile("f1", "ten", [&](const Entry&, Reader& r) {
    char four[4];
    return readFull(r, four, 4);
  }));

  // A receiver that fails after every byte: its own error, session usable.
  put(peer, lengthFramed(R"({"t":"file","size":4})") + "abcd");
  // All four bytes are consumed, so the stream already stands at the next frame. The error can
  // come back unchanged, without the "transfer: " prefix that a broken conversation gets.
  auto whole = s.getFile("f1", "four", [&](const Entry&, Reader& r) {
    EXPECT_EQ(readAll(r), "abcd");
    return Status(fail("disk full"));
  });
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().text(), "disk full");

  put(peer, lengthFramed(R"({"t":"index"})"));
  ASSERT_TRUE(s.getIndex("f1"));

  // A receiver that fails halfway breaks the conversation.
  put(peer, lengthFramed(R"({"t":"file","size":6})") + "abcdef");
  // Two of six bytes are read before the failure. This time the rest is not skipped: the error is
  // wrapped, with the receiver's own error kept as its cause.
  auto half = s.getFile("f1", "six", [&](const Entry&, Reader& r) {
    char two[2];
    (void)readFull(r, two, 2);
    return Status(fail("cannot write"));
  });
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().text(), "transfer: cannot write");
  ASSERT_NE(half.error().cause(), nullptr);
  EXPECT_EQ(half.error().cause()->text(), "cannot write");
  EXPECT_FALSE(s.getIndex("f1"));  // the stream is closed

  // Only one index request is listed, the one between "four" and "six". The getIndex after the
  // broken transfer failed without getting a request to the peer.
  std::vector<std::string> want = {
      R"({"t":"get","f":"f1","p":"empty"})", R"({"t":"get","f":"f1","p":"ten"})",
      R"({"t":"get","f":"f1","p":"four"})",  R"({"t":"index","f":"f1"})",
      R"({"t":"get","f":"f1","p":"six"})",
  };
  EXPECT_EQ(framesIn(peer), want);
}

TEST(Proto, GetFileRefusesAShortFileAndOddAnswers) {
  struct Case { std::string reply; bool closeAfter; std::string err; };
  // The first answer promises 8 bytes and delivers 3. A negative size is treated like an answer of
  // the wrong type, before a receiver could act on it.
  Case cases[] = {
      {lengthFramed(R"({"t":"file","size":8})") + "abc", true, "transfer: unexpected EOF"},
      {lengthFramed(R"({"t":"err","err":"not found"})"), false, "not found"},
      {lengthFramed(R"({"t":"index"})"), false, "unexpected reply"},
      {lengthFramed(R"({"t":"file","size":-1})"), false, "unexpected reply"},
  };
  for (const auto& c : cases) {
    // Real sockets, because the short file needs a half close: the peer stops sending but can
    // still take the request, which a full close would not allow.
    auto [mine, theirs] = socketPair();
    put(*theirs, c.reply);
    if (c.closeAfter) ::shutdown(theirs->fd(), SHUT_WR);  // the peer's end of data, while it still reads
    Session s(std::move(mine), "peer");
    auto got = s.getFile("f1", "a", [](const Entry&, Reader& r) {
      std::string sink(64, '\0');
      return readFull(r, sink.data(), 8);
    });
    ASSERT_FALSE(got) << c.reply;
    EXPECT_EQ(got.error().text(), c.err);
  }
}

TEST(Proto, DeadlinesEndAWaitForAnAnswer) {
  auto [mine, theirs] = memPipe();
  ProtoSettings quick;
  // The peer never answers and its end stays open, so only this wait can end the call, and it has
  // to do so as a timeout rather than an end of stream.
  quick.indexWait = 50ms;
  Session s(std::move(mine), "peer", quick);
  auto got = s.getIndex("f1");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(Kind::Timeout));
}

TEST(Proto, CloseSaysBye) {
  auto [mine, theirs] = memPipe();
  {
    Session s(std::move(mine), "peer");
    // The block ends before the check, so a single bye also shows that destroying a closed session
    // does not send a second one.
    s.close();
  }
  EXPECT_EQ(framesIn(*theirs), std::vector<std::string>{R"({"t":"bye"})"});
}

namespace {

// Resident memory of this process, in bytes.
size_t residentBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    // The first two fields of statm are total and resident size, both in pages, hence the page
    // size below: 1000 pages of 4096 bytes are 4096000 bytes. If the file can't be read the result
    // is 0.
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return size_t(resident) * size_t(::sysconf(_SC_PAGESIZE));
}

// Gives its bytes, then fails like a read whose deadline passed, noting how
// much more of the process was resident at that moment than at the start.
class StallingReader : public Stream {
 public:
  // bytes_ is declared before base_ and so is initialized first: the baseline already includes the
  // scripted text, and only later growth counts.
  explicit StallingReader(std::string bytes) : bytes_(std::move(bytes)), base_(residentBytes()) {}
  Result<size_t> read(void* buf, size_t n) override {
    if (off_ == bytes_.size()) {
      size_t now = residentBytes();
      // The sizes are unsigned, so a process that shrank would wrap to a huge number without this
      // check.
      grown = now > base_ ? now - base_ : 0;
      return fail("i/o timeout", Kind::Timeout);
    }
    size_t k = std::min(n, bytes_.size() - off_);
    std::memcpy(buf, bytes_.data() + off_, k);
    off_ += k;
    return k;
  }
  // Writes succeed and go nowhere, so a Session can send its request over this stream. Deadlines
  // are ignored because the timeout comes from running out of bytes, which keeps the tests from
  // waiting.
  Status write(const void*, size_t) override { return {}; }
  void close() override {}
  void setReadDeadline(Mono) override {}
  void setWriteDeadline(Mono) override {}
  size_t grown = 0;

 private:
  std::string bytes_;
  size_t off_ = 0;
  size_t base_;
};

}  // namespace

TEST(Proto, AnnouncedLengthsReserveNothingAndSmallKindsHaveSmallLimits) {
  // 64 MiB announced, a few bytes sent, then silence: what is held while the
  // reader waits follows what came, not what was announced.
  std::string announced = {4, 0, 0, 0};
  StallingReader stall(announced + R"({"t":"index","files":{)");
  BufReader r(stall, kSessionBuf);
  Msg m;
  auto got = readMsg(r, m);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(Kind::Timeout)) << got.error().text();
  // 16 MiB is a quarter of what was announced: room for buffers and allocator noise, but far too
  // little for the whole body.
  EXPECT_LT(stall.grown, size_t(16) << 20) << "the announced length was reserved";

  // The small limit refuses what the index limit would take.
  struct Case { uint32_t len; bool refused; };
  // Every case fails, as no body follows; the error text tells them apart. A length of exactly
  // kSmallMsgLen is accepted and then times out, one more is refused at once, and so is
  // kMaxMsgLen, which the default limit lets through.
  for (Case c : {Case{kSmallMsgLen, false}, Case{kSmallMsgLen + 1, true}, Case{kMaxMsgLen, true}}) {
    std::string head = {char(c.len >> 24), char(c.len >> 16), char(c.len >> 8), char(c.len)};
    StallingReader s(head);
    BufReader br(s, 64);
    auto res = readMsg(br, m, kSmallMsgLen);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().text() == "message too large", c.refused) << c.len << ": " << res.error().text();
  }
}

TEST(Proto, OriginsOutsideTheCheckReadAsNone) {
  OriginCheck account = [](std::string_view id) { return id == "dev-a" || id == "dev-b"; };
  const std::string index =
      R"({"t":"index","files":{"a":{"s":1,"m":2,"o":"dev-a"},"b":{"s":1,"m":2,"o":"stranger-1"},"c":{"s":1,"m":2,"o":"dev-b"},"d":{"s":1,"m":2}}})";
  // Only the origin is dropped. Entry "b" stays in the index with its other fields, so a path does
  // not vanish because of who is named as its source.
  auto m = Msg::decode(index, &account);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->files.at("a").origin.str(), "dev-a");
  EXPECT_TRUE(m->files.at("b").origin.empty());
  EXPECT_EQ(m->files.at("c").origin.str(), "dev-b");
  EXPECT_TRUE(m->files.at("d").origin.empty());
  // The check applies to the origin of a file message too, not only to index entries.
  auto file = Msg::decode(R"({"t":"file","size":3,"origin":"stranger-2"})", &account);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->origin, "");
  // Without a check (the cache, the tests' own peers) every origin stays.
  auto plain = Msg::decode(index);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->files.at("b").origin.str(), "stranger-1");
}

TEST(Proto, AnIndexAnswerWhoseIndexChangesWhileItGoesOutKeepsItsLengthAndStaysWhole) {
  // The length is measured on one index and the members come from another,
  // one a batch, as a folder changed between its batches gives them.
  auto index = [](std::initializer_list<const char*> paths) {
    Index idx;
    // The size is derived from the path, so a path has the same entry in both indexes and a member
    // always takes the same number of bytes.
    for (const char* p : paths) idx[p] = entry(std::strlen(p), 7, false, false, "dev", 0);
    return idx;
  };
  struct Case {
    const char* what;
    Index measured, sent;
    std::vector<std::string> read;
  };
  // A one-letter member such as "a":{"s":1,"m":7,"o":"dev"} takes 27 bytes, plus a comma between
  // members. Measuring a, c, e gives 83, which a, b, c fill exactly, so d and e stay out.
  // Measuring four gives 111 while a and d need 55, and 56 spaces, which JSON allows between
  // tokens, fill the rest.
  Case cases[] = {
      {"unchanged", index({"a", "b", "c"}), index({"a", "b", "c"}), {"a", "b", "c"}},
      {"grown: what no longer fits waits", index({"a", "c", "e"}), index({"a", "b", "c", "d", "e"}), {"a", "b", "c"}},
      {"shrunk: spaces make up the length", index({"a", "b", "c", "d"}), index({"a", "d"}), {"a", "d"}},
      {"emptied", index({"a", "b"}), Index(), {}},
      {"empty when measured", Index(), index({"a"}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [mine, theirs] = memPipe();
    BufWriter w(*theirs, 64);
    IndexFeed feed;
    feed.length = [&] {
      std::string all = encodeFiles(c.measured);
      // The encoded object includes its two braces, the announced length counts only the members
      // between them. An empty index gives 0.
      return uint64_t(all.size() - 2);
    };
    auto at = c.sent.begin();
    feed.next = [&](std::string& out, size_t room) {
      if (at == c.sent.end()) return false;
      // The comma belongs to the member that follows it, so it counts in the check for room and
      // none is left dangling when a member is held back.
      std::string member = at == c.sent.begin() ? "" : ",";
      appendJsonString(member, at->first);
      member += ':';
      at->second.appendJson(member);
      // Refuses the whole member before touching out, so an entry is never cut in half.
      if (out.size() + member.size() > room) return false;
      out += member;
      return ++at != c.sent.end();
    };
    ASSERT_TRUE(writeIndexReply(w, feed, [] {}));
    Msg after;
    after.type = MsgType::Err;
    after.err = "next";
    ASSERT_TRUE(writeMsg(w, after));
    Session s(std::move(mine), "peer");
    std::vector<std::string> read;
    auto got = s.readIndex("f1", [&](std::string&& rel, Entry&& e) {
      EXPECT_EQ(e, c.sent.at(rel));
      read.push_back(rel);
    });
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(read, c.read);
    // The frame ended where its length said: the next message reads whole.
    Msg next;
    // Read through the session's own buffer, since that may already have taken bytes of this
    // message from the pipe while reading the index.
    ASSERT_TRUE(readMsg(s.r, next));
    EXPECT_EQ(next.err, "next");
  }
}

TEST(Proto, AnIndexAnswerBeyondTheOtherLimitsStreamsInAndTheWriterRefusesWhatNoReaderTakes) {
  // Larger than every other message may be: read as it arrives, entries only.
  std::string pad(kMaxMsgLen + 1024, 'x');
  // The padding sits under an unknown key, so it has to be skipped while it streams past. The
  // frame exceeds the 64 MiB limit although the index has just two entries.
  std::string body = R"({"t":"index","pad":")" + pad + R"(","files":{"a":{"s":1,"m":2},"b":{"s":3,"m":4,"d":true}}})";
  // Assigning a fresh string gives the memory back, so the big copies don't pile up while the
  // answer is read.
  pad = std::string();
  {
    auto s = std::make_unique<Session>(std::make_unique<StallingReader>(lengthFramed(body)), "peer");
    body = std::string();
    auto got = s->getIndex("f1");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->size(), 2u);
    EXPECT_TRUE(got->at("b").deleted);
  }
  // A length past the index limit is refused before any of it is read.
  uint32_t over = kMaxIndexLen + 1;
  std::string head = {char(over >> 24), char(over >> 16), char(over >> 8), char(over)};
  Session s(std::make_unique<StallingReader>(head), "peer");
  auto refused = s.getIndex("f1");
  ASSERT_FALSE(refused);
  // Sizes in the text are rounded up to whole MiB: one byte over 1024 MiB reads as 1025.
  EXPECT_EQ(refused.error().text(), "the other device's index of this folder is too large to read (1025 MiB; at most 1024 MiB)");

  // The writer: the same bytes as before for the index answer, and nothing
  // written that the reader would refuse.
  Index idx;
  idx["a"] = entry(1, 2, false, false, "dev", 0);
  idx["d"] = entry(0, 4, false, true, "", 0);
  for (const Index& files : {idx, Index()}) {
    auto [x1, y1] = memPipe();
    auto [x2, y2] = memPipe();
    BufWriter w1(*x1, 64), w2(*x2, 64);
    Msg m;
    m.type = MsgType::Index;
    m.files = files;
    ASSERT_TRUE(writeMsg(w1, m));
    ASSERT_TRUE(writeIndexReply(w2, encodeFiles(files), [] {}));
    EXPECT_EQ(framesIn(*y2), framesIn(*y1));
  }
  auto [x, y] = memPipe();
  BufWriter w(*x, 64);
  // The two members take 56 bytes, more than the limit of 40. The size in the error is rounded up
  // here too, hence 1 MiB.
  auto small = writeIndexReply(w, encodeFiles(idx), [] {}, 40);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().text(), "the folder's index is too large to send in one answer (1 MiB)");
  Msg big;
  big.type = MsgType::Err;
  // The text alone is as long as the small limit, so the JSON around it pushes the message over.
  // The writer holds an err message to that limit, not to the larger one for indexes.
  big.err = std::string(kSmallMsgLen, 'e');
  auto tooBig = writeMsg(w, big);
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().text(), "message too large");
  EXPECT_TRUE(framesIn(*y).empty());
}
