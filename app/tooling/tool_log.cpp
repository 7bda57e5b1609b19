/*
 * Builds each line whole in memory and hands it to standard error with write(2), past any stdio
 * buffer; the QString form converts to UTF-8 and goes through the other one.
 */
#include "app/tooling/tool_log.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace tdx::app {

void toolLine(std::string_view tool, std::string_view message) {
  std::string line;
  line.reserve(tool.size() + message.size() + 3);
  line.append(tool).append(": ").append(message).push_back('\n');
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    // Any other failure drops the rest of the line without a report.
    if (n <= 0) return;
    p += n;
    left -= size_t(n);
  }
}

void toolLine(std::string_view tool, const QString& message) {
  QByteArray utf8 = message.toUtf8();
  toolLine(tool, std::string_view(utf8.constData(), size_t(utf8.size())));
}

}  // namespace tdx::app
