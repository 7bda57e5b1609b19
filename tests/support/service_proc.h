// A tdxservice process for tests: started on a data directory (optionally
// inside a network namespace), its printed lines collected, stopped with
// SIGTERM. A restart keeps the data directory and the port.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/testutil.h"

namespace tdx::test {

inline std::string tdxservicePath() { return std::string(TDX_BINARY_DIR) + "/tdxservice"; }

class ServiceProc {
 public:
  // listen: "127.0.0.1:0" or an address of the namespace; ns: "" for this one.
  // extra: further arguments, such as "--stun" and an address, or "--updates" and a directory.
  explicit ServiceProc(std::string dataDir, std::string listen = "127.0.0.1:0", std::string ns = "",
                       std::vector<std::string> extra = {})
      : dir_(std::move(dataDir)), listen_(std::move(listen)), ns_(std::move(ns)), extra_(std::move(extra)) {
    start();
  }
  ~ServiceProc() { stop(); }
  ServiceProc(const ServiceProc&) = delete;
  ServiceProc& operator=(const ServiceProc&) = delete;

  // "http://HOST:PORT", or "" when it did not start.
  const std::string& base() const { return base_; }
  // The process started (in a namespace: the one that enters it).
  pid_t pid() const { return pid_; }

  // The last code printed for the address, waiting for it a little.
  std::string codeFor(const std::string& email, Dur limit = 10s) {
    std::string found;
    eventually(
        [&] {
          std::lock_guard lk(mu_);
          takeLocked();
          for (const auto& l : lines_)
            if (l.starts_with("code " + email + " ")) found = l.substr(6 + email.size());
          return !found.empty();
        },
        limit);
    return found;
  }
  // Every line printed so far: the service prints a line before it answers
  // the request it tells of, so a test that has its answer sees the line.
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    takeLocked();
    return lines_;
  }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      for (int i = 0; i < 100 && ::waitpid(pid_, &st, WNOHANG) != pid_; ++i) std::this_thread::sleep_for(50ms);
      if (::waitpid(pid_, &st, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
      }
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
  }

  // Stops and starts again on the same data directory and port.
  void restart() {
    stop();
    if (!base_.empty()) listen_ = base_.substr(7);
    start();
  }

 private:
  void start() {
    {
      std::lock_guard lk(mu_);
      lines_.clear();
      partial_.clear();
    }
    base_.clear();
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::string prog = tdxservicePath();
    // Built before the fork: the child of a threaded process must not allocate.
    std::vector<const char*> argv;
    if (!ns_.empty()) argv = {"ip", "netns", "exec", ns_.c_str()};
    for (const char* a : {prog.c_str(), "--listen", listen_.c_str(), "--data", dir_.c_str()}) argv.push_back(a);
    for (const auto& a : extra_) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      // A test that dies without its destructors leaves no service behind.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::dup2(out[1], 1);
      ::execvp(argv[0], const_cast<char* const*>(argv.data()));
      ::_exit(127);
    }
    ::close(out[1]);
    {
      std::lock_guard lk(mu_);
      out_ = out[0];
      ::fcntl(out_, F_SETFL, O_NONBLOCK);
    }
    // Takes lines in as they come; a reader of the lines takes in the rest
    // itself, however far behind this thread is.
    reader_ = std::thread([this, fd = out[0]] {
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) break;
        std::lock_guard lk(mu_);
        if (!takeLocked()) break;
      }
      std::lock_guard lk(mu_);
      ::close(fd);
      out_ = -1;
    });
    const std::string prefix = "tdxservice listening on ";
    eventually(
        [&] {
          std::lock_guard lk(mu_);
          takeLocked();
          for (const auto& l : lines_)
            if (l.starts_with(prefix)) base_ = l.substr(prefix.size());
          return !base_.empty();
        },
        20s);
  }

  std::string dir_, listen_, ns_;
  std::vector<std::string> extra_;
  pid_t pid_ = -1;
  // Reads what the pipe holds into lines_; false once the service's output
  // has ended.
  bool takeLocked() {
    if (out_ < 0) return false;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return true;
      if (n <= 0) return false;
      partial_.append(chunk, size_t(n));
      for (size_t nl; (nl = partial_.find('\n')) != std::string::npos; partial_.erase(0, nl + 1))
        lines_.push_back(partial_.substr(0, nl));
    }
  }

  std::thread reader_;
  std::mutex mu_;  // guards out_, partial_ and lines_
  int out_ = -1;
  std::string partial_;
  std::vector<std::string> lines_;
  std::string base_;
};

}  // namespace tdx::test
