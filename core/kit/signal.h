// Signal: an event that happens once (a stop request, a link's end). Any
// thread may close it; waiters and registered callbacks then run once.
#pragma once
#include <thread>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

#include "core/kit/clock.h"

namespace tdx {

class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Closes the signal; returns false when it was already closed.
  bool close();
  bool closed() const;
  void wait() const;
  // True when closed before the time ran out.
  bool waitFor(Dur d, const Clock& clock = Clock::real()) const;
  bool waitUntil(Mono t, const Clock& clock = Clock::real()) const;

  // Runs fn once when the signal closes (at once, on this thread, when it
  // already is). fn runs without the signal's lock held. Returns a key for
  // removeOnClose (0 when fn already ran).
  int onClose(std::function<void()> fn);
  // After it returns, fn is not running (unless called from fn itself).
  void removeOnClose(int key);

 private:
  mutable std::mutex mu_;  // guards closed_, callbacks_, nextKey_
  mutable std::condition_variable cv_;
  bool closed_ = false;
  std::map<int, std::function<void()>> callbacks_;
  int nextKey_ = 1;
  bool running_ = false;     // close() is running the callbacks
  std::thread::id closer_;   // the thread that closed the signal
};

}  // namespace tdx
