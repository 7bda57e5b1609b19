#include "core/kit/platform.h"

#include <signal.h>
#include <sys/mman.h>

namespace tdx {

std::atomic<bool> PhoneNotices{false};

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
