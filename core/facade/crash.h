// Crash capture and reports. While the core runs, a pending file in the
// crash folder holds a report heading and receives the process's fatal-fault
// output; a clean stop deletes it, and the next start turns a dead process's
// pending file into a report. Reports are plain text files named by UTC time,
// part and kind; the application's own reports share the folder and the
// naming scheme, and only the newest 20 reports are kept.
//
// The capture record is process-wide; every operation may be called from any
// thread. File-system failures are silent: no log line, no error.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "core/kit/clock.h"

namespace tdx {

// The four texts at the head of every report.
struct CrashInfo {
  std::string version;
  std::string os;
  std::string arch;
  std::string part;

  std::string heading(const std::string& what, Wall when, const std::string& note) const;
};

// The processor architecture of this build, as the update list names it.
const char* buildArch();

std::string CrashFolder(const std::string& dataDir);

void StartCrashLog(const std::string& dataDir, const std::string& version, const std::string& os,
                   const std::string& arch, const std::string& part);
void StopCrashLog();
// The path of the report written, or "" when none was (no capture was ever
// started, a kind that is not a plain word, or a write that failed).
std::string WriteCrashReport(const std::string& kind, const std::string& what, const std::string& details);

struct CrashCounts {
  int crashes = 0;
  int hangs = 0;
};
// Counts the reports not shown before and marks them shown.
CrashCounts NewCrashReports(const std::string& dataDir);
// Title and body of the notice about crashes and hangs; both empty for none.
std::pair<std::string, std::string> CrashNotice(int crashes, int hangs);
std::string crashSupportText();

// "20250301-093000" in UTC.
std::string crashStamp(Wall t);
// "2025-03-01T09:30:00Z".
std::string utcSeconds(Wall t);

// The pieces below are shared with the watchdog and the tests.
std::string writeReportFile(const std::string& folder, const std::string& part, const std::string& kind, Wall t,
                            const std::string& text);
// Report paths, oldest first.
std::vector<std::string> crashReports(const std::string& folder);
void pruneReports(const std::string& folder);
void collectPending(const std::string& folder);
bool processAlive(long pid);
// The name a report gets once it was counted for a notice.
std::string seenName(const std::string& reportPath);

}  // namespace tdx
