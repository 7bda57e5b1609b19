// The core's log. Before the core opens its log file, lines go to standard
// error with a seconds-precision prefix; with the file open, each line starts
// with the local date and time to the microsecond. After the core closes its
// file, lines are dropped. A file given with its path and a size limit is
// rotated as soon as a line takes it past the limit.
#pragma once
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tdx {

void writeLog(std::string_view msg);

template <class... Args>
void logLine(fmt::format_string<Args...> f, Args&&... args) {
  writeLog(fmt::format(f, std::forward<Args>(args)...));
}

// True when TDX_DEBUG was exactly "1" when the library was loaded.
bool debugOn();

template <class... Args>
void debugf(fmt::format_string<Args...> f, Args&&... args) {
  if (debugOn()) writeLog("debug: " + fmt::format(f, std::forward<Args>(args)...));
}

namespace logsink {
// Sends later lines to the file, taking ownership of the descriptor. With a
// path and rotateAbove > 0, once the file holds more than rotateAbove bytes
// it is renamed to path + ".old" (replacing an older one) and a new file is
// opened at path. Returns the token that names this file to close it.
uint64_t toFile(int fd, std::string path = {}, int64_t rotateAbove = 0);
// Closes the file, if any, and drops later lines.
void closeAndDiscard();
// The same, only while the file named by token is still the sink: a core
// never closes a log that a later open made.
void closeAndDiscard(uint64_t token);
// Back to standard error (the state before the first open).
void toStderr();
void toStderr(uint64_t token);
bool hasFile();
}  // namespace logsink

// "2026/12/16 13:03:25.123456" (micro) or "2026/12/16 13:03:25".
std::string logStamp(bool micros);

}  // namespace tdx
