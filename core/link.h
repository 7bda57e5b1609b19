// Links between devices. A Link is an authenticated connection to one peer
// carrying many streams; a Path says how it runs and ranks links against
// each other. Links are shared (std::shared_ptr) between the registry and the
// tasks that use them; every operation may be called from any thread.
#pragma once
#include <memory>
#include <string>

#include "core/kit/context.h"
#include "core/kit/error.h"
#include "core/kit/json.h"
#include "core/kit/signal.h"
#include "core/kit/stream.h"

namespace tdx {

struct Path {
  std::string Kind;  // "lan", "direct" or "relay"
  std::string Via;   // relaying device ID or "service"; empty otherwise
  std::string Addr;  // "ip:port" ("[v6]:port") for lan and direct
  std::string Net;   // "tcp", "quic" or "relay"

  int rank() const;
  bool viaService() const { return Kind == "relay" && Via == "service"; }
  std::string String() const;
  Json toJson() const;
  bool operator==(const Path&) const = default;
};

class Link {
 public:
  virtual ~Link() = default;
  // Waits for the next stream the peer opens; fails once the link has ended.
  virtual Result<std::unique_ptr<Stream>> Accept(const Context& ctx) = 0;
  // Ends the link and every stream on it.
  virtual Status Close() = 0;
  // Fires once the link has ended, for any reason.
  virtual Signal& Done() = 0;
  virtual std::string ID() const = 0;
  virtual Result<std::unique_ptr<Stream>> Open(const Context& ctx) = 0;
  virtual Path path() const = 0;
  virtual std::string Peer() const = 0;
};

}  // namespace tdx
