// Reading what a relay carried: every byte one side sent must belong to a
// TLS record (a 5-byte header of a known content type and version, then
// the length it names), so nothing went through in the clear.
#pragma once
#include <cstdint>
#include <string>

namespace tdx::test {

// "" when data is a whole sequence of TLS records, else where it is not.
// *records receives how many there were.
inline std::string tlsRecordsOnly(const std::string& data, size_t* records = nullptr) {
  size_t pos = 0, n = 0;
  while (pos < data.size()) {
    if (data.size() - pos < 5) return "a short header at byte " + std::to_string(pos);
    auto b = [&](size_t i) { return static_cast<uint8_t>(data[pos + i]); };
    // change_cipher_spec, alert, handshake, application_data.
    if (b(0) < 20 || b(0) > 23) return "content type " + std::to_string(b(0)) + " at byte " + std::to_string(pos);
    if (b(1) != 3 || b(2) < 1 || b(2) > 4) return "version " + std::to_string(b(1)) + "." + std::to_string(b(2));
    size_t len = size_t(b(3)) << 8 | b(4);
    if (len > 16384 + 256) return "a record of " + std::to_string(len) + " bytes";
    if (data.size() - pos - 5 < len) return "a record cut short at byte " + std::to_string(pos);
    pos += 5 + len;
    ++n;
  }
  if (records) *records = n;
  return {};
}

}  // namespace tdx::test
