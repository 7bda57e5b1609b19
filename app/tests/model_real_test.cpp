// The state model against the real core: open, snapshot, add a folder and
// see its status arrive through the pump.
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include "app/model/app_model.h"
#include "app/tests/app_test_util.h"

namespace tdx::app {
namespace {

TEST(ModelRealCore, OpenSnapshotAddAFolderSeeItsStatus) {
  QTemporaryDir tmp;
  std::string folder = tmp.path().toStdString() + "/Photos";
  QDir().mkpath(QString::fromStdString(folder));
  QFile file(QString::fromStdString(folder + "/a.txt"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("hello");
  file.close();
  setenv("TDX_NO_LISTEN", "1", 1);
  // Set before the model exists, so that the core's data goes into the temporary folder and not
  // into the user's own.
  setenv("TDX_DATA", qPrintable(tmp.path() + "/data"), 1);

  AppModel model;
  ASSERT_TRUE(test::startNow(model));
  ASSERT_FALSE(model.session().startError()) << *model.session().startError();
  EXPECT_FALSE(model.snap().deviceId.empty());
  EXPECT_EQ(model.statusLine().toStdString(), "Not signed in");

  // The work and the completion refer to locals of this test, so the wait for done also keeps them
  // alive long enough.
  bool done = false;
  model.session().run(&model, [&] { return Core::send("add_folder", {{"path", folder}}); },
            [&] { done = true; });
  ASSERT_TRUE(test::eventually([&] { return done; }));
  EXPECT_FALSE(model.session().alert()) << model.session().alert()->message.toStdString();
  // The folder can be listed before its file is counted, so the wait is for both. The 5 bytes
  // expected below are the "hello" written above.
  ASSERT_TRUE(test::eventually([&] {
    auto& list = model.snap().folderList();
    return list.size() == 1 && list[0].files == 1;
  }));
  const Folder& f = model.snap().folderList()[0];
  EXPECT_EQ(f.path, folder);
  EXPECT_FALSE(f.status.empty());
  EXPECT_EQ(FolderList::detailOf(f), "1 file · 5 bytes");

  // Stopped first, so the pump no longer runs when the environment changes and the temporary
  // folder is deleted.
  model.session().stop();
  EXPECT_FALSE(model.session().pumpRunning());
  unsetenv("TDX_NO_LISTEN");
  unsetenv("TDX_DATA");
}

}  // namespace
}  // namespace tdx::app
