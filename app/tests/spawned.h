// Programs a test runs beside it, started with posix_spawn rather than
// QProcess. Qt starts a child with vfork's semantics, sharing the parent's
// memory until the child runs its program; under the thread checker the
// child's bookkeeping then lands in the parent, which afterwards loses sight
// of its own locks. posix_spawn keeps the two apart.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QByteArray>
#include <QProcessEnvironment>
#include <QSocketNotifier>
#include <QString>
#include <QStringList>

namespace tdx::app::test {

namespace spawned_detail {

// The child's standard streams: each is a pipe end, or -1 for /dev/null.
struct Streams {
  int in = -1, out = -1, err = -1;
};

// Starts `program` (looked up on the PATH when it names no folder) with
// `args` and the environment `env` ("NAME=value").
inline pid_t spawn(const QString& program, const QStringList& args, const QStringList& env, Streams s) {
  std::vector<std::string> argStore{program.toStdString()}, envStore;
  for (const QString& a : args) argStore.push_back(a.toStdString());
  for (const QString& e : env) envStore.push_back(e.toStdString());
  std::vector<char*> argv, envp;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int fds[3] = {s.in, s.out, s.err};
  for (int target = 0; target < 3; ++target) {
    if (fds[target] >= 0) posix_spawn_file_actions_adddup2(&fa, fds[target], target);
    else posix_spawn_file_actions_addopen(&fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Waits up to `limit` for the child to end; its wait status, or none.
inline std::optional<int> reap(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace spawned_detail

// A child whose output lines are gathered through the event loop and whose
// standard input the test writes; standard error goes nowhere. It is ended
// (politely, then not) when it goes.
class Spawned {
 public:
  Spawned() = default;
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;
  ~Spawned() { stop(); }

  // False when the program could not be started.
  bool start(const QString& program, const QStringList& args,
             const QStringList& env = QProcessEnvironment::systemEnvironment().toStringList()) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return false;
    }
    // A child gone before a line is written must not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    pid_ = spawned_detail::spawn(program, args, env, {.in = in[0], .out = out[1]});
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (pid_ < 0) {
      closeAll();
      return false;
    }
    notifier_ = std::make_unique<QSocketNotifier>(out_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { readOutput(); });
    return true;
  }
  bool running() const { return pid_ > 0; }

  void write(const QByteArray& data) {
    for (qsizetype done = 0; in_ >= 0 && done < data.size();) {
      ssize_t n = ::write(in_, data.constData() + done, size_t(data.size() - done));
      if (n <= 0) return;
      done += n;
    }
  }
  void closeInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // Asks the child to end, and ends it after 10 s.
  void stop() {
    if (pid_ > 0) {
      closeInput();
      ::kill(pid_, SIGTERM);
      if (!spawned_detail::reap(pid_, std::chrono::seconds(10))) {
        ::kill(pid_, SIGKILL);
        spawned_detail::reap(pid_, std::chrono::seconds(5));
      }
      pid_ = -1;
    }
    closeAll();
  }
  const QStringList& lines() const { return lines_; }

 private:
  void readOutput() {
    char chunk[4096];
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) {
      // The end of its output: nothing more to watch.
      notifier_->setEnabled(false);
      return;
    }
    buf_.append(chunk, n);
    for (qsizetype nl; (nl = buf_.indexOf('\n')) >= 0; buf_.remove(0, nl + 1))
      lines_.push_back(QString::fromUtf8(buf_.left(nl)));
  }
  void closeAll() {
    notifier_.reset();
    closeInput();
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;
  QByteArray buf_;
  QStringList lines_;
};

// What a program that ran to its end printed, and how it ended.
struct Ran {
  std::optional<int> exitCode;  // none: it did not start, did not end in time, or was killed
  QByteArray out, err;
};

// Runs `program` to its end, for at most `limit`; an overdue child is killed.
inline Ran runToEnd(const QString& program, const QStringList& args, std::chrono::milliseconds limit) {
  Ran ran;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return ran;
  if (pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return ran;
  }
  pid_t pid = spawned_detail::spawn(program, args, QProcessEnvironment::systemEnvironment().toStringList(),
                                    {.out = out[1], .err = err[1]});
  ::close(out[1]);
  ::close(err[1]);
  auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  QByteArray* into[2] = {&ran.out, &ran.err};
  for (int open = pid > 0 ? 2 : 0; open > 0;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(fds, 2, int(left.count())) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char chunk[4096];
      ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        into[i]->append(chunk, n);
      } else {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  ::close(out[0]);
  ::close(err[0]);
  if (pid <= 0) return ran;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  auto status = spawned_detail::reap(pid, std::max(left, std::chrono::milliseconds(0)));
  if (!status) {
    ::kill(pid, SIGKILL);
    spawned_detail::reap(pid, std::chrono::seconds(5));
    return ran;
  }
  if (WIFEXITED(*status)) ran.exitCode = WEXITSTATUS(*status);
  return ran;
}

}  // namespace tdx::app::test
