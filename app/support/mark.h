// The recording mark of a control, set in QML as `Mark.name: "Add Folder"`.
// The name stays on the control, and the UI tests and the interface driving
// find the control by it in the windows' item trees. Main thread only.
#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace tdx::app {

class Mark : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_ATTACHED(tdx::app::Mark)
  QML_UNCREATABLE("Mark is set on a control as Mark.name.")
  Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)

 public:
  explicit Mark(QObject* parent);
  static Mark* qmlAttachedProperties(QObject* object);
  // The mark on an object, or empty.
  static QString of(QObject* object);

  QString name() const { return name_; }
  void setName(const QString& name);

 signals:
  void nameChanged();

 private:
  QString name_;
};

}  // namespace tdx::app
