// The interface driving of the recording script over a small window: what
// find reaches (marks, enabled button titles, sheets first, a given window
// alone), what press clicks and when, a pointer that arrives after its
// glide stopped waiting, typing one character as a reader sees
// it at a time, selecting a page, and the depth of the dump.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTemporaryFile>

#include "app/shell/page_selection.h"
#include "app/support/ui_driver.h"
#include "app/tests/app_test_util.h"
#include "app/tooling/interface_driving.h"
#include "app/tooling/pointer.h"

namespace tdx::app {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// What the code under test writes to standard error while it lives.
class StderrCapture {
 public:
  // Swaps descriptor 2 itself, so output written through any stream on it lands in the file. The
  // real standard error lives on as a duplicate in saved_ until restore().
  StderrCapture() {
    file_.open();
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(file_.handle(), STDERR_FILENO);
  }
  ~StderrCapture() { restore(); }
  // Ends the capture: standard error is put back first, so anything written afterwards goes to the
  // real one. The file is read through a second handle, which starts at its beginning, and blank
  // lines are dropped, so indexes count written lines only.
  QStringList lines() {
    restore();
    QFile in(file_.fileName());
    in.open(QIODevice::ReadOnly);
    return QString::fromUtf8(in.readAll()).split('\n', Qt::SkipEmptyParts);
  }

 private:
  void restore() {
    // lines() and the destructor both come here. The -1 left by the first call makes the second do
    // nothing, instead of copying a descriptor that was already closed.
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  QTemporaryFile file_;
  int saved_ = -1;
};

// Two buttons share the title Sync, one in the content and one in the dialog, and each counts its
// own clicks, so a test can tell which was hit. Row carries a mark but has nothing to click, and
// Holder's mark sits on a plain item around a button.
const char* const kWindow = R"(
import QtQuick
import QtQuick.Controls
import Tandrelle
ApplicationWindow {
    objectName: "main"
    width: 520; height: 420
    property int clicks: 0
    property int sheetClicks: 0
    Column {
        objectName: "content"
        Button { objectName: "contentSync"; text: "Sync"; onClicked: clicks++ }
        Button { text: "Gone"; enabled: false }
        Item { visible: false; width: 100; height: 30; Button { text: "Hidden" } }
        TextField { objectName: "email"; Mark.name: "Email"; text: "old"; width: 200 }
        Rectangle { objectName: "row"; Mark.name: "Row"; width: 100; height: 20; color: "grey" }
        Item {
            Mark.name: "Holder"; width: 120; height: 30
            Button { objectName: "held"; anchors.fill: parent; text: "Inner" }
        }
        Button { objectName: "sidebarRow"; Mark.name: "Computers"; text: "Computers row" }
        Item { objectName: "deep"; width: 10; height: 10 }
    }
    Dialog {
        objectName: "dialog"
        modal: true
        width: 200; height: 120
        Button { objectName: "sheetSync"; text: "Sync"; onClicked: sheetClicks++ }
    }
}
)";

class DrivingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lets the engine look for imported modules, Tandrelle among them, in the resources built into
    // the program.
    engine_.addImportPath("qrc:/qt/qml");
    QQmlComponent component(&engine_);
    component.setData(kWindow, QUrl("qrc:/driving.qml"));
    window_.reset(qobject_cast<QQuickWindow*>(component.create()));
    ASSERT_TRUE(window_) << component.errorString().toStdString();
    window_->setGeometry(100, 100, 520, 420);
    window_->show();
    // The tests compare screen positions and wait for clicks, so none starts before the window is
    // exposed.
    ASSERT_TRUE(eventually([&] { return window_->isExposed() && item("deep")->width() > 0; }));
    // Two tries 10 ms apart keep short the lookups that are meant to fail.
    settings_.findTries = 2;
    settings_.findGap = 10ms;
    settings_.fieldTries = 2;
    settings_.fieldGap = 10ms;
    settings_.keyShortest = settings_.keyLongest = 1ms;
  }
  QQuickItem* item(const char* name) { return window_->findChild<QQuickItem*>(name); }
  QObject* dialog() { return window_->findChild<QObject*>("dialog"); }
  void openDialog() {
    QMetaObject::invokeMethod(dialog(), "open");
    // Qt sets opened only when the enter transition is over, so the sheet's button has reached its
    // final place when a test reads its frame.
    ASSERT_TRUE(eventually([&] { return dialog()->property("opened").toBool(); }));
  }
  QQuickItem* sheetButton() { return dialog()->findChild<QQuickItem*>("sheetSync"); }
  QQuickItem* found(Driver& d, const QString& name, QQuickItem* within = nullptr) {
    auto e = d.find(name, within);
    return e ? e->object.data() : nullptr;
  }

  // Declared before window_ so that it is destroyed after it: the window's QML objects need their
  // engine until they are gone.
  QQmlEngine engine_;
  std::unique_ptr<QQuickWindow> window_;
  PageSelection pages_{nullptr};
  DrivingSettings settings_;
};

