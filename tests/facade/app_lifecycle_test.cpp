// Opening, calling, waiting and closing through the C functions.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bridge/bridge.h"
#include "cabi/tdx.h"
#include "core/facade/app.h"
#include "core/kit/dirlock.h"
#include "core/kit/json.h"
#include "core/kit/log.h"
#include "tests/support/testutil.h"
#include "tests/support/app_access.h"

using namespace tdx;

namespace {

// Copies the reply before freeing it, since the buffer belongs to the library. A null reply
// becomes an empty string.
std::string callText(const char* method, const char* params = "{}") {
  char* r = tdx_call(method, params);
  std::string s = r ? r : "";
  tdx_free(r);
  return s;
}

// An empty result means the core opened; anything else is a JSON error reply. By default no_listen
// is set, so the tests open no listening ports.
std::string openHandle(const std::string& dir, const char* opts = R"({"no_listen":true})") {
  char* r = tdx_open(dir.c_str(), opts);
  std::string s = r ? r : "";
  tdx_free(r);
  return s;
}

// Reads the ID from the file on disk instead of asking the core, so it also works after closing. A
// file that does not parse gives an empty string, which the length check of 16 would catch.
std::string configDeviceId(const std::string& dir) {
  auto j = parseJson(test::readText(dir + "/config.json"));
  return j ? jstr(*j, "device_id") : "";
}

}  // namespace

// Follows one data directory through open, calls, close and reopen. Replies are compared as whole
// strings, which also fixes their key order.
TEST(Lifecycle, OpenCreatesStateAndReopenKeepsTheDevice) {
  test::TempDir d;
  std::string dir = d.sub("data/nested");
  ASSERT_EQ(openHandle(dir), "");
  EXPECT_EQ(openHandle(dir, "{not json"), "");  // already open: nothing read, success
  EXPECT_EQ(callText("no_such_method"), R"({"error":"unknown method no_such_method","ok":false})");
  // Method names are matched with their case, so this one is unknown although sign_out exists.
  EXPECT_EQ(callText("Sign_Out"), R"({"error":"unknown method Sign_Out","ok":false})");
  EXPECT_EQ(callText("sign_out"), R"({"ok":true,"result":null})");
  tdx_close();
  EXPECT_EQ(callText("sign_out"), R"({"error":"not started","ok":false})");

  struct stat st{};
  ASSERT_EQ(stat((dir + "/device.key").c_str(), &st), 0);
  // The mask drops the file type bits; 0600 lets the owner alone read and write the key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string id = configDeviceId(dir);
  EXPECT_EQ(id.size(), 16u);
  EXPECT_NE(test::readText(dir + "/tandrelle.log").find("Tandrelle core started (" + dir + ")"), std::string::npos);

  ASSERT_EQ(openHandle(dir), "");
  tdx_close();
  // The ID must come from the saved state and not be made anew at each open.
  EXPECT_EQ(configDeviceId(dir), id);
}

