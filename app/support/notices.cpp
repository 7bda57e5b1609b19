#include "app/support/notices.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringDecoder>

#ifndef TDX_NOTICES_SOURCE
#define TDX_NOTICES_SOURCE ""
#endif

namespace tdx::app::Notices {

QStringList candidates() {
  QStringList out{QCoreApplication::applicationDirPath() + "/../share/tandrelle/THIRD-PARTY-NOTICES.txt"};
  if (*TDX_NOTICES_SOURCE) out << QString::fromUtf8(TDX_NOTICES_SOURCE);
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
