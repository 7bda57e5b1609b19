/*
 * Sends and receives UDP datagrams on one non-blocking socket and converts between socket
 * addresses and a 16-byte IP form in which IPv4 sits behind the mapped prefix. A socket is opened
 * dual-stack or for one family, and its constructor probes the kernel for segmentation and receive
 * coalescing. Sends pass through target(), which rewrites the destination for the socket's family,
 * then take writeMu_, which also covers gso_ once segmentation is in use. Receives take no lock
 * and refill one shared batch, so one thread at a time may read, and it must finish with the
 * returned slots before reading again.
 */
#include "core/net/udp/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "core/kit/stream.h"

#ifndef UDP_SEGMENT
// Linux's option numbers for UDP segmentation and coalescing, given here because older libc
// headers lack them.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace tdx {

namespace {

// The leading 12 bytes of an IPv4-mapped IPv6 address; the four bytes after them hold the IPv4
// address.
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// How many datagrams one receive call takes at most, and how many segments
// one offloaded send carries (the kernel's own limit is 64).
constexpr size_t kRecvBatch = 32;
// Sizes the stack arrays of sendBatchLocked, so a longer buffer goes out in rounds: 150 datagrams
// leave as 64, 64 and 22.
constexpr size_t kMaxSegments = 64;

}  // namespace

// ---- addresses -------------------------------------------------------------------

UdpAddr::UdpAddr(const sockaddr* sa, socklen_t len) {
  // A null pointer, another family or a length too short for its family copies nothing and leaves
  // the default state. len may exceed the structure, as with a whole sockaddr_storage; len_ is
  // then still the exact size for the family.
  if (!sa) return;
  if (sa->sa_family == AF_INET && len >= socklen_t(sizeof(sockaddr_in))) {
    std::memcpy(&ss_, sa, sizeof(sockaddr_in));
    len_ = sizeof(sockaddr_in);
  } else if (sa->sa_family == AF_INET6 && len >= socklen_t(sizeof(sockaddr_in6))) {
    std::memcpy(&ss_, sa, sizeof(sockaddr_in6));
    len_ = sizeof(sockaddr_in6);
  }
}

// The bytes choose the family: a mapped address becomes a plain AF_INET one, so this constructor
// cannot produce the mapped form. The port is cut to 16 bits, so callers pass 0 to 65535.
UdpAddr::UdpAddr(const IPAddr& ip, int port) {
  if (std::memcmp(ip.data(), kMappedPrefix, 12) == 0) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss_);
    a->sin_family = AF_INET;
    a->sin_port = htons(uint16_t(port));
    std::memcpy(&a->sin_addr, ip.data() + 12, 4);
    len_ = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss_);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(uint16_t(port));
    std::memcpy(&a->sin6_addr, ip.data(), 16);
    len_ = sizeof(sockaddr_in6);
  }
}

std::optional<UdpAddr> UdpAddr::parse(std::string_view text) {
  // The last colon starts the port, since an IPv6 address has colons of its own.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip = addrIP(text);
  if (!ip) return std::nullopt;
  int port = 0;
  const char* b = text.data() + colon + 1;
  const char* e = text.data() + text.size();
  auto [p, ec] = std::from_chars(b, e, port);
  // The number must reach the end of the text, so "80x" is refused, as are an empty port and port
  // 0.
  if (ec != std::errc() || p != e || port < 1 || port > 65535) return std::nullopt;
  return UdpAddr(*ip, port);
}

// True for both forms of an IPv4 address, so a caller that needs the stored form must look at
// family().
bool UdpAddr::isV4() const {
  if (family() == AF_INET) return true;
  if (family() != AF_INET6) return false;
  auto* a = reinterpret_cast<const sockaddr_in6*>(&ss_);
  return IN6_IS_ADDR_V4MAPPED(&a->sin6_addr);
}

// Brings both families to one 16-byte form, which makes addresses comparable; an address of
// neither family gives all zeros.
IPAddr UdpAddr::ip() const {
  IPAddr out{};
  if (family() == AF_INET) {
    std::memcpy(out.data(), kMappedPrefix, 12);
    std::memcpy(out.data() + 12, &reinterpret_cast<const sockaddr_in*>(&ss_)->sin_addr, 4);
  } else if (family() == AF_INET6) {
    std::memcpy(out.data(), &reinterpret_cast<const sockaddr_in6*>(&ss_)->sin6_addr, 16);
  }
  return out;
}

int UdpAddr::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss_)->sin_port);
  if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss_)->sin6_port);
  return 0;
}