TEST(Lifecycle, FailedOpenReportsClosesTheLogAndALaterOpenWorks) {
  test::TempDir d;
  test::writeText(d.sub("bad/device.key"), "plain1:???");
  std::string err = openHandle(d.sub("bad"));
  // rfind with position 0 tests for a prefix, as the rest of the message gives details that are
  // not fixed here.
  EXPECT_EQ(err.rfind(R"({"error":"the device key could not be read: )", 0), 0u) << err;
  EXPECT_FALSE(logsink::hasFile());
  // The unreadable key stays as it was. Writing a fresh one over it would give the device a new
  // identity and lose the old key for good.
  EXPECT_EQ(test::readText(d.sub("bad/device.key")), "plain1:???");
  EXPECT_EQ(callText("sign_out"), R"({"error":"not started","ok":false})");

  ASSERT_EQ(openHandle(d.sub("good")), "");
  EXPECT_TRUE(logsink::hasFile());
  tdx_close();
  EXPECT_FALSE(logsink::hasFile());
}

TEST(Lifecycle, LogRotatesOnlyAboveFourMiB) {
  test::TempDir d;
  struct Case { size_t size; bool rotated; };
  // 4194304 is 4 * 1024 * 1024, exactly the limit, and must stay; one byte more must rotate.
  for (auto c : {Case{4194304, false}, Case{4194305, true}}) {
    std::string dir = d.sub(std::to_string(c.size));
    test::writeText(dir + "/tandrelle.log", std::string(c.size, 'x'));
    test::writeText(dir + "/tandrelle.log.old", "older");
    ASSERT_EQ(openHandle(dir), "");
    tdx_close();
    std::string old = test::readText(dir + "/tandrelle.log.old");
    // At 4194305 bytes the full log replaces the five bytes of "older" and a short new log begins.
    // At 4194304 "older" stays and the log only grows, so neither comparison holds.
    EXPECT_EQ(old.size() == c.size, c.rotated) << c.size;
    EXPECT_EQ(test::readText(dir + "/tandrelle.log").size() < c.size, c.rotated) << c.size;
  }
}

TEST(Lifecycle, OldLogNamesMoveToTheCurrentOnes) {
  test::TempDir d;
  test::writeText(d.sub("tandex.log"), "old line\n");
  test::writeText(d.sub("tandex.log.old"), "older\n");
  ASSERT_EQ(openHandle(d.path()), "");
  tdx_close();
  // The old line has to come first: the moved log is appended to, not started over.
  EXPECT_EQ(test::readText(d.sub("tandrelle.log")).rfind("old line\n", 0), 0u);
  EXPECT_EQ(test::readText(d.sub("tandrelle.log.old")), "older\n");
}

TEST(Lifecycle, FaultInsideARequestBecomesItsErrorReply) {
  test::TempDir d;
  ASSERT_EQ(openHandle(d.path()), "");
  // The hook sees each method name before its dispatch and throws for this one, standing in for a
  // fault inside the handler.
  bridge::testing::setDispatchHook([](const std::string& m) {
    if (m == "sign_out") throw std::runtime_error("index out of range");
  });
  EXPECT_EQ(callText("sign_out"), R"({"error":"index out of range","ok":false})");
  // The hook is shared by the whole process, so it is cleared here; otherwise later calls and
  // tests would run into it.
  bridge::testing::setDispatchHook(nullptr);
  EXPECT_EQ(callText("sign_out"), R"({"ok":true,"result":null})");
  tdx_close();
  EXPECT_NE(test::readText(d.sub("tandrelle.log")).find("panic in sign_out: index out of range"), std::string::npos);
}

TEST(Lifecycle, AChangeWakesTheWaiter) {
  test::TempDir d;
  ASSERT_EQ(openHandle(d.path()), "");
  // Ends at the first 100 ms without news. Otherwise a leftover notice could satisfy the wait
  // below even if sign_out posted nothing.
  while (tdx_wait(100) == 1) {}  // drain the start-up notices
  EXPECT_EQ(callText("sign_out"), R"({"ok":true,"result":null})");  // posts changes
  // The change may be posted before this wait begins, so it has to be kept for the next waiter and
  // not be lost.
  EXPECT_EQ(tdx_wait(5000), 1);
  tdx_close();
  EXPECT_EQ(tdx_wait(10), 0);
}

// Callers and a waiter keep running while the core opens and closes under them. Each call must get
// a complete reply, be it a result or "not started".
TEST(Lifecycle, FiftyOpenCloseCyclesWithCallsFromOtherThreads) {
  test::TempDir d;
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t) {
    // t is captured by value, as the loop moves on while the thread runs; stop is shared by
    // reference.
    callers.emplace_back([&, t] {
      const char* methods[] = {"sign_out", "cancel_sign_in", "no_such_method"};
      while (!stop.load()) {
        std::string r = callText(methods[t]);
        EXPECT_TRUE(r.find("\"ok\":") != std::string::npos) << r;
      }
    });
  }
  callers.emplace_back([&] {
    while (!stop.load()) tdx_wait(5);
  });
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(openHandle(d.path()), "");
    tdx_close();
  }
  // Set before joining, or the callers would loop forever.
  stop.store(true);
  for (auto& t : callers) t.join();
}

