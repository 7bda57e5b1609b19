/*
 * Decodes, checks, repairs, trims and quotes text that may hold arbitrary bytes. Everything that
 * reads text steps through it with nextRune, which moves on by at least one byte, so the loops end
 * on any input. Since U+FFFD stands both for a bad byte and for itself, validUtf8 and quoteText
 * tell the two apart by the bytes consumed: one for a bad byte, three for the real character.
 */
#include "core/kit/utf8.h"

#include <fmt/format.h>

namespace tdx {

// Needs i < s.size(). Each continuation byte adds six bits: E2 82 AC starts with r = 0x2, then
// gives 0x82, then 0x20AC.
char32_t nextRune(std::string_view s, size_t& i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len = 0;
  char32_t r = 0, min = 0;
  // The lead byte sets the length; min is the smallest code point that needs that many bytes.
  if ((c & 0xE0) == 0xC0) { len = 2; r = c & 0x1F; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { len = 3; r = c & 0x0F; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { len = 4; r = c & 0x07; min = 0x10000; }
  else { ++i; return 0xFFFD; }
  // Cut off at the end of s: only the lead byte is consumed, so the bytes after it are judged on
  // their own.
  if (i + size_t(len) > s.size()) { ++i; return 0xFFFD; }
  for (int k = 1; k < len; ++k) {
    unsigned char cc = b(i + size_t(k));
    if ((cc & 0xC0) != 0x80) { ++i; return 0xFFFD; }
    r = (r << 6) | (cc & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, below its min of 0x80), values past the Unicode
  // range and UTF-16 surrogates.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) { ++i; return 0xFFFD; }
  i += size_t(len);
  return r;
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t before = i;
    char32_t r = nextRune(s, i);
    if (r == 0xFFFD && !(i - before == 3 && s.substr(before, 3) == "\xEF\xBF\xBD")) return false;
  }
  return true;
}

// r is not checked, so it must be a valid code point. U+00E9 takes the two-byte branch and becomes
// C3 A9.
void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) out += char(r);
  else if (r < 0x800) { out += char(0xC0 | (r >> 6)); out += char(0x80 | (r & 0x3F)); }
  else if (r < 0x10000) { out += char(0xE0 | (r >> 12)); out += char(0x80 | ((r >> 6) & 0x3F)); out += char(0x80 | (r & 0x3F)); }
  else { out += char(0xF0 | (r >> 18)); out += char(0x80 | ((r >> 12) & 0x3F)); out += char(0x80 | ((r >> 6) & 0x3F)); out += char(0x80 | (r & 0x3F)); }
}

bool isSpaceRune(char32_t r) {
  switch (r) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t next = start;
    if (!isSpaceRune(nextRune(s, next))) break;
    start = next;
  }
  // end follows the last character that is not white space: for " a b " start is 1 and end moves
  // to 2, then 4, giving "a b". Text of white space alone leaves end at start and gives "".
  size_t end = start;
  for (size_t i = start; i < s.size();)
    if (!isSpaceRune(nextRune(s, i))) end = i;
  return std::string(s.substr(start, end - start));
}

std::string cutUtf8(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  size_t end = 0;
  while (end < s.size()) {
    size_t next = end;
    nextRune(s, next);
    // A character that would cross max is left out whole: "a" plus a three-byte character with max
    // 3 gives "a".
    if (next > max) break;
    end = next;
  }
  return std::string(s.substr(0, end));
}

std::string fixUtf8(std::string_view s) {
  std::string out;
  // Only a first guess: each bad byte grows to the three bytes of U+FFFD.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) appendRune(out, nextRune(s, i));
  return out;
}

std::string quoteText(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t before = i;
    char32_t r = nextRune(s, i);
    if (r == 0xFFFD && !(i - before == 3 && s.substr(before, 3) == "\xEF\xBF\xBD")) {
      // Writes the original byte, since r holds only the replacement mark.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[before]));
      continue;
    }
    switch (r) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\a': out += "\\a"; continue;
      case U'\b': out += "\\b"; continue;
      case U'\f': out += "\\f"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\v': out += "\\v"; continue;
      default: break;
    }
    // Control characters without a short escape of their own, so 0x01 becomes \x01.
    if (r < 0x20 || r == 0x7F) out += fmt::format("\\x{:02x}", unsigned(r));
    else if ((r >= 0x80 && r < 0xA0) || r == 0x2028 || r == 0x2029 || r == 0xFEFF) out += fmt::format("\\u{:04x}", unsigned(r));
    else appendRune(out, r);
  }
  out += '"';
  return out;
}

}  // namespace tdx
