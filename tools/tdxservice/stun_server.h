// The STUN service of tdxservice: answers each binding request on one UDP
// address with the address it came from, so that a lab can run STUN servers
// of its own on the addresses it chooses.
#pragma once
#include <memory>
#include <string>

#include "core/kit/error.h"
#include "core/kit/fsx.h"
#include "core/kit/task.h"
#include "core/net/udp/socket.h"

namespace tdx::service {

class StunServer {
 public:
  // Listens on "ip:port" (an IP literal; port 0 takes any free port).
  static Result<std::unique_ptr<StunServer>> start(const std::string& at);
  ~StunServer();
  StunServer(const StunServer&) = delete;
  StunServer& operator=(const StunServer&) = delete;

  // "ip:port" as bound.
  std::string addr() const { return sock_->localAddr(); }
  // Ends the answering task and waits for it. Idempotent.
  void stop();

 private:
  StunServer() = default;
  void serve();

  std::unique_ptr<UdpSocket> sock_;
  UniqueFd wake_;  // an eventfd that stop makes readable
  Task task_;
};

}  // namespace tdx::service