// Which side wins depends on timing, so the race is repeated a hundred times.
TEST(Lifecycle, CloseRacingOpenNeverRunsTwoCores) {
  test::TempDir d;
  for (int round = 0; round < 100; ++round) {
    ASSERT_EQ(openHandle(d.path()), "");
    std::thread closer([] { tdx_close(); });
    // Either the core is still open (nothing to do) or the open waits for
    // the close and starts a core of its own once the first has stopped.
    EXPECT_EQ(openHandle(d.path()), "");
    // With the close finished, two outcomes are left: 0 cores if the second open found the first
    // still open, or 1 if it waited and started its own. The close below clears up after both.
    closer.join();
    EXPECT_LE(test::AppAccess::running(), 1);
    tdx_close();
  }
  EXPECT_EQ(test::AppAccess::running(), 0);
  // The peak catches a short overlap that the count after each round would miss.
  EXPECT_EQ(test::AppAccess::peakRunning(), 1);
}

TEST(Lifecycle, ADirectoryHeldByAnotherCoreIsRefusedUntouched) {
  test::TempDir d;
  std::string dir = d.sub("data");
  ASSERT_EQ(openHandle(dir), "");
  tdx_close();
  // Kept for comparison, so that even one line added by the refused open would show.
  std::string logBefore = test::readText(dir + "/tandrelle.log");
  // What a second process meets while the first holds the directory.
  auto held = DirLock::take(dir, "tandrelle.lock", "held");
  ASSERT_TRUE(held);
  auto reply = parseJson(openHandle(dir));
  ASSERT_TRUE(reply);
  EXPECT_EQ(jstr(*reply, "error"),
            "Another copy of Tandrelle is already using this data folder (" + dir + "). Quit it first.");
  // The refusal comes before the log is opened, as the log belongs to the core that holds the
  // directory.
  EXPECT_FALSE(logsink::hasFile());
  EXPECT_EQ(test::readText(dir + "/tandrelle.log"), logBefore);
  EXPECT_EQ(callText("sign_out"), R"({"error":"not started","ok":false})");
  // Once the lock is free the same directory opens normally, so the refusal left nothing behind.
  held->release();
  ASSERT_EQ(openHandle(dir), "");
  tdx_close();
}

TEST(Lifecycle, TheDataDirectoryIsPrivateToTheUser) {
  test::TempDir d;
  std::string dir = d.sub("new/data");
  ASSERT_EQ(openHandle(dir), "");
  tdx_close();
  struct stat st{};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Lifecycle, FailedSavesOfSignOutAndTheDefaultNameAreReported) {
  test::TempDir d;
  std::string dir = d.path();
  ASSERT_EQ(openHandle(dir), "");
  tdx_close();
  // The first open and close left a complete state file, of which just the name is changed here.
  auto cfg = parseJson(test::readText(dir + "/config.json"));
  ASSERT_TRUE(cfg);
  (*cfg)["name"] = "machine";  // a name the open's default replaces
  test::writeText(dir + "/config.json", dumpJson(*cfg));
  // A directory where the state file's temporary copy goes: every save fails.
  std::filesystem::create_directory(dir + "/config.json.tmp");

  // The open succeeds even though the default name cannot be saved. That failure goes to the log,
  // while sign_out returns its own to the caller.
  ASSERT_EQ(openHandle(dir, R"({"no_listen":true,"name":"Studio"})"), "");
  std::string out = callText("sign_out");
  EXPECT_NE(out.find(R"("ok":false)"), std::string::npos) << out;
  EXPECT_NE(out.find("config.json.tmp"), std::string::npos) << out;
  tdx_close();
  EXPECT_NE(test::readText(dir + "/tandrelle.log").find("could not save the device name: "), std::string::npos);

  std::filesystem::remove(dir + "/config.json.tmp");
  // The failed save left "machine" in the file, so this open replaces the name again and can now
  // store it.
  ASSERT_EQ(openHandle(dir, R"({"no_listen":true,"name":"Studio"})"), "");
  EXPECT_EQ(callText("sign_out"), R"({"ok":true,"result":null})");
  tdx_close();
  EXPECT_EQ(jstr(*parseJson(test::readText(dir + "/config.json")), "name"), "Studio");
}
