// Helpers shared by the test suites.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/id/config.h"
#include "core/id/identity.h"
#include "core/kit/clock.h"
#include "core/kit/fsx.h"
#include "core/kit/stream.h"

namespace tdx::test {

// A fresh directory under the system's temporary folder, removed with its
// contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string sub(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

std::string readText(const std::string& path);
void writeText(const std::string& path, const std::string& text);
std::string goldenPath(const std::string& name);

// A listening TCP socket on 127.0.0.1 with a port of the system's choice.
class Listener {
 public:
  Listener();
  int port() const { return port_; }
  std::unique_ptr<Stream> accept();
  // A plain blocking socket connected to the listener, for a TLS client of
  // the test's own; its reads give up after 5 s.
  UniqueFd connectRaw();

 private:
  UniqueFd fd_;
  int port_ = 0;
};

// A dialled and an accepted end of one loopback TCP connection.
std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>> tcpPair();

// Writes total bytes of a pattern chosen by salt, in uneven pieces, on a
// thread of its own while this thread reads them back from to. "" when every
// byte arrived in order, else what went wrong.
std::string pump(Stream& from, Stream& to, size_t total, uint8_t salt);

// The identity whose 32-byte seed is fill repeated.
std::shared_ptr<const Identity> identityOf(uint8_t fill);
// The account's record of a device with that identity.
Device deviceRecord(const Identity& id, std::string name = "", bool online = false, std::string platform = "");

// A folder's tests share one program: a setting of the whole process that
// only one source file's tests want (the time zone, the debug lines) is made
// by before ahead of each test defined in file and undone by after when it
// ends. Call it from a namespace-scope constant: file is that file's __FILE__.
int aroundTestsOf(const char* file, std::function<void()> before, std::function<void()> after);

// Polls pred every few milliseconds until it holds or the time runs out.
bool eventually(const std::function<bool()>& pred, Dur limit = 20s);

// A figure of what a process holds (threads, descriptors, memory), sampled
// until ok accepts it or the time runs out; the last sample, for the check
// and its message. After a close or a flood the figure falls on its own
// time: a joined thread stays listed until the kernel reaps it, and a
// socket is closed by a task that is still ending.
template <class Sample, class Ok>
auto settled(Sample sample, Ok ok, Dur limit = 20s) {
  auto got = sample();
  eventually([&] { return ok(got = sample()); }, limit);
  return got;
}

// The core's log lines written while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::string text() const;
  bool has(const std::string& s) const { return text().find(s) != std::string::npos; }
  size_t count(const std::string& part) const {
    std::string t = text();
    size_t n = 0;
    for (size_t at = t.find(part); at != std::string::npos; at = t.find(part, at + 1)) ++n;
    return n;
  }

 private:
  TempDir dir_;
  std::string path_;
};

}  // namespace tdx::test
