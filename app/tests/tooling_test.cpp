// The tooling switches and the registry of marked controls.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWindow>

#include "app/support/tooling.h"

namespace tdx::app {
namespace {

TEST(Switches, Parse) {
  std::map<std::string, std::string> env = {{"TDX_REC_TOKEN", "tok"}, {"TDX_REC_ADD", "/start"}};
  auto s = Switches::parse({"tandrelle", "--snapshot"}, env);
  EXPECT_FALSE(s.snapshotDir);
  s = Switches::parse({"tandrelle", "--record", "a.mov", "--record", "b.mov", "--snapshot", "/out"}, env);
  EXPECT_EQ(s.recordFile, "a.mov");
  EXPECT_EQ(s.snapshotDir, "/out");
  EXPECT_EQ(s.recordingToken(), "tok");
  EXPECT_EQ(s.addFolderStart(), "/start");
  s = Switches::parse({"tandrelle", "--record"}, env);
  EXPECT_FALSE(s.recording());
  EXPECT_FALSE(s.recordingToken());
  EXPECT_FALSE(s.addFolderStart());
}

TEST(RecordingTargets, FindsOnlyVisibleMarkedControls) {
  RecordingTargets off(false);
  QQuickWindow window;
  QQuickItem wide(window.contentItem()), narrow(window.contentItem());
  wide.setSize({40, 20});
  narrow.setSize({1, 20});
  off.mark(&wide, "Add Folder");
  EXPECT_EQ(off.size(), 0u);

  RecordingTargets on(true);
  on.mark(&wide, "Add Folder");
  on.mark(&narrow, "Collapsed");
  EXPECT_EQ(on.view("Add Folder"), nullptr);  // the window is hidden
  window.resize(200, 100);
  window.show();
  EXPECT_EQ(on.view("Add Folder"), &wide);
  EXPECT_EQ(on.view("Collapsed"), nullptr);
  on.mark(&narrow, "Add Folder");  // marked again: the last one wins
  EXPECT_EQ(on.view("Add Folder"), nullptr);
  {
    QQuickItem gone(window.contentItem());
    gone.setSize({40, 20});
    on.mark(&gone, "Gone");
  }
  EXPECT_EQ(on.view("Gone"), nullptr);
}

}  // namespace
}  // namespace tdx::app
