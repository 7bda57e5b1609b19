/*
 * Finds items by walking a window's visible tree and acts on them with mouse and key events made
 * here and sent to the window. Lookups end in `collect()`, which sorts its hits into three lists
 * so that joining them gives the order of preference; `waitFor()` repeats the lookup while
 * `settle()` runs the event loop. A click lays the item out, checks that it shows, scrolls it into
 * sight and only then works out the point to press. Clicking, typing and single keys end with
 * `settle()`, so that queued work gets a turn before the caller looks at the result.
 */
#include "app/support/ui_driver.h"

#include <algorithm>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QThread>

#include "app/support/mark.h"

namespace tdx::app::ui {

namespace {

// On screen: visible all the way up, inside the window and wider than a point.
bool shown(QQuickItem* item) {
  if (!item || !item->isVisible() || item->width() <= 1 || item->height() <= 1) return false;
  // `isVisible()` already takes hidden parents into account, but `opacity()` is the item's own
  // value, so a faded-out parent has to be looked for up the chain.
  for (QQuickItem* p = item; p; p = p->parentItem())
    if (p->opacity() <= 0.01) return false;
  return true;
}

void collect(QQuickItem* item, const QString& name, QList<QQuickItem*>& marks, QList<QQuickItem*>& named,
             QList<QQuickItem*>& texts) {
  // A hidden item ends the walk, since its children are hidden with it. One that only fails
  // `shown()`, such as a container without a size, still has its children searched.
  if (!item || !item->isVisible()) return;
  if (shown(item)) {
    if (Mark::of(item) == name) marks.push_back(item);
    else if (item->objectName() == name) named.push_back(item);
    else if (item->inherits("QQuickAbstractButton") && item->property("text").toString() == name)
      texts.push_back(item);
  }
  for (QQuickItem* child : item->childItems()) collect(child, name, marks, named, texts);
}

void settle() {
  // Returns as soon as nothing is pending, and stops after about 20 ms if events keep coming, so
  // the loops that call it can check their own time limits.
  QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Lays out the item's layouts now, outermost first: a control that just
// appeared is placed at the next frame, and a busy machine may not have
// drawn it yet when the click comes.
void layOut(QQuickItem* item) {
  QList<QQuickItem*> chain;
  for (QQuickItem* p = item; p; p = p->parentItem()) chain.push_front(p);
  for (QQuickItem* p : chain) p->ensurePolished();
}

// Scrolls every scrolling view the item sits in until the item is in sight,
// as a user scrolls to a control before clicking it.
void bringIntoView(QQuickItem* item) {
  for (QQuickItem* p = item->parentItem(); p; p = p->parentItem()) {
    auto* content = p->property("contentItem").value<QQuickItem*>();
    if (!content || p->metaObject()->indexOfProperty("contentY") < 0) continue;
    if (!content->isAncestorOf(item)) continue;
    // The rectangle is in the view's own coordinates, so 0 to its height is what can be seen. In a
    // view 400 high, an item whose bottom is at 450 moves contentY by 450 - 400 + 8 = 58, which
    // leaves a margin of 8.
    QRectF r = item->mapRectToItem(p, QRectF(0, 0, item->width(), item->height()));
    qreal y = p->property("contentY").toReal();
    // Content shorter than the view would give a negative limit; 0 keeps the bounds of the clamp
    // in order.
    qreal most = std::max<qreal>(0, p->property("contentHeight").toReal() - p->height());
    if (r.top() < 0)
      y += r.top() - 8;
    else if (r.bottom() > p->height())
      y += r.bottom() - p->height() + 8;
    else
      continue;
    p->setProperty("contentY", std::clamp<qreal>(y, 0, most));
    // Lets the new position take effect before the next view further out measures the item.
    settle();
  }
}

}  // namespace

QList<QQuickItem*> findAll(QQuickWindow* window, const QString& name) {
  QList<QQuickItem*> marks, named, texts;
  if (window) {
    // The root holds the content and the overlay with popups and menus.
    QQuickItem* root = window->contentItem();
    while (root && root->parentItem()) root = root->parentItem();
    collect(root, name, marks, named, texts);
  }
  // The order of this sum is what makes `find()` prefer a mark, since it takes the first entry.
  return marks + named + texts;
}

QQuickItem* find(QQuickWindow* window, const QString& name) {
  auto all = findAll(window, name);
  return all.isEmpty() ? nullptr : all.front();
}

QQuickItem* waitFor(QQuickWindow* window, const QString& name, int ms) {
  QElapsedTimer t;
  t.start();
  for (;;) {
    // Looks before checking the clock, so there is one lookup even with a wait of 0 ms.
    if (QQuickItem* item = find(window, name)) return item;
    if (t.elapsed() > ms) return nullptr;
    settle();
    QThread::msleep(2);
  }
}

bool click(QQuickItem* item) {
  // Has to come before `shown()`, which rejects an item that has not been given its size yet.
  if (item) layOut(item);
  if (!shown(item) || !item->window()) return false;
  bringIntoView(item);
  QQuickWindow* w = item->window();
  // Taken after the scrolling, which may have moved the item.
  QPointF local = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
  QPointF global = w->mapToGlobal(local.toPoint());
  QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(w, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(w, &release);
  settle();
  return true;
}

bool click(QQuickWindow* window, const QString& name) { return click(waitFor(window, name)); }

void key(QQuickWindow* window, int k) {
  QKeyEvent press(QEvent::KeyPress, k, Qt::NoModifier);
  QCoreApplication::sendEvent(window, &press);
  QKeyEvent release(QEvent::KeyRelease, k, Qt::NoModifier);
  QCoreApplication::sendEvent(window, &release);
  settle();
}

bool type(QQuickItem* field, const QString& text, bool replacing) {
  if (!shown(field) || !field->window()) return false;
  QQuickWindow* w = field->window();
  w->requestActivate();
  field->forceActiveFocus(Qt::MouseFocusReason);
  // Keys go to whatever holds the focus, so without it the text could land in another control.
  if (!field->hasActiveFocus()) return false;
  if (replacing) QMetaObject::invokeMethod(field, "selectAll");
  for (QChar c : text) {
    // The key code is 0 because the character travels in the event's text, which spares a mapping
    // from letters to key codes.
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
    QCoreApplication::sendEvent(w, &press);
    QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
    QCoreApplication::sendEvent(w, &release);
  }
  settle();
  return true;
}

bool type(QQuickWindow* window, const QString& name, const QString& text, bool replacing) {
  return type(waitFor(window, name), text, replacing);
}

bool choose(QQuickWindow* window, QQuickItem* opener, const QString& entry) {
  if (!click(opener)) return false;
  QQuickItem* item = nullptr;
  QElapsedTimer t;
  t.start();
  // Menu entries are found by their text; they appear once the menu opened,
  // and are clicked once the menu stopped moving into place.
  while (!(item = find(window, entry)) && t.elapsed() < 5000) settle();
  if (!item) return false;
  QPointF last(-1, -1);
  // Wants three checks in a row at the same place and at full opacity; a move or a fade sets the
  // count back to 0. The clock still runs from the wait for the entry, so both waits share 5
  // seconds, after which the click is tried anyway.
  for (int still = 0; still < 3 && t.elapsed() < 5000;) {
    QThread::msleep(15);
    settle();
    QPointF at = item->mapToScene(QPointF(0, 0));
    still = at == last && item->opacity() >= 1.0 ? still + 1 : 0;
    last = at;
  }
  return click(item);
}

namespace {

void dumpItem(QQuickItem* item, int depth, QString& out) {
  if (!item || depth > 40) return;
  out += QString(depth * 2, ' ') + item->metaObject()->className();
  if (!item->objectName().isEmpty()) out += " #" + item->objectName();
  if (QString m = Mark::of(item); !m.isEmpty()) out += " mark=" + m;
  if (QString t = item->property("text").toString(); !t.isEmpty()) out += " \"" + t + "\"";
  out += QString(" %1x%2%3\n").arg(item->width()).arg(item->height()).arg(item->isVisible() ? "" : " hidden");
  for (QQuickItem* c : item->childItems()) dumpItem(c, depth + 1, out);
}

}  // namespace

QString dump(QQuickWindow* window) {
  QString out;
  if (!window) return "no window\n";
  QQuickItem* root = window->contentItem();
  while (root && root->parentItem()) root = root->parentItem();
  dumpItem(root, 0, out);
  return out;
}

QImage grab(QQuickWindow* window) {
  // Several rounds, because the work done in one may queue more for the next, as when a layout
  // leads to a repaint.
  for (int i = 0; i < 5; ++i) settle();
  return window->grabWindow();
}

bool writeShot(QQuickWindow* window, const QString& path) {
  QImage img = grab(window);
  return !img.isNull() && img.save(path, "PNG");
}

}  // namespace tdx::app::ui
