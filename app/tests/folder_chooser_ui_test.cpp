// Qt's own folder dialog, as a user meets it where the desktop offers none,
// over the application's window: "New Folder…" makes the named folder, goes
// into it, and the dialog's accept button then picks it; a name that makes no
// folder says why inside the dialog.
// The dialogs are left in light and dark in build/app-shots.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QQuickItem>
#include <QTemporaryDir>

#include "app/tests/ui_fixture.h"

namespace tdx::app {
namespace {

using test::eventually;
using test::textOf;
using test::UiApp;

// A folder nobody may make anything in. Root may write whatever the
// permissions say, so there the folder is a read-only view of itself,
// mounted for this thread's own (private) view of the file systems: the
// system refuses root too, and no one else sees the mount.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(const QString& path) : path_(QFile::encodeName(path).toStdString()) {
    if (::geteuid() != 0) {
      ok_ = ::chmod(path_.c_str(), 0555) == 0;
      return;
    }
    mounted_ = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount(path_.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) == 0;
    ok_ = mounted_ &&
          ::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  }
  ~ReadOnlyFolder() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    else ::chmod(path_.c_str(), 0755);
  }
  bool ok() const { return ok_; }

 private:
  std::string path_;
  bool mounted_ = false, ok_ = false;
};

class QtFolderDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    tdxfake_reset();
    tdxfake_set_settle_ms(0);
    setenv("TDX_DATA", qPrintable(dir_.path() + "/data"), 1);
    // The folders page behind the dialog, as when adding a folder.
    tdxfake_set_snapshot(R"({"signed_in": true, "removed": false, "device_id": "d1", "device_name": "Desk",
      "service": {"connected": true}, "recovered": 0, "network": {},
      "devices": [{"id": "d1", "name": "Desk", "state": "this", "text": "This computer"}]})");
    app_ = std::make_unique<UiApp>(true);
    ASSERT_TRUE(ui::waitFor(w(), "foldersPage"));
    chooser_ = std::make_unique<DesktopFolderChooser>(app_->shell->engine(), [this]() -> QWindow* { return w(); });
  }
  void TearDown() override {
    chooser_.reset();
    app_.reset();
    unsetenv("TDX_DATA");
  }
  QQuickWindow* w() const { return app_->window(); }
  QString folder(const QString& name) {
    QString p = dir_.path() + "/" + name;
    QDir().mkpath(p);
    return p;
  }
  // Opens the dialog in `start`; `answer` then holds what it gave, once it did.
  void choose(const QString& start, bool canCreate = true) {
    answer_.reset();
    chooser_->choose({.title = "Choose a folder to keep the same on your other computers.",
                      .acceptLabel = "Sync This Folder",
                      .startDir = start.toStdString(),
                      .canCreate = canCreate},
                     [this](std::optional<std::string> f) { answer_ = std::move(f); });
  }
  // Names the new folder and presses Create: the sentence the dialog then
  // shows, empty when it shows none.
  QString create(const QString& name) {
    if (!ui::find(w(), "newFolderName")) {
      EXPECT_TRUE(ui::click(w(), "New Folder…"));
      EXPECT_TRUE(ui::waitFor(w(), "newFolderName"));
    }
    EXPECT_TRUE(ui::type(w(), "newFolderName", name));
    EXPECT_TRUE(ui::click(w(), "Create"));
    return ui::find(w(), "newFolderProblem") ? textOf(ui::find(w(), "newFolderProblemText")) : QString();
  }
  // The words of the dialog's current row that read `text`.
  QQuickItem* currentRowName(const QString& text) {
    std::vector<QQuickItem*> todo{w()->contentItem()};
    while (!todo.empty()) {
      QQuickItem* item = todo.back();
      todo.pop_back();
      if (item->inherits("QQuickText") && item->property("text").toString() == text)
        for (QQuickItem* up = item->parentItem(); up; up = up->parentItem())
          if (up->inherits("QQuickFileDialogDelegate") && up->property("highlighted").toBool()) return item;
      for (QQuickItem* child : item->childItems()) todo.push_back(child);
    }
    return nullptr;
  }
  // The colour of the row under a row's words.
  static QColor rowTint(QQuickItem* words) {
    for (QQuickItem* up = words->parentItem(); up; up = up->parentItem())
      if (up->inherits("QQuickFileDialogDelegate"))
        if (auto* background = up->property("background").value<QQuickItem*>())
          return background->property("color").value<QColor>();
    return {};
  }
  static QStringList entries(const QString& path) {
    return QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
  }

  QTemporaryDir dir_;
  std::unique_ptr<UiApp> app_;
  std::unique_ptr<DesktopFolderChooser> chooser_;
  std::optional<std::optional<std::string>> answer_;
};

