/*
 * Turns an address text into a checked host and port and back; both directions use a colon inside
 * the host to tell when brackets are needed.
 */
#include "core/kit/hostport.h"

#include <charconv>

namespace tdx {

std::optional<HostPort> splitHostPort(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = addr.substr(0, colon), ps = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  int port = 0;
  auto [end, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), port);
  // from_chars stops at the first character that is not a digit, so "80x" leaves end short of the
  // text; "70000" parses but is out of range.
  if (host.empty() || ps.empty() || ec != std::errc() || end != ps.data() + ps.size() || port < 0 || port > 65535)
    return std::nullopt;
  return HostPort{std::string(host), port};
}

std::string joinHostPort(std::string_view host, int port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out + ":" + std::to_string(port);
}

}  // namespace tdx
