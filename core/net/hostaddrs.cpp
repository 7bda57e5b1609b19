/*
 * Answers which IP addresses this computer has, each with its network mask, and sets options on
 * sockets. Once SetHostAddrs has been called, its list replaces the system's interfaces for good;
 * until then each call of interfaceAddrs asks the system anew. Both routes yield the same IfAddr
 * form, so callers can't tell them apart. hostMu guards the list, and callers get a copy of it.
 */
#include "core/net/hostaddrs.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace tdx {

namespace {

std::mutex hostMu;  // guards hostAddrs and hostSet
std::vector<IfAddr> hostAddrs;
bool hostSet = false;

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string::npos) return {};
  size_t b = s.find_last_not_of(ws);
  return s.substr(a, b - a + 1);
}

bool parseCidr(const std::string& text, IfAddr& out) {
  auto slash = text.find('/');
  if (slash == std::string::npos) return false;
  std::string addr = text.substr(0, slash), bits = text.substr(slash + 1);
  if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos) return false;
  int n = std::stoi(bits);
  if (inet_pton(AF_INET, addr.c_str(), out.ip.data()) == 1) {
    if (n > 32) return false;
    out.family = AF_INET;
  } else if (inet_pton(AF_INET6, addr.c_str(), out.ip.data()) == 1) {
    if (n > 128) return false;
    out.family = AF_INET6;
  } else {
    return false;
  }
  out.bits = n;
  return true;
}

int maskBits(const uint8_t* m, size_t len) {
  int bits = 0;
  for (size_t i = 0; i < len; ++i) bits += __builtin_popcount(m[i]);
  return bits;
}

}  // namespace

std::string IfAddr::ipText() const {
  char buf[INET6_ADDRSTRLEN] = "";
  inet_ntop(family, ip.data(), buf, sizeof buf);
  return buf;
}

// Sets the leading bits one by one: with bits at 20 the third byte becomes 0xf0 and the text
// 255.255.240.0.
std::string IfAddr::maskText() const {
  std::array<uint8_t, 16> m{};
  for (int i = 0; i < bits; ++i) m[size_t(i / 8)] |= uint8_t(0x80 >> (i % 8));
  char buf[INET6_ADDRSTRLEN] = "";
  inet_ntop(family, m.data(), buf, sizeof buf);
  return buf;
}

// Only this address's mask counts, not the other's; with 0 bits, every address of the same family
// matches.
bool IfAddr::contains(const IfAddr& o) const {
  if (o.family != family) return false;
  for (int i = 0; i < bits; ++i) {
    uint8_t bit = uint8_t(0x80 >> (i % 8));
    if ((ip[size_t(i / 8)] & bit) != (o.ip[size_t(i / 8)] & bit)) return false;
  }
  return true;
}

// An empty or wholly unreadable list still counts as supplied: interfaceAddrs then returns nothing
// instead of the system's addresses.
void SetHostAddrs(const std::vector<std::string>& texts) {
  std::vector<IfAddr> parsed;
  for (const auto& t : texts) {
    IfAddr a;
    if (parseCidr(trim(t), a)) parsed.push_back(a);
  }
  std::lock_guard lk(hostMu);
  hostAddrs = std::move(parsed);
  hostSet = true;
}

std::vector<IfAddr> interfaceAddrs() {
  {
    std::lock_guard lk(hostMu);
    if (hostSet) return hostAddrs;
  }
  std::vector<IfAddr> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // The system may list an interface without an address or mask; reading it would follow a null
    // pointer.
    if (!(i->ifa_flags & IFF_UP) || !i->ifa_addr || !i->ifa_netmask) continue;
    IfAddr a;
    if (i->ifa_addr->sa_family == AF_INET) {
      a.family = AF_INET;
      std::memcpy(a.ip.data(), &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
      a.bits = maskBits(reinterpret_cast<uint8_t*>(&reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr), 4);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      a.family = AF_INET6;
      std::memcpy(a.ip.data(), &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
      a.bits = maskBits(reinterpret_cast<uint8_t*>(&reinterpret_cast<sockaddr_in6*>(i->ifa_netmask)->sin6_addr), 16);
    } else {
      continue;
    }
    out.push_back(a);
  }
  freeifaddrs(list);
  return out;
}

// The socket's family isn't known here, so both options are tried.
void setTTL(int fd, int value) {
  if (fd < 0) return;
  (void)setsockopt(fd, IPPROTO_IP, IP_TTL, &value, sizeof value);
  (void)setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &value, sizeof value);
}

Status reuseAddr(int fd) {
  if (fd < 0) return fail("no socket");
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail(Error::sys("setsockopt SO_REUSEADDR", errno));
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) return fail(Error::sys("setsockopt SO_REUSEPORT", errno));
  return {};
}

}  // namespace tdx
