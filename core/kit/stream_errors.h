// The two errors every stream gives, in one wording wherever they come from:
// a passed deadline and a use after close.
#pragma once
#include "core/kit/error.h"

namespace tdx {

// Kind::Timeout "i/o timeout".
Error timeoutError();
// Kind::Closed "use of closed network connection".
Error closedError();

}  // namespace tdx
