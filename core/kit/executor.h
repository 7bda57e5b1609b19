// Executor: a few named threads that run short jobs (a change notice, a
// folder's change callback), started in the order they were posted, so that a burst
// of small jobs costs no thread each. A job must not wait on anything that
// waits for the executor. Threads start when work comes and no thread is
// free (up to the limit), and end after idleExit of its clock without work:
// an idle executor holds none.
//
// The owner stops it; stop runs the jobs already queued and joins the
// threads. Any thread may post; a post after stop is dropped.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/kit/clock.h"

namespace tdx {

struct ExecutorSettings {
  const Clock* clock = &Clock::real();
  Dur idleExit = 10s;  // a thread without work this long ends
};

class Executor {
 public:
  explicit Executor(std::string name, size_t threads = 2, ExecutorSettings settings = {});
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues job; false (and the job is dropped) once stop has begun.
  bool post(std::function<void()> job);
  // Waits until every job posted before the call has finished. Not from a job.
  void drain();
  // Runs what is queued, then ends and joins the threads; idempotent. A job
  // calling it only marks the stop; the owner's call joins.
  void stop();

 private:
  struct Worker {
    std::thread thread;
    bool ended = false;
  };
  void run(Worker* self);
  // Moves the threads that ended out of threads_, to be joined without mu_.
  std::vector<std::thread> takeEndedLocked();

  const std::string name_;
  const size_t max_;
  const ExecutorSettings set_;
  std::mutex mu_;  // guards everything below but joinMu_
  std::condition_variable work_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  uint64_t posted_ = 0;
  uint64_t finished_ = 0;
  bool stopping_ = false;
  size_t free_ = 0;  // threads waiting for work
  std::list<Worker> threads_;
  std::mutex joinMu_;  // one stop joins the threads; taken before mu_
};

}  // namespace tdx
