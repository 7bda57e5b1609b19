/*
 * An event that closes once, with waiters and callbacks. The closing thread takes the callbacks
 * out under the lock and runs them without it, so they may use the signal themselves.
 */
#include "core/kit/signal.h"

#include <thread>
#include <vector>

namespace tdx {

bool Signal::close() {
  std::map<int, std::function<void()>> run;
  {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    closed_ = true;
    run.swap(callbacks_);
    // Set together with closed_, so removeOnClose, finding its key gone, still knows to wait.
    running_ = !run.empty();
    closer_ = std::this_thread::get_id();
  }
  cv_.notify_all();
  for (auto& [k, fn] : run) fn();
  if (!run.empty()) {
    {
      std::lock_guard lk(mu_);
      running_ = false;
    }
    cv_.notify_all();
  }
  return true;
}

bool Signal::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

void Signal::wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_; });
}

bool Signal::waitFor(Dur d, const Clock& clock) const { return waitUntil(clock.deadlineAfter(d), clock); }

bool Signal::waitUntil(Mono t, const Clock& clock) const {
  std::unique_lock lk(mu_);
  return clock.waitUntil(cv_, lk, t, [&] { return closed_; });
}

int Signal::onClose(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (!closed_) {
      int k = nextKey_++;
      callbacks_.emplace(k, std::move(fn));
      return k;
    }
  }
  fn();
  return 0;
}

// Waits for the whole batch of callbacks, not just this key's. The caller must hold no lock that
// one of them needs, or both threads stall.
void Signal::removeOnClose(int key) {
  std::unique_lock lk(mu_);
  callbacks_.erase(key);
  // The callback may be running on the closing thread: its owner may free
  // what it touches as soon as this returns.
  if (closer_ != std::this_thread::get_id()) cv_.wait(lk, [&] { return !running_; });
}

}  // namespace tdx
