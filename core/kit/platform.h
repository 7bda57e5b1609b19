// Process-wide facts about the host platform that several parts read.
#pragma once
#include <atomic>

namespace tdx {

// Set at open from the host's platform label: phones get other closing
// sentences in the crash and hang notices.
extern std::atomic<bool> PhoneNotices;

}  // namespace tdx