TEST_F(DrivingTest, FindsAMarkOrAnEnabledButtonByItsTitleSheetsFirst) {
  Driver d(pages_, settings_);
  // Gone is disabled and Hidden sits in an invisible parent, so neither may be found by title.
  // Holder expects the button inside the marked item, not the item itself.
  struct Case {
    const char* name;
    const char* expected;  // object name, or nothing
  } closed[] = {
      {"Sync", "contentSync"}, {"Gone", nullptr},  {"Hidden", nullptr}, {"Email", "email"},
      {"Row", "row"},          {"Holder", "held"}, {"Nothing", nullptr},
  };
  for (const Case& c : closed) {
    QQuickItem* got = found(d, c.name);
    EXPECT_EQ(got ? got->objectName().toStdString() : "", c.expected ? c.expected : "") << c.name;
  }

  openDialog();
  ASSERT_TRUE(sheetButton());
  EXPECT_EQ(d.sheet(), ui::sheet(window_.get()));
  ASSERT_TRUE(d.sheet());
  EXPECT_EQ(found(d, "Sync"), sheetButton()) << "the sheet's button before the window's";
  EXPECT_EQ(found(d, "Sync", item("content")), item("contentSync")) << "only where it was asked";
  EXPECT_EQ(found(d, "Email", d.sheet()), nullptr) << "a mark elsewhere is passed over";

  Driver::Element e = *d.find("Sync");
  EXPECT_EQ(e.frame, ui::screenRect(sheetButton()));
  // Two empty rectangles would also compare equal, so the width shows that the frame is a real
  // one.
  EXPECT_GT(e.frame.width(), 1);
}

TEST_F(DrivingTest, PressClicksOnceItReturnedAndSaysWhatItCouldNot) {
  Pointer pointer(QPointF(400, 400));
  Driver d(pages_, settings_, /*dumpWhenMissing=*/true);
  d.setPointer(&pointer);
  StderrCapture err;
  d.press("Sync");
  // Nothing has run the event loop since press() returned, so a count of 0 here shows that the
  // click is still to come.
  EXPECT_EQ(window_->property("clicks").toInt(), 0) << "the click follows the press";
  EXPECT_LT(QLineF(pointer.tip(), ui::screenRect(item("contentSync")).center()).length(), 0.5)
      << "the pointer went there first";
  EXPECT_TRUE(eventually([&] { return window_->property("clicks").toInt() == 1; }));

  d.setPointer(nullptr);
  // Row is found by its mark, so it is reported as pressed first and as not clickable after.
  // Nothing is never found and gets no "pressed" line.
  d.press("Row");
  d.press("Nothing");
  QStringList lines = err.lines();
  // The length of the dump depends on the window's tree, so only a lower bound is checked. It also
  // guards the indexes below.
  ASSERT_GE(lines.size(), 5);
  EXPECT_EQ(lines[0], "record: pressed Sync");
  EXPECT_EQ(lines[1], "record: pressed Row");
  EXPECT_EQ(lines[2], "record: could not press: Row") << "once the press returned";
  EXPECT_EQ(lines[3], "record: not found: Nothing");
  EXPECT_TRUE(lines[4].startsWith("record: window ")) << "the dump follows";

  // The control leaves the screen between the press and its click.
  StderrCapture late;
  d.press("Sync");
  // Hidden after press() returned but before its click ran. The driver counts a miss and the click
  // count stays at the 1 of the first press.
  item("contentSync")->setVisible(false);
  EXPECT_TRUE(eventually([&] { return d.missedPresses() == 1; }));
  EXPECT_EQ(late.lines(), QStringList({"record: pressed Sync", "record: missed Sync: it left the screen before the click"}));
  EXPECT_EQ(window_->property("clicks").toInt(), 1);
}

