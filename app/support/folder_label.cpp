#include "app/support/folder_label.h"

#include <string>
#include <string_view>

#include <QList>
#include <QString>

namespace tdx::app {

std::string cleanFolderLabel(std::string_view label) {
  // By code point, so that a format character outside the basic plane is
  // seen whole.
  QList<uint> in = QString::fromUtf8(label.data(), qsizetype(label.size())).toUcs4();
  std::u32string kept;
  for (uint u : in) {
    char32_t c = char32_t(u);
    if (std::u32string_view(U"\"*/:<>?\\|").find(c) != std::u32string_view::npos) kept += U'_';
    // Controls (C0, DEL, C1) and format characters (a right-to-left
    // override, a zero-width space) would make a name read as another.
    else if (QChar::category(c) == QChar::Other_Control || QChar::category(c) == QChar::Other_Format) continue;
    else kept += c;
  }
  auto trimmable = [](char32_t c) { return c == U'.' || QChar::isSpace(c); };
  size_t b = 0, e = kept.size();
  while (b < e && trimmable(kept[b])) ++b;
  while (e > b && trimmable(kept[e - 1])) --e;
  QString out = QString::fromUcs4(kept.data() + b, qsizetype(e - b));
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
