// WsConn: one client WebSocket connection (ws or wss), blocking for its
// callers. Its network work runs on one I/O thread that the connection owns;
// the library behind it stays in websocket.cpp.
//
// One reader at a time; any number of writers, each message sent whole and
// never interleaved with another. close and abort may be called from any
// thread, also while a read or a write waits, and end those calls.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/kit/context.h"
#include "core/kit/error.h"

namespace tdx {

struct WsMessage {
  bool text = true;
  std::string data;
};

struct WsDialOptions {
  // An extra certificate authority (PEM file) trusted for wss besides the
  // system's, for test services with their own certificate.
  std::string caFile;
};

class WsConn {
 public:
  // Opens the connection; ctx bounds the opening only. When the server
  // refuses the upgrade with an HTTP answer, *refusedStatus receives its
  // status code (0 for every other outcome).
  static Result<std::shared_ptr<WsConn>> dial(const std::string& url, const Context& ctx,
                                              int* refusedStatus = nullptr, const WsDialOptions& opt = {});
  virtual ~WsConn() = default;

  // Incoming messages larger than n bytes fail the read (and end the connection).
  virtual void setReadLimit(size_t n) = 0;
  // The next whole message. When ctx ends first, the connection is ended.
  virtual Result<WsMessage> read(const Context& ctx) = 0;
  // Sends one message. When ctx ends before it is out, the connection is
  // ended: a half-written message cannot be taken back.
  virtual Status write(const WsMessage& m, const Context& ctx) = 0;
  // Starts the closing handshake with the status and reason and returns;
  // the connection is ended at the latest a second later.
  virtual void close(uint16_t code, const std::string& reason = {}) = 0;
  // Ends the connection at once, without a closing handshake.
  virtual void abort() = 0;
};

}  // namespace tdx