TEST_F(DrivingTest, APointerArrivingAfterTheGlidesLimitEndsNothing) {
  // The glide gives up at once; the pointer arrives during the pause that
  // follows, in the frame where the glide had waited.
  Pointer pointer(QPointF(900, 700));
  // The pointer starts far from the button, so 1 ms is over long before it arrives, while the 2000
  // ms pause leaves it ample time to get there.
  settings_.glideLimit = 1ms;
  settings_.afterPressGlide = 2000ms;
  Driver d(pages_, settings_);
  d.setPointer(&pointer);
  QElapsedTimer t;
  t.start();
  d.press("Sync");
  // An arrival that also ended the pause would bring press() back early, with less than 2000 ms on
  // the timer.
  EXPECT_GE(t.elapsed(), 2000) << "the pause ran its whole time";
  EXPECT_FALSE(pointer.gliding());
  EXPECT_LT(QLineF(pointer.tip(), ui::screenRect(item("contentSync")).center()).length(), 0.5);
  EXPECT_TRUE(eventually([&] { return window_->property("clicks").toInt() == 1; }));
}

TEST_F(DrivingTest, TypesEachCharacterAsAReaderSeesIt) {
  Driver d(pages_, settings_);
  QQuickItem* field = item("email");
  // Four characters to a reader but nine UTF-16 units: one for the a, two for the face, two for
  // the e with its accent, four for the thumb with its skin tone. Without replacing, they land
  // after the "old" already there.
  d.type(QString::fromUtf8("a😀e\u0301👍🏽"), "Email", false);
  EXPECT_EQ(field->property("text").toString(), QString::fromUtf8("olda😀e\u0301👍🏽"));

  d.type("", "Email", true);
  EXPECT_TRUE(field->hasActiveFocus()) << "focused even with nothing to type";
  EXPECT_EQ(field->property("selectedText").toString(), field->property("text").toString())
      << "replacing leaves the old text selected";
  // Typing over the selection leaves no trace of the earlier text; without the selection the field
  // would end with "new" after it.
  d.type("new", "Email", true);
  EXPECT_EQ(field->property("text").toString(), "new");

  StderrCapture err;
  d.type("x", "Nowhere", false);
  EXPECT_EQ(err.lines(), QStringList{"record: no field: Nowhere"});
}

TEST_F(DrivingTest, SelectShowsThePageWithThatTitle) {
  Driver d(pages_, settings_);
  StderrCapture err;
  d.select("Computers");
  // The title a user sees is Computers, while the enumerator is Devices.
  EXPECT_EQ(pages_.page(), Page::Devices);
  d.select("Nowhere");
  EXPECT_EQ(pages_.page(), Page::Devices) << "no page has that title";
  // The line tells what was asked for, not that a page was shown: it is also written for the title
  // no page has.
  EXPECT_EQ(err.lines(), (QStringList{"record: selected Computers", "record: selected Nowhere"}));
}

TEST_F(DrivingTest, TheDumpStopsBelowItsDepth) {
  QQuickItem* parent = item("deep");
  // The chain goes far deeper than the dump shows, so the dump's own limit ends it and not the end
  // of the tree.
  for (int i = 0; i < 40; ++i) {
    auto* child = new QQuickItem(parent);
    child->setSize(QSizeF(5, 5));
    parent = child;
  }
  Driver d(pages_, settings_);
  StderrCapture err;
  d.dump();
  int deepest = 0;
  for (const QString& line : err.lines()) {
    QString body = line.mid(QString("record: ").size());
    // Window headings and "ax" lines are left out, so only the lines of items are measured, by
    // their leading spaces.
    if (body.startsWith("window") || body.trimmed().startsWith("ax ")) continue;
    int depth = 0;
    while (depth < body.size() && body[depth] == ' ') ++depth;
    deepest = std::max(deepest, depth);
  }
  EXPECT_EQ(deepest, 30);
}

}  // namespace
}  // namespace tdx::app
