// The application's own crash capture, beside the core's: a fatal signal or
// an exception nothing caught leaves a pending file in the crash folder,
// which the core turns into a report (together with its own stacks of the
// same fault) when it next opens. Also the launch wait for a copy that the
// hang watchdog replaced, and the crash test hook.
//
// Process-wide. install runs on the main thread once the core has opened;
// the handlers then run on whichever thread faulted and use only what
// install prepared.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace tdx::app {

struct CrashSettings {
  std::chrono::milliseconds liveEvery{5000};    // how often "crash_live" is asked
  std::chrono::milliseconds testDelay{3000};    // TANDRELLE_CRASH_TEST acts this long after start
  int stuckChecks = 200;                        // "--after-pid": checks of the earlier copy
  std::chrono::milliseconds stuckPoll{100};     // and the pause after each that finds it
};

namespace Crash {

// The crash folder: <data>/Logs/crashes once install ran, else the temporary folder.
std::string folder();
inline constexpr const char* kSystem = "linux";
std::string version();
// The processor architecture of this build, as the update list names it.
const char* arch();

// "20250301-093000" in UTC.
std::string stamp(std::chrono::system_clock::time_point t);
// The report heading: what happened, when, and the build; ends with an empty line.
std::string heading(const std::string& what, std::chrono::system_clock::time_point t);

// Sets up the crash folder, the signal handlers (chained in front of the
// handlers already installed, such as the core's) and the terminate handler.
void install(const std::string& dataDir);
// The pending file's name for a process.
std::string pendingName(long pid);

// Gives the calling thread an alternate signal stack when it has none, so a
// stack overflow can still be reported; freed when the thread ends.
void ensureSignalStack();

// TANDRELLE_CRASH_TEST "exception" or "native": an uncaught exception or a
// memory-access fault on the main thread after the delay; else nothing.
void test(std::chrono::milliseconds delay);

// "--after-pid ID": waits until that process has ended, checking at most
// stuckChecks times. An ID that is no number, or not above 0, is ignored.
void waitForStuckCopy(const std::vector<std::string>& args, const CrashSettings& s = {});

}  // namespace Crash
}  // namespace tdx::app
