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

#include <string>

namespace tdx {

// This computer's platform label: TDX_PLATFORM when set, else "linux-laptop"
// when the firmware's chassis type names a portable computer, else
// "linux-desktop". Worked out anew at every call.
std::string platformName();
// The label for a DMI chassis type text ("10\n" is a notebook).
std::string platformFromChassis(const std::string& chassisType);

}  // namespace tdx
