// A STUN server of the tests' own on one loopback address: it answers each
// binding request with the sender's address or with a fixed one, from its
// own socket or from another port, or stays silent.
#pragma once
#include <poll.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "core/net/stun/stun.h"
#include "core/net/udp/socket.h"

namespace tdx::test {

class StunServer {
 public:
  enum class Mode { Reflect, Fixed, OtherPort, Silent };
  StunServer(const std::string& ip, Mode mode, std::string fixed = "")
      : mode_(mode), fixed_(std::move(fixed)) {
    sock_ = UdpSocket::openAt(UdpAddr(*parseIP(ip), 0)).value();
    other_ = UdpSocket::openAt(UdpAddr(*parseIP(ip), 0)).value();
    thread_ = std::thread([this] { serve(); });
  }
  ~StunServer() {
    stop_ = true;
    thread_.join();
  }
  std::string addr() const { return sock_->localAddr(); }
  int requests() const { return requests_.load(); }

 private:
  void serve() {
    while (!stop_) {
      auto got = sock_->receive();
      if (!got || got->empty()) {
        pollfd p{sock_->fd(), POLLIN, 0};
        ::poll(&p, 1, 20);
        continue;
      }
      for (const RecvSlot& s : *got) {
        auto id = parseSTUNRequest(s.data, s.len);
        if (!id) continue;
        ++requests_;
        if (mode_ == Mode::Silent) continue;
        UdpAddr mapped = mode_ == Mode::Fixed ? *UdpAddr::parse(fixed_) : s.from;
        auto reply = stunSuccess(*id, mapped);
        (mode_ == Mode::OtherPort ? other_ : sock_)->sendTo(reply.data(), reply.size(), s.from).value();
      }
    }
  }
  Mode mode_;
  std::string fixed_;
  std::unique_ptr<UdpSocket> sock_, other_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace tdx::test
