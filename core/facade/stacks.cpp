/*
 * Writes the call stacks of the process's threads as text. A thread walks only its own stack, so
 * writeAllThreads captures the calling thread directly and then signals the others one by one; the
 * handler fills the single slot req, which captureThread copies out before the next request.
 * Addresses become names only at writing time, through libbacktrace into a Sink. A fatal signal or
 * an uncaught exception takes this path through beginDump to file descriptors and then passes the
 * fault on, while allThreadStacks takes it to a string and returns.
 */
#include "core/facade/stacks.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include "core/kit/platform.h"

namespace tdx {

namespace {

// Everything reached from a signal handler below uses only system calls and
// memory set aside ahead: no allocation, no locks, no stdio.

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// A deeper stack loses its outermost frames: addFrame returns 1 at the 65th address, which ends
// the walk.
constexpr int kMaxFrames = 64;
constexpr int kMaxThreads = 512;
// How long one thread may take to answer the request for its stack.
constexpr long kAnswerMillis = 300;

// SIGRTMIN is a run-time value in glibc, so this cannot be a constant.
int stackSignal() { return SIGRTMIN + 4; }

void ignoreError(void*, const char*, int) {}

backtrace_state* btState() {
  // The 1 tells libbacktrace that several threads may use the state at once.
  static backtrace_state* s = backtrace_create_state(nullptr, 1, ignoreError, nullptr);
  return s;
}

pid_t threadId() { return pid_t(syscall(SYS_gettid)); }

void sleepMillis(long ms) {
  // nanosleep writes the time left back into ts, so an interrupted sleep goes on with the rest.
  // 1500 ms starts as 1 s and 500000000 ns.
  timespec ts{ms / 1000, (ms % 1000) * 1000000};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// --- capturing one thread's return addresses --------------------------------

struct Frames {
  uintptr_t pc[kMaxFrames];
  int n = 0;
};

int addFrame(void* data, uintptr_t pc) {
  auto* f = static_cast<Frames*>(data);
  if (f->n >= kMaxFrames) return 1;
  f->pc[f->n++] = pc;
  return 0;
}

void captureHere(Frames& f, int skip) {
  f.n = 0;
  backtrace_simple(btState(), skip, addFrame, ignoreError, &f);
}

// The slot through which one thread at a time hands its stack over.
struct Request {
  std::atomic<pid_t> target{0};
  std::atomic<bool> done{false};
  Frames frames;
};
Request req;

// Runs on the thread being asked. done is set last, so that captureThread reads frames only once
// they are complete. errno is put back because the interrupted code may be about to read it.
void onStackSignal(int, siginfo_t*, void*) {
  int saved = errno;
  if (req.target.load() == threadId() && !req.done.load()) {
    captureHere(req.frames, 1);
    req.done.store(true);
  }
  errno = saved;
}

void installStackSignal() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Creating the state before the handler is registered keeps the handler from being the first
    // to initialise the static.
    btState();
    struct sigaction sa{};
    sa.sa_sigaction = onStackSignal;
    // SA_RESTART lets many interrupted system calls resume instead of failing with EINTR in
    // threads that know nothing of the dump.
    sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(stackSignal(), &sa, nullptr);
  });
}

// Asks thread tid for its stack; false when it does not answer in time.
bool captureThread(pid_t tid, Frames& out) {
  req.done.store(false);
  req.target.store(tid);
  // The call fails when, for example, the thread has ended since it was listed.
  if (syscall(SYS_tgkill, getpid(), tid, stackSignal()) != 0) {
    req.target.store(0);
    return false;
  }
  // Polls in steps of 1 ms, so a thread that blocks the signal costs the dump the whole wait.
  for (long waited = 0; waited < kAnswerMillis && !req.done.load(); ++waited) sleepMillis(1);
  bool ok = req.done.load();
  req.target.store(0);
  if (ok) out = req.frames;
  return ok;
}

