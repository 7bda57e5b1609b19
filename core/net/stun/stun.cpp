/*
 * Builds and reads STUN binding messages by byte offset: a 20-byte header of type, body length,
 * cookie and transaction ID, then attributes padded to four bytes. On the client side stunRequest
 * makes the message and its ID, and parseSTUNResponse walks the answer's attributes and leaves
 * each address to decodeAddr. On the server side the ID from parseSTUNRequest goes into
 * stunSuccess. No state is kept and transaction IDs are not compared here, so matching an answer
 * to its request is up to the caller.
 */
#include "core/net/stun/stun.h"

#include <gnutls/crypto.h>

#include <cstring>

namespace tdx {

namespace {

constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint16_t kMappedAddress = 0x0001;
constexpr uint16_t kXorMappedAddress = 0x0020;

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, uint16_t(v >> 16));
  put16(p + 2, uint16_t(v));
}

std::array<uint8_t, 16> xorKey(const uint8_t* txid) {
  std::array<uint8_t, 16> k{};
  put32(k.data(), kStunCookie);
  std::memcpy(k.data() + 4, txid, 12);
  return k;
}

}  // namespace

// The length test must come first: it keeps the two reads after it inside a short datagram.
bool looksLikeSTUN(const uint8_t* d, size_t n) { return n >= 20 && d[0] < 0x40 && get32(d + 4) == kStunCookie; }

StunRequest stunRequest() {
  StunRequest r;
  gnutls_rnd(GNUTLS_RND_NONCE, r.id.data(), r.id.size());
  put16(r.bytes.data(), kBindingRequest);
  put16(r.bytes.data() + 2, 0);
  put32(r.bytes.data() + 4, kStunCookie);
  std::memcpy(r.bytes.data() + 8, r.id.data(), 12);
  return r;
}

StunTxID stunTxID(const uint8_t* d) {
  StunTxID id;
  std::memcpy(id.data(), d + 8, 12);
  return id;
}

std::optional<UdpAddr> decodeAddr(std::span<const uint8_t> v, const std::array<uint8_t, 16>& key, bool xored) {
  if (v.size() < 8) return std::nullopt;
  uint16_t port = get16(v.data() + 2);
  // The port's mask is the cookie's upper half, 0x2112: port 0x1234 travels as 0x3326.
  if (xored) port ^= uint16_t(kStunCookie >> 16);
  IPAddr ip{};
  if (v[1] == 0x01) {
    // IPv4 is held in IPv4-mapped form, ::ffff:a.b.c.d, so the address itself sits in bytes 12 to
    // 15.
    ip[10] = ip[11] = 0xff;
    for (int i = 0; i < 4; ++i) ip[12 + i] = uint8_t(v[4 + i] ^ (xored ? key[i] : 0));
  } else if (v[1] == 0x02) {
    if (v.size() < 20) return std::nullopt;
    for (int i = 0; i < 16; ++i) ip[i] = uint8_t(v[4 + i] ^ (xored ? key[i] : 0));
  } else {
    return std::nullopt;
  }
  return UdpAddr(ip, port);
}

Result<UdpAddr> parseSTUNResponse(const uint8_t* d, size_t n) {
  if (!looksLikeSTUN(d, n) || get16(d) != kBindingSuccess) return fail("not a binding success");
  size_t len = get16(d + 2);
  if (n < 20 + len) return fail("short stun message");
  const auto key = xorKey(d + 8);
  // A later MAPPED-ADDRESS replaces an earlier one, even when it does not decode.
  std::optional<UdpAddr> mapped;
  size_t off = 20;
  const size_t end = 20 + len;
  while (end - off >= 4) {
    uint16_t type = get16(d + off);
    size_t vlen = get16(d + off + 2);
    // A value that claims more than is left ends the walk, but a MAPPED-ADDRESS decoded before it
    // still counts.
    if (end - off - 4 < vlen) break;
    std::span<const uint8_t> value(d + off + 4, vlen);
    if (type == kXorMappedAddress) {
      if (auto a = decodeAddr(value, key, true)) return *a;
    } else if (type == kMappedAddress) {
      mapped = decodeAddr(value, key, false);
    }
    // The length field leaves out the padding: a vlen of 5 gives a step of 4 + 8 = 12.
    size_t step = 4 + ((vlen + 3) & ~size_t(3));
    // A last attribute may lack its padding. Stepping over it would put off past end, and the
    // unsigned end - off would wrap.
    if (step > end - off) break;
    off += step;
  }
  if (mapped) return *mapped;
  return fail("no mapped address");
}

std::optional<StunTxID> parseSTUNRequest(const uint8_t* d, size_t n) {
  if (!looksLikeSTUN(d, n) || get16(d) != kBindingRequest) return std::nullopt;
  if (n < 20 + size_t(get16(d + 2))) return std::nullopt;
  return stunTxID(d);
}

std::vector<uint8_t> stunSuccess(const StunTxID& id, const UdpAddr& mapped) {
  const bool v4 = mapped.isV4();
  const size_t alen = v4 ? 8 : 20;
  std::vector<uint8_t> out(20 + 4 + alen);
  put16(out.data(), kBindingSuccess);
  // The length leaves out the header: 12 for IPv4, 24 for IPv6.
  put16(out.data() + 2, uint16_t(4 + alen));
  put32(out.data() + 4, kStunCookie);
  std::memcpy(out.data() + 8, id.data(), 12);
  uint8_t* a = out.data() + 20;
  put16(a, kXorMappedAddress);
  put16(a + 2, uint16_t(alen));
  a[4] = 0;
  a[5] = v4 ? 0x01 : 0x02;
  put16(a + 6, uint16_t(mapped.port() ^ (kStunCookie >> 16)));
  const auto key = xorKey(id.data());
  IPAddr ip = mapped.ip();
  if (v4) {
    for (int i = 0; i < 4; ++i) a[8 + i] = uint8_t(ip[12 + i] ^ key[i]);
  } else {
    for (int i = 0; i < 16; ++i) a[8 + i] = uint8_t(ip[i] ^ key[i]);
  }
  return out;
}

}  // namespace tdx
