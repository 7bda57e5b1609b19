#include "app/support/accessible_controls.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

namespace tdx::app {

namespace {

// The object behind `Accessible.*` in QML, as Qt Quick keeps it for the
// item: made when QML sets one of its properties or a control names its
// role. Never made here: an item without one has no role or name of its own.
QObject* attachedOf(const QQuickItem* item) {
  static QQmlAttachedPropertiesFunc made = nullptr;  // known once Qt Quick is loaded
  if (!made)
    if (const QMetaObject* type = QMetaType::fromName("QQuickAccessibleAttached*").metaObject())
      made = qmlAttachedPropertiesFunction(nullptr, type);
  return made ? qmlAttachedPropertiesObject(const_cast<QQuickItem*>(item), made, false) : nullptr;
}

// Whether Qt lists the item in the tree: it has an Accessible part that is
// not ignored. Items without one are looked through to their children.
bool listed(const QQuickItem* item) {
  const QObject* a = attachedOf(item);
  return a && !a->property("ignored").toBool();
}

void listedChildren(const QQuickItem* item, QList<QQuickItem*>& out) {
  for (QQuickItem* child : item->childItems()) {
    if (listed(child))
      out.append(child);
    else
      listedChildren(child, out);
  }
}

bool isTextInput(const QObject* o) { return o->inherits("QQuickTextInput"); }
bool isButton(const QObject* o) { return o->inherits("QQuickAbstractButton"); }

// The role a QML item names in its `accessibleRole` property, or NoRole: for
// one that reads as other than its kind (a link drawn as a button or a label),
// as Qt Quick's controls and labels overwrite `Accessible.role` with their own.
// The factory asks whether the item has the property, as Qt asks for the
// item's interface before QML has given the property its value.
bool declaresRole(const QObject* o) { return o->metaObject()->indexOfProperty("accessibleRole") >= 0; }
QAccessible::Role declaredRole(const QObject* o) {
  return QAccessible::Role(o->property("accessibleRole").toInt());
}

// Whether any of the item is in sight: inside the window and inside every
// ancestor that clips, such as a scrolled page's view.
bool inSight(const QQuickItem* item) {
  const QQuickWindow* w = item->window();
  if (!w || !w->isVisible() || !item->isVisible()) return false;
  QRectF seen = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
  seen &= QRectF(QPointF(0, 0), QSizeF(w->size()));
  for (const QQuickItem* p = item->parentItem(); p && !seen.isEmpty(); p = p->parentItem())
    if (p->clip()) seen &= p->mapRectToScene(QRectF(0, 0, p->width(), p->height()));
  return !seen.isEmpty();
}

// Scrolls every view the item is in until it is in sight, as moving the
// focus there with the keyboard would show it to a sighted user.
void bringIntoSight(QQuickItem* item) {
  for (QQuickItem* view = item->parentItem(); view; view = view->parentItem()) {
    if (!view->inherits("QQuickFlickable")) continue;
    auto* content = view->property("contentItem").value<QQuickItem*>();
    if (!content) continue;
    QRectF r = item->mapRectToItem(content, QRectF(0, 0, item->width(), item->height()));
    auto scroll = [&](const char* at, const char* origin, const char* extent, qreal from, qreal to, qreal room) {
      qreal pos = view->property(at).toReal();
      qreal want = from < pos ? from : to > pos + room ? std::min(from, to - room) : pos;
      qreal low = view->property(origin).toReal();
      qreal high = low + std::max<qreal>(0, view->property(extent).toReal() - room);
      want = std::clamp(want, low, std::max(low, high));
      if (want != pos) view->setProperty(at, want);
    };
    scroll("contentY", "originY", "contentHeight", r.top(), r.bottom(), view->height());
    scroll("contentX", "originX", "contentWidth", r.left(), r.right(), view->width());
  }
}

// Calls a method or emits a signal of a QML object by name; false when it has none.
bool call(QObject* o, const char* name) { return QMetaObject::invokeMethod(o, name); }

class ControlAccessible : public QAccessibleObject,
                          public QAccessibleActionInterface,
                          public QAccessibleTextInterface,
                          public QAccessibleEditableTextInterface {
 public:
  explicit ControlAccessible(QQuickItem* item) : QAccessibleObject(item) {}

  QQuickItem* item() const { return static_cast<QQuickItem*>(object()); }
  bool field() const { return isTextInput(item()); }

  void* interface_cast(QAccessible::InterfaceType t) override {
    if (t == QAccessible::ActionInterface) return static_cast<QAccessibleActionInterface*>(this);
    if (field() && t == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
    if (field() && t == QAccessible::EditableTextInterface && !readOnly())
      return static_cast<QAccessibleEditableTextInterface*>(this);
    return QAccessibleObject::interface_cast(t);
  }

  // The tree, as Qt Quick's own items answer it.
  QWindow* window() const override { return item()->window(); }
  QAccessibleInterface* parent() const override {
    QQuickWindow* w = item()->window();
    QQuickItem* top = w ? w->contentItem() : nullptr;
    QQuickItem* p = item()->parentItem();
    while (p && p != top && !listed(p)) p = p->parentItem();
    if (!p) return nullptr;
    if (p == top) return QAccessible::queryAccessibleInterface(w);
    return QAccessible::queryAccessibleInterface(p);
  }
  QList<QQuickItem*> childItems() const {
    QList<QQuickItem*> out;
    listedChildren(item(), out);
    return out;
  }
  int childCount() const override { return int(childItems().size()); }
  QAccessibleInterface* child(int index) const override {
    QList<QQuickItem*> items = childItems();
    return index >= 0 && index < items.size() ? QAccessible::queryAccessibleInterface(items[index]) : nullptr;
  }
  int indexOfChild(const QAccessibleInterface* iface) const override {
    if (!iface) return -1;
    return int(childItems().indexOf(qobject_cast<QQuickItem*>(iface->object())));
  }
  QAccessibleInterface* childAt(int x, int y) const override {
    QList<QQuickItem*> items = childItems();
    for (qsizetype i = items.size() - 1; i >= 0; --i) {
      QAccessibleInterface* c = QAccessible::queryAccessibleInterface(items[i]);
      if (c && c->rect().contains(x, y)) return c;
    }
    return nullptr;
  }

  QRect rect() const override {
    QQuickWindow* w = item()->window();
    if (!w) return {};
    QRectF scene = item()->mapRectToScene(QRectF(0, 0, item()->width(), item()->height()));
    return QRect(w->mapToGlobal(scene.topLeft().toPoint()), scene.size().toSize());
  }

  QAccessible::Role role() const override {
    if (QAccessible::Role r = declaredRole(item()); r != QAccessible::NoRole) return r;
    if (const QObject* a = attachedOf(item())) {
      auto r = QAccessible::Role(a->property("role").toInt());
      if (r != QAccessible::NoRole) return r;
    }
    return field() ? QAccessible::EditableText : QAccessible::Button;
  }

  QString text(QAccessible::Text t) const override {
    const QObject* a = attachedOf(item());
    switch (t) {
      case QAccessible::Name: {
        QString name = a ? a->property("name").toString() : QString();
        if (name.isEmpty()) name = item()->property(field() ? "placeholderText" : "text").toString();
        // A button that draws its words with labels of its own reads as its first one.
        if (name.isEmpty() && !field())
          for (QQuickItem* c : childItems())
            if (QAccessibleInterface* l = QAccessible::queryAccessibleInterface(c); l && !l->text(t).isEmpty())
              return l->text(t);
        return name;
      }
      case QAccessible::Description:
        return a ? a->property("description").toString() : QString();
      case QAccessible::Value:
        return field() ? shown() : QString();
      default:
        return {};
    }
  }
  void setText(QAccessible::Text t, const QString& text) override {
    if (t == QAccessible::Value && field() && !readOnly()) replaceText(0, characterCount(), text);
  }

  QAccessible::State state() const override {
    QAccessible::State s;
    QQuickItem* i = item();
    s.disabled = !i->isEnabled();
    s.invisible = !i->isVisible();
    s.offscreen = !inSight(i);
    s.focusable = i->isEnabled() && (i->activeFocusOnTab() || field());
    s.focused = i->hasActiveFocus();
    if (i->property("checkable").toBool()) {
      s.checkable = true;
      s.checked = i->property("checked").toBool();
    }
    s.pressed = i->property("down").toBool();
    if (field()) {
      s.editable = !readOnly();
      s.readOnly = readOnly();
      s.passwordEdit = i->property("echoMode").toInt() != 0;
    }
    if (const QObject* a = attachedOf(i)) {
      if (a->property("checkable").toBool()) s.checkable = true;
      if (a->property("checked").toBool()) s.checked = true;
      if (a->property("defaultButton").toBool()) s.defaultButton = true;
    }
    return s;
  }

  // Actions: what a click or a key does.
  QStringList actionNames() const override {
    if (field()) return {setFocusAction()};
    QStringList names{pressAction()};
    if (state().checkable) names << toggleAction();
    names << setFocusAction();
    return names;
  }
  void doAction(const QString& name) override {
    QQuickItem* i = item();
    if (name == setFocusAction()) {
      if (!i->isEnabled()) return;
      bringIntoSight(i);
      i->forceActiveFocus(Qt::OtherFocusReason);
      return;
    }
    if (field() || !i->isEnabled() || !i->isVisible()) return;
    if (name == pressAction() || (name == toggleAction() && state().checkable)) {
      bringIntoSight(i);
      press();
    }
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }

  // A click: the control's action if it has one, else what a released
  // press emits, with the check state moved on first as a click moves it.
  void press() {
    QPointer<QQuickItem> i = item();
    if (!isButton(i)) {
      if (QObject* a = attachedOf(i)) call(a, "pressAction");
      return;
    }
    if (auto* action = i->property("action").value<QObject*>()) {
      QMetaObject::invokeMethod(action, "trigger", Q_ARG(QObject*, i.data()));
      return;
    }
    call(i, "pressed");
    if (!i) return;
    call(i, "released");
    if (!i) return;
    bool exclusiveOn = i->property("autoExclusive").toBool() && i->property("checked").toBool();
    if (i->property("checkable").toBool() && !exclusiveOn) {
      call(i, "toggle");
      if (!i) return;
      call(i, "toggled");
      if (!i) return;
    }
    call(i, "clicked");
  }

  // The text a sighted user sees: dots for a password.
  bool readOnly() const { return item()->property("readOnly").toBool(); }
  QString shown() const { return item()->property("displayText").toString(); }

  // Text.
  void selection(int index, int* start, int* end) const override {
    int a = item()->property("selectionStart").toInt(), b = item()->property("selectionEnd").toInt();
    if (index == 0 && a != b) {
      *start = a;
      *end = b;
    } else {
      *start = *end = 0;
    }
  }
  int selectionCount() const override {
    return item()->property("selectionStart").toInt() != item()->property("selectionEnd").toInt() ? 1 : 0;
  }
  void addSelection(int start, int end) override { setSelection(0, start, end); }
  void removeSelection(int) override { call(item(), "deselect"); }
  void setSelection(int, int start, int end) override {
    QMetaObject::invokeMethod(item(), "select", Q_ARG(int, start), Q_ARG(int, end));
  }
  int cursorPosition() const override { return item()->property("cursorPosition").toInt(); }
  void setCursorPosition(int position) override { item()->setProperty("cursorPosition", position); }
  QString text(int start, int end) const override {
    QString all = shown();
    start = std::clamp(start, 0, int(all.size()));
    end = end < 0 ? int(all.size()) : std::clamp(end, start, int(all.size()));
    return all.mid(start, end - start);
  }
  int characterCount() const override { return int(shown().size()); }
  QRect characterRect(int offset) const override {
    QRectF r;
    QMetaObject::invokeMethod(item(), "positionToRectangle", Q_RETURN_ARG(QRectF, r), Q_ARG(int, offset));
    QQuickWindow* w = item()->window();
    if (!w) return {};
    QRectF scene = item()->mapRectToScene(r);
    return QRect(w->mapToGlobal(scene.topLeft().toPoint()), scene.size().toSize());
  }
  int offsetAtPoint(const QPoint& point) const override {
    QQuickWindow* w = item()->window();
    if (!w) return -1;
    QPointF local = item()->mapFromScene(QPointF(w->mapFromGlobal(point)));
    int at = -1;
    QMetaObject::invokeMethod(item(), "positionAt", Q_RETURN_ARG(int, at), Q_ARG(qreal, local.x()),
                              Q_ARG(qreal, local.y()), Q_ARG(int, 0));
    return at;
  }
  void scrollToSubstring(int, int) override {}
  QString attributes(int offset, int* start, int* end) const override {
    *start = *end = offset;
    return {};
  }

  // Editable text: Qt tells each change as typing tells it (textEdited).
  void deleteText(int start, int end) override {
    if (readOnly()) return;
    QMetaObject::invokeMethod(item(), "remove", Q_ARG(int, start), Q_ARG(int, end));
  }
  void insertText(int offset, const QString& text) override {
    if (readOnly()) return;
    QMetaObject::invokeMethod(item(), "insert", Q_ARG(int, offset), Q_ARG(QString, text));
  }
  void replaceText(int start, int end, const QString& text) override {
    if (readOnly()) return;
    QMetaObject::invokeMethod(item(), "remove", Q_ARG(int, start), Q_ARG(int, end));
    QMetaObject::invokeMethod(item(), "insert", Q_ARG(int, start), Q_ARG(QString, text));
  }
};

QAccessibleInterface* factory(const QString& className, QObject* object) {
  return accessibleControlFor(className, object);
}

}  // namespace

QAccessibleInterface* accessibleControlFor(const QString&, QObject* object) {
  if (!object || !object->isQuickItemType()) return nullptr;
  auto* item = static_cast<QQuickItem*>(object);
  if (isButton(item) || isTextInput(item) || declaresRole(item)) return new ControlAccessible(item);
  return nullptr;
}

void installAccessibleControls() {
  // Factories are asked newest first, so ours comes before Qt Quick's.
  static const bool installed = [] {
    QAccessible::installFactory(factory);
    return true;
  }();
  (void)installed;
}

}  // namespace tdx::app