// Reads the directory with the raw system call because opendir allocates. Names that are not all
// digits, such as "." and "..", are passed over, and ids beyond max are dropped. Returns 0 when
// the directory cannot be opened, which leaves just the caller's stack in the dump.
int listThreads(pid_t* out, int max) {
  int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  int count = 0;
  alignas(8) char buf[4096];
  for (;;) {
    long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(buf + off);
      off += d->d_reclen;
      pid_t id = 0;
      bool digits = d->d_name[0] != '\0';
      for (const char* c = d->d_name; *c; ++c) {
        if (*c < '0' || *c > '9') digits = false;
        else id = id * 10 + (*c - '0');
      }
      if (digits && count < max) out[count++] = id;
    }
  }
  close(fd);
  return count;
}

// --- writing stacks ---------------------------------------------------------

// A sink for text: either file descriptors (in a signal handler) or a string
// with a size limit (on a normal thread, where names are also demangled).
struct Sink {
  int fds[2] = {-1, -1};
  std::string* str = nullptr;
  size_t limit = 0;
  bool demangle = false;

  void put(const char* s, size_t n) {
    if (str) {
      if (str->size() >= limit) return;
      // With a limit of 100 and 95 bytes held, a 10-byte piece adds its first 5.
      str->append(s, std::min(n, limit - str->size()));
      return;
    }
    // Each descriptor is served on its own: a short write continues where it stopped, and a failed
    // one gives up this piece without keeping it from the other descriptor.
    for (int fd : fds) {
      if (fd < 0) continue;
      for (size_t off = 0; off < n;) {
        ssize_t w = write(fd, s + off, n - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        off += size_t(w);
      }
    }
  }
  void put(const char* s) { put(s, strlen(s)); }
  // Fills the buffer from its end, lowest digit first, then pads with zeros up to width: num(255,
  // 16, 16) writes fourteen zeros and "ff".
  void num(unsigned long long v, int base = 10, int width = 0) {
    char b[32];
    int i = sizeof b;
    do {
      b[--i] = "0123456789abcdef"[v % base];
      v /= base;
    } while (v && i > 0);
    while (sizeof b - i < size_t(width) && i > 0) b[--i] = '0';
    put(b + i, sizeof b - i);
  }
  void hex(uintptr_t v) {
    put("0x");
    num(v, 16, 16);
  }
  void function(const char* name) {
    // __cxa_demangle allocates, so fatalSink leaves this off. A name it cannot demangle, such as a
    // C function's, is written as it stands.
    if (demangle) {
      int status = 0;
      char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
      if (status == 0 && d) {
        put(d);
        std::free(d);
        return;
      }
      std::free(d);
    }
    put(name);
  }
};

struct FrameCtx {
  Sink* out;
  int index;
  uintptr_t pc;
  bool any;
};

void symbolName(void* data, uintptr_t, const char* sym, uintptr_t, uintptr_t) {
  auto* c = static_cast<FrameCtx*>(data);
  if (sym) {
    c->out->put(" in ");
    c->out->function(sym);
  }
}

// libbacktrace may call this several times for one address, once for each level of inlining. any
// records that the line with the address is out, and returning 0 asks for the next level.
int frameInfo(void* data, uintptr_t, const char* file, int line, const char* fn) {
  auto* c = static_cast<FrameCtx*>(data);
  Sink& o = *c->out;
  if (c->any) {
    // An inlined call shares the return address of the frame around it.
    o.put("  #");
    o.num(unsigned(c->index));
    o.put(" (inlined)");
  } else {
    o.put("  #");
    o.num(unsigned(c->index));
    o.put(" ");
    o.hex(c->pc);
  }
  if (fn) {
    o.put(" in ");
    o.function(fn);
  } else {
    backtrace_syminfo(btState(), c->pc, symbolName, ignoreError, c);
  }
  if (file) {
    o.put(" at ");
    o.put(file);
    o.put(":");
    o.num(unsigned(line > 0 ? line : 0));
  }
  o.put("\n");
  c->any = true;
  return 0;
}

void writeFrames(Sink& out, const Frames& f) {
  for (int i = 0; i < f.n; ++i) {
    // A return address points after the call; look up the call itself.
    uintptr_t pc = i == 0 ? f.pc[i] : f.pc[i] - 1;
    FrameCtx c{&out, i, f.pc[i], false};
    backtrace_pcinfo(btState(), pc, frameInfo, ignoreError, &c);
    // frameInfo was not called for this address, so the line gets the bare address and, where the
    // symbol table has one, a function name.
    if (!c.any) {
      out.put("  #");
      out.num(unsigned(i));
      out.put(" ");
      out.hex(f.pc[i]);
      backtrace_syminfo(btState(), pc, symbolName, ignoreError, &c);
      out.put("\n");
    }
  }
}

void writeThreadHeading(Sink& out, pid_t tid, const char* note) {
  // The path is put together by hand because snprintf is not meant for signal handlers. Thread
  // 1234 gives "/proc/self/task/1234/comm"; if that cannot be read, the name stays empty.
  char path[64] = "/proc/self/task/";
  size_t len = strlen(path);
  char digits[16];
  int i = sizeof digits;
  unsigned v = unsigned(tid);
  do {
    digits[--i] = char('0' + v % 10);
    v /= 10;
  } while (v);
  memcpy(path + len, digits + i, sizeof digits - i);
  len += sizeof digits - i;
  // The 6 bytes include the terminating zero that open needs.
  memcpy(path + len, "/comm", 6);
  char name[32] = {0};
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t n = read(fd, name, sizeof name - 1);
    if (n > 0 && name[n - 1] == '\n') --n;
    name[n > 0 ? n : 0] = '\0';
    close(fd);
  }
  out.put("thread ");
  out.num(unsigned(tid));
  out.put(" \"");
  out.put(name);
  out.put("\"");
  out.put(note);
  out.put(":\n");
}

