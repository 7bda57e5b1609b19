/*
 * Creates the mark that QML attaches to a control and reads its name back from C++, without
 * creating a mark on an object lacking one.
 */
#include "app/support/mark.h"

#include <QtQml/qqml.h>

namespace tdx::app {

Mark::Mark(QObject* parent) : QObject(parent) {}

Mark* Mark::qmlAttachedProperties(QObject* object) { return new Mark(object); }

QString Mark::of(QObject* object) {
  auto* m = qobject_cast<Mark*>(qmlAttachedPropertiesObject<Mark>(object, false));
  return m ? m->name() : QString();
}

void Mark::setName(const QString& name) {
  if (name == name_) return;
  name_ = name;
  emit nameChanged();
}

}  // namespace tdx::app
