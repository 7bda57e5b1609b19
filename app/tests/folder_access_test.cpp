// Folder grants, confined (APP_SANDBOX_CONTAINER_ID set) and not.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QSettings>
#include <QTemporaryDir>

#include "app/support/folder_access.h"

namespace tdx::app {
namespace {

namespace FA = FolderAccess;

// Checks how folder grants are matched, stored, restored and pruned, both through FolderAccess and
// by reading the stored map of folder path to bookmark bytes directly. A grant exists twice:
// active in the process and saved in QSettings. Calling resetForTesting() and then restoreAll()
// therefore plays a new launch, since the first drops the active grants and the second rebuilds
// them from the saved ones. Tests outside the fixture run unconfined, where nothing may be saved.
QVariantMap saved() { return QSettings().value("folderBookmarks").toMap(); }

// A confined run whose process home is a container inside a temporary real
// home; HOME is put back afterwards.
class Confined : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be read before HOME is overwritten below, or TearDown would put the container back as
    // the home.
    oldHome_ = getenv("HOME");
    QSettings().remove("folderBookmarks");
    setenv("APP_SANDBOX_CONTAINER_ID", "", 1);
    setenv("HOME", qPrintable(root_.path() + "/container"), 1);
    QDir(root_.path()).mkpath("container");
    // Comes last so that FolderAccess starts over with the environment set above.
    FA::resetForTesting();
  }
  void TearDown() override {
    unsetenv("APP_SANDBOX_CONTAINER_ID");
    setenv("HOME", oldHome_.c_str(), 1);
    // The reset follows the restored environment, so a later unconfined test does not inherit the
    // confined state.
    FA::resetForTesting();
    QSettings().remove("folderBookmarks");
  }
  // Makes the folder if it is missing, so a call after a rename puts a new folder at the old path.
  std::string dir(const char* name) {
    QDir(root_.path()).mkpath(name);
    return (root_.path() + "/" + name).toStdString();
  }
  QTemporaryDir root_;
  std::string oldHome_;
};

TEST(FolderAccessOpen, EverythingIsAllowedAndNothingSaved) {
  QSettings().remove("folderBookmarks");
  FA::resetForTesting();
  EXPECT_FALSE(FA::sandboxed());
  EXPECT_EQ(FA::home(), getenv("HOME"));  // the process's own home folder
  EXPECT_TRUE(FA::covers("/anything/at/all"));
  EXPECT_FALSE(FA::problem(FA::home()));
  EXPECT_EQ(FA::realPath("/a/b"), "/a/b");
  // These three calls would change the saved grants in a confined run; here they must leave no key
  // behind at all.
  FA::grant("/tmp");
  FA::restoreAll();
  FA::prune({});
  EXPECT_FALSE(QSettings().contains("folderBookmarks"));
}

TEST(FolderAccessPaths, InsideAndStandardize) {
  EXPECT_EQ(FA::standardize("/a//b/./c/../d/"), "/a/b/d");
  // Matching ignores case and goes by whole path components: Documents2 begins with the text
  // Documents but is a sibling. A folder counts as inside itself, and the root holds everything.
  struct Case {
    const char* parent;
    const char* child;
    bool inside;
  } cases[] = {{"/Users/a/Documents", "/Users/a/Documents", true},
               {"/Users/a/Documents", "/Users/a/documents/Photos", true},
               {"/Users/a/Documents", "/Users/a/Documents/", true},
               {"/Users/a/Documents", "/Users/a/Documents2", false},
               {"/Users/a/Documents", "/Users/a", false},
               {"/", "/anything", true}};
  for (const Case& c : cases) EXPECT_EQ(FA::inside(c.parent, c.child), c.inside) << c.parent << " " << c.child;
}

