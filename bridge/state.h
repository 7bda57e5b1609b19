// The bridge's process-wide state: the open facade, the data directory of
// the last open, and what the open core holds of that directory (its lock
// and its log file), guarded by the open/close lock.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/kit/dirlock.h"

namespace tdx {
class App;
}

namespace tdx::bridge {

struct State {
  std::mutex mu;  // the open/close lock: held for the whole of Open, else only to read or swap app
  std::shared_ptr<App> app;
  std::string dataDir;
  // Taken from the open core by the Close that stops it, together with app.
  DirLock dirLock;
  uint64_t logToken = 0;
  // Closes that took a core and are still stopping it; an Open waits for
  // them, so two engines never run on one data directory.
  int closing = 0;
  std::condition_variable closed;
};

State& state();

}  // namespace tdx::bridge
