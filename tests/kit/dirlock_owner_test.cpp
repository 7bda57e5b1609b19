// What one owner of a data directory rests on: its lock, a log that only its
// opener closes and that rotates while it runs, and errors that name a step once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/kit/dirlock.h"
#include "core/kit/error.h"
#include "core/kit/log.h"
#include "tests/support/testutil.h"

using namespace tdx;
namespace fs = std::filesystem;

TEST(DirLock, OneHolderAtATimeAndFreeAfterRelease) {
  test::TempDir d;
  auto first = DirLock::take(d.path(), "x.lock", "taken");
  ASSERT_TRUE(first) << first.error().text();
  // A second open of the file is what another process would hold.
  auto second = DirLock::take(d.path(), "x.lock", "taken");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "taken");
  first->release();
  EXPECT_TRUE(DirLock::take(d.path(), "x.lock", "taken"));
  auto missing = DirLock::take(d.sub("no/such"), "x.lock", "taken");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text(), "taken");
}

TEST(LogSink, OnlyTheOpenerClosesItsFileAndItRotatesWhileRunning) {
  test::TempDir d;
  auto open = [&](const std::string& name) {
    return ::open(d.sub(name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  };
  uint64_t first = logsink::toFile(open("a.log"));
  uint64_t second = logsink::toFile(open("b.log"));
  EXPECT_NE(first, second);
  logsink::closeAndDiscard(first);  // a close of the earlier core: the later file stays
  EXPECT_TRUE(logsink::hasFile());
  logLine("still here");
  EXPECT_NE(test::readText(d.sub("b.log")).find("still here"), std::string::npos);
  logsink::toStderr(first);
  EXPECT_TRUE(logsink::hasFile());
  logsink::closeAndDiscard(second);
  EXPECT_FALSE(logsink::hasFile());

  // Past 200 bytes the file moves to .old (replacing it) and a new one starts.
  std::string path = d.sub("r.log");
  test::writeText(path + ".old", "older");
  test::writeText(path, std::string(150, 'x') + "\n");
  uint64_t rotating = logsink::toFile(open("r.log"), path, 200);
  logLine("{}", std::string(40, 'y'));  // 151 + 67 bytes: over the limit
  logLine("after the turn");
  std::string old = test::readText(path + ".old");
  EXPECT_EQ(old.rfind(std::string(150, 'x'), 0), 0u);
  EXPECT_NE(old.find(std::string(40, 'y')), std::string::npos);
  std::string now = test::readText(path);
  EXPECT_NE(now.find("after the turn"), std::string::npos);
  EXPECT_EQ(now.find('x'), std::string::npos);
  for (int i = 0; i < 50; ++i) logLine("line {}", i);
  EXPECT_LE(fs::file_size(path), 200u + 64u);
  logsink::toStderr(rotating);
}

TEST(Error, AStepIsNamedOnceThroughWrapping) {
  Error cause("unexpected EOF", Kind::Closed);
  Error once = Error::wrap("transfer", cause);
  Error twice = Error::wrap("transfer", once);
  EXPECT_EQ(twice.text(), "transfer: unexpected EOF");
  EXPECT_TRUE(twice.is(Kind::Closed));
  EXPECT_TRUE(twice.is(cause));
  EXPECT_EQ(Error::wrap("a.txt", once).text(), "a.txt: transfer: unexpected EOF");
}
