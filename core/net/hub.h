// Hub: the engine's view of the service connection, through which signals
// reach other devices of the account and relay rooms are opened. The
// rendezvous-service client is its one implementation; the engine holds the
// hub while a session is ready.
#pragma once
#include <memory>
#include <string>

#include "core/kit/context.h"
#include "core/kit/error.h"
#include "core/kit/stream.h"

namespace tdx {

// A relay room the service opened: its ID and the token this device joins with.
struct RelayRoom {
  std::string id;
  std::string token;
};

class Hub {
 public:
  virtual ~Hub() = default;
  // Ends the connection to the service for good.
  virtual void Close() = 0;
  // Delivers signalling data (one JSON value as text) to that device.
  virtual Status Send(const std::string& deviceId, const std::string& data) = 0;
  // Whether this hub is the rendezvous-service client, the one that relays.
  virtual bool isService() const { return false; }
  // Asks the service for a relay room towards that device.
  virtual Result<RelayRoom> requestRelay(const std::string&) { return fail("not connected to the service"); }
  // Joins a room and returns its byte stream once the service paired it;
  // life ends the stream (the engine's stop).
  virtual Result<std::unique_ptr<Stream>> joinRoom(const std::string&, const std::string&, const Context&) {
    return fail("not connected to the service");
  }
};

}  // namespace tdx