std::string UdpAddr::text() const { return valid() ? sockaddrText(&ss_, len_) : std::string(); }

std::string UdpAddr::ipText() const {
  if (!valid()) return {};
  char host[INET6_ADDRSTRLEN] = "";
  IPAddr b = ip();
  // ip() has already put IPv4 in mapped form, so its last four bytes print as a plain IPv4 address
  // whichever way it was stored.
  if (isV4()) {
    inet_ntop(AF_INET, b.data() + 12, host, sizeof host);
  } else {
    inet_ntop(AF_INET6, b.data(), host, sizeof host);
  }
  return host;
}

// Compares meaning, not stored bytes: an IPv4 address equals its mapped form on the same port. The
// validity test keeps an empty address, which reads as all zeros and port 0, from equalling a real
// one with those values.
bool UdpAddr::operator==(const UdpAddr& o) const {
  return valid() == o.valid() && ip() == o.ip() && port() == o.port();
}

// The rebuild turns a mapped address into AF_INET because the constructor goes by the prefix.
// Anything else is returned whole, which keeps an IPv6 scope ID that a rebuild from ip() would
// lose.
UdpAddr normAddr(const UdpAddr& a) {
  if (a.family() == AF_INET6 && a.isV4()) return UdpAddr(a.ip(), a.port());
  return a;
}

// ---- the socket --------------------------------------------------------------------

struct UdpSocket::Batch {
  // One block cut into equal slots, one per datagram. The headers and iov hold pointers into the
  // other vectors, so none may be resized after batch() has set them up.
  std::vector<uint8_t> room;
  std::vector<mmsghdr> hdrs;
  std::vector<iovec> iov;
  std::vector<sockaddr_storage> from;
  std::vector<std::array<char, CMSG_SPACE(sizeof(int))>> ctl;
  std::vector<RecvSlot> slots;
};

UdpSocket::UdpSocket(UniqueFd fd, int port, int family, bool dual)
    : fd_(std::move(fd)), port_(port), family_(family), dual_(dual) {
  int one = 1;
  // Segmentation offload is tried once here: a kernel without it refuses the option.
  int seg = 1200;
  gso_ = ::setsockopt(fd_.get(), IPPROTO_UDP, UDP_SEGMENT, &seg, sizeof seg) == 0;
  if (gso_) {
    seg = 0;  // the socket default stays "no segmentation"; each send names its size
    ::setsockopt(fd_.get(), IPPROTO_UDP, UDP_SEGMENT, &seg, sizeof seg);
  }
  // The answer also sets the slot size in batch(), so it has to be known before the first receive.
  gro_ = ::setsockopt(fd_.get(), IPPROTO_UDP, UDP_GRO, &one, sizeof one) == 0;
  // Room for bursts: a loaded machine may leave the I/O thread waiting a while.
  int buf = 4 << 20;
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
}

UdpSocket::Batch& UdpSocket::batch() {
  // Made at the first receive: the birthday method's hundreds of extra
  // sockets are read one datagram at a time, and a batch of coalesced
  // datagrams is 2 MiB each.
  if (rx_) return *rx_;
  rx_ = std::make_unique<Batch>();
  // With coalescing the kernel may hand over a run of datagrams of up to 64 KiB as one message.
  // Without it a slot holds 4096 bytes, and receive() marks a longer datagram as truncated.
  size_t slot = gro_ ? 65536 : 4096;
  rx_->room.resize(slot * kRecvBatch);
  rx_->hdrs.resize(kRecvBatch);
  rx_->iov.resize(kRecvBatch);
  rx_->from.resize(kRecvBatch);
  rx_->ctl.resize(kRecvBatch);
  rx_->slots.resize(kRecvBatch);
  for (size_t i = 0; i < kRecvBatch; ++i) rx_->iov[i] = {rx_->room.data() + i * slot, slot};
  return *rx_;
}

UdpSocket::~UdpSocket() = default;

Result<std::unique_ptr<UdpSocket>> UdpSocket::open(int port, bool dualStack) {
  int family = dualStack ? AF_INET6 : AF_INET;
  UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fail(Error::sys("listen udp", errno));
  int rc;
  if (dualStack) {
    int off = 0;
    // Must come before bind, and is set explicitly because the system default may be IPv6-only.
    // Failure is an error, as target() will send IPv4 in mapped form through this socket.
    if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0)
      return fail(Error::sys("listen udp", errno));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(uint16_t(port));
    rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(uint16_t(port));
    rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) return fail(Error::sys("listen udp :" + std::to_string(port), errno));
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return fail(Error::sys("listen udp", errno));
  // Port 0 lets the kernel choose, so the real port is read back from the bound socket.
  int bound = UdpAddr(reinterpret_cast<sockaddr*>(&ss), len).port();
  return std::unique_ptr<UdpSocket>(new UdpSocket(std::move(fd), bound, family, dualStack));
}

