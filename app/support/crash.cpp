/*
 * Leaves a text file in the crash folder when a fatal signal or an uncaught exception ends the
 * process. install prepares the path and the heading as plain C strings and saves the handlers it
 * finds in place. On a fault onSignal only writes these out, then hands the signal to the handler
 * saved in `previous`, whereas onTerminate builds its text on the spot, with a stack trace. Both
 * use the same pending path and truncate what was there.
 */
#include "app/support/crash.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <typeinfo>

#include <QDateTime>
#include <QDir>
#include <QTimer>
#include <QTimeZone>

#include "app/client/core.h"

namespace tdx::app::Crash {

namespace {

// Captured in this order.
constexpr int kSignals[] = {SIGTRAP, SIGSEGV, SIGBUS, SIGILL, SIGFPE};
// `previous` is indexed by signal number, so this must stay above the largest number in kSignals.
constexpr int kMaxSignal = 32;

// Prepared by install, read by the handlers; never freed.
std::string* crashFolder = nullptr;
char* pendingPath = nullptr;
char* pendingText = nullptr;
size_t pendingTextLength = 0;
struct sigaction previous[kMaxSignal];
std::terminate_handler previousTerminate = nullptr;
std::mutex installMu;
// Texts of an earlier install, kept for a handler that may still read them.
std::vector<char*>* retired = nullptr;

std::string format(std::chrono::system_clock::time_point t, const char* pattern) {
  qint64 ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc()).toString(pattern).toStdString();
}

char* keep(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// SA_SIGINFO is tested first because it tells which of the two handler fields is in use.
bool isDefaultOrIgnore(const struct sigaction& a) {
  return !(a.sa_flags & SA_SIGINFO) && (a.sa_handler == SIG_DFL || a.sa_handler == SIG_IGN);
}

void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= size_t(w);
  }
}

// Only calls that are safe in a signal handler, and nothing but the signal
// number is formatted.
void onSignal(int sig, siginfo_t* info, void* context) {
  // The interrupted code may be about to read errno, and it resumes if an earlier handler repairs
  // the fault.
  int savedErrno = errno;
  bool wrote = false;
  if (pendingPath && pendingText) {
    int fd = ::open(pendingPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
      writeAll(fd, pendingText, pendingTextLength);
      // SIGBUS, 7 on x86 Linux, gives "7" and SIGSEGV, 11, gives "11", each with a line break.
      // Three bytes hold numbers up to 99.
      char digits[3];
      size_t n = 0;
      if (sig >= 10) digits[n++] = char('0' + sig / 10);
      digits[n++] = char('0' + sig % 10);
      digits[n++] = '\n';
      writeAll(fd, digits, n);
      ::close(fd);
      wrote = true;
    }
  }
  const struct sigaction& prev = previous[sig];
  // No earlier handler will deal with the fault, so the default action is put back and the signal
  // raised again. The signal is blocked while this handler runs, so the raised one waits and ends
  // the process on return. A signal that had been ignored before ends it too.
  if (isDefaultOrIgnore(prev)) {
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
    errno = savedErrno;
    return;
  }
  if (prev.sa_flags & SA_SIGINFO)
    prev.sa_sigaction(sig, info, context);
  else
    prev.sa_handler(sig);
  // The handler before ours took the fault and stays in place: nothing
  // ended, so nothing is pending.
  struct sigaction now{};
  // An earlier handler that put the default action back lets the fault strike again and end the
  // process, so in that case the file stays.
  if (wrote && ::sigaction(sig, nullptr, &now) == 0 && !((now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_DFL))
    ::unlink(pendingPath);
  errno = savedErrno;
}

std::string exceptionText() {
  std::string name = "unknown exception", reason;
  if (auto e = std::current_exception()) {
    if (const std::type_info* t = abi::__cxa_current_exception_type()) {
      int status = 0;
      char* demangled = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
      name = status == 0 && demangled ? demangled : t->name();
      std::free(demangled);
    }
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      reason = x.what();
    } catch (...) {
    }
  } else {
    name = "std::terminate";
    reason = "terminate called without an active exception";
  }
  std::string text = "Error: " + name + ": " + reason + "\n\nStack:\n";
  void* frames[64];
  int n = ::backtrace(frames, 64);
  if (char** symbols = ::backtrace_symbols(frames, n)) {
    for (int i = 0; i < n; ++i) text += std::string(symbols[i]) + "\n";
    std::free(symbols);
  }
  return text;
}

// An exception nothing caught. Its report goes through the pending file, so
// that the core's own record of the same end joins it in one report.
void onTerminate() {
  if (pendingPath) {
    std::string text =
        heading("the app stopped with an error", std::chrono::system_clock::now()) + exceptionText();
    int fd = ::open(pendingPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
      writeAll(fd, text.data(), text.size());
      ::fsync(fd);
      ::close(fd);
    }
  }
  // The file is complete before this call, as the earlier handler normally does not return. An
  // abort raises SIGABRT, which is not in kSignals, so onSignal does not overwrite the report.
  if (previousTerminate) previousTerminate();
  std::abort();
}

