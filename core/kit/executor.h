// Executor: a few named threads that run short jobs (a change notice, a
// folder's change callback), started in the order they were posted, so that a burst
// of small jobs costs no thread each. A job must not wait on anything that
// waits for the executor.
//
// The owner stops it; stop runs the jobs already queued and joins the
// threads. Any thread may post; a post after stop is dropped.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tdx {

class Executor {
 public:
  explicit Executor(std::string name, size_t threads = 2);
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
  void run();

  const std::string name_;
  std::mutex mu_;  // guards queue_, posted_, finished_, stopping_
  std::condition_variable work_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  uint64_t posted_ = 0;
  uint64_t finished_ = 0;
  bool stopping_ = false;
  std::mutex joinMu_;  // one stop joins the threads; taken before mu_
  std::vector<std::thread> threads_;
};

}  // namespace tdx
