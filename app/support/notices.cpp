#include "app/support/notices.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStringDecoder>

#ifndef TDX_NOTICES_SOURCE
#define TDX_NOTICES_SOURCE ""
#endif
#ifndef TDX_NOTICES_BUILD_DIR
#define TDX_NOTICES_BUILD_DIR ""
#endif

namespace tdx::app::Notices {

namespace {

// Whether this program runs from the build folder it was built in.
bool inBuildTree() {
  if (!*TDX_NOTICES_BUILD_DIR) return false;
  QString build = QDir(QString::fromUtf8(TDX_NOTICES_BUILD_DIR)).canonicalPath();
  QString here = QDir(QCoreApplication::applicationDirPath()).canonicalPath();
  return !build.isEmpty() && (here == build || here.startsWith(build + "/"));
}

}  // namespace

QStringList candidates() {
  QStringList out{QCoreApplication::applicationDirPath() + "/../share/tandrelle/THIRD-PARTY-NOTICES.txt"};
  // Only a program run from its build folder reads the source tree's copy: a
  // shipped one never looks where it was built, a path that on this computer
  // may be anyone's.
  if (*TDX_NOTICES_SOURCE && inBuildTree()) out << QString::fromUtf8(TDX_NOTICES_SOURCE);
  return out;
}

QString read(const QStringList& paths) {
  for (const QString& path : paths) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) continue;
    QByteArray bytes = f.readAll();
    if (f.error() != QFileDevice::NoError || bytes.isEmpty()) continue;
    QStringDecoder utf8(QStringDecoder::Utf8);
    QString text = utf8(bytes);
    if (utf8.hasError()) continue;
    return text;
  }
  return QString::fromUtf8(kMissing);
}

const QString& text() {
  static const QString t = read(candidates());
  return t;
}

}  // namespace tdx::app::Notices
