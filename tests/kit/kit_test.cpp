/*
 * Checks the program's basic parts through their public calls: close signals, one-value slots,
 * timers, contexts, task groups, JSON and UTF-8 helpers, file functions, byte streams, error
 * chains and counted budgets. Each test makes its own objects and temporary folders, so no test
 * needs another to have run first. Where a wait or wake-up matters, a second thread closes,
 * cancels or moves a deadline while the test thread or a helper blocks, and is joined before the
 * locals it refers to go away. Short real sleeps make the wanted interleaving likely, while the
 * assertions also hold if a thread starts late.
 */
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "core/kit/bufio.h"
#include "core/kit/budget.h"
#include "core/kit/context.h"
#include "core/kit/fsx.h"
#include "core/kit/json.h"
#include "core/kit/slot.h"
#include "core/kit/stream.h"
#include "core/kit/task.h"
#include "core/kit/timer.h"
#include "core/kit/utf8.h"
#include "tests/support/testutil.h"

using namespace tdx;

TEST(Signal, ClosesOnceAndRunsCallbacks) {
  Signal s;
  int runs = 0;
  s.onClose([&] { ++runs; });
  EXPECT_FALSE(s.waitFor(1ms));
  // The return value tells the call that did the closing from a later one, so one caller can claim
  // the close.
  EXPECT_TRUE(s.close());
  EXPECT_FALSE(s.close());
  EXPECT_EQ(runs, 1);
  s.onClose([&] { ++runs; });  // already closed: runs at once
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(s.waitFor(0ms));
}

// A callback that close() runs on another thread has finished when
// removeOnClose returns, so its owner may go right after.
TEST(Signal, RemoveOnCloseWaitsForARunningCallback) {
  Signal s;
  std::atomic<bool> inside{false}, done{false};
  int key = s.onClose([&] {
    // Set before the sleep, so that removeOnClose is called while the callback still has about 50
    // ms to run. If it returned without waiting, done would still be false at the check.
    inside = true;
    std::this_thread::sleep_for(50ms);
    done = true;
  });
  std::thread closer([&] { s.close(); });
  while (!inside) std::this_thread::yield();
  s.removeOnClose(key);
  EXPECT_TRUE(done);
  closer.join();
  // From inside a callback it does not wait for itself.
  Signal t;
  // Declared before the callback is registered because the lambda refers to it; it has its key by
  // the time close() runs the lambda. A removal that waited for its own callback would hang here.
  int self = 0;
  self = t.onClose([&] { t.removeOnClose(self); });
  t.close();
}

TEST(Slot, PostDropsWhileFullAndTakeWakesOnStop) {
  Slot<int> q;
  EXPECT_TRUE(q.post(1));
  EXPECT_FALSE(q.post(2));
  EXPECT_EQ(q.tryTake(), 1);
  EXPECT_FALSE(q.tryTake().has_value());
  // Unlike post, replace succeeds on a full slot by overwriting: 3 goes in, 4 takes its place, and
  // the take yields 4.
  q.replace(3);
  q.replace(4);
  EXPECT_EQ(q.takeFor(1s), 4);

  Signal stop;
  // The close may land before or during the wait. Both must end the take with no value, long
  // before its hour is over.
  std::thread t([&] { stop.close(); });
  EXPECT_FALSE(q.takeFor(1h, &stop).has_value());
  t.join();
}

