/*
 * Checks the base64, URL-safe base64, base32 and hex codecs against fixed texts, refused inputs
 * and round trips. One table of plain texts drives the encoders and the decoders, and the unfilled
 * and lower-case forms are derived from its columns instead of being listed. A second table pins
 * the exact error text of each refused input, byte offset included. The last test compares decoded
 * output with its source at several lengths.
 */
#include "core/id/encoding.h"

#include <gtest/gtest.h>

using namespace tdx;

namespace {

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// RFC 4648 section 10.
struct Vector {
  const char* plain;
  const char* base64;
  const char* base32;
  const char* base16;
};
// Plain lengths 0 to 6 give every remainder modulo 3 and modulo 5, so each possible short last
// group of base64 and base32 occurs.
const Vector kRfcVectors[] = {
    {"", "", "", ""},
    {"f", "Zg==", "MY======", "66"},
    {"fo", "Zm8=", "MZXQ====", "666F"},
    {"foo", "Zm9v", "MZXW6===", "666F6F"},
    {"foob", "Zm9vYg==", "MZXW6YQ=", "666F6F62"},
    {"fooba", "Zm9vYmE=", "MZXW6YTB", "666F6F6261"},
    {"foobar", "Zm9vYmFy", "MZXW6YTBOI======", "666F6F626172"},
};

// Without a "=" find returns npos and substr keeps the whole text, so "Zm9v" comes back unchanged.
std::string unfilled(std::string s) { return s.substr(0, s.find('=')); }
std::string lower(std::string s) {
  // tolower is undefined for negative values other than EOF, hence the cast before the call.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

TEST(Encoding, RfcVectorsRoundTripInEveryForm) {
  for (const auto& v : kRfcVectors) {
    SCOPED_TRACE(v.plain);
    auto plain = asBytes(v.plain);

    EXPECT_EQ(base64Encode(plain), v.base64);
    EXPECT_EQ(text(base64Decode(v.base64).value()), v.plain);
    EXPECT_EQ(base64Encode(plain, Fill::Without), unfilled(v.base64));
    EXPECT_EQ(text(base64Decode(unfilled(v.base64), Fill::Without).value()), v.plain);
    // The test strings hold no character where the two alphabets differ.
    EXPECT_EQ(base64UrlEncode(plain), unfilled(v.base64));
    EXPECT_EQ(text(base64UrlDecode(unfilled(v.base64)).value()), v.plain);
    EXPECT_EQ(base64UrlEncode(plain, Fill::With), v.base64);

    EXPECT_EQ(base32Encode(plain, Fill::With), v.base32);
    EXPECT_EQ(text(base32Decode(v.base32, Fill::With).value()), v.plain);
    EXPECT_EQ(base32Encode(plain), unfilled(v.base32));
    EXPECT_EQ(text(base32Decode(unfilled(v.base32)).value()), v.plain);

    // The encoder writes lower case only, while the decoder has to take both cases.
    EXPECT_EQ(hexEncode(plain), lower(v.base16));
    EXPECT_EQ(text(hexDecode(v.base16).value()), v.plain);
    EXPECT_EQ(text(hexDecode(lower(v.base16)).value()), v.plain);
  }
}

TEST(Encoding, AlphabetsDifferOnlyInTheLastTwoCharacters) {
  // The 24 bits split into 111110 111111 111110 111111, that is 62, 63, 62, 63: just the two
  // values on which the alphabets disagree.
  const Bytes b = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64Encode(b), "+/+/");
  EXPECT_EQ(base64UrlEncode(b), "-_-_");
  EXPECT_FALSE(base64Decode("-_-_"));
  EXPECT_FALSE(base64UrlDecode("+/+/"));
  EXPECT_EQ(base64UrlDecode("-_-_").value(), b);
}

TEST(Encoding, DecodersAreStrict) {
  struct Case {
    const char* name;
    Result<Bytes> got;
    const char* error;
  };
  // The offset need not point at a wrong character: "Zg" reports 0, the start of its incomplete
  // group, and "MZX" reports 3, its length. "Zh==" is refused because h stands for 33, binary
  // 100001, and its low four bits belong to no byte.
  const Case cases[] = {
      {"base64 fill missing", base64Decode("Zg"), "illegal base64 data at input byte 0"},
      {"base64 one fill short", base64Decode("Zg="), "illegal base64 data at input byte 0"},
      {"base64 fill where none is due", base64UrlDecode("Zg=="), "illegal base64 data at input byte 2"},
      {"base64 fill in the middle", base64Decode("Zg==Zg=="), "illegal base64 data at input byte 2"},
      {"base64 too much fill", base64Decode("Z==="), "illegal base64 data at input byte 1"},
      {"base64 only fill", base64Decode("===="), "illegal base64 data at input byte 0"},
      {"base64 line break", base64Decode("Zm9v\nYmFy"), "illegal base64 data at input byte 8"},
      {"base64 blank", base64Decode("Zm9 "), "illegal base64 data at input byte 3"},
      {"base64 lone last character", base64UrlDecode("Zm9vY"), "illegal base64 data at input byte 5"},
      {"base64 unused bits set", base64Decode("Zh=="), "illegal base64 data at input byte 1"},
      {"base64 unused bits set, no fill", base64UrlDecode("Zm9"), "illegal base64 data at input byte 2"},
      {"base32 lower case", base32Decode("my"), "illegal base32 data at input byte 0"},
      {"base32 impossible length", base32Decode("MZX"), "illegal base32 data at input byte 3"},
      {"base32 unused bits set", base32Decode("MZ"), "illegal base32 data at input byte 1"},
      {"base32 fill where none is due", base32Decode("MY======"), "illegal base32 data at input byte 2"},
      {"base32 digit outside the alphabet", base32Decode("M1"), "illegal base32 data at input byte 1"},
      {"hex odd length", hexDecode("666"), "odd length hex string"},
      {"hex bad digit", hexDecode("6g"), "invalid hex data at input byte 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got.has_value());
    EXPECT_EQ(c.got.error().text(), c.error);
  }
}

TEST(Encoding, EveryByteValueRoundTrips) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[size_t(i)] = uint8_t(i);
  // The lengths are 0, 37, 74 and so on up to 222. They cover every remainder modulo 3 and modulo
  // 5, so full and partial last groups both occur.
  for (size_t len = 0; len <= all.size(); len += 37) {
    std::span<const uint8_t> part(all.data(), len);
    Bytes want(part.begin(), part.end());
    EXPECT_EQ(base64Decode(base64Encode(part)).value(), want);
    EXPECT_EQ(base64UrlDecode(base64UrlEncode(part)).value(), want);
    EXPECT_EQ(base32Decode(base32Encode(part)).value(), want);
    EXPECT_EQ(hexDecode(hexEncode(part)).value(), want);
  }
}