// The calling thread first (skipping skip frames of the capture itself),
// then every other thread of the process.
void writeAllThreads(Sink& out, int skip, const char* selfNote) {
  pid_t self = threadId();
  Frames f;
  // The added 1 stands for this function's own frame. With skip 1 the walk leaves out captureHere
  // and writeAllThreads and starts at the caller, provided neither is inlined.
  captureHere(f, skip + 1);
  writeThreadHeading(out, self, selfNote);
  writeFrames(out, f);
  // Static, to keep 512 ids off the alternate stack a signal handler may be running on.
  static pid_t tids[kMaxThreads];
  int n = listThreads(tids, kMaxThreads);
  for (int i = 0; i < n; ++i) {
    if (tids[i] == self) continue;
    out.put("\n");
    if (captureThread(tids[i], f)) {
      writeThreadHeading(out, tids[i], "");
      writeFrames(out, f);
    } else {
      writeThreadHeading(out, tids[i], " (did not answer)");
    }
  }
}

// --- the fatal-fault capture ------------------------------------------------

std::atomic<int> fatalFd{-1};
// Stays true once set, even after releaseFatal, so a process dumps at most one fault.
std::atomic<bool> reported{false};
std::atomic<bool> dumping{false};
struct sigaction previous[NSIG];
std::terminate_handler previousTerminate = nullptr;
bool installed = false;  // guarded by installMu
std::mutex installMu;

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV: segmentation violation";
    case SIGBUS: return "SIGBUS: bus error";
    case SIGILL: return "SIGILL: illegal instruction";
    case SIGFPE: return "SIGFPE: floating-point exception";
    case SIGABRT: return "SIGABRT: abort";
  }
  return "signal";
}

// Runs the dump once per process; a second fault (another thread, or the
// abort that follows a panic) waits for the first dump to finish instead.
bool beginDump() {
  if (!reported.exchange(true)) {
    dumping.store(true);
    return true;
  }
  // The wait ends after roughly 5 seconds at the least, so a different signal raised inside the
  // dump itself still gets through to the previous handler.
  for (int i = 0; i < 5000 && dumping.load(); ++i) sleepMillis(1);
  return false;
}

