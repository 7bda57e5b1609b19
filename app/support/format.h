// The short texts the interface shows for counts, sizes, times and paths.
// Numbers follow the user's locale (QLocale()), except where a unit size is
// written with a point whatever the locale. Any thread may call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tdx::app::Format {

std::string count(int64_t n, const std::string& noun);
std::string bytes(int64_t n);
std::string join(const std::vector<std::string>& items);
std::string ago(int64_t ms, int64_t nowMs);
// Whether ago() writes the date itself (seen long enough ago), which then
// depends on `ms` and the locale only.
bool agoIsDate(int64_t ms, int64_t nowMs);
std::string ago(int64_t ms);
std::string when(int64_t ms, int64_t nowMs);
std::string when(int64_t ms);
std::string path(const std::string& p);

}  // namespace tdx::app::Format