// Binds one address for one family. A mapped address is normalised first and gets an IPv4 socket;
// dual_ is false, so target() later refuses the other family.
Result<std::unique_ptr<UdpSocket>> UdpSocket::openAt(const UdpAddr& at) {
  UdpAddr a = normAddr(at);
  UniqueFd fd(::socket(a.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fail(Error::sys("listen udp " + at.text(), errno));
  if (a.family() == AF_INET6) {
    int on = 1;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  if (::bind(fd.get(), a.sa(), a.len()) != 0) return fail(Error::sys("listen udp " + at.text(), errno));
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return fail(Error::sys("listen udp", errno));
  int bound = UdpAddr(reinterpret_cast<sockaddr*>(&ss), len).port();
  return std::unique_ptr<UdpSocket>(new UdpSocket(std::move(fd), bound, a.family(), false));
}

std::string UdpSocket::localAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return sockaddrText(&ss, len);
}

// Gives the form of an address this socket can send to, or nothing when the address is empty or of
// the wrong family.
std::optional<UdpAddr> UdpSocket::target(const UdpAddr& to) const {
  if (!to.valid()) return std::nullopt;
  if (dual_) {
    if (to.family() == AF_INET6) return to;
    // An IPv6 socket needs a sockaddr_in6 even for IPv4. It is filled in by hand because UdpAddr's
    // IP constructor would turn the mapped bytes back into AF_INET.
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(uint16_t(to.port()));
    IPAddr ip = to.ip();
    std::memcpy(&a.sin6_addr, ip.data(), 16);
    return UdpAddr(reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (to.isV4() != (family_ == AF_INET)) return std::nullopt;
  return normAddr(to);
}

// The socket does not block, so a full send buffer comes back as an error here, whereas
// sendBatchLocked drops the datagrams and reports success.
Result<size_t> UdpSocket::sendTo(const void* data, size_t n, const UdpAddr& to) {
  auto t = target(to);
  if (!t) return fail(Error("udp: address " + to.text() + " is not reachable from this socket", Kind::Connection));
  std::lock_guard lk(writeMu_);
  for (;;) {
    ssize_t w = ::sendto(fd_.get(), data, n, 0, t->sa(), t->len());
    if (w >= 0) return size_t(w);
    if (errno == EINTR) continue;
    return fail(Error::sys("write udp " + to.text(), errno));
  }
}

// data is a run of datagrams laid end to end, each seg bytes long except perhaps the last: 3000
// bytes with seg 1200 go as 1200, 1200 and 600. A run no longer than seg needs no offload and
// takes the plain path.
Status UdpSocket::sendSegments(const uint8_t* data, size_t n, size_t seg, const UdpAddr& to) {
  auto t = target(to);
  if (!t) return fail(Error("udp: address " + to.text() + " is not reachable from this socket", Kind::Connection));
  std::lock_guard lk(writeMu_);
  if (gso_ && n > seg) {
    msghdr m{};
    iovec iov{const_cast<uint8_t*>(data), n};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(uint16_t))] = {};
    m.msg_name = const_cast<sockaddr*>(t->sa());
    m.msg_namelen = t->len();
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = IPPROTO_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    uint16_t s = uint16_t(seg);
    std::memcpy(CMSG_DATA(c), &s, sizeof s);
    for (;;) {
      if (::sendmsg(fd_.get(), &m, 0) >= 0) return {};
      if (errno == EINTR) continue;
      // A path whose MTU is below the segment size refuses this batch only:
      // it goes as separate datagrams, which the kernel may fragment.
      if (errno == EMSGSIZE) break;
      // Some devices (one without checksum offload) refuse segmentation:
      // from then on every batch goes as separate datagrams.
      if (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP) {
        gso_ = false;
        break;
      }
      return fail(Error::sys("write udp " + to.text(), errno));
    }
  }
  return sendBatchLocked(data, n, seg, t->sa(), t->len());
}

// The caller holds writeMu_ and passes a non-zero seg, since off advances by it. The address must
// already have gone through target().
Status UdpSocket::sendBatchLocked(const uint8_t* data, size_t n, size_t seg, const sockaddr* to, socklen_t tolen) {
  mmsghdr hdrs[kMaxSegments];
  iovec iov[kMaxSegments];
  size_t off = 0;
  while (off < n) {
    unsigned k = 0;
    for (; k < kMaxSegments && off < n; ++k) {
      size_t len = std::min(seg, n - off);
      iov[k] = {const_cast<uint8_t*>(data + off), len};
      hdrs[k] = {};
      hdrs[k].msg_hdr.msg_name = const_cast<sockaddr*>(to);
      hdrs[k].msg_hdr.msg_namelen = tolen;
      hdrs[k].msg_hdr.msg_iov = &iov[k];
      hdrs[k].msg_hdr.msg_iovlen = 1;
      off += len;
    }
    unsigned sent = 0;
    // sendmmsg may take fewer than offered, so the next call resumes at the first unsent header:
    // after 40 of 64 it offers the remaining 24.
    while (sent < k) {
      int w = ::sendmmsg(fd_.get(), hdrs + sent, k - sent, 0);
      if (w < 0) {
        if (errno == EINTR) continue;
        // A full send buffer drops the rest, as the network would.
        if (errno == EAGAIN || errno == ENOBUFS) return {};
        return fail(Error::sys("write udp", errno));
      }
      sent += unsigned(w);
    }
  }
  return {};
}

// The slots point into the shared batch and are overwritten by the next call. An empty span means
// that nothing was waiting, which is not an error.
Result<std::span<const RecvSlot>> UdpSocket::receive() {
  Batch& b = batch();
  for (size_t i = 0; i < kRecvBatch; ++i) {
    msghdr& m = b.hdrs[i].msg_hdr;
    // The kernel overwrites the name length, control length and flags on each receive, so every
    // header is rebuilt. The iov entries are left unchanged and stay as batch() set them.
    m = {};
    m.msg_name = &b.from[i];
    m.msg_namelen = sizeof(sockaddr_storage);
    m.msg_iov = &b.iov[i];
    m.msg_iovlen = 1;
    m.msg_control = b.ctl[i].data();
    m.msg_controllen = b.ctl[i].size();
    b.hdrs[i].msg_len = 0;
  }
  int got;
  for (;;) {
    got = ::recvmmsg(fd_.get(), b.hdrs.data(), unsigned(kRecvBatch), MSG_DONTWAIT, nullptr);
    if (got >= 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::span<const RecvSlot>();
    // An ICMP error of an earlier send (port unreachable) is reported here: not the socket's fault.
    if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
    return fail(Error::sys("read udp", errno));
  }
  for (int i = 0; i < got; ++i) {
    const msghdr& m = b.hdrs[i].msg_hdr;
    RecvSlot& s = b.slots[i];
    s.data = static_cast<uint8_t*>(b.iov[i].iov_base);
    s.len = b.hdrs[i].msg_len;
    s.truncated = (m.msg_flags & MSG_TRUNC) != 0;
    s.segment = 0;
    s.from = UdpAddr(reinterpret_cast<const sockaddr*>(&b.from[i]), m.msg_namelen);
    for (cmsghdr* c = CMSG_FIRSTHDR(const_cast<msghdr*>(&m)); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&m), c)) {
      if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
        int segSize = 0;
        std::memcpy(&segSize, CMSG_DATA(c), sizeof segSize);
        // A non-zero segment tells the reader to split the slot: 3000 bytes with size 1200 hold
        // three datagrams. When the size covers the whole slot there is one datagram and segment
        // stays 0.
        if (segSize > 0 && size_t(segSize) < s.len) s.segment = size_t(segSize);
      }
    }
  }
  return std::span<const RecvSlot>(b.slots.data(), size_t(got));
}

// Tries ports in order until one opens, so the caller must ask the socket which port it got.
// Whatever the failure, the next port is tried.
Result<std::unique_ptr<UdpSocket>> listenUDP(int port) {
  std::vector<int> tries;
  constexpr int kDefault = 47782;
  if (port == kDefault) {
    for (int p = kDefault; p <= 47789; ++p) tries.push_back(p);
  } else {
    tries.push_back(port);
  }
  // Port 0 is the last resort: a request for 5000 tries 5000, then any free port. A request for 0
  // already ends with it and is not repeated.
  if (tries.back() != 0) tries.push_back(0);
  for (int p : tries) {
    if (auto s = UdpSocket::open(p, true)) return s;
  }
  // Reached when no dual-stack socket could be opened, as on a host without IPv6; the result is
  // IPv4 only, on a port the kernel picks.
  return UdpSocket::open(0, false);
}

}  // namespace tdx