TEST(Timer, FakeClockDrivesOneShotAndPeriodic) {
  FakeClock clock;
  TimerService svc(clock);
  std::atomic<int> once{0}, periodic{0};
  svc.after(10s, [&] { ++once; });
  auto id = svc.every(1s, [&] { ++periodic; });
  // Real time passes here but the fake clock stands still, so a one-shot that fired would be
  // following the wrong clock.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(once.load(), 0);
  clock.advance(10s);
  // The callbacks run on another thread, so the test polls for up to about 200 ms of real time
  // after the jump.
  for (int i = 0; i < 200 && once.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(once.load(), 1);
  // A single 10 s jump covers ten periods, but how many calls that makes is left open; one is
  // enough.
  EXPECT_GE(periodic.load(), 1);
  svc.cancel(id);
  // Read after the cancel, so ticks that came earlier are already counted and five more seconds
  // must add none.
  int seen = periodic.load();
  clock.advance(5s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(periodic.load(), seen);
}

TEST(Context, CancelReachesChildrenAndDeadlineExpires) {
  Context root;
  Context child = root.withCancel();
  // The hour is far off, so when the root is cancelled two levels up, the grandchild's reason must
  // be Cancelled and not Timeout.
  Context grand = child.withTimeout(1h);
  bool called = false;
  grand.onCancel([&] { called = true; });
  root.cancel();
  EXPECT_TRUE(grand.done());
  // Checked with no wait in between: cancel() has to have run the callback by the time it returns.
  EXPECT_TRUE(called);
  EXPECT_TRUE(grand.err().is(Kind::Cancelled));

  Context timed = Context::background().withTimeout(20ms);
  EXPECT_TRUE(timed.waitFor(5s));
  EXPECT_TRUE(timed.err().is(Kind::Timeout));
  EXPECT_EQ(timed.err().text(), "context deadline exceeded");

  // A wait that ends at the deadline may come before the deadline's timer
  // has run: the context is already over, with its reason.
  Context past = Context::background().withTimeout(-1ms);
  EXPECT_TRUE(past.err().is(Kind::Timeout));
  EXPECT_TRUE(past.done());
}

TEST(TaskGroup, JoinAllWaitsForTasksStartedMeanwhile) {
  std::atomic<int> n{0};
  TaskGroup g;
  g.spawn("outer", [&] {
    std::this_thread::sleep_for(5ms);
    // Spawned about 5 ms in, when joinAll is probably waiting already. A join that covered just
    // the tasks present at its start could return with n at 1.
    g.spawn("inner", [&] { ++n; });
    ++n;
  });
  g.joinAll();
  EXPECT_EQ(n.load(), 2);
  g.spawn("throws", [] { throw std::runtime_error("boom"); });
  g.joinAll();  // the fault is logged, not propagated
}

TEST(Json, CaseInsensitiveReadsAndTolerantTypes) {
  auto j = parseJson(R"({"Name":"x","name2":5,"FLAG":true,"n":"7","list":{}})");
  ASSERT_TRUE(j);
  EXPECT_EQ(jstr(*j, "name"), "x");
  EXPECT_EQ(jstr(*j, "name2"), "");  // wrong type reads as empty
  EXPECT_TRUE(jbool(*j, "flag"));
  // The text "7" is not converted: a value of the wrong type reads as 0, as a missing one would.
  EXPECT_EQ(jint(*j, "n"), 0);
  // Numbers beyond the integer range saturate instead of wrapping at random.
  auto big = parseJson(R"({"up":1e300,"down":-1e300,"frac":-2.75})");
  ASSERT_TRUE(big);
  // Converting a double outside the integer's range is undefined in C++, so the reader has to
  // clamp before it casts.
  EXPECT_EQ(jint(*big, "up"), INT64_MAX);
  EXPECT_EQ(jint(*big, "down"), INT64_MIN);
  // The fraction is cut towards zero: -2.75 gives -2, where rounding down would give -3.
  EXPECT_EQ(jint(*big, "frac"), -2);
  EXPECT_TRUE(jarr(*j, "list").empty());
  EXPECT_TRUE(jobj(*j, "missing").empty());
  EXPECT_FALSE(parseJson("{"));

  Json o = Json::object();
  // Inserted as b, then a, and expected in that order: the object keeps insertion order and does
  // not sort its keys.
  o["b"] = 1;
  o["a"] = std::string("bad\xff");
  // putStr leaves out an empty string and putBool leaves out false, so neither key shows up in the
  // dump.
  putStr(o, "empty", "");
  putBool(o, "no", false);
  EXPECT_EQ(dumpJson(o), "{\"b\":1,\"a\":\"bad\xEF\xBF\xBD\"}");
}

TEST(Utf8, ValidityAndRepair) {
  EXPECT_TRUE(validUtf8("h\xC3\xA9llo"));
  EXPECT_FALSE(validUtf8("a\xC3"));
  EXPECT_FALSE(validUtf8("\xED\xA0\x80"));  // surrogate
  // The literal is split because a hex escape takes in every hex digit after it, and b is one. The
  // stray byte becomes U+FFFD, three bytes long.
  EXPECT_EQ(fixUtf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(Fsx, StateFileRuleAndSafeRel) {
  test::TempDir d;
  // Neither a nor a/b exists yet, so the write has to make the parent folders too.
  std::string p = d.sub("a/b/state.json");
  ASSERT_TRUE(writeStateFile(p, "one"));
  ASSERT_TRUE(writeStateFile(p, "two"));
  EXPECT_EQ(test::readText(p), "two");
  // No temporary file may be left beside the target after a successful write.
  EXPECT_NE(access((p + ".tmp").c_str(), F_OK), 0);
  struct stat st{};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(readFile(d.sub("none")).error().is(Kind::NotFound));

  ASSERT_TRUE(writeStateFile(d.sub("x"), "1"));
  ASSERT_TRUE(writeStateFile(d.sub("y"), "2"));
  EXPECT_TRUE(renameNoReplace(d.sub("x"), d.sub("y")).error().is(Kind::Exists));

  struct Case { const char* rel; bool ok; };
  // Accepted paths are relative, valid UTF-8 and made of plain names joined by single slashes.
  // Empty, "." and ".." parts, a leading or trailing slash, a backslash and a colon are each
  // refused.
  for (auto c : {Case{"a", true}, Case{"a/b.txt", true}, Case{"", false}, Case{"/a", false},
                 Case{"a//b", false}, Case{"a/./b", false}, Case{"../a", false}, Case{"a\\b", false},
                 Case{"c:d", false}, Case{"a/", false}, Case{"bad\xff", false}})
    EXPECT_EQ(safeRel(c.rel), c.ok) << c.rel;
}

// A bounded read of a folder others can write to: the limit holds, and a
// link, a pipe nobody writes to or a directory is refused without waiting.
TEST(Fsx, BoundedRegularReadTakesOnlyAFile) {
  test::TempDir d;
  ASSERT_TRUE(writeStateFile(d.sub("f"), "0123456789"));
  // The limit cuts the text without an error: 4 of the 10 bytes come back.
  auto head = readFile(d.sub("f"), ReadLimits{.bytes = 4, .regularOnly = true});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->text, "0123");
  EXPECT_EQ(readFile(d.sub("f"), ReadLimits{.bytes = 100})->text, "0123456789");

  // The link points to a regular file, so a refusal can come only from the link itself and not
  // from its target.
  ASSERT_EQ(symlink(d.sub("f").c_str(), d.sub("link").c_str()), 0);
  // A plain open of a pipe for reading blocks until a writer comes, so a reader without a guard
  // would hang the test.
  ASSERT_EQ(mkfifo(d.sub("pipe").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(d.sub("dir").c_str(), 0755), 0);
  for (const char* name : {"link", "pipe", "dir"}) {
    auto r = readFile(d.sub(name), ReadLimits{.bytes = 100, .regularOnly = true});
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().is(Kind::NotRegular)) << name << ": " << r.error().text();
  }
  auto gone = readFile(d.sub("none"), ReadLimits{.regularOnly = true});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(Kind::NotFound));
  EXPECT_FALSE(gone.error().is(Kind::NotRegular));
  // Without the rule a link is followed, as the state files' readers expect.
  EXPECT_EQ(readFile(d.sub("link")).value_or(""), "0123456789");
}

TEST(Fsx, OpenParentBeneathRefusesLinks) {
  test::TempDir d, outside;
  mkdir(d.sub("root").c_str(), 0755);
  // The link leads to a real folder outside the root; following it would let a caller create files
  // there.
  symlink(outside.path().c_str(), d.sub("root/link").c_str());
  std::string leaf;
  EXPECT_FALSE(openParentBeneath(d.sub("root"), "link/file", &leaf, true));
  // With the last argument true, missing folders are made on the way. The result is a descriptor
  // for the parent, and the final name comes back in leaf without being created.
  auto fd = openParentBeneath(d.sub("root"), "new/dir/file", &leaf, true);
  ASSERT_TRUE(fd);
  EXPECT_EQ(leaf, "file");
  struct stat st{};
  EXPECT_EQ(stat(d.sub("root/new/dir").c_str(), &st), 0);
}

TEST(Stream, PipesCarryBytesAndHonourDeadlinesAndClose) {
  auto check = [](Stream& a, Stream& b) {
    ASSERT_TRUE(a.write("hello", 5));
    char buf[5];
    ASSERT_TRUE(readFull(b, buf, 5));
    EXPECT_EQ(std::string(buf, 5), "hello");
    b.setReadDeadline(std::chrono::steady_clock::now() + 20ms);
    auto r = b.read(buf, 5);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(Kind::Timeout));
    // With the deadline gone, the next read can end only through the close.
    b.setReadDeadline(kNoDeadline);
    std::thread t([&] { std::this_thread::sleep_for(10ms); b.close(); });
    EXPECT_FALSE(b.read(buf, 5));
    t.join();
  };
  auto [m1, m2] = memPipe();
  check(*m1, *m2);
  auto [s1, s2] = socketPair();
  check(*s1, *s2);
}

TEST(Stream, BlockedReadAfterADeadlineChangeSleeps) {
  auto [a, b] = socketPair();
  b->setReadDeadline(std::chrono::steady_clock::now() + 1h);
  // The nearer deadline must replace the hour set just before; otherwise the read below would
  // block for that hour.
  b->setReadDeadline(std::chrono::steady_clock::now() + 300ms);
  timespec t0{}, t1{};
  // This clock counts the CPU time of this thread alone. Sleeping through 300 ms costs almost
  // nothing, while spinning would cost close to 300 ms and break the limit of 100.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
  char c;
  EXPECT_FALSE(b->read(&c, 1));
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
  // The nanosecond difference may be negative and the sum still comes out right: from 1.9 s to 2.1
  // s is 1000 - 800 = 200 ms.
  double cpuMs = double(t1.tv_sec - t0.tv_sec) * 1e3 + double(t1.tv_nsec - t0.tv_nsec) / 1e6;
  EXPECT_LT(cpuMs, 100.0) << "a blocked read spun instead of waiting";
}

TEST(Error, NamedErrorsAreFoundThroughTheChainByKind) {
  const Error base("the folder is no longer synced", Kind::Unsynced);
  // withCause replaces the text and keeps the cause for matching, while wrap puts the step's name
  // before the text and can add a kind of its own.
  Error refined = Error::withCause("a detail (\"x\" is on disk)", base);
  Error wrapped = Error::wrap("transfer", refined, Kind::Transfer);
  EXPECT_TRUE(wrapped.is(base));
  EXPECT_TRUE(wrapped.is(Kind::Transfer));
  EXPECT_TRUE(refined.is(base));
  EXPECT_FALSE(refined.is(Kind::Transfer));
  EXPECT_EQ(refined.text(), "a detail (\"x\" is on disk)");
  EXPECT_EQ(wrapped.text(), "transfer: a detail (\"x\" is on disk)");
  // The sentence identifies nothing: only the kind does.
  EXPECT_FALSE(Error("the folder is no longer synced", Kind::NotFound).is(base));
  EXPECT_FALSE(Error("the folder is no longer synced").is(base));
  // Matching goes one way: the refined error is found to be its cause, but the cause is not the
  // refined error.
  EXPECT_FALSE(base.is(refined));
}

TEST(Json, LargeSortedObjectsAndStreamedPieces) {
  for (std::string s : {"plain/path.txt", "quote\"back\\slash", "tab\tnew\nline", "\x7f", "é", "bad\xff", ""}) {
    std::string out;
    appendJsonString(out, s);
    // Text appended piece by piece must equal the tree's dump byte for byte, escapes and repaired
    // bytes included, so the two ways of writing can be mixed.
    EXPECT_EQ(out, dumpJson(Json(s))) << s;
  }
  std::string n;
  // The smallest integer has no positive counterpart in 64 bits, so a writer that simply negated
  // it would overflow.
  appendJsonInt(n, INT64_MIN);
  EXPECT_EQ(n, dumpJson(Json(INT64_MIN)));
  auto j = parseSortedJson(R"({"Files":{"z":{"S":5}},"gen":7})");
  ASSERT_TRUE(j);
  EXPECT_EQ(jint(*j, "GEN"), 7);
  EXPECT_EQ(jint(jobj(*j, "files")["z"], "s"), 5);
  EXPECT_FALSE(parseSortedJson("{"));
}

TEST(Fsx, CleanPathIsLexical) {
  struct Case { const char* in; const char* out; };
  // Only the text is worked on, so links on disk play no part. In "/a/./b/../c" the dot goes and
  // ".." removes b, giving "/a/c". A ".." with nothing left to remove stays in a relative path and
  // disappears at the root.
  for (auto c : {Case{"", "."}, Case{"/", "/"}, Case{"//a//b/", "/a/b"}, Case{"/a/./b/../c", "/a/c"},
                 Case{"/..", "/"}, Case{"a/../..", ".."}, Case{"Documents", "Documents"}})
    EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

TEST(Fsx, OpenParentBeneathTellsALinkFromAFile) {
  test::TempDir d;
  mkdir(d.sub("root").c_str(), 0755);
  symlink("/tmp", d.sub("root/link").c_str());
  test::writeText(d.sub("root/file"), "x");
  std::string leaf;
  auto viaLink = openParentBeneath(d.sub("root"), "link/x", &leaf);
  ASSERT_FALSE(viaLink);
  // The two codes let a caller tell a link in the path from a plain file standing where a folder
  // is needed.
  EXPECT_EQ(viaLink.error().code(), ELOOP);
  auto viaFile = openParentBeneath(d.sub("root"), "file/x", &leaf);
  ASSERT_FALSE(viaFile);
  EXPECT_EQ(viaFile.error().code(), ENOTDIR);
}

TEST(Utf8, QuoteTextEscapes) {
  EXPECT_EQ(quoteText("Readme"), "\"Readme\"");
  EXPECT_EQ(quoteText("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quoteText("tab\there\n"), "\"tab\\there\\n\"");
  EXPECT_EQ(quoteText("bad\xff"), "\"bad\\xff\"");
  EXPECT_EQ(quoteText("\x01 \xc2\x85"), "\"\\x01 \\u0085\"");
  EXPECT_EQ(quoteText("Fotos é 写真"), "\"Fotos é 写真\"");
}

TEST(Stream, BufferedReaderAndWriterKeepBytesInOrderAndWritesFailForGood) {
  auto [a, b] = memPipe();
  BufWriter w(*a, 8);
  ASSERT_TRUE(w.write("abc", 3));
  b->setReadDeadline(std::chrono::steady_clock::now() + 20ms);
  char c;
  EXPECT_FALSE(b->read(&c, 1));  // held until flushed
  b->setReadDeadline(kNoDeadline);
  // 3 held bytes and 7 new ones make 10: eight go out and "ij" waits for the flush.
  ASSERT_TRUE(w.write("defghij", 7));  // fills the buffer: "abcdefgh" goes out
  ASSERT_TRUE(w.flush());
  std::string big(20, 'z');
  ASSERT_TRUE(w.write(big.data(), big.size()));  // larger than the buffer: straight through
  BufReader r(*b, 4);
  std::string got(30, '\0');
  ASSERT_TRUE(readFull(r, got.data(), 2));
  // Asked for 2 bytes, the reader fetched its full 4 and keeps the other 2. The next read must
  // hand those out before it touches the stream, or the order breaks.
  EXPECT_EQ(r.buffered(), 2u);
  ASSERT_TRUE(readFull(r, got.data() + 2, 28));
  EXPECT_EQ(got, "abcdefghij" + big);

  a->close();
  // The closed pipe may show up in the write or not until the flush, so either failure is
  // accepted.
  EXPECT_FALSE(w.write("x", 1) && w.flush());
  auto again = w.write("y", 1);
  EXPECT_FALSE(again);  // a failed writer stays failed
  // Zero bytes is a successful read at the end of the stream. The fallback of 9 keeps an error
  // from passing for it.
  EXPECT_EQ(r.read(&c, 1).value_or(9), 0u);
}

TEST(Budget, OnlyTheFirstRefusalOfARunIsNews) {
  Budget b({1, 1});
  auto held = b.take("a");
  ASSERT_TRUE(held);
  std::vector<bool> news;
  // The refusals alternate between two keys yet give one piece of news, so a run belongs to the
  // whole budget and not to a key.
  for (int i = 0; i < 300; ++i) news.push_back(b.take(i % 2 ? "a" : "b").firstRefusal());
  EXPECT_EQ(std::count(news.begin(), news.end(), true), 1);
  EXPECT_TRUE(news.front());
  held.release();
  auto again = b.take("b");  // a unit handed out starts a new run
  ASSERT_TRUE(again);
  EXPECT_FALSE(again.firstRefusal());
  EXPECT_TRUE(b.take("a").firstRefusal());
  EXPECT_FALSE(b.take("a").firstRefusal());
}

TEST(Json, DeepNestingIsRefusedWhileParsingAndRawMembersKeepTheirText) {
  // Wraps a 1 in n opening and closing pieces, so n is the depth. The limit is 64, as the error
  // text says: 64 arrays parse and 65 do not.
  auto nest = [](size_t n, const std::string& open, const std::string& close) {
    std::string t;
    for (size_t i = 0; i < n; ++i) t += open;
    t += "1";
    for (size_t i = 0; i < n; ++i) t += close;
    return t;
  };
  struct Case { std::string text; bool ok; };
  const Case cases[] = {
      {nest(kMaxJsonDepth, "[", "]"), true},
      {nest(kMaxJsonDepth + 1, "[", "]"), false},
      {nest(kMaxJsonDepth - 1, R"({"a":)", "}"), true},
      {R"({"t":"signal","data":)" + nest(100000, "[", "]") + "}", false},  // 195 KiB, as a hostile service sends
      {nest(100000, R"({"":)", "}"), false},
      {R"(["[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["])", true},  // brackets in a string
  };
  for (const Case& c : cases) {
    // Some inputs are hundreds of kilobytes long, so a failure shows just their first 40
    // characters.
    SCOPED_TRACE(c.text.substr(0, 40));
    auto j = parseJson(c.text);
    auto s = parseSortedJson(c.text);
    EXPECT_EQ(bool(j), c.ok);
    EXPECT_EQ(bool(s), c.ok);
    if (!c.ok) {
      EXPECT_EQ(j.error().text(), "invalid JSON: nested more than 64 levels deep");
    }
  }
  EXPECT_EQ(parseJson("{} x").error().text(), "invalid JSON");

  // The member found as jfind finds it, as it stands in the text.
  const std::string text = R"( {"t":"x", "Data" : [1, 2, {"a":"]}\""}] ,"q":  3 , "data":{"z" : 1}, "s\u0074":null} )";
  auto j = parseJson(text);
  ASSERT_TRUE(j);
  struct Raw { const char* key; std::optional<std::string> want; };
  const Raw raws[] = {
      {"data", R"({"z" : 1})"}, {"DATA", R"([1, 2, {"a":"]}\""}])"}, {"Q", "3"}, {"st", "null"}, {"none", std::nullopt},
  };
  for (const Raw& r : raws) {
    auto got = jrawMember(*j, text, r.key);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, r.want) << r.key;
  }
  const std::string twice = R"({"d":[1],"d":[2, 3]})";  // the last value counts, as in the tree
  EXPECT_EQ(jrawMember(*parseJson(twice), twice, "d").value_or(""), "[2, 3]");
}

