#include "core/kit/platform.h"

namespace tdx {

std::atomic<bool> PhoneNotices{false};

}  // namespace tdx
