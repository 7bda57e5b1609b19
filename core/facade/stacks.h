// Call stacks of the running process. Two users: the crash capture, which
// has the process's fatal-fault output (the fault and every thread's stack)
// appended to an open file as well as standard error before the process
// dies, and the hang watchdog, which dumps every thread's stack into its
// report while the process goes on.
//
// A stack holds return addresses with their function, file and line; no
// memory contents, arguments or registers are ever written, so nothing a
// thread holds (a key, a token) can reach a report.
#pragma once
#include <cstddef>
#include <string>

namespace tdx {

// Installs the fatal-fault handlers (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT on an alternate stack, and the terminate handler for an exception
// nothing caught); their output goes to fd and to standard error, after which
// the previous handler gets the fault. fd stays the caller's and must stay
// open until releaseFatal. False when the handlers could not be installed.
bool captureFatalTo(int fd);
// Puts the previous handlers back.
void releaseFatal();

// Every thread's call stack, thread by thread with its ID and name, cut at
// limit bytes. Threads that do not answer within a short time are listed
// without a stack.
std::string allThreadStacks(size_t limit);

}  // namespace tdx
