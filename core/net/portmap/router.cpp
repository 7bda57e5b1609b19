/*
 * Speaks PCP and NAT-PMP to the gateway over UDP. Request builders write big-endian fields at
 * fixed offsets, an exchange sends the bytes and returns the first datagram that comes back, and
 * the parsers check its size, opcode and result before a mapping is filled in. An expiry counts
 * from the lifetime the router granted, not the one asked. Failures come back as errors, and there
 * is no state shared between calls.
 */
#include "core/net/portmap/router.h"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/kit/fsx.h"

namespace tdx {

uint32_t wireSeconds(Dur d) {
  // Fractions are cut off, so 1500 ms gives 1. Anything under a second, negative values included,
  // gives 0, which asks the router to remove the mapping.
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return static_cast<uint32_t>(std::clamp<int64_t>(s, 0, UINT32_MAX));
}

namespace {

void put16(Bytes& out, size_t at, int v) {
  out[at] = static_cast<uint8_t>(v >> 8);
  out[at + 1] = static_cast<uint8_t>(v);
}
void put32(Bytes& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) out[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
int get16(const Bytes& in, size_t at) { return (in[at] << 8) | in[at + 1]; }
uint32_t get32(const Bytes& in, size_t at) {
  return (uint32_t(in[at]) << 24) | (uint32_t(in[at + 1]) << 16) | (uint32_t(in[at + 2]) << 8) | in[at + 3];
}

uint8_t ipProtocol(const std::string& proto) { return proto == "tcp" ? 6 : 17; }
uint8_t natpmpOpcode(const std::string& proto) { return proto == "tcp" ? 2 : 1; }

}  // namespace

Bytes pcpRequest(const IPAddr& local, const Nonce& nonce, const std::string& proto, int intPort,
                 int askedExtPort, uint32_t lifetime) {
  // A 24 byte header comes first, then 36 bytes for MAP beginning with the nonce. Bytes not set
  // below must stay zero.
  Bytes out(60, 0);
  out[0] = 2;
  out[1] = 1;
  put32(out, 4, lifetime);
  std::copy(local.begin(), local.end(), out.begin() + 8);
  std::copy(nonce.begin(), nonce.end(), out.begin() + 24);
  out[36] = ipProtocol(proto);
  put16(out, 40, intPort);
  put16(out, 42, askedExtPort);
  // No preferred external address: ::ffff:0.0.0.0.
  out[54] = 0xff;
  out[55] = 0xff;
  return out;
}

Result<PcpReply> pcpParse(const Bytes& reply, const Nonce& nonce) {
  // The size test comes first because the fixed offsets below reach byte 59. 0x81 is the MAP
  // opcode 1 with the reply bit 0x80. A router that knows only NAT-PMP answers with version 0 and
  // fails here.
  if (reply.size() < 60 || reply[0] != 2 || reply[1] != 0x81) return fail("pcp: not supported");
  if (reply[3] != 0) return fail(fmt::format("pcp: result {}", reply[3]));
  // The nonce ties the answer to this request, so a reply meant for another mapping is not taken.
  if (!std::equal(nonce.begin(), nonce.end(), reply.begin() + 24)) return fail("pcp: nonce mismatch");
  PcpReply r;
  r.lifetime = get32(reply, 4);
  r.extPort = get16(reply, 42);
  std::copy(reply.begin() + 44, reply.begin() + 60, r.extIP.begin());
  return r;
}

Bytes natpmpAddrRequest() { return Bytes{0, 0}; }

Result<IPAddr> natpmpAddrParse(const Bytes& reply) {
  // The reply opcode is the request's plus 128, here 0 + 128.
  if (reply.size() < 12 || reply[0] != 0 || reply[1] != 128 || get16(reply, 2) != 0)
    return fail("nat-pmp: not supported");
  return ipV4(reply.data() + 8);
}

Bytes natpmpMapRequest(const std::string& proto, int intPort, int askedExtPort, uint32_t lifetime) {
  Bytes out(12, 0);
  out[1] = natpmpOpcode(proto);
  put16(out, 4, intPort);
  put16(out, 6, askedExtPort);
  put32(out, 8, lifetime);
  return out;
}

Result<NatpmpReply> natpmpMapParse(const Bytes& reply, uint8_t requestOpcode) {
  // A UDP request has opcode 1 and expects 129, a TCP one 2 and expects 130, so an answer for the
  // other protocol is refused.
  if (reply.size() < 16 || reply[1] != requestOpcode + 128) return fail("nat-pmp: bad reply");
  if (int code = get16(reply, 2); code != 0) return fail(fmt::format("nat-pmp: result {}", code));
  return NatpmpReply{get16(reply, 10), get32(reply, 12)};
}

Result<Bytes> exchange(const RouterSettings& set, const Context& ctx, const IPAddr& gw, const Bytes& request) {
  if (!isV4(gw)) return fail("gateway is not an IPv4 address");
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return fail(Error::sys("socket", errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(set.port));
  std::memcpy(&sa.sin_addr, gw.data() + 12, 4);
  // On a connected socket the kernel delivers only datagrams from the gateway's address and port,
  // and a refused port shows up as a read error instead of silence.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) return fail(Error::sys("connect", errno));

  const Clock& clock = *set.clock;
  // Each try resends the same bytes on the same socket, so a late answer to an earlier try still
  // serves. With the default tries a silent router costs 250 + 500 + 1000 = 1750 ms. A failed send
  // is not an error by itself; its try just runs out.
  for (Dur limit : set.tries) {
    if (ctx.done()) return fail(ctx.err());
    (void)::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
    Mono deadline = clock.mono() + limit;
    for (;;) {
      if (ctx.done()) return fail(ctx.err());
      Mono now = clock.mono();
      if (now >= deadline) break;
      // Short slices keep a cancelled context and a test's clock in view.
      int ms = 1;
      // A fake clock does not move with poll's real time, so its deadline is looked at again after
      // 1 ms.
      if (!clock.fake()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        ms = static_cast<int>(std::clamp<int64_t>(left, 1, 50));
      }
      pollfd p{fd.get(), POLLIN, 0};
      int rc = ::poll(&p, 1, ms);
      if (rc < 0 && errno != EINTR) return fail(Error::sys("poll", errno));
      // Timeouts and interrupted polls return to the top, where the context and deadline are
      // checked.
      if (rc <= 0) continue;
      uint8_t buf[1100];
      ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
      if (n >= 0) return Bytes(buf, buf + n);
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return fail(Error::sys("read", errno));
    }
  }
  return fail("no reply");
}

Result<Mapping> pcpMap(const RouterSettings& set, const Context& ctx, const IPAddr& gw,
                       const std::optional<IPAddr>& local, const std::string& proto, int intPort,
                       int askedExtPort, Dur lifetime, const Mapping* cur) {
  if (!local) return fail("no local address");
  Nonce nonce{};
  // A renewal or removal must carry the nonce that made the mapping, because the router identifies
  // its owner by it. Only a new mapping draws random bytes.
  if (cur && cur->method == "pcp") nonce = cur->nonce;
  else if (gnutls_rnd(GNUTLS_RND_NONCE, nonce.data(), nonce.size()) != 0) return fail("no random bytes");
  auto reply = exchange(set, ctx, gw, pcpRequest(*local, nonce, proto, intPort, askedExtPort, wireSeconds(lifetime)));
  if (!reply) return fail(reply.error());
  auto r = pcpParse(*reply, nonce);
  if (!r) return fail(r.error());
  Mapping m;
  m.proto = proto;
  m.method = "pcp";
  m.intPort = intPort;
  m.extIP = r->extIP;
  m.extPort = r->extPort;
  m.expires = set.clock->mono() + std::chrono::seconds(r->lifetime);
  m.gw = gw;
  m.nonce = nonce;
  return m;
}

Result<Mapping> natpmpMap(const RouterSettings& set, const Context& ctx, const IPAddr& gw,
                          const std::string& proto, int intPort, int askedExtPort, Dur lifetime) {
  // The mapping reply carries no external address, so it is asked for first. A router without
  // NAT-PMP therefore fails before a mapping is requested.
  auto addrReply = exchange(set, ctx, gw, natpmpAddrRequest());
  if (!addrReply) return fail(addrReply.error());
  auto ext = natpmpAddrParse(*addrReply);
  if (!ext) return fail(ext.error());
  Bytes req = natpmpMapRequest(proto, intPort, askedExtPort, wireSeconds(lifetime));
  auto reply = exchange(set, ctx, gw, req);
  if (!reply) return fail(reply.error());
  // The opcode is read back from the request, so the check follows the protocol that was really
  // asked.
  auto r = natpmpMapParse(*reply, req[1]);
  if (!r) return fail(r.error());
  Mapping m;
  m.proto = proto;
  m.method = "nat-pmp";
  m.intPort = intPort;
  m.extIP = *ext;
  m.extPort = r->extPort;
  m.expires = set.clock->mono() + std::chrono::seconds(r->lifetime);
  m.gw = gw;
  return m;
}

}  // namespace tdx
