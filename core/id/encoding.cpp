/*
 * Turns bytes into base32, base64 and hexadecimal text and back, and hashes text into URL-safe
 * base64. The base32 and base64 functions pass an alphabet table to one shared encoder or decoder,
 * which moves bits through a small accumulator. The tables are built on first use and stay
 * constant, so calls share no changing state. A decoder that meets bad input returns an error and
 * drops the bytes collected so far.
 */
#include "core/id/encoding.h"

#include <nettle/sha2.h>

#include <array>

namespace tdx {

namespace {

// One RFC 4648 alphabet of 2^bits characters; a group is the shortest run of
// characters that ends on a byte boundary (8 for base32, 4 for base64).
struct Alphabet {
  const char* chars;
  int bits;
  size_t group;
  const char* name;  // for error texts
  // Reverse lookup by unsigned character code; -1 marks whatever is outside the alphabet, "="
  // included.
  std::array<int8_t, 256> value;

  Alphabet(const char* c, int b, size_t g, const char* n) : chars(c), bits(b), group(g), name(n) {
    value.fill(-1);
    for (int i = 0; i < (1 << bits); ++i) value[uint8_t(c[i])] = int8_t(i);
  }
};

const Alphabet& base32Std() {
  static const Alphabet a("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 5, 8, "base32");
  return a;
}
const Alphabet& base64Std() {
  static const Alphabet a("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", 6, 4, "base64");
  return a;
}
const Alphabet& base64Url() {
  static const Alphabet a("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 6, 4, "base64");
  return a;
}

// The byte 0xFF in base32 gives 11111, "7", and leaves 111, which is padded to 11100, "4"; the
// result is "74", or "74======" with fill.
std::string encode(const Alphabet& a, std::span<const uint8_t> b, Fill fill) {
  std::string out;
  out.reserve((b.size() * 8 + size_t(a.bits) - 1) / size_t(a.bits) + a.group);
  uint32_t acc = 0;
  int have = 0;
  const uint32_t mask = (1u << a.bits) - 1;
  for (uint8_t byte : b) {
    // Bits already written are not cleared: they move up and out of the 32 bits, and the mask
    // hides them meanwhile. At most 13 bits are still waiting here.
    acc = (acc << 8) | byte;
    have += 8;
    while (have >= a.bits) {
      have -= a.bits;
      out += a.chars[(acc >> have) & mask];
    }
  }
  // The last bits go to the top of the character, so its unused low bits are zero, as decode
  // demands.
  if (have > 0) out += a.chars[(acc << (a.bits - have)) & mask];
  if (fill == Fill::With)
    while (out.size() % a.group != 0) out += '=';
  return out;
}

// Whether a final group of rem characters can end an encoding: its bits must
// hold at least one whole byte and fewer unused bits than one character.
bool validRemainder(const Alphabet& a, size_t rem) {
  if (rem == 0) return true;
  // For base32, remainders 2, 4, 5 and 7 pass; 3 fails because its 15 bits leave 7 unused, more
  // than a whole character. For base64, 2 and 3 pass.
  size_t bits = rem * size_t(a.bits);
  return bits >= 8 && bits % 8 < size_t(a.bits);
}

Result<Bytes> decode(const Alphabet& a, std::string_view s, Fill fill) {
  auto illegal = [&](size_t at) {
    return fail("illegal " + std::string(a.name) + " data at input byte " + std::to_string(at));
  };
  size_t n = s.size();
  if (fill == Fill::With) {
    // The error names the start of the incomplete group: 7 characters of base64 report byte 4.
    if (n % a.group != 0) return illegal(n - n % a.group);
    size_t pads = 0;
    while (pads < n && s[n - 1 - pads] == '=') ++pads;
    // From here n counts data characters only; a "=" further forward fails the table lookup below.
    n -= pads;
    // The fill completes the last group and nothing more.
    if (pads > 0 && (pads >= a.group || !validRemainder(a, n % a.group) || n % a.group + pads != a.group))
      return illegal(n);
  }
  if (!validRemainder(a, n % a.group)) return illegal(n);

  Bytes out;
  out.reserve(n * size_t(a.bits) / 8);
  uint32_t acc = 0;
  int have = 0;
  for (size_t i = 0; i < n; ++i) {
    int v = a.value[uint8_t(s[i])];
    if (v < 0) return illegal(i);
    acc = (acc << a.bits) | uint32_t(v);
    have += a.bits;
    if (have >= 8) {
      have -= 8;
      out.push_back(uint8_t(acc >> have));
    }
    // Keeps just the bits not yet written, so after the loop acc holds the unused tail. Base32
    // "74" ends with 0 and decodes to 0xFF, while "75" leaves 1 and is refused.
    acc &= (1u << have) - 1;
  }
  // Bits left over past the last whole byte must be zero: one byte string has
  // exactly one encoding.
  if (acc != 0) return illegal(n - 1);
  return out;
}

}  // namespace

std::string base32Encode(std::span<const uint8_t> b, Fill fill) { return encode(base32Std(), b, fill); }
Result<Bytes> base32Decode(std::string_view s, Fill fill) { return decode(base32Std(), s, fill); }
std::string base64Encode(std::span<const uint8_t> b, Fill fill) { return encode(base64Std(), b, fill); }
Result<Bytes> base64Decode(std::string_view s, Fill fill) { return decode(base64Std(), s, fill); }
std::string base64UrlEncode(std::span<const uint8_t> b, Fill fill) { return encode(base64Url(), b, fill); }
Result<Bytes> base64UrlDecode(std::string_view s, Fill fill) { return decode(base64Url(), s, fill); }

std::string hexEncode(std::span<const uint8_t> b) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t byte : b) {
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
  return out;
}

Result<Bytes> hexDecode(std::string_view s) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = nibble(s[i]);
    if (hi < 0) return fail("invalid hex data at input byte " + std::to_string(i));
    // Must come before the read of s[i + 1], which would be past the end. An illegal character
    // earlier in the text is reported first.
    if (i + 1 == s.size()) return fail("odd length hex string");
    int lo = nibble(s[i + 1]);
    if (lo < 0) return fail("invalid hex data at input byte " + std::to_string(i + 1));
    out.push_back(uint8_t(hi << 4 | lo));
  }
  return out;
}

std::string sha256Url(std::string_view s) {
  uint8_t d[SHA256_DIGEST_SIZE];
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, s.size(), reinterpret_cast<const uint8_t*>(s.data()));
  sha256_digest(&ctx, sizeof d, d);
  // The 32 digest bytes become 43 characters.
  return base64UrlEncode(std::span<const uint8_t>(d, sizeof d));
}

}  // namespace tdx
