// What a process holds: threads, descriptors and resident memory, read from
// /proc, now or at its peak while a test floods it.
#pragma once
#include <malloc.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

// The sanitizer's count of live heap bytes, when it runs (its quarantine
// keeps freed memory resident, so resident memory says little there).
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace tdx::test {

struct Usage {
  size_t threads = 0;
  size_t fds = 0;
  size_t rssKiB = 0;
  size_t heapKiB = 0;  // live heap of this process (0 for another process)
};

inline size_t liveHeapKiB() {
  if (__sanitizer_get_current_allocated_bytes) return __sanitizer_get_current_allocated_bytes() / 1024;
  struct mallinfo2 m = mallinfo2();
  return (m.uordblks + m.hblkhd) / 1024;
}

// pid 0: this process.
inline Usage usageOf(pid_t pid = 0) {
  const std::string dir = pid ? "/proc/" + std::to_string(pid) : std::string("/proc/self");
  Usage u;
  std::ifstream st(dir + "/status");
  std::string key;
  while (st >> key) {
    if (key == "Threads:") st >> u.threads;
    else if (key == "VmRSS:") st >> u.rssKiB;
    st.ignore(4096, '\n');
  }
  if (!pid) u.heapKiB = liveHeapKiB();
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir + "/fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++u.fds;
  return u;
}

// "threads 37 -> 41, descriptors ..., heap ... KiB": for a test's output.
inline std::string usageChange(const Usage& from, const Usage& to) {
  auto pair = [](const char* what, size_t a, size_t b) {
    return std::string(what) + " " + std::to_string(a) + " -> " + std::to_string(b);
  };
  return pair("threads", from.threads, to.threads) + ", " + pair("descriptors", from.fds, to.fds) + ", " +
         pair("resident KiB", from.rssKiB, to.rssKiB) + ", " + pair("live heap KiB", from.heapKiB, to.heapKiB);
}

// The largest of each figure seen while it runs, sampled every few
// milliseconds on a thread of its own (counted in the figures).
class PeakUsage {
 public:
  explicit PeakUsage(pid_t pid = 0) : pid_(pid) {
    t_ = std::thread([this] {
      while (!stop_) {
        Usage u = usageOf(pid_);
        peak_.threads = std::max(peak_.threads, u.threads);
        peak_.fds = std::max(peak_.fds, u.fds);
        peak_.rssKiB = std::max(peak_.rssKiB, u.rssKiB);
        peak_.heapKiB = std::max(peak_.heapKiB, u.heapKiB);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~PeakUsage() { stop(); }
  // Stops sampling and gives the peak.
  Usage stop() {
    stop_ = true;
    if (t_.joinable()) t_.join();
    return peak_;
  }

 private:
  pid_t pid_;
  std::atomic<bool> stop_{false};
  Usage peak_;
  std::thread t_;
};

}  // namespace tdx::test