TEST_F(QtFolderDialog, ANewFolderIsMadeGoneIntoAndChosenByTheAcceptButton) {
  QString start = folder("start");
  folder("start/Music");
  choose(start);
  ASSERT_TRUE(ui::waitFor(w(), "New Folder…")) << ui::dump(w()).toStdString();
  QQuickItem* accept = ui::find(w(), "Sync This Folder");
  ASSERT_TRUE(accept);
  // One row with the dialog's own buttons.
  QQuickItem* newFolder = ui::find(w(), "New Folder…");
  EXPECT_NEAR(ui::screenRect(newFolder).center().y(), ui::screenRect(accept).center().y(), 1.0);
  EXPECT_LT(ui::screenRect(newFolder).right(), ui::screenRect(accept).left());
  test::writeShots(w(), "folder-dialog");
  // The folder the dialog marks as current keeps its name readable on the
  // row's tint, in both looks.
  for (bool dark : {false, true}) {
    Theme::shared().setDark(dark);
    QQuickItem* name = currentRowName("Music");
    ASSERT_TRUE(name);
    EXPECT_GE(test::contrast(name->property("color").value<QColor>(), rowTint(name)), 4.5) << (dark ? "dark" : "light");
  }
  Theme::shared().setDark(false);

  ASSERT_TRUE(ui::click(newFolder));
  ASSERT_TRUE(ui::waitFor(w(), "newFolderName"));
  ASSERT_TRUE(ui::type(w(), "newFolderName", "Projects"));
  test::writeShots(w(), "folder-dialog-new-folder");
  ASSERT_TRUE(ui::click(w(), "Create"));
  ASSERT_TRUE(eventually([&] { return !ui::find(w(), "newFolderName"); }));
  EXPECT_TRUE(QFileInfo(start + "/Projects").isDir());
  // The dialog shows the new folder, and its accept button takes it.
  ASSERT_TRUE(ui::waitFor(w(), "Projects"));
  EXPECT_TRUE(accept->isEnabled());
  test::writeShots(w(), "folder-dialog-in-new-folder");
  ASSERT_TRUE(ui::click(accept));
  ASSERT_TRUE(eventually([&] { return answer_.has_value(); }));
  EXPECT_EQ(*answer_, (start + "/Projects").toStdString());
}

TEST_F(QtFolderDialog, ANameThatMakesNoFolderSaysWhyInTheDialog) {
  QString start = folder("start");
  folder("start/Music");
  QFile file(start + "/notes.txt");
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  const QStringList before = entries(start);
  choose(start);
  ASSERT_TRUE(ui::waitFor(w(), "New Folder…"));
  struct Case {
    QString name, sentence;
  } cases[] = {
      {"", "Type a name for the new folder."},
      {" \t ", "Type a name for the new folder."},
      {"a/b", "A folder name can't contain “/”."},
      {"/", "A folder name can't contain “/”."},
      {".", "“.” can't be used as a folder name."},
      {"..", "“..” can't be used as a folder name."},
      {"Music", "“Music” already exists here."},
      {"notes.txt", "“notes.txt” already exists here."},
      {QString(300, 'x'), "That name is too long for a folder."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(create(c.name), c.sentence) << c.name.toStdString();
    EXPECT_EQ(entries(start), before) << c.name.toStdString();
  }
  test::writeShots(w(), "folder-dialog-new-folder-problem");

  // Cancel makes nothing, in the name's sheet as in the dialog.
  ASSERT_TRUE(ui::type(w(), "newFolderName", "Projects"));
  ASSERT_TRUE(ui::click(w(), "newFolderCancel"));
  ASSERT_TRUE(eventually([&] { return !ui::find(w(), "newFolderName"); }));
  // Asked again, the sheet starts afresh.
  ASSERT_TRUE(ui::click(w(), "New Folder…"));
  ASSERT_TRUE(ui::waitFor(w(), "newFolderName"));
  EXPECT_EQ(textOf(ui::find(w(), "newFolderName")), "");
  EXPECT_EQ(ui::find(w(), "newFolderProblem"), nullptr) << "a sentence is still shown";
  ui::key(w(), Qt::Key_Escape);
  ASSERT_TRUE(eventually([&] { return !ui::find(w(), "newFolderName"); }));
  ASSERT_TRUE(ui::click(w(), "Cancel"));
  ASSERT_TRUE(eventually([&] { return answer_.has_value(); }));
  EXPECT_EQ(*answer_, std::nullopt);
  EXPECT_EQ(entries(start), before);

  // A folder the user may not write in.
  QString locked = folder("locked");
  ReadOnlyFolder readOnly(locked);
  if (!readOnly.ok()) GTEST_SKIP() << "no read-only folder can be made here (as root: no private mount)";
  choose(locked);
  ASSERT_TRUE(ui::waitFor(w(), "New Folder…"));
  EXPECT_EQ(create("Projects"), "You can't make folders in “locked”.");
  EXPECT_EQ(entries(locked), QStringList());
  ui::key(w(), Qt::Key_Escape);
  ASSERT_TRUE(ui::click(w(), "Cancel"));
  ASSERT_TRUE(eventually([&] { return answer_.has_value(); }));
}

TEST_F(QtFolderDialog, ADialogThatMayNotMakeFoldersOffersNone) {
  choose(folder("start"), false);
  ASSERT_TRUE(ui::waitFor(w(), "Sync This Folder"));
  EXPECT_EQ(ui::find(w(), "New Folder…"), nullptr);
  ASSERT_TRUE(ui::click(w(), "Cancel"));
  ASSERT_TRUE(eventually([&] { return answer_.has_value(); }));
}

}  // namespace
}  // namespace tdx::app
