#include "core/kit/platform.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <signal.h>
#include <sys/mman.h>

namespace tdx {

std::atomic<bool> PhoneNotices{false};

std::string platformFromChassis(const std::string& chassisType) {
  int t = std::atoi(chassisType.c_str());
  // Portable, laptop, notebook, hand held, sub notebook, tablet, convertible, detachable.
  switch (t) {
    case 8: case 9: case 10: case 11: case 14: case 30: case 31: case 32:
      return "linux-laptop";
    default:
      return "linux-desktop";
  }
}

std::string platformName() {
  if (const char* env = std::getenv("TDX_PLATFORM"); env && *env) return env;
  std::ifstream in("/sys/class/dmi/id/chassis_type");
  std::stringstream ss;
  ss << in.rdbuf();
  return platformFromChassis(ss.str());
}

namespace {

// One thread's alternate signal stack, made only when the thread had none
// (a sanitizer runtime may have given it one already).
struct AltStack {
  void* mem = nullptr;
  size_t size = 64 * 1024;
  AltStack() {
    stack_t cur{};
    if (sigaltstack(nullptr, &cur) != 0 || !(cur.ss_flags & SS_DISABLE)) return;
    void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) return;
    stack_t ss{};
    ss.ss_sp = m;
    ss.ss_size = size;
    if (sigaltstack(&ss, nullptr) != 0) {
      munmap(m, size);
      return;
    }
    mem = m;
  }
  ~AltStack() {
    if (!mem) return;
    stack_t ss{};
    ss.ss_flags = SS_DISABLE;
    sigaltstack(&ss, nullptr);
    munmap(mem, size);
  }
};

}  // namespace

void ensureSignalStack() { thread_local AltStack stack; }

}  // namespace tdx
