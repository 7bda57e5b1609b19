#include "app/support/folder_label.h"

#include <QString>

namespace tdx::app {

std::string cleanFolderLabel(std::string_view label) {
  QString in = QString::fromUtf8(label.data(), qsizetype(label.size()));
  QString out;
  for (QChar c : in) {
    if (QStringView(u"\"*/:<>?\\|").contains(c)) out += '_';
    else if (c.category() == QChar::Other_Control) continue;
    else out += c;
  }
  auto trimmable = [](QChar c) { return c == '.' || c == ' '; };
  qsizetype b = 0, e = out.size();
  while (b < e && trimmable(out[b])) ++b;
  while (e > b && trimmable(out[e - 1])) --e;
  out = out.mid(b, e - b);
  if (out.isEmpty()) return "Shared folder";
  std::string bytes = out.toStdString();
  if (bytes.size() > 120) {
    size_t cut = 120;
    while (cut > 0 && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80) --cut;  // keep whole characters
    bytes.resize(cut);
  }
  return bytes;
}

}  // namespace tdx::app
