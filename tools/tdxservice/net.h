// The network side of tdxservice: one HTTP (or HTTPS) server on one address
// that also accepts WebSocket upgrades. Everything it calls (routes, message and close
// handlers, timers) runs on its one I/O thread, so the service's state needs
// no lock. The library behind it stays in net.cpp.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/kit/fsx.h"

namespace tdxs {

struct HttpReq {
  std::string method;
  std::string path;
  std::string query;  // without "?"
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct HttpRes {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, the answer's body is this open file from its start instead of
  // body, sent in pieces (update files can be large).
  std::shared_ptr<tdx::UniqueFd> file;
};

// One accepted WebSocket connection. Sends are queued and go out in order.
class WsPeer {
 public:
  virtual ~WsPeer() = default;
  virtual void send(bool text, std::string data) = 0;
  // Sends what is queued, then the closing frame with the status.
  virtual void close(uint16_t code) = 0;
  // Ends the connection at once.
  virtual void drop() = 0;
  // Bytes of the messages queued and not yet written.
  virtual size_t queued() const = 0;
  // Reads no further message until resume; a paused peer still writes.
  virtual void pause() = 0;
  virtual void resume() = 0;
  // The status of the closing frame the other side sent; 0 before one came.
  virtual uint16_t closeCode() const = 0;
};

struct WsAccept {
  size_t maxMessage = 1 << 20;
  std::function<void(const std::shared_ptr<WsPeer>&)> onOpen;
  std::function<void(const std::shared_ptr<WsPeer>&, bool text, const std::string& data)> onMessage;
  std::function<void(const std::shared_ptr<WsPeer>&)> onClose;
  // The send queue became empty.
  std::function<void(const std::shared_ptr<WsPeer>&)> onDrained;
};

class Routes {
 public:
  virtual ~Routes() = default;
  virtual HttpRes http(const HttpReq& req) = 0;
  // An upgrade request: the handlers to accept it, or none and *refusal.
  virtual std::optional<WsAccept> upgrade(const HttpReq& req, HttpRes* refusal) = 0;
};

class Server {
 public:
  Server();
  ~Server();
  // Binds host:port (0: any free port); returns the bound port or -1 with *err.
  int listen(const std::string& host, int port, std::string* err);
  // Serves HTTPS and WSS from now on with the certificate chain and key
  // (PEM files); false with *err when they cannot be loaded.
  bool useTls(const std::string& certFile, const std::string& keyFile, std::string* err);
  void setRoutes(Routes* r);
  // Serves until stop.
  void run();
  // From any thread.
  void stop();
  // On the I/O thread after the time.
  void after(std::chrono::milliseconds d, std::function<void()> fn);

  struct Impl;  // net.cpp's, which its connections reach

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tdxs
