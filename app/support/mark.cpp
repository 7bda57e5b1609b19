#include "app/support/mark.h"

#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/qqml.h>

#include "app/support/tooling.h"

namespace tdx::app {

Mark::Mark(QObject* parent) : QObject(parent) {
  if (auto* item = qobject_cast<QQuickItem*>(parent))
    connect(item, &QQuickItem::windowChanged, this, [this](QQuickWindow* w) {
      if (w) enrol();
    });
}

Mark* Mark::qmlAttachedProperties(QObject* object) { return new Mark(object); }

QString Mark::of(QObject* object) {
  auto* m = qobject_cast<Mark*>(qmlAttachedPropertiesObject<Mark>(object, false));
  return m ? m->name() : QString();
}

void Mark::setName(const QString& name) {
  if (name == name_) return;
  name_ = name;
  enrol();
  emit nameChanged();
}

void Mark::enrol() {
  if (auto* item = qobject_cast<QQuickItem*>(parent()); item && !name_.isEmpty())
    RecordingTargets::shared().mark(item, name_);
}

}  // namespace tdx::app
