// This computer's interface addresses (from the system, or from the host
// once it has handed over its own list) and the two socket options of the
// connectivity code. The host list is process-wide: it outlives every open.
#pragma once
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/kit/error.h"

namespace tdx {

// An IP address with the mask of its network (the address itself is kept,
// not the network's first address).
struct IfAddr {
  int family = AF_INET;  // AF_INET or AF_INET6
  std::array<uint8_t, 16> ip{};  // IPv4 in the first 4 bytes
  int bits = 0;                  // mask length

  std::string ipText() const;
  std::string maskText() const;
  bool contains(const IfAddr& other) const;  // other's address lies in this network
  bool operator==(const IfAddr&) const = default;
};

// Replaces the host-supplied list; entries that are not "address/bits" are skipped.
void SetHostAddrs(const std::vector<std::string>& texts);
std::vector<IfAddr> interfaceAddrs();
// IPv4 time-to-live and IPv6 unicast hop limit; failures are ignored.
void setTTL(int fd, int value);
// SO_REUSEADDR, then SO_REUSEPORT, before the socket is bound.
Status reuseAddr(int fd);

}  // namespace tdx
