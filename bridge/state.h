// The bridge's process-wide state: the open facade and the data directory
// of the last open, guarded by the open/close lock.
#pragma once
#include <memory>
#include <mutex>
#include <string>

namespace tdx {
class App;
}

namespace tdx::bridge {

struct State {
  std::mutex mu;  // the open/close lock: held for the whole of Open, else only to read or swap app
  std::shared_ptr<App> app;
  std::string dataDir;
};

State& state();

}  // namespace tdx::bridge