TEST_F(Confined, GrantCoversSavesOnceAndRestores) {
  EXPECT_TRUE(FA::sandboxed());  // an empty value counts
  std::string docs = dir("Documents");
  EXPECT_FALSE(FA::covers(docs));
  // The process's own container needs no grant.
  EXPECT_TRUE(FA::covers(root_.path().toStdString() + "/container/inbox"));
  FA::grant(docs);
  EXPECT_TRUE(FA::covers(docs + "/Photos"));
  EXPECT_TRUE(FA::covers(docs + "/"));
  EXPECT_FALSE(FA::covers(docs + "2"));
  ASSERT_EQ(saved().size(), 1);
  // The marker bytes would be overwritten if the second grant saved anything, so finding them
  // intact shows that it did not.
  QSettings().setValue("folderBookmarks", QVariantMap{{QString::fromStdString(docs), QByteArray("changed")}});
  FA::grant(docs);  // already active: nothing made or stored
  EXPECT_EQ(saved().value(QString::fromStdString(docs)).toByteArray(), QByteArray("changed"));

  // Next launch: a grant that resolves covers again; one that does not stays saved and covers nothing.
  FA::resetForTesting();
  std::string music = dir("Music");
  FA::grant(music);
  QVariantMap map = saved();
  // Only the entry for Documents is spoiled; Music keeps its good bookmark, so one restore shows
  // both outcomes.
  map[QString::fromStdString(docs)] = QByteArray("no longer resolves");
  QSettings().setValue("folderBookmarks", map);
  FA::resetForTesting();
  FA::restoreAll();
  EXPECT_TRUE(FA::covers(music));
  EXPECT_FALSE(FA::covers(docs));
  EXPECT_EQ(saved().size(), 2);
}

TEST_F(Confined, AStaleGrantIsRenewed) {
  std::string music = dir("Music");
  FA::grant(music);
  QByteArray before = saved().value(QString::fromStdString(music)).toByteArray();
  // The same path, another folder (made while the old one lives, so its inode differs).
  QDir(root_.path()).rename("Music", "Old Music");
  dir("Music");
  // With the active grant dropped, the cover checked below can only come from restoreAll().
  FA::resetForTesting();
  FA::restoreAll();
  EXPECT_TRUE(FA::covers(music));
  // The path is unchanged but the bytes differ, so restoring also saved a new bookmark for the
  // folder now there.
  EXPECT_NE(saved().value(QString::fromStdString(music)).toByteArray(), before);
}

TEST_F(Confined, PruneKeepsGrantsThatHoldASyncedFolder) {
  std::string docs = dir("Documents"), music = dir("Music");
  FA::grant(docs);
  FA::grant(music);
  // The list names synced folders, not grants. Documents stays because it holds Photos, while
  // Music holds nothing listed and loses both its saved and its active grant.
  FA::prune({docs + "/Photos"});
  EXPECT_TRUE(saved().contains(QString::fromStdString(docs)));
  EXPECT_FALSE(saved().contains(QString::fromStdString(music)));
  EXPECT_FALSE(FA::covers(music));
  FA::prune({});
  EXPECT_TRUE(saved().isEmpty());
  EXPECT_FALSE(FA::covers(docs));
}

TEST_F(Confined, ProblemsAndRealPaths) {
  const std::string home = FA::home();  // from the account record, not HOME
  EXPECT_NE(home, getenv("HOME"));
  const std::string library = home + "/Library";
  const std::string homeText =
      "Your whole home folder cannot be synced. Choose a folder inside it, such as Desktop or Documents.";
  // The sentence names the Library folder for each refused system path, even when the path asked
  // about is the root.
  const std::string systemText = "System and application folders cannot be synced (" + library + ").";
  EXPECT_EQ(FA::problem(home), homeText);
  EXPECT_EQ(FA::problem(home + "/"), homeText);
  EXPECT_EQ(FA::problem(library + "/Mail"), systemText);
  EXPECT_EQ(FA::problem("/"), systemText);
  EXPECT_FALSE(FA::problem(home + "/Documents"));

  // A path under the container has that prefix swapped for the real home:
  // container/Documents/Photos becomes home/Documents/Photos. Paths elsewhere come back unchanged.
  std::string container = getenv("HOME");
  EXPECT_EQ(FA::realPath(container + "/Documents/Photos"), home + "/Documents/Photos");
  EXPECT_EQ(FA::realPath(container), home);
  EXPECT_EQ(FA::realPath("/srv/x"), "/srv/x");
}

}  // namespace
}  // namespace tdx::app
