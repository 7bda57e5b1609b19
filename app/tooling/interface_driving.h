// The recording script's hands: finds a control by its mark or, failing
// that, an enabled button by its title (sheets and dialogs before the rest),
// glides the on-screen pointer to it, shows the click ring and clicks it;
// types into a field one character at a time at a person's pace; selects a
// page of the main window; and dumps what every window shows when a control
// cannot be found. Finding and clicking are the UI tests' own code
// (ui_driver). Every line goes to standard error as "record: ...".
// Main thread only; the operations that pause run the event loop meanwhile.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <random>

#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRectF>
#include <QString>

namespace tdx::app {

class PageSelection;
class Pointer;

struct DrivingSettings {
  using ms = std::chrono::milliseconds;
  int windowTries = 50;
  ms windowGap{100};
  int findTries = 30;
  ms findGap{200};
  int fieldTries = 25;
  ms fieldGap{200};
  ms afterPressGlide{250};
  ms afterSelectGlide{200};
  ms ring{180};
  ms afterFocus{300};
  ms afterSelectAll{400};
  ms keyShortest{50};  // the pause after each typed character lies between
  ms keyLongest{120};  // these two, both included
  ms afterTyping{300};
  int viewDepth = 29;  // the view dump's last depth that lists its children
  int axDepth = 24;
  // How long a glide may take before the script goes on without it.
  ms glideLimit{5000};
};

// Suspends the caller while the event loop runs: the interface, timers and
// the state model's snapshots go on meanwhile. Ends early when the
// application quits.
void pauseFor(std::chrono::milliseconds d);

class Driver {
 public:
  struct Element {
    QPointer<QQuickItem> object;  // the control to act on, or the marked item
    QRectF frame;                 // on the screen, in points
  };

  Driver(PageSelection& pages, DrivingSettings settings = {}, bool dumpWhenMissing = false);

  // The pointer that follows the driving, when there is one.
  void setPointer(Pointer* pointer) { pointer_ = pointer; }
  Pointer* pointer() const { return pointer_; }

  // The first window whose name begins with "main" and that has content,
  // looked for up to windowTries times.
  QQuickWindow* mainWindow();
  // The main window's open sheet, or none.
  QQuickItem* sheet();

  // The control named, inside `within` alone when given; tried findTries times.
  std::optional<Element> find(const QString& name, QQuickItem* within = nullptr);
  // Glides to the control and clicks it after the call returns.
  void press(const QString& name, QQuickItem* within = nullptr);
  // How many clicks found their control gone from sight by the time they
  // came: the page may change while the pointer is on its way.
  int missedPresses() const { return *missed_; }
  QQuickItem* textField(const QString& name);
  void type(const QString& text, const QString& into, bool replacing);
  // Shows the page whose title is the name.
  void select(const QString& name);
  void dump();

  // One try of find, without waiting.
  std::optional<Element> findOnce(const QString& name, QQuickItem* within) const;
  QQuickItem* textFieldOnce(const QString& name) const;

 private:
  void glide(QRectF to);
  void ring();

  PageSelection& pages_;
  DrivingSettings settings_;
  bool dumpWhenMissing_;
  Pointer* pointer_ = nullptr;  // owned by whoever set it
  // Shared with the queued clicks, which may come after the driver went.
  std::shared_ptr<int> missed_ = std::make_shared<int>(0);
  std::mt19937 random_{std::random_device{}()};
};

// The application's visible scene windows in the order the driving searches
// them: those that belong to another window (dialogs) first, each group in
// the application's window order.
QList<QQuickWindow*> drivenWindows();

}  // namespace tdx::app
