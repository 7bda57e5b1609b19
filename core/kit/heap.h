// The process's heap: how much freed memory it keeps. glibc gives every
// thread that allocates an arena of its own (up to eight per processor), and
// an arena keeps what was freed in it; a burst of large messages read on a
// few threads would otherwise stay in the process long after it is gone.
#pragma once
#include <cstddef>

namespace tdx {

// Bounds the number of heap arenas, unless MALLOC_ARENA_MAX says otherwise.
// Idempotent; called at open, before the core's threads start.
void boundHeapArenas();

// Gives freed memory of every arena back to the system. Costs a walk of the
// heap: called after work that freed a lot, not in a loop.
void returnFreedMemory();

// Work that handled at least this many bytes of one message frees enough
// to be worth returnFreedMemory.
inline constexpr size_t kLargeFree = 8u << 20;

}  // namespace tdx
