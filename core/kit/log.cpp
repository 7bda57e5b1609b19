/*
 * Writes each message as one stamped line to a process-wide sink: standard error, a file or
 * nowhere. One mutex covers both choosing the sink and writing to it, so a descriptor is never
 * closed or swapped in the middle of a line. The logsink functions own the file's descriptor and
 * close it when the sink changes.
 */
#include "core/kit/log.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/kit/fsx.h"

namespace tdx {

namespace {

// Read once while the library loads; later changes of the variable do nothing.
const bool kDebugOn = [] {
  const char* v = std::getenv("TDX_DEBUG");
  return v && std::strcmp(v, "1") == 0;
}();

enum class Sink { Stderr, File, Discard };

struct LogState {
  std::mutex mu;  // guards sink and fd; serialises lines
  Sink sink = Sink::Stderr;
  int fd = -1;
};

LogState& state() {
  // Built at the first use, so code that logs while other statics are being set up finds it ready.
  static LogState s;
  return s;
}

}  // namespace

bool debugOn() { return kDebugOn; }

std::string logStamp(bool micros) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm lt{};
  time_t secs = tv.tv_sec;
  localtime_r(&secs, &lt);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &lt);
  // Padded to six digits: 4200 microseconds give ".004200".
  if (micros) snprintf(buf + n, sizeof buf - n, ".%06ld", long(tv.tv_usec));
  return buf;
}

void writeLog(std::string_view msg) {
  auto& st = state();
  std::lock_guard lk(st.mu);
  if (st.sink == Sink::Discard) return;
  bool file = st.sink == Sink::File;
  // Stamped with the lock held, so lines are written in the order their stamps were taken.
  std::string line = logStamp(file);
  line += ' ';
  line.append(msg);
  if (line.empty() || line.back() != '\n') line += '\n';
  (void)writeAll(file ? st.fd : 2, line);  // nowhere to report a log that cannot be written
}

namespace logsink {

void toFile(int fd) {
  auto& st = state();
  std::lock_guard lk(st.mu);
  if (st.fd >= 0) ::close(st.fd);
  st.fd = fd;
  st.sink = Sink::File;
}

void closeAndDiscard() {
  auto& st = state();
  std::lock_guard lk(st.mu);
  if (st.fd < 0) return;
  ::close(st.fd);
  st.fd = -1;
  st.sink = Sink::Discard;
}

void toStderr() {
  auto& st = state();
  std::lock_guard lk(st.mu);
  if (st.fd >= 0) ::close(st.fd);
  st.fd = -1;
  st.sink = Sink::Stderr;
}

bool hasFile() {
  auto& st = state();
  std::lock_guard lk(st.mu);
  return st.fd >= 0;
}

}  // namespace logsink
}  // namespace tdx