TEST(Budget, CapsInTotalAndPerKeyAndTokensGiveTheirUnitBack) {
  Budget b({3, 2});
  struct Step { const char* key; bool granted; size_t total; };
  std::vector<Budget::Token> held;
  // total is the number in use after the step; a refused take must leave it unchanged.
  const Step steps[] = {
      {"10.0.0.1", true, 1}, {"10.0.0.1", true, 2}, {"10.0.0.1", false, 2},  // the key's cap
      {"10.0.0.2", true, 3}, {"10.0.0.3", false, 3},                         // the total cap
  };
  for (const Step& s : steps) {
    auto t = b.take(s.key);
    EXPECT_EQ(bool(t), s.granted) << s.key << " at " << s.total;
    // A granted token has to be kept, since one destroyed at the end of the loop body would give
    // its unit back.
    if (t) held.push_back(std::move(t));
    EXPECT_EQ(b.inUse(), s.total);
  }
  EXPECT_EQ(b.inUse("10.0.0.1"), 2u);
  held.front().release();  // early, by hand
  EXPECT_EQ(b.inUse("10.0.0.1"), 1u);
  held.front().release();  // a second release is nothing
  // The release brought the total from 3 to 2, so the key refused earlier now fits and the total
  // is 3 again.
  auto again = b.take("10.0.0.3");
  ASSERT_TRUE(again);
  // The move hands over the unit: the source turns false and the total stays at 3, neither given
  // back nor counted twice.
  Budget::Token moved = std::move(again);
  EXPECT_FALSE(again);
  EXPECT_EQ(b.inUse(), 3u);
  held.clear();
  // held contained one emptied token and two live ones, so clearing it takes 3 down to 1, the unit
  // that moved still owns.
  EXPECT_EQ(b.inUse(), 1u);
  EXPECT_EQ(b.inUse("10.0.0.1"), 0u);

  // A token may outlive its budget.
  Budget::Token late;
  {
    Budget gone({1, 1});
    // The budget is destroyed at the closing brace while this token still holds a unit, so the
    // later release must not depend on the Budget object.
    late = gone.take("k");
    ASSERT_TRUE(late);
  }
  late.release();

  // Many threads taking and dropping at once never pass the caps.
  Budget shared({8, 3});
  std::atomic<size_t> worst{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      for (int k = 0; k < 2000; ++k) {
        auto t = shared.take(i % 2 ? "odd" : "even");
        size_t n = shared.inUse();
        size_t w = worst.load();
        // Raises worst to n unless another thread has stored more. A failed exchange reloads w, so
        // the loop ends once n is no longer larger.
        while (n > w && !worst.compare_exchange_weak(w, n)) {}
        EXPECT_LE(shared.inUse(i % 2 ? "odd" : "even"), 3u);
      }
    });
  for (auto& t : ts) t.join();
  // Eight threads share two keys capped at 3 each, so 6 is the most that can be held and the total
  // cap of 8 is not reached.
  EXPECT_LE(worst.load(), 6u);
  EXPECT_EQ(shared.inUse(), 0u);
}

