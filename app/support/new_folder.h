// "New Folder…" for Qt's own folder dialog, which has none: the folder the
// user names is made inside the folder the dialog shows, and the dialog
// then goes into it with it chosen, so that its accept button picks it.
// Main thread only.
#pragma once

#include <expected>
#include <string>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace tdx::app {

// Makes the folder `name` (blanks around it dropped) inside `parent` and
// answers its path, or answers the sentence that tells the user why no
// folder was made.
std::expected<std::string, QString> makeFolder(const std::string& parent, const QString& name);

// Made by the folder chooser for one of Qt's folder dialogs; the dialog's
// "New Folder…" asks it to make the folder the user named.
class NewFolder : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The folder chooser makes it for Qt's own folder dialog.")

 public:
  explicit NewFolder(QObject* dialog);

  // Empty when the folder was made and the dialog went into it; otherwise
  // the sentence to show, and nothing was made.
  Q_INVOKABLE QString make(const QString& name);

 private:
  QPointer<QObject> dialog_;
};

}  // namespace tdx::app
