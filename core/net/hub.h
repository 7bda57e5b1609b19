// Hub: the engine's view of the service connection, through which signals
// reach other devices of the account. The rendezvous-service client is its
// one implementation; the engine holds the hub while a session is ready.
#pragma once
#include <string>

#include "core/kit/error.h"

namespace tdx {

class Hub {
 public:
  virtual ~Hub() = default;
  // Ends the connection to the service for good.
  virtual void Close() = 0;
  // Delivers signalling data (one JSON value as text) to that device.
  virtual Status Send(const std::string& deviceId, const std::string& data) = 0;
};

}  // namespace tdx