Sink fatalSink() {
  Sink s;
  s.fds[0] = fatalFd.load();
  s.fds[1] = STDERR_FILENO;
  return s;
}

void onFatalSignal(int sig, siginfo_t* info, void*) {
  int saved = errno;
  if (beginDump()) {
    Sink out = fatalSink();
    out.put("fatal error: signal ");
    out.num(unsigned(sig));
    out.put(" (");
    out.put(signalName(sig));
    out.put(")");
    // An abort is raised by the program, not by a memory access, so it has no address to show.
    if (sig != SIGABRT && info) {
      out.put(" at address ");
      out.hex(reinterpret_cast<uintptr_t>(info->si_addr));
    }
    out.put("\n\n");
    writeAllThreads(out, 1, " (the fault happened here)");
    dumping.store(false);
  }
  // The previous handler (or the default action) takes the fault from here.
  sigaction(sig, &previous[sig], nullptr);
  // The signal is blocked while its own handler runs, so raise leaves it pending and the handler
  // just put back receives it on return.
  raise(sig);
  errno = saved;
}

void onTerminate() {
  if (beginDump()) {
    const char* what = "terminate called without an active exception";
    std::string text;
    if (auto e = std::current_exception()) {
      // Rethrowing is how the message is reached; text holds a copy that outlives the exception
      // pointer.
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        text = x.what();
      } catch (...) {
        text = "an exception of unknown type";
      }
      what = text.c_str();
    }
    Sink out = fatalSink();
    out.put("panic: ");
    out.put(what);
    out.put("\n\n");
    writeAllThreads(out, 1, " (the panic happened here)");
    dumping.store(false);
  }
  if (previousTerminate) previousTerminate();
  // If onFatalSignal is still installed, it finds reported set for this SIGABRT and only passes
  // the signal on.
  std::abort();
}

}  // namespace

bool captureFatalTo(int fd) {
  std::lock_guard lk(installMu);
  installStackSignal();
  ensureSignalStack();
  // Set before the handlers go in, so that the first fault already finds it. On a repeat call the
  // new descriptor simply replaces the old one.
  fatalFd.store(fd);
  if (installed) return true;
  struct sigaction sa{};
  sa.sa_sigaction = onFatalSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : kFatalSignals) {
    if (sigaction(sig, &sa, &previous[sig]) != 0) {
      // Undoes a partial installation: if SIGILL fails, SIGSEGV and SIGBUS get their previous
      // handlers back and the loop stops there.
      for (int undo : kFatalSignals) {
        if (undo == sig) break;
        sigaction(undo, &previous[undo], nullptr);
      }
      fatalFd.store(-1);
      return false;
    }
  }
  previousTerminate = std::set_terminate(onTerminate);
  installed = true;
  return true;
}

void releaseFatal() {
  std::lock_guard lk(installMu);
  if (!installed) return;
  for (int sig : kFatalSignals) sigaction(sig, &previous[sig], nullptr);
  std::set_terminate(previousTerminate);
  previousTerminate = nullptr;
  installed = false;
  // Cleared last, after the handlers that write to it have been replaced.
  fatalFd.store(-1);
}

// Installs the stack signal itself, so it works without captureFatalTo. Once limit is reached
// further text is dropped, but the remaining threads are still asked for their stacks.
std::string allThreadStacks(size_t limit) {
  static std::mutex mu;  // one dump at a time: the hand-over slot is shared
  std::lock_guard lk(mu);
  installStackSignal();
  std::string text;
  text.reserve(64 * 1024);
  Sink out;
  out.str = &text;
  out.limit = limit;
  out.demangle = true;
  writeAllThreads(out, 1, " (the watchdog)");
  return text;
}

}  // namespace tdx
