// Service: the rendezvous-service client of one engine (its ServiceHost). It keeps one
// WebSocket connection to the service at a time, proves the device with its
// key, receives the account's device list and its changes, carries signals
// between devices and sends requests with their replies. The facade starts
// it (StartService) and closes it; the client reconnects after failures
// until it is closed or the service says this device was removed.
//
// Threads: one loop task per client (connection, handshake and message
// loop) and one keep-alive task per ready session; Send, Request, Close,
// Connected and generation may be called from any thread.
//
// mu_ is never held while writing to the connection, while a request waits
// or while the engine's main lock is taken.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/id/config.h"
#include "core/kit/clock.h"
#include "core/kit/context.h"
#include "core/kit/json_fwd.h"
#include "core/kit/signal.h"
#include "core/kit/slot.h"
#include "core/kit/task.h"
#include "core/net/hub.h"
#include "core/service/host.h"
#include "core/service/relay.h"

namespace tdx {

class WsConn;

// The built-in address of the rendezvous service.
extern const char* const kDefaultServiceBase;

struct ServiceSettings {
  Dur open = 20s;          // opening the WebSocket connection
  Dur handshake = 20s;     // challenge, auth and ready together
  Dur ping = 25s;          // the keep-alive "ping" after ready, and after each one
  Dur pingWrite = 10s;     // each "ping" write
  Dur signalWrite = 10s;   // each signal write
  Dur firstRetry = 1s;     // the wait after the first failed session
  Dur doubleBelow = 120s;  // the wait doubles while it is below this
  Dur longSession = 60s;   // a session that lasted longer starts the waits again
  size_t maxMessage = 1 << 20;
  const Clock* clock = &Clock::real();
  // An extra certificate authority (PEM file) trusted for wss besides the
  // system's; empty in the product, set by tests that run a TLS service.
  std::string caFile;
  ServiceRelaySettings relay;  // the service relay's request and room limits
};

// A service message's type ("t"), read from and written as its text by
// SvcMsg's JSON only. None is an empty or missing type; Other a type this
// device does not know, which is only ever read.
enum class SvcType {
  None, Challenge, Auth, Ready, Error, Removed, Signal, Devices, Relay, Reply,
  Rename, Remove, DeleteAccount, Token, Other
};
std::string_view svcTypeText(SvcType t);
SvcType svcTypeFrom(std::string_view text);

// One message of the service connection, in both directions ("t", "nonce",
// "sig", "to", "from", "data", "id", "name", "rid", "ok", "err", "devices",
// "token" on the wire). Every key but "t" is left out when empty.
struct SvcMsg {
  SvcType type = SvcType::None;
  std::string otherType;  // the text of an Other type as it arrived, for messages
  std::string nonce;
  std::string signature;
  std::string to;
  std::string from;
  std::string data;  // one JSON value as text, embedded as it is
  std::string id;
  std::string name;
  std::string requestId;
  bool ok = false;
  std::string err;
  std::vector<Device> devices;
  bool hasDevices = false;  // the message carried a "devices" list
  std::string token;

  // The type as it is written on the wire (an Other type as it arrived).
  std::string typeText() const;
  std::string encode() const;
  static Result<SvcMsg> parse(std::string_view text);
};

// "this device was removed from the account"
const Error& errRemoved();

// The waits between failing sessions: firstRetry, doubled while below
// doubleBelow; a session longer than longSession starts again at firstRetry.
class Backoff {
 public:
  explicit Backoff(const ServiceSettings& s) : s_(s), delay_(s.firstRetry) {}
  // The wait after a session that lasted this long.
  Dur next(Dur lasted);

 private:
  const ServiceSettings& s_;
  Dur delay_;
};

// The connection URL: https/wss give wss, every other scheme ws; the path
// "/v1/connect"; the query "account" and "device".
Result<std::string> connectUrl(const std::string& base, const std::string& account, const std::string& device);
// "tdx-auth-v1\n" nonce "\n" account "\n" device.
std::string authText(const std::string& nonce, const std::string& account, const std::string& device);

class Service : public Hub, public std::enable_shared_from_this<Service> {
 public:
  Service(ServiceHost& e, std::string base, std::string account, ServiceSettings s);
  // Closes the client and waits for its loop.
  ~Service() override;

  void Close() override;
  Status Send(const std::string& deviceId, const std::string& data) override;
  bool isService() const override { return true; }
  // The "relay" request within the relay's request limit; a refusal is its err.
  Result<RelayRoom> requestRelay(const std::string& deviceId) override;
  // dialRoom with this client's base URL and limits.
  Result<std::unique_ptr<Stream>> joinRoom(const std::string& room, const std::string& token,
                                           const Context& life) override;
  std::pair<bool, std::string> Connected() const;
  uint64_t generation() const;
  // One request and its reply; a refusal is an error with the reply's err.
  Result<SvcMsg> Request(const Context& ctx, SvcMsg m);
  const std::string& base() const { return base_; }
  // Closed when the loop has ended.
  Signal& done() { return done_; }
  // Waits for the loop's end (after Close or a removal).
  void join();

 private:
  friend std::shared_ptr<Service> StartService(ServiceHost& e, const std::string& base, ServiceSettings s);
  void run();
  Status session();
  Status write(const Context& ctx, WsConn& ws, const SvcMsg& m);
  void keepAlive(const Context& ctx, std::shared_ptr<WsConn> ws);
  void dispatch(const SvcMsg& m);

  ServiceHost& e_;
  const std::string base_;
  const std::string account_;
  const ServiceSettings set_;
  const Clock& clock_;
  Context ctx_;  // the client's: ends the loop and the current session

  mutable std::mutex mu_;  // guards ws_, connected_, lastErr_, waiters_, gen_, closed_
  std::shared_ptr<WsConn> ws_;
  bool connected_ = false;
  std::string lastErr_;
  std::map<std::string, std::shared_ptr<Slot<SvcMsg>>> waiters_;
  uint64_t gen_ = 0;
  bool closed_ = false;
  std::atomic<uint64_t> rid_{0};
  Signal done_;
  Task loop_;
};

// Builds a client for the engine and starts its loop (StartService of
// Engine). An empty base takes the built-in address; trailing "/" are removed.
std::shared_ptr<Service> StartService(ServiceHost& e, const std::string& base, ServiceSettings s = {});

}  // namespace tdx
