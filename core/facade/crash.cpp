#include "core/facade/crash.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <mutex>
#include <optional>

#include "core/facade/stacks.h"
#include "core/kit/fsx.h"
#include "core/kit/platform.h"

namespace tdx {

namespace {

constexpr size_t kKeepReports = 20;
constexpr std::string_view kPending = ".pending-";
constexpr std::string_view kTxt = ".txt";
constexpr std::string_view kSeen = ".seen.txt";

// The process-wide capture record.
struct CrashLog {
  std::mutex mu;  // guards everything below
  std::string folder;  // empty until a capture was started once; stays set after a stop
  CrashInfo info;
  UniqueFd pending;
  std::string pendingPath;
};

CrashLog& crashLog() {
  static CrashLog* log = new CrashLog();  // never destroyed: a fault at exit still finds it
  return *log;
}

std::string formatUtc(Wall t, const char* fmt) {
  time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// A kind names a file: only a plain word may become part of a report's name.
bool plainWord(const std::string& s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// Writes the whole text into a new file; a partial file is removed again.
bool writeNew(const std::string& path, const std::string& text, bool& taken) {
  taken = false;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    taken = errno == EEXIST;
    return false;
  }
  UniqueFd f(fd);
  for (size_t off = 0; off < text.size();) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::unlink(path.c_str());
      return false;
    }
    off += size_t(n);
  }
  return true;
}

std::vector<std::string> listNames(const std::string& folder) {
  std::vector<std::string> names;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  return names;
}

// A crash report's pending text is a few pages; more than this is no report.
constexpr size_t kMaxPendingBytes = size_t(1) << 20;

// A pending file's text, its first kMaxPendingBytes at most. The folder may
// hold what no crash wrote: only a regular file is read, and notFile tells
// that the name holds something else, which the caller sets aside.
std::optional<FileText> readPending(const std::string& path, bool& notFile) {
  auto r = readFile(path, ReadLimits{.bytes = kMaxPendingBytes, .regularOnly = true});
  notFile = !r && r.error().is(Kind::NotRegular);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Moves what is no pending report out of the pending names, so that no later
// start meets it again.
void setAside(const std::string& folder, const std::string& name) {
  std::string from = joinPath(folder, name);
  std::string to = joinPath(folder, ".aside-" + name.substr(kPending.size()));
  if (::rename(from.c_str(), to.c_str()) != 0) ::unlink(from.c_str());
}

}  // namespace

const char* buildArch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "i386";
#else
  return "unknown";
#endif
}

std::string CrashInfo::heading(const std::string& what, Wall when, const std::string& note) const {
  return "Tandrelle " + version + " (" + os + " " + arch + ", " + part + ")\nWhat: " + what +
         "\nWhen: " + utcSeconds(when) + " (UTC)" + note + "\n\n";
}

std::string CrashFolder(const std::string& dataDir) { return joinPath(joinPath(dataDir, "Logs"), "crashes"); }

std::string crashStamp(Wall t) { return formatUtc(t, "%Y%m%d-%H%M%S"); }
std::string utcSeconds(Wall t) { return formatUtc(t, "%Y-%m-%dT%H:%M:%SZ"); }

std::string seenName(const std::string& reportPath) {
  if (!reportPath.ends_with(kTxt)) return reportPath + std::string(kSeen);
  return reportPath.substr(0, reportPath.size() - kTxt.size()) + std::string(kSeen);
}

