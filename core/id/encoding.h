// Text encodings of bytes (RFC 4648): base32 with the standard alphabet,
// base64 with the standard and the URL-safe alphabet, and hexadecimal. Every
// decoder is strict: a character outside the alphabet (blanks and line breaks
// included), fill where none belongs or missing where it is required, a length
// that no encoding produces, and unused trailing bits that are not zero are all
// refused. Pure functions, callable from any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/kit/error.h"

namespace tdx {

using Bytes = std::vector<uint8_t>;

// Whether an encoding writes (and its decoder requires) the "=" fill.
enum class Fill { With, Without };

// Upper-case standard alphabet (A-Z, 2-7). Device IDs use it without fill,
// turned to lower case.
std::string base32Encode(std::span<const uint8_t> b, Fill fill = Fill::Without);
// Accepts only the upper-case alphabet; fails with "illegal base32 data at input byte N".
Result<Bytes> base32Decode(std::string_view s, Fill fill = Fill::Without);

// Standard alphabet (+ and /), by default with fill (RFC 4648 section 4).
std::string base64Encode(std::span<const uint8_t> b, Fill fill = Fill::With);
// Fails with "illegal base64 data at input byte N".
Result<Bytes> base64Decode(std::string_view s, Fill fill = Fill::With);

// URL-safe alphabet (- and _), by default without fill (RFC 4648 section 5).
std::string base64UrlEncode(std::span<const uint8_t> b, Fill fill = Fill::Without);
Result<Bytes> base64UrlDecode(std::string_view s, Fill fill = Fill::Without);

// Lower-case hexadecimal.
std::string hexEncode(std::span<const uint8_t> b);
// Either case; fails with "invalid hex data at input byte N" or "odd length hex string".
Result<Bytes> hexDecode(std::string_view s);

// The URL-safe base64 (no fill) of the SHA-256 of s: the PKCE code
// challenge of a verifier.
std::string sha256Url(std::string_view s);

// Convenience for text held in a string.
inline std::span<const uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace tdx
