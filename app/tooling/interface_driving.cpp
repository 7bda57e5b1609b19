/*
 * Drives the application's Qt Quick windows as a person would, by looking up items, moving a
 * pointer to them and sending clicks and keys. press, type and select share one course: look the
 * item up, glide and show the ring if a pointer is set, pause, then act. The pauses run the event
 * loop, so an item can vanish between two steps; press and type therefore hold theirs in a
 * QPointer. Clicks are queued and run after press has returned. Failures are logged, not returned
 * to the caller.
 */
#include "app/tooling/interface_driving.h"

#include <QAccessible>
#include <QEventLoop>
#include <QGuiApplication>
#include <QMetaEnum>
#include <QTimer>

#include "app/shell/page_selection.h"
#include "app/support/loop_wait.h"
#include "app/support/mark.h"
#include "app/support/ui_driver.h"
#include "app/tooling/pointer.h"
#include "app/tooling/tool_log.h"

namespace tdx::app {

namespace {

void log(const QString& message) { toolLine("record", message); }

bool hasContent(QQuickWindow* w) { return w && w->contentItem() && !w->contentItem()->childItems().isEmpty(); }

// Where a search starts: the given item alone, or every driven window's layers.
QList<QQuickItem*> searchRoots(QQuickItem* within) {
  if (within) return {within};
  QList<QQuickItem*> roots;
  for (QQuickWindow* w : drivenWindows()) roots += ui::layers(w);
  return roots;
}

QQuickItem* nearestButton(QQuickItem* item) {
  for (; item; item = item->parentItem())
    if (ui::isButton(item)) return item;
  return nullptr;
}

QQuickItem* nearestField(QQuickItem* item) {
  for (; item; item = item->parentItem())
    if (ui::isTextField(item)) return item;
  return nullptr;
}

// What lies under the middle of the item: the window's scene hit there.
QQuickItem* hitAtCentre(QQuickItem* item) {
  if (!item->window()) return nullptr;
  QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
  QQuickItem* root = item->window()->contentItem();
  while (root && root->parentItem()) root = root->parentItem();
  return ui::itemAt(root, centre);
}

// "Sidebar_QMLTYPE_12" becomes "Sidebar"; a name that begins with "_QML" is kept whole, as cutting
// it would leave nothing.
QString className(const QObject* o) {
  QString name = o->metaObject()->className();
  // QML types carry their file's name and a generated suffix.
  if (int cut = name.indexOf("_QML"); cut > 0) name.truncate(cut);
  return name;
}

void logViews(QQuickItem* item, int depth, int lastDepth) {
  QString line = QString(depth, ' ') + className(item);
  if (ui::isButton(item)) line += " button '" + item->property("text").toString() + "'";
  else if (ui::isTextField(item))
    line += " field '" + item->property("placeholderText").toString() + "' '" + item->property("text").toString() + "'";
  log(line);
  // Tested after the line is written, so items at lastDepth + 1 still appear, without their
  // children. logAccessible tests first and stops at lastDepth itself.
  if (depth > lastDepth) return;
  for (QQuickItem* kid : item->childItems()) logViews(kid, depth + 1, lastDepth);
}

void logAccessible(QAccessibleInterface* a, int depth, int lastDepth) {
  if (!a || !a->isValid() || depth > lastDepth) return;
  const char* role = QMetaEnum::fromType<QAccessible::Role>().valueToKey(a->role());
  log(QString(depth, ' ') + "ax " + (role ? role : "-") + " '" + a->text(QAccessible::Name) + "' '" +
      a->text(QAccessible::Description) + "'");
  for (int i = 0; i < a->childCount(); ++i) logAccessible(a->child(i), depth + 1, lastDepth);
}

}  // namespace

void pauseFor(std::chrono::milliseconds d) {
  // A zero or negative pause still handles the events already waiting, once, and returns without
  // sleeping.
  if (d.count() <= 0) {
    QCoreApplication::processEvents();
    return;
  }
  QEventLoop loop;
  // The loop is the timer's context object, so a loop that ends early takes the pending quit with
  // it.
  QTimer::singleShot(d, &loop, &QEventLoop::quit);
  loop.exec();
}

QList<QQuickWindow*> drivenWindows() {
  QList<QQuickWindow*> owned, others;
  for (QWindow* w : QGuiApplication::topLevelWindows()) {
    auto* q = qobject_cast<QQuickWindow*>(w);
    if (!q || !q->isVisible()) continue;
    bool dialog = q->transientParent() || q->type() == Qt::Dialog || q->type() == Qt::Sheet;
    (dialog ? owned : others).push_back(q);
  }
  // Dialogs come first so that a button title found both in a dialog and in the window behind it
  // resolves to the dialog's.
  return owned + others;
}

Driver::Driver(PageSelection& pages, DrivingSettings settings, bool dumpWhenMissing)
    : pages_(pages), settings_(settings), dumpWhenMissing_(dumpWhenMissing) {}

// Waits about 5 seconds with the default settings (50 tries, 100 ms apart). A window whose content
// item has no children yet does not count, so the script does not start on an empty scene.
QQuickWindow* Driver::mainWindow() {
  for (int i = 0; i < settings_.windowTries; ++i) {
    for (QWindow* w : QGuiApplication::topLevelWindows()) {
      auto* q = qobject_cast<QQuickWindow*>(w);
      if (q && q->objectName().startsWith("main") && hasContent(q)) return q;
    }
    pauseFor(settings_.windowGap);
  }
  return nullptr;
}

QQuickItem* Driver::sheet() {
  for (QWindow* w : QGuiApplication::topLevelWindows()) {
    auto* q = qobject_cast<QQuickWindow*>(w);
    if (q && q->objectName().startsWith("main")) return ui::sheet(q);
  }
  return nullptr;
}

// Marks are tried in all roots before titles in any, so a mark in a later window wins over a
// button title in an earlier one. For a mark, the frame is the marked item's even when the object
// is a button found under its middle; with no such button the marked item itself is returned,
// which press may then refuse.
std::optional<Driver::Element> Driver::findOnce(const QString& name, QQuickItem* within) const {
  const QList<QQuickItem*> roots = searchRoots(within);
  for (QQuickItem* root : roots)
    if (QQuickItem* marked = ui::findMarked(root, name)) {
      // The mark sits on the control or on something holding it; what a
      // click in its middle reaches is what gets pressed.
      QQuickItem* control = ui::isButton(marked) ? marked : nearestButton(hitAtCentre(marked));
      return Element{control ? control : marked, ui::screenRect(marked)};
    }
  for (QQuickItem* root : roots)
    if (QQuickItem* button = ui::findButton(root, name)) return Element{button, ui::screenRect(button)};
  return std::nullopt;
}

std::optional<Driver::Element> Driver::find(const QString& name, QQuickItem* within) {
  // The item searched in may be destroyed during a pause. The raw pointer then only tells that a
  // limit was asked for; without this test the null guard would widen the search to every window.
  QPointer<QQuickItem> guard(within);
  for (int i = 0; i < settings_.findTries; ++i) {
    if (within && !guard) return std::nullopt;
    if (auto e = findOnce(name, guard)) return e;
    pauseFor(settings_.findGap);
  }
  return std::nullopt;
}

void Driver::glide(QRectF to) {
  if (!pointer_) return;
  // The pointer may arrive after the limit, when this frame is gone.
  LoopWait<bool> arrived;
  pointer_->move(to, [finish = arrived.finisher()] { finish(true); });
  arrived.wait(settings_.glideLimit);
}

void Driver::ring() {
  if (!pointer_) return;
  pointer_->setRingVisible(true);
  pauseFor(settings_.ring);
  // The pause ran the event loop, where setPointer may have taken the pointer away.
  if (pointer_) pointer_->setRingVisible(false);
}

void Driver::press(const QString& name, QQuickItem* within) {
  std::optional<Element> e = find(name, within);
  if (!e) {
    log("not found: " + name);
    if (dumpWhenMissing_) dump();
    return;
  }
  if (pointer_) {
    glide(e->frame);
    pauseFor(settings_.afterPressGlide);
    ring();
  } else {
    pauseFor(settings_.afterPressGlide);
  }
  QPointer<QQuickItem> object = e->object;
  // Queued so that a click handler running its own event loop cannot hold up this call. The
  // "pressed" line below is therefore logged before the click happens, and a failure is logged
  // after it.
  QMetaObject::invokeMethod(
      qApp,
      [object, name, missed = missed_] {
        if (!ui::isButton(object)) {
          log("could not press: " + name);
        } else if (!ui::click(object)) {
          ++*missed;
          log("missed " + name + ": it left the screen before the click");
        }
      },
      Qt::QueuedConnection);
  log("pressed " + name);
}

QQuickItem* Driver::textFieldOnce(const QString& name) const {
  QQuickItem* marked = nullptr;
  for (QQuickItem* root : searchRoots(nullptr))
    if ((marked = ui::findMarked(root, name))) break;
  if (!marked) return nullptr;
  if (ui::isTextField(marked)) return marked;
  if (QQuickItem* field = nearestField(hitAtCentre(marked))) return field;
  // The last resort searches from the marked item's parent, which reaches a field standing beside
  // the mark, not only under it.
  return ui::findField(marked->parentItem());
}

QQuickItem* Driver::textField(const QString& name) {
  for (int i = 0; i < settings_.fieldTries; ++i) {
    if (QQuickItem* f = textFieldOnce(name)) return f;
    pauseFor(settings_.fieldGap);
  }
  return nullptr;
}

void Driver::type(const QString& text, const QString& into, bool replacing) {
  QPointer<QQuickItem> field = textField(into);
  if (!field) {
    log("no field: " + into);
    return;
  }
  QRectF r = ui::screenRect(field);
  if (pointer_) {
    // Aims near the left edge instead of the middle: a field starting at x = 200 gives a target
    // from 210 to 240.
    glide(QRectF(r.left() + 10, r.top(), 30, r.height()));
    ring();
  }
  if (!field || !field->window()) {
    log("no editor: " + into);
    return;
  }
  QQuickWindow* w = field->window();
  w->raise();
  w->requestActivate();
  field->forceActiveFocus(Qt::MouseFocusReason);
  pauseFor(settings_.afterFocus);
  // Keys go to the window and land on whatever has the focus there, so without this check the text
  // could end up in another item.
  if (!field || !field->hasActiveFocus()) {
    log("no editor: " + into);
    return;
  }
  if (replacing) {
    // Called by name because the field is held as a plain QQuickItem, which has no selectAll. The
    // first typed character then replaces the selection.
    QMetaObject::invokeMethod(field, "selectAll");
    pauseFor(settings_.afterSelectAll);
  }
  std::uniform_int_distribution<int> gap(int(settings_.keyShortest.count()), int(settings_.keyLongest.count()));
  for (const QString& g : ui::graphemes(text)) {
    // Checked before each character, since the pauses let the interface move the focus; the rest
    // of the text is then dropped.
    if (!field || !field->hasActiveFocus()) break;
    ui::typeKey(w, g);
    pauseFor(std::chrono::milliseconds(gap(random_)));
  }
  pauseFor(settings_.afterTyping);
}

void Driver::select(const QString& name) {
  QQuickItem* marked = nullptr;
  for (QQuickItem* root : searchRoots(nullptr))
    if ((marked = ui::findMarked(root, name))) break;
  if (marked && pointer_) {
    glide(ui::screenRect(marked));
    pauseFor(settings_.afterSelectGlide);
    ring();
  } else if (marked) {
    pauseFor(settings_.afterSelectGlide);
  }
  // The page is changed through the page selection, not by a click, so it changes even when no
  // item carries the mark.
  for (const PageInfo& p : allPages())
    if (name == p.title) {
      pages_.setPage(p.page);
      break;
    }
  log("selected " + name);
}

void Driver::dump() {
  for (QWindow* w : QGuiApplication::topLevelWindows()) {
    if (!w->isVisible()) continue;
    log("window " + className(w) + " " + w->title());
    if (auto* q = qobject_cast<QQuickWindow*>(w); q && q->contentItem())
      logViews(q->contentItem(), 1, settings_.viewDepth);
    logAccessible(QAccessible::queryAccessibleInterface(w), 1, settings_.axDepth);
  }
}

}  // namespace tdx::app