bool processAlive(long pid) {
  if (pid <= 0) return false;
  return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

std::vector<std::string> crashReports(const std::string& folder) {
  std::vector<std::string> out;
  for (const std::string& n : listNames(folder)) {
    if (n.empty() || n[0] == '.' || !n.ends_with(kTxt)) continue;
    out.push_back(joinPath(folder, n));
  }
  std::sort(out.begin(), out.end());
  return out;
}

void pruneReports(const std::string& folder) {
  auto all = crashReports(folder);
  for (size_t i = 0; i + kKeepReports < all.size(); ++i) ::unlink(all[i].c_str());
}

std::string writeReportFile(const std::string& folder, const std::string& part, const std::string& kind, Wall t,
                            const std::string& text) {
  const std::string base = crashStamp(t) + "-" + part + "-" + kind;
  // The file is created exclusively, so a second writer choosing in the same
  // second takes the next number instead of overwriting.
  for (int n = 1; n < 10000; ++n) {
    std::string path = joinPath(folder, n == 1 ? base + ".txt" : base + "-" + std::to_string(n) + ".txt");
    if (exists(path) || exists(seenName(path))) continue;
    bool taken = false;
    if (writeNew(path, text, taken)) {
      pruneReports(folder);
      return path;
    }
    if (!taken) return {};
  }
  return {};
}

void collectPending(const std::string& folder) {
  std::vector<std::string> names = listNames(folder);
  // What is no regular file under a pending name (a link, a pipe, a device,
  // a folder) is no report: it goes before the names are paired, so that its
  // partner is collected on its own.
  bool setSome = false;
  for (const std::string& name : names) {
    struct stat st{};
    if (name.starts_with(kPending) && ::lstat(joinPath(folder, name).c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      setAside(folder, name);
      setSome = true;
    }
  }
  if (setSome) names = listNames(folder);
  auto listed = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  for (const std::string& name : names) {
    if (!name.starts_with(kPending) || !name.ends_with(kTxt)) continue;
    std::string cut = name.substr(0, name.size() - kTxt.size());
    // One fault of the application leaves two pending files: its own, which
    // says what it saw, and this capture's, with every thread's stack. They
    // make one report, from the application's file.
    std::string companion;
    if (cut.ends_with("-native")) {
      cut.resize(cut.size() - 7);
      if (listed(cut + std::string(kTxt))) companion = cut + std::string(kTxt);
    } else if (listed(cut + "-native" + std::string(kTxt))) {
      continue;
    }
    size_t dash = cut.rfind('-');
    if (dash == std::string::npos || dash < kPending.size() - 1) continue;
    std::string idText = cut.substr(dash + 1);
    long id = 0;
    auto [end, ec] = std::from_chars(idText.data(), idText.data() + idText.size(), id);
    bool numeric = !idText.empty() && ec == std::errc() && end == idText.data() + idText.size();
    // A file bearing this process's own ID was left by an earlier process
    // that had the same ID.
    if (numeric && id != long(::getpid()) && processAlive(id)) continue;

    std::string path = joinPath(folder, name);
    bool notFile = false;
    auto pending = readPending(path, notFile);
    if (notFile) setAside(folder, name);
    if (!pending) continue;
    std::string* text = &pending->text;
    std::string companionPath = companion.empty() ? std::string() : joinPath(folder, companion);
    if (!companion.empty()) {
      bool companionNotFile = false;
      auto more = readPending(companionPath, companionNotFile);
      if (companionNotFile) setAside(folder, companion);
      size_t moreGap = more ? more->text.find("\n\n") : std::string::npos;
      if (moreGap != std::string::npos && !blank(std::string_view(more->text).substr(moreGap + 2))) {
        if (!text->ends_with("\n")) *text += "\n";
        *text += "\n" + more->text.substr(moreGap + 2);
      }
    }
    Wall mtime = pending->mtime;
    size_t gap = text->find("\n\n");
    if (gap != std::string::npos && !blank(std::string_view(*text).substr(gap + 2))) {
      std::string head = text->substr(0, gap + 2);
      std::string rest = text->substr(gap + 2);
      size_t when = head.starts_with("When: ") ? 0 : head.find("\nWhen: ");
      if (when != std::string::npos) {
        if (when != 0) ++when;
        size_t eol = head.find('\n', when);
        head.replace(when, eol - when, "When: " + utcSeconds(mtime) + " (UTC)");
      }
      std::string part = cut.substr(kPending.size(), dash - kPending.size());
      (void)writeReportFile(folder, part, "crash", mtime, head + rest);
    }
    ::unlink(path.c_str());
    if (!companionPath.empty()) ::unlink(companionPath.c_str());
  }
}

void StartCrashLog(const std::string& dataDir, const std::string& version, const std::string& os,
                   const std::string& arch, const std::string& part) {
  CrashLog& log = crashLog();
  std::lock_guard lk(log.mu);
  if (log.pending) return;
  std::string folder = CrashFolder(dataDir);
  if (!mkdirAll(folder, 0755)) return;
  log.folder = folder;
  log.info = CrashInfo{version, os, arch, part};
  collectPending(folder);

  std::string heading = log.info.heading("the core stopped with an error", Clock::real().now(),
                                         " (when this run started; the report's own time is when it stopped)");
  std::string path = joinPath(folder, std::string(kPending) + part + "-" + std::to_string(::getpid()) + ".txt");
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return;
  if (::write(fd.get(), heading.data(), heading.size()) != ssize_t(heading.size()) || !captureFatalTo(fd.get())) {
    fd.reset();
    ::unlink(path.c_str());
    return;
  }
  log.pending = std::move(fd);
  log.pendingPath = path;
  pruneReports(folder);
}

void StopCrashLog() {
  CrashLog& log = crashLog();
  std::lock_guard lk(log.mu);
  if (!log.pending) return;
  releaseFatal();
  log.pending.reset();
  ::unlink(log.pendingPath.c_str());
  log.pendingPath.clear();
}

std::string WriteCrashReport(const std::string& kind, const std::string& what, const std::string& details) {
  if (!plainWord(kind)) return {};
  std::string folder;
  CrashInfo info;
  {
    CrashLog& log = crashLog();
    std::lock_guard lk(log.mu);
    folder = log.folder;
    info = log.info;
  }
  if (folder.empty()) return {};
  Wall now = Clock::real().now();
  return writeReportFile(folder, info.part, kind, now, info.heading(what, now, "") + details);
}

CrashCounts NewCrashReports(const std::string& dataDir) {
  CrashCounts c;
  for (const std::string& path : crashReports(CrashFolder(dataDir))) {
    if (path.ends_with(kSeen)) continue;
    if (!renameNoReplace(path, seenName(path))) continue;
    if (baseName(path).find("-hang") != std::string::npos) ++c.hangs;
    else ++c.crashes;
  }
  return c;
}

std::string crashSupportText() {
  if (PhoneNotices) return "If it keeps happening, share the report with support.";
  return "If it keeps happening, contact support: the details are in Tandrelle\u2019s Logs folder, under crashes.";
}

std::pair<std::string, std::string> CrashNotice(int crashes, int hangs) {
  if (crashes > 0)
    return {"Tandrelle closed unexpectedly",
            "It stopped because of an error. Syncing carries on now that it has started again. " +
                crashSupportText()};
  if (hangs > 0)
    return {"Tandrelle closed unexpectedly",
            "Syncing stopped responding, so Tandrelle was restarted. " + crashSupportText()};
  return {};
}

}  // namespace tdx
