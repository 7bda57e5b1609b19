// The engine's start options: where its data lives, who it is, its shared
// configuration and change callback, and what its transports take (NetOptions).
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/id/config.h"
#include "core/id/identity.h"
#include "core/net/host.h"

namespace tdx {

struct Options : NetOptions {
  std::string dataDir;
  std::shared_ptr<const Identity> identity;
  std::shared_ptr<Config> config;
  std::function<void()> onUpdate;
  bool noPortMap = false;
};

// Public STUN servers used when the options name none.
const std::vector<std::string>& defaultSTUNServers();

}  // namespace tdx
