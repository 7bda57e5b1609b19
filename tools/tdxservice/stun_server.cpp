/*
 * Answers STUN binding requests over UDP from one background task. start parses the address, opens
 * the socket and the eventfd, and only then starts the task, which runs serve. serve waits on both
 * descriptors; stop writes to the eventfd to end that loop and joins the task, and the destructor
 * calls stop.
 */
#include "tools/tdxservice/stun_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "core/net/link.h"
#include "core/net/stun/stun.h"

namespace tdx::service {

namespace {

// "ip:port" with an IP literal and a port of 0 to 65535.
std::optional<UdpAddr> listenAddr(const std::string& at) {
  size_t colon = at.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  auto ip = addrIP(at);
  int port = -1;
  // The number must run to the end of the text, so a port of 3478 passes and 3478x does not.
  auto [p, ec] = std::from_chars(at.data() + colon + 1, at.data() + at.size(), port);
  if (!ip || ec != std::errc() || p != at.data() + at.size() || port < 0 || port > 65535) return std::nullopt;
  return UdpAddr(*ip, port);
}

}  // namespace

Result<std::unique_ptr<StunServer>> StunServer::start(const std::string& at) {
  auto addr = listenAddr(at);
  if (!addr) return fail("stun: not an address to listen on: " + at);
  std::unique_ptr<StunServer> s(new StunServer);
  auto sock = UdpSocket::openAt(*addr);
  if (!sock) return fail(sock.error());
  s->sock_ = std::move(*sock);
  s->wake_ = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!s->wake_) return fail(Error::sys("eventfd", errno));
  s->task_.start("stun-server", [p = s.get()] { p->serve(); });
  return s;
}

StunServer::~StunServer() { stop(); }

void StunServer::stop() {
  // Without an eventfd the task was never started, as when start failed early, so there is nothing
  // to join.
  if (!wake_) return;
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  task_.join();
}

void StunServer::serve() {
  for (;;) {
    pollfd p[2] = {{sock_->fd(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (p[1].revents) return;
    auto got = sock_->receive();
    if (!got) continue;
    for (const RecvSlot& d : *got) {
      if (d.truncated || d.segment) continue;
      auto id = parseSTUNRequest(d.data, d.len);
      if (!id) continue;
      auto reply = stunSuccess(*id, normAddr(d.from));
      (void)sock_->sendTo(reply.data(), reply.size(), d.from);
    }
  }
}

}  // namespace tdx::service
