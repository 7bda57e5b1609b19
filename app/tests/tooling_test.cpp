// The tooling switches.
#include <gtest/gtest.h>

#include "app/support/tooling.h"

namespace tdx::app {
namespace {

TEST(Switches, Parse) {
  std::map<std::string, std::string> env = {{"TDX_REC_TOKEN", "tok"}, {"TDX_REC_ADD", "/start"}};
  // With no folder after it, the switch counts as not given.
  auto s = Switches::parse({"tandrelle", "--snapshot"}, env);
  EXPECT_FALSE(s.snapshotDir);
  // When a switch is repeated the first value stays: a.mov, not b.mov.
  s = Switches::parse({"tandrelle", "--record", "a.mov", "--record", "b.mov", "--snapshot", "/out"}, env);
  EXPECT_EQ(s.recordFile, "a.mov");
  EXPECT_EQ(s.snapshotDir, "/out");
  EXPECT_EQ(s.recordingToken(), "tok");
  EXPECT_EQ(s.addFolderStart(), "/start");
  // The environment still holds both values, but they are given out only while a movie file is
  // set.
  s = Switches::parse({"tandrelle", "--record"}, env);
  EXPECT_FALSE(s.recording());
  EXPECT_FALSE(s.recordingToken());
  EXPECT_FALSE(s.addFolderStart());
}

}  // namespace
}  // namespace tdx::app
