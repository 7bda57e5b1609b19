#include "core/kit/executor.h"

#include <pthread.h>

#include "core/kit/task.h"

namespace tdx {

Executor::Executor(std::string name, size_t threads) : name_(std::move(name)) {
  if (threads == 0) threads = 1;
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

Executor::~Executor() { stop(); }

bool Executor::post(std::function<void()> job) {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return false;
    queue_.push_back(std::move(job));
    ++posted_;
  }
  work_.notify_one();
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
  }
  work_.notify_all();
  for (auto& t : threads_)
    if (t.get_id() == std::this_thread::get_id()) return;
  std::lock_guard jl(joinMu_);
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void Executor::run() {
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  std::unique_lock lk(mu_);
  for (;;) {
    work_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and nothing left to run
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