TEST(Stream, ASocketStreamHoldsOneDescriptorAndCloseStillWakesBlockedCalls) {
  auto openFds = [] {
    size_t n = 0;
    // The count includes the dot entries and the descriptor of this listing itself. They are the
    // same in both counts, so the difference leaves them out.
    if (DIR* d = ::opendir("/proc/self/fd")) {
      while (::readdir(d)) ++n;
      ::closedir(d);
    }
    return n;
  };
  size_t before = openFds();
  std::vector<std::pair<std::unique_ptr<FdStream>, std::unique_ptr<FdStream>>> pairs;
  for (int i = 0; i < 20; ++i) pairs.push_back(socketPair());
  EXPECT_EQ(openFds() - before, 40u) << "one descriptor per stream";

  // A blocked read and a write blocked on full buffers both return on close.
  // They use two pairs: a reader on the writer's own pair would get its bytes.
  auto& b = pairs[0].second;
  auto& a = pairs[1].first;
  std::thread reader([&] { char c; EXPECT_FALSE(b->read(&c, 1)); });
  std::thread writer([&] {
    // 8 MiB is meant to be more than the socket buffers take, so with nobody reading the write
    // cannot finish.
    std::string big(8 << 20, 'x');
    EXPECT_FALSE(a->write(big.data(), big.size()));
  });
  std::this_thread::sleep_for(50ms);  // both are blocked by now (a slower start only skips the wait)
  // The other ends stay open in pairs, so the blocked calls must be woken by the close of their
  // own stream and not by a peer hanging up.
  b->close();
  a->close();
  reader.join();
  writer.join();

  // A deadline moved by another thread reaches a read already waiting.
  auto& [c, d] = pairs.back();
  std::atomic<bool> gaveUp{false};
  std::thread waiter([&] {
    char x;
    auto r = d->read(&x, 1);
    // Just a timeout counts; a read that failed for another reason would leave the flag false.
    gaveUp = !r && r.error().is(Kind::Timeout);
  });
  std::this_thread::sleep_for(20ms);
  // The read began with no deadline, so setting one must wake it to take up the new limit;
  // otherwise the join would hang.
  d->setReadDeadline(std::chrono::steady_clock::now() + 10ms);
  waiter.join();
  EXPECT_TRUE(gaveUp.load());
  (void)c;
}
