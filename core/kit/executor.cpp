#include "core/kit/executor.h"

#include <pthread.h>

#include "core/kit/task.h"

namespace tdx {

namespace {
thread_local const Executor* tRunning = nullptr;  // the executor whose job runs on this thread
}  // namespace

Executor::Executor(std::string name, size_t threads, ExecutorSettings settings)
    : name_(std::move(name)), max_(threads == 0 ? 1 : threads), set_(settings) {}

Executor::~Executor() { stop(); }

std::vector<std::thread> Executor::takeEndedLocked() {
  std::vector<std::thread> out;
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (!it->ended) {
      ++it;
      continue;
    }
    out.push_back(std::move(it->thread));
    it = threads_.erase(it);
  }
  return out;
}

bool Executor::post(std::function<void()> job) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lk(mu_);
    if (stopping_) return false;
    queue_.push_back(std::move(job));
    ++posted_;
    ended = takeEndedLocked();
    // A free thread takes the job; otherwise one more starts, up to the limit.
    if (free_ < queue_.size() && threads_.size() < max_) {
      Worker& w = threads_.emplace_back();
      w.thread = std::thread([this, &w] { run(&w); });
    }
  }
  work_.notify_one();
  for (auto& t : ended) t.join();
  return true;
}

void Executor::drain() {
  std::unique_lock lk(mu_);
  uint64_t target = posted_;
  idle_.wait(lk, [&] { return finished_ >= target; });
}

void Executor::stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    work_.notify_all();
  }
  // A job stopping its own executor only marks the stop; the owner joins.
  if (tRunning == this) return;
  std::lock_guard jl(joinMu_);
  std::list<Worker> all;
  // The threads end once the queue is empty; none starts after stopping_.
  for (;;) {
    {
      std::lock_guard lk(mu_);
      all.splice(all.end(), threads_);
    }
    if (all.empty()) return;
    for (auto& w : all)
      if (w.thread.joinable()) w.thread.join();
    all.clear();
  }
}

void Executor::run(Worker* self) {
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  tRunning = this;
  std::unique_lock lk(mu_);
  for (;;) {
    ++free_;
    bool got = set_.clock->waitFor(work_, lk, set_.idleExit, [&] { return stopping_ || !queue_.empty(); });
    --free_;
    if (queue_.empty() && (stopping_ || !got)) {
      // Stopping with nothing left to run, or idle too long: the thread goes.
      self->ended = true;
      return;
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    runGuarded(name_, job);
    job = nullptr;  // what the job holds goes before the count says it is done
    lk.lock();
    ++finished_;
    idle_.notify_all();
  }
}

}  // namespace tdx