struct AltStack {
  void* memory = nullptr;
  size_t size = 0;
  // The stack is switched off before it is unmapped, so that no signal is delivered onto memory
  // that is gone. `memory` is null when the thread already had a stack, and then nothing is
  // touched.
  ~AltStack() {
    if (!memory) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    ::munmap(memory, size);
  }
};

[[noreturn]] void throwForTest() { throw std::logic_error("TANDRELLE_CRASH_TEST=exception"); }

}  // namespace

std::string folder() {
  std::lock_guard lk(installMu);
  return crashFolder ? *crashFolder : QDir::tempPath().toStdString();
}

std::string version() { return appVersion(); }

const char* arch() {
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

std::string stamp(std::chrono::system_clock::time_point t) { return format(t, "yyyyMMdd-HHmmss"); }

std::string heading(const std::string& what, std::chrono::system_clock::time_point t) {
  return "Tandrelle " + version() + " (" + kSystem + " " + arch() + ", app)\nWhat: " + what +
         "\nWhen: " + format(t, "yyyy-MM-ddTHH:mm:ssZ") + " (UTC)\n\n";
}

std::string pendingName(long pid) { return ".pending-app-" + std::to_string(pid) + "-native.txt"; }

void ensureSignalStack() {
  thread_local AltStack stack;
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
  size_t size = std::max<size_t>(64 * 1024, size_t(SIGSTKSZ));
  void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;
  stack_t ss{};
  ss.ss_sp = memory;
  ss.ss_size = size;
  if (::sigaltstack(&ss, nullptr) != 0) {
    ::munmap(memory, size);
    return;
  }
  stack.memory = memory;
  stack.size = size;
}

void install(const std::string& dataDir) {
  std::lock_guard lk(installMu);
  std::string dir = dataDir + "/Logs/crashes";
  QDir().mkpath(QString::fromStdString(dir));
  if (!crashFolder) crashFolder = new std::string();
  *crashFolder = dir;
  // A second install (another start in the same process) only renews the
  // texts, keeping the old ones for a handler that may be reading them; the
  // handlers stay chained once.
  if (pendingPath) {
    if (!retired) retired = new std::vector<char*>();
    retired->push_back(pendingPath);
    retired->push_back(pendingText);
  }
  // Composed here because the handler may neither allocate nor format a date; the heading
  // therefore carries the time of install. onSignal appends the number after "Signal: ".
  pendingText = keep(heading("the app stopped with a fault outside the core", std::chrono::system_clock::now()) +
                     "Signal: ");
  pendingTextLength = std::strlen(pendingText);
  pendingPath = keep(dir + "/" + pendingName(::getpid()));

  ensureSignalStack();
  for (int sig : kSignals) {
    // Where onSignal is already in place the signal is skipped: saved as its own predecessor, the
    // handler would call itself without end.
    struct sigaction current{};
    if (::sigaction(sig, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) && current.sa_sigaction == onSignal)
      continue;
    struct sigaction sa{};
    sa.sa_sigaction = onSignal;
    sigemptyset(&sa.sa_mask);
    // SA_ONSTACK moves the handler to the alternate stack, as a thread that overflowed its own has
    // no room left for it.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    struct sigaction old{};
    if (::sigaction(sig, &sa, &old) == 0)
      previous[sig] = old;
    else
      previous[sig] = {};
  }
  if (std::get_terminate() != onTerminate) {
    previousTerminate = std::set_terminate(onTerminate);
  }
}

void test(std::chrono::milliseconds delay) {
  const char* v = std::getenv("TANDRELLE_CRASH_TEST");
  std::string what = v ? v : "";
  if (what == "exception") {
    // The noexcept lambda turns the exception into std::terminate right there, before the event
    // loop or another caller could catch it.
    QTimer::singleShot(delay, [] { [] () noexcept { throwForTest(); }(); });
  } else if (what == "native") {
    QTimer::singleShot(delay, [] {
      // A write to a page that allows no access: a real memory-access fault.
      void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      *static_cast<volatile int*>(page) = 1;
    });
  }
}

void waitForStuckCopy(const std::vector<std::string>& args, const CrashSettings& s) {
  size_t i = 0;
  while (i < args.size() && args[i] != "--after-pid") ++i;
  if (i + 1 >= args.size()) return;
  std::string_view text = args[i + 1];
  if (text.starts_with('+')) text.remove_prefix(1);
  int32_t pid = 0;
  // from_chars takes no leading plus, hence the strip above. "12x" stops before the end and
  // "99999999999" overflows 32 bits, so both are ignored.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return;
  // 0 and negative IDs name process groups or every process, never the
  // earlier copy.
  if (pid <= 0) return;
  // The default settings give 200 checks 100 ms apart, about 20 seconds at most.
  for (int n = 0; n < s.stuckChecks; ++n) {
    // Signal 0 delivers nothing and only tests for the process. Any failure ends the wait, also a
    // refusal for lack of permission.
    if (::kill(pid, 0) != 0) return;
    std::this_thread::sleep_for(s.stuckPoll);
  }
}

}  // namespace tdx::app::Crash
