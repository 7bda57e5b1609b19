// The tools' progress and error lines on standard error: the tool's prefix
// ("snapshot", "record"), ": ", the message and a line feed, in one write so
// that lines from several threads never interleave. Any thread.
#pragma once

#include <string_view>

#include <QString>

namespace tdx::app {

void toolLine(std::string_view tool, std::string_view message);
void toolLine(std::string_view tool, const QString& message);

}  // namespace tdx::app
