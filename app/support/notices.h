// The notices file: the licences of every library the application and the
// core ship with. An installed copy finds it in the installation's share
// folder beside its program; a program run from its build folder, and only
// such a program, reads the source tree's copy. Main thread only.
#pragma once

#include <QString>
#include <QStringList>

namespace tdx::app::Notices {

inline constexpr const char* kMissing = "The notices file is missing from this installation: reinstall Tandrelle.";

// Where the file is looked for, in order.
QStringList candidates();
// The first candidate that can be read whole as UTF-8, else kMissing.
QString read(const QStringList& candidates);
// The process's notices text, read once on first use.
const QString& text();

}  // namespace tdx::app::Notices
