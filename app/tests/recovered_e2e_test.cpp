// The recovered files page over the real core, with a second computer of
// the account played by tdxhost in a network namespace of its own: a file
// the other computer replaces leaves its old copy here, the page lists it,
// Show in File Manager points into the trash and Restore puts the copy back
// beside the new file and shows it there.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QQuickItem>

#include "app/tests/ui_fixture.h"
#include "tests/support/netns.h"
#include "tests/support/testutil.h"

namespace tdx::app {
namespace {

using namespace std::chrono_literals;

// Moves the calling thread, and every thread it starts from now on, into a namespace.
bool enter(const std::string& ns) {
  int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

std::optional<DeviceState> deviceState(const AppModel& m, const std::string& id) {
  for (const Device& d : m.snap().deviceList())
    if (d.id == id) return d.state;
  return std::nullopt;
}

TEST(RecoveredEndToEnd, ACopyReplacedByAnotherComputerShowsAndComesBack) {
  tdx::test::NetPair net;
  if (!net.why().empty()) GTEST_SKIP() << "network namespaces cannot be made here (" << net.why() << ")";
  tdx::test::TempDir root;
  auto a = tdx::test::seed(root, "Alpha", 0x11), b = tdx::test::seed(root, "Beta", 0x22);
  tdx::test::writePeers({a, b});
  tdx::test::Host other(std::string(TDX_BINARY_DIR) + "/tdxhost", net.b(), b.dir);
  ASSERT_TRUE(enter(net.a()));
  setenv("TDX_DATA", a.dir.c_str(), 1);

  test::UiApp app;
  AppModel& m = *app.model;
  QQuickWindow* w = app.window();
  ASSERT_FALSE(m.session().startError()) << *m.session().startError();
  ASSERT_TRUE(test::eventually([&] { return deviceState(m, b.id->id) == DeviceState::Lan; }, 120s))
      << tdx::test::readText(a.dir + "/tandrelle.log");

  const std::string here = root.sub("Alpha-sync"), there = root.sub("Beta-sync");
  tdx::test::writeText(here + "/plan.txt", "the plan as it was");
  ASSERT_TRUE(test::offMain([&] { return Core::send("add_folder", {{"path", here}}); }));
  std::string folderId;
  ASSERT_TRUE(test::eventually([&] {
    auto j = parseJson(other.call("snapshot"));
    if (j)
      for (const Json& f : jarr(jobj(*j, "result"), "available")) folderId = jstr(f, "id");
    return !folderId.empty();
  }, 120s));
  std::string join = other.call("join_folder id=" + folderId + " path=" + there + " mode=all");
  ASSERT_NE(join.find(R"("ok":true)"), std::string::npos) << join;
  ASSERT_TRUE(
      test::eventually([&] { return tdx::test::readText(there + "/plan.txt") == "the plan as it was"; }, 120s));

  // The other computer changes the file; this one takes the change and keeps its old copy.
  tdx::test::writeText(there + "/plan.txt", "the plan, changed elsewhere");
  // A modification time the index tells apart from the old one, without waiting for the clock.
  timespec later[2] = {{::time(nullptr) + 30, 0}, {::time(nullptr) + 30, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (there + "/plan.txt").c_str(), later, 0), 0);
  ASSERT_TRUE(test::eventually([&] { return tdx::test::readText(here + "/plan.txt") == "the plan, changed elsewhere"; },
                               120s));

  ASSERT_TRUE(ui::click(w, "Recovered Files"));
  QQuickItem* row = ui::waitFor(w, "recovered-plan.txt", 60000);
  ASSERT_TRUE(row) << ui::dump(w).toStdString();
  test::writeShots(w, "recovered-real");

  QQuickItem* menu = nullptr;
  for (QQuickItem* item : ui::findAll(w, "recoveredMenu"))
    if (row->isAncestorOf(item)) menu = item;
  ASSERT_TRUE(ui::choose(w, menu, "Show in File Manager"));
  ASSERT_EQ(app.files->revealed.size(), 1u);
  std::string inTrash = app.files->revealed[0];
  EXPECT_EQ(tdx::test::readText(inTrash), "the plan as it was");
  EXPECT_NE(inTrash.rfind(a.dir, 0), std::string::npos) << inTrash;  // inside the core's own data

  QQuickItem* restore = nullptr;
  for (QQuickItem* item : ui::findAll(w, "Restore"))
    if (row->isAncestorOf(item)) restore = item;
  ASSERT_TRUE(ui::click(restore));
  ASSERT_TRUE(test::eventually([&] { return app.files->revealed.size() == 2; }));
  std::string back = app.files->revealed[1];
  EXPECT_FALSE(m.session().alert()) << m.session().alert()->message.toStdString();
  // The place was taken by the new file: the copy comes back under a free name beside it.
  EXPECT_NE(back, here + "/plan.txt");
  EXPECT_EQ(back.substr(0, here.size() + 1), here + "/");
  EXPECT_EQ(tdx::test::readText(back), "the plan as it was");
  EXPECT_EQ(tdx::test::readText(here + "/plan.txt"), "the plan, changed elsewhere");
  EXPECT_TRUE(test::eventually([&] { return ui::waitFor(w, "recoveredEmpty", 100) != nullptr; }));
  other.stop();
  unsetenv("TDX_DATA");
}

}  // namespace
}  // namespace tdx::app
