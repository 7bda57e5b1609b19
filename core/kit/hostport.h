// "host:port" texts, the one parser and writer of them in the core. An IPv6
// host stands in brackets ("[::1]:47781"); the brackets are not part of it.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tdx {

struct HostPort {
  std::string host;  // without brackets; never empty
  int port = 0;      // 0 to 65535
};

// Splits at the last colon. None when there is no colon, no host, a port
// that is not a whole number up to 65535, or an IPv6 host without brackets.
std::optional<HostPort> splitHostPort(std::string_view addr);
// Brackets a host that holds a colon.
std::string joinHostPort(std::string_view host, int port);

}  // namespace tdx
