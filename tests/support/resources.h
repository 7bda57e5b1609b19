// What this test process holds (threads, descriptors, heap bytes) and the
// most of it over a stretch of a test, sampled by a thread of its own, so a
// flood test can state a bound on what the core under attack kept.
#pragma once
#include <dirent.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// From the sanitizer's runtime (its header is not installed with GCC here).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "tests/support/testutil.h"

namespace tdx::test {

inline size_t dirEntries(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// The threads of this process whose name is name.
inline size_t threadsNamed(const std::string& name) {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (auto* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string comm = readText(std::string("/proc/self/task/") + e->d_name + "/comm");
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      n += comm == name;
    }
    ::closedir(d);
  }
  return n;
}

// Heap bytes allocated and not yet freed: the sanitizer's count in a
// sanitizer build, the allocator's otherwise.
inline size_t heapBytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

struct Held {
  size_t threads = 0, fds = 0, heap = 0;
};

inline Held heldNow() { return {dirEntries("/proc/self/task"), dirEntries("/proc/self/fd"), heapBytes()}; }

// Records what the process holds when made, then the most of each until stopped.
class PeakWatch {
 public:
  PeakWatch() : base_(heldNow()) {
    peakThreads_ = base_.threads;
    peakFds_ = base_.fds;
    peakHeap_ = base_.heap;
    t_ = std::thread([this] {
      while (!stop_.load()) {
        sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~PeakWatch() { stop(); }
  PeakWatch(const PeakWatch&) = delete;
  PeakWatch& operator=(const PeakWatch&) = delete;

  void stop() {
    if (stop_.exchange(true)) return;
    t_.join();
    sample();
  }
  const Held& base() const { return base_; }
  Held peak() const { return {peakThreads_.load(), peakFds_.load(), peakHeap_.load()}; }
  // Growth over the baseline at the peak (0 when it never grew).
  Held growth() const {
    Held p = peak();
    return {p.threads - std::min(p.threads, base_.threads), p.fds - std::min(p.fds, base_.fds),
            p.heap - std::min(p.heap, base_.heap)};
  }
  std::string report() const {
    Held p = peak();
    char buf[256];
    std::snprintf(buf, sizeof buf, "threads %zu at rest, %zu at most; descriptors %zu, %zu; heap %.1f MB, %.1f MB",
                  base_.threads, p.threads, base_.fds, p.fds, double(base_.heap) / 1e6, double(p.heap) / 1e6);
    return buf;
  }

 private:
  void sample() {
    Held h = heldNow();
    auto raise = [](std::atomic<size_t>& to, size_t v) {
      size_t cur = to.load();
      while (v > cur && !to.compare_exchange_weak(cur, v)) {
      }
    };
    raise(peakThreads_, h.threads);
    raise(peakFds_, h.fds);
    raise(peakHeap_, h.heap);
  }

  const Held base_;
  std::atomic<size_t> peakThreads_{0}, peakFds_{0}, peakHeap_{0};
  std::atomic<bool> stop_{false};
  std::thread t_;
};

}  // namespace tdx::test
