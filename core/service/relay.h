// The service relay's room connection: the last path between two devices
// runs through the rendezvous service, which pairs the two devices'
// WebSocket connections to one room and passes binary messages between
// them. dialRoom joins a room and hands back a byte stream; the link set-up
// then runs over it, so the service carries only encrypted bytes.
//
// The room's token is the only key to the room: it never appears in an
// error text (and so never in the log or a device row).
#pragma once
#include <cstddef>
#include <memory>
#include <string>

#include "core/kit/clock.h"
#include "core/kit/context.h"
#include "core/kit/error.h"
#include "core/kit/stream.h"
#include "core/service/websocket.h"

namespace tdx {

struct ServiceRelaySettings {
  Dur request = 15s;             // the "relay" request and its reply
  Dur join = 20s;                // opening the room's connection and its "ready" together
  size_t maxMessage = 2 << 20;   // each incoming message
};

// The room's endpoint: http gives ws, https gives wss, other schemes stay;
// the path "/v1/relay"; the query "room" then "t", form-encoded. A base that
// does not parse is an error.
Result<std::string> relayUrl(const std::string& base, const std::string& room, const std::string& token);

// Joins the room: opens the connection and waits for the service's "ready"
// (set.join for both). Anything else first closes the connection with 1008
// and fails with "the relay didn't pair the devices" (or the read error).
// The stream writes each write as one binary message and reads the payloads
// of the binary messages in order; life ends it (the engine's stop) as
// closing it does.
Result<std::unique_ptr<Stream>> dialRoom(const std::string& base, const std::string& room, const std::string& token,
                                         const Context& life, const ServiceRelaySettings& set = {},
                                         const WsDialOptions& opt = {});

// A byte stream over a WebSocket connection that is already paired: one
// binary message per write; reads take the binary payloads in order (text
// messages are skipped). A reader task of its own fetches one message at a
// time, so a read deadline that passes leaves the connection usable.
std::unique_ptr<Stream> wsStream(std::shared_ptr<WsConn> ws, const Context& life);

}  // namespace tdx
