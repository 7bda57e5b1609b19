#include "core/kit/heap.h"

#include <malloc.h>

#include <cstdlib>
#include <mutex>

namespace tdx {

namespace {
// Enough that threads seldom wait for one another's allocations; few enough
// that freed memory gathers where the next allocation finds it.
constexpr int kArenas = 4;
}  // namespace

void boundHeapArenas() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!std::getenv("MALLOC_ARENA_MAX")) ::mallopt(M_ARENA_MAX, kArenas);
  });
}

void returnFreedMemory() { ::malloc_trim(0); }

}  // namespace tdx
