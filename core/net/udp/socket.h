// UDP addresses and sockets of the transports across networks: the shared
// socket on which QUIC, STUN and hole-punching probes travel, its port
// fallbacks, and the kernel's batched sends and receives where it has them.
//
// A UdpSocket is written from many threads at once (QUIC's own sends, STUN
// queries, probes): every send takes the socket's write lock, so a caller
// that changes the socket's time-to-live around a datagram can hold that lock
// and know that nothing else leaves in between. Receiving is for one thread
// only (the owner's I/O loop).
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/kit/error.h"
#include "core/kit/fsx.h"
#include "core/net/link.h"

namespace tdx {

// An IP address with a port, as a socket sees it (IPv4 or IPv6, an IPv4
// address possibly in its IPv4-mapped IPv6 form).
class UdpAddr {
 public:
  UdpAddr() = default;
  UdpAddr(const sockaddr* sa, socklen_t len);
  // ip in 16-byte form (IPv4 mapped) becomes an IPv4 address.
  UdpAddr(const IPAddr& ip, int port);
  // "ip:port" or "[ipv6]:port" with an IP literal and a port of 1 to 65535;
  // none for anything else (a host name is never looked up here).
  static std::optional<UdpAddr> parse(std::string_view text);

  bool valid() const { return len_ > 0; }
  int family() const { return ss_.ss_family; }
  // IPv4 in 4-byte or IPv4-mapped form.
  bool isV4() const;
  // 16-byte form, IPv4 as IPv4-mapped.
  IPAddr ip() const;
  int port() const;
  // "ip:port", "[ipv6]:port"; an IPv4-mapped address shows as IPv4.
  std::string text() const;
  // The IP alone, IPv4-mapped shown as IPv4.
  std::string ipText() const;
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss_); }
  socklen_t len() const { return len_; }
  // The same IP (whatever its form) and port.
  bool operator==(const UdpAddr& o) const;

 private:
  sockaddr_storage ss_{};
  socklen_t len_ = 0;
};

// The IPv4 form of an IPv4-mapped address; anything else unchanged.
UdpAddr normAddr(const UdpAddr& a);

// One datagram of a received batch. GRO may hand several equal-sized
// datagrams of one sender as one buffer: segment says their size.
struct RecvSlot {
  uint8_t* data = nullptr;
  size_t len = 0;
  size_t segment = 0;  // 0: one datagram
  bool truncated = false;
  UdpAddr from;
};

class UdpSocket {
 public:
  // A socket bound to port on every address: both IP versions on one socket
  // when dualStack, else IPv4 only.
  static Result<std::unique_ptr<UdpSocket>> open(int port, bool dualStack);
  // A socket bound to one address (a service listening where it is told).
  static Result<std::unique_ptr<UdpSocket>> openAt(const UdpAddr& at);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  int fd() const { return fd_.get(); }
  int port() const { return port_; }
  bool dualStack() const { return dual_; }
  std::string localAddr() const;
  // The address to hand the kernel for to on this socket (IPv4 as
  // IPv4-mapped on a dual-stack socket); none when the socket cannot reach it.
  std::optional<UdpAddr> target(const UdpAddr& to) const;

  // One datagram, under the write lock.
  Result<size_t> sendTo(const void* data, size_t n, const UdpAddr& to);
  // n bytes cut into datagrams of seg bytes (the last may be shorter), all
  // to one address: one system call with segmentation offload where the
  // kernel has it, else a batch of datagrams.
  Status sendSegments(const uint8_t* data, size_t n, size_t seg, const UdpAddr& to);
  // Held around every send; hole punching holds it while it changes the
  // socket's time-to-live around its own datagrams.
  std::mutex& writeMu() { return writeMu_; }
  // Whether sends of segments still go as one offloaded call (a device that
  // refuses segmentation turns it off for good; a path with a small MTU does not).
  bool segmentOffload() const { return gso_.load(); }

  // The datagrams waiting on the socket, up to one batch, without blocking
  // (none when nothing waits). The slots and their bytes stay valid until
  // the next call.
  Result<std::span<const RecvSlot>> receive();

 private:
  UdpSocket(UniqueFd fd, int port, int family, bool dual);
  Status sendBatchLocked(const uint8_t* data, size_t n, size_t seg, const sockaddr* to, socklen_t tolen);

  UniqueFd fd_;
  int port_ = 0;
  int family_ = AF_INET;
  bool dual_ = false;  // an IPv6 socket that also speaks IPv4
  std::atomic<bool> gso_{false};  // UDP_SEGMENT works on this socket; changed under writeMu_
  bool gro_ = false;  // UDP_GRO is on
  std::mutex writeMu_;  // one sender at a time; see writeMu()

  // Receive scratch, made and touched only by the receiving thread.
  struct Batch;
  Batch& batch();
  std::unique_ptr<Batch> rx_;
};

// The shared socket: for the default port 47782 that port, then 47783 to
// 47789, then any free port; for another port that port, then any; each on
// both IP versions. When none opens, an IPv4-only socket on any free port,
// whose error is the result when it fails too.
Result<std::unique_ptr<UdpSocket>> listenUDP(int port);

}  // namespace tdx
