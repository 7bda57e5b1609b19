#include "core/kit/log.h"

#include <fcntl.h>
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
  std::mutex mu;  // guards every field; serialises lines
  Sink sink = Sink::Stderr;
  int fd = -1;
  uint64_t token = 0;      // names the open file; 0 while none is open
  uint64_t lastToken = 0;  // the last token handed out
  std::string path;        // where the file lies, for rotation; empty: never rotated
  int64_t rotateAbove = 0;
  int64_t size = 0;        // bytes in the file
};

LogState& state() {
  static LogState s;
  return s;
}

// A log that only grew while the core ran could fill the disk of a device
// that stays up for months: once past its limit it starts afresh, with one
// older generation kept. A failed rename or reopen keeps the file it has.
void rotateLocked(LogState& st) {
  if (st.path.empty() || st.rotateAbove <= 0 || st.size <= st.rotateAbove) return;
  st.size = 0;  // after a failure, tried again once as many bytes more are written
  std::string old = st.path + ".old";
  ::unlink(old.c_str());
  if (::rename(st.path.c_str(), old.c_str()) != 0) return;
  int fd = ::open(st.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ::close(st.fd);
  st.fd = fd;
}

void resetLocked(LogState& st, Sink sink) {
  if (st.fd >= 0) ::close(st.fd);
  st.fd = -1;
  st.token = 0;
  st.path.clear();
  st.rotateAbove = 0;
  st.size = 0;
  st.sink = sink;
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
  if (micros) snprintf(buf + n, sizeof buf - n, ".%06ld", long(tv.tv_usec));
  return buf;
}

void writeLog(std::string_view msg) {
  auto& st = state();
  std::lock_guard lk(st.mu);
  if (st.sink == Sink::Discard) return;
  bool file = st.sink == Sink::File;
  std::string line = logStamp(file);
  line += ' ';
  line.append(msg);
  if (line.empty() || line.back() != '\n') line += '\n';
  (void)writeAll(file ? st.fd : 2, line);  // nowhere to report a log that cannot be written
  if (!file) return;
  st.size += int64_t(line.size());
  rotateLocked(st);
}

namespace logsink {

uint64_t toFile(int fd, std::string path, int64_t rotateAbove) {
  auto& st = state();
  std::lock_guard lk(st.mu);
  resetLocked(st, Sink::File);
  st.fd = fd;
  st.token = ++st.lastToken;
  st.path = std::move(path);
  st.rotateAbove = rotateAbove;
  off_t end = ::lseek(fd, 0, SEEK_END);
  st.size = end > 0 ? int64_t(end) : 0;
  return st.token;
}

void closeAndDiscard() {
  auto& st = state();
  std::lock_guard lk(st.mu);
  if (st.fd < 0) return;
  resetLocked(st, Sink::Discard);
}

void closeAndDiscard(uint64_t token) {
  auto& st = state();
  std::lock_guard lk(st.mu);
  if (st.fd < 0 || token == 0 || st.token != token) return;
  resetLocked(st, Sink::Discard);
}

void toStderr() {
  auto& st = state();
  std::lock_guard lk(st.mu);
  resetLocked(st, Sink::Stderr);
}

void toStderr(uint64_t token) {
  auto& st = state();
  std::lock_guard lk(st.mu);
  if (token == 0 || st.token != token) return;
  resetLocked(st, Sink::Stderr);
}

bool hasFile() {
  auto& st = state();
  std::lock_guard lk(st.mu);
  return st.fd >= 0;
}

}  // namespace logsink
}  // namespace tdx
