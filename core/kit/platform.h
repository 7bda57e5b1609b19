// Process-wide facts about the host platform that several parts read.
#pragma once
#include <atomic>

namespace tdx {

// Set at open from the host's platform label: phones get other closing
// sentences in the crash and hang notices.
extern std::atomic<bool> PhoneNotices;

// Gives the calling thread an alternate signal stack when it has none, so a
// fault handler still runs after the thread overflowed its own stack. Every
// task calls it as it starts; the stack goes when the thread ends.
void ensureSignalStack();

}  // namespace tdx
