// The spinners' shared turn.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "app/support/turning.h"
#include "app/tests/app_test_util.h"

namespace tdx::app {
namespace {

TEST(Turning, SpinnersShowTheSameQuarterAndOneThatStopsNoLongerSteps) {
  Turning first, second;
  QSignalSpy firstSteps(&first, &Turning::quarterChanged), secondSteps(&second, &Turning::quarterChanged);
  first.setRunning(true);
  ASSERT_TRUE(test::eventually([&] { return firstSteps.count() >= 2; }));
  // One that starts late shows the quarter the other shows, and then steps with it.
  second.setRunning(true);
  EXPECT_EQ(second.quarter(), first.quarter());
  const int joined = secondSteps.count();
  ASSERT_TRUE(test::eventually([&] { return secondSteps.count() >= joined + 2; }));
  EXPECT_EQ(second.quarter(), first.quarter());

  first.setRunning(false);
  const int stopped = firstSteps.count();
  const int before = secondSteps.count();
  ASSERT_TRUE(test::eventually([&] { return secondSteps.count() >= before + 2; }));
  EXPECT_EQ(firstSteps.count(), stopped);
  second.setRunning(false);
}

}  // namespace
}  // namespace tdx::app
