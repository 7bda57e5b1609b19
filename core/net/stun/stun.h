// STUN binding requests and answers (RFC 5389): what this device sends from
// its shared UDP socket to learn how the outside world sees it, and what a
// STUN server of the project's own answers. Only the binding method and the
// two address attributes are spoken; everything else in an answer is skipped.
//
// Every parser here reads only inside the datagram it is given: a datagram
// of any length or content gives an address or an error, never more.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/kit/error.h"
#include "core/net/udp/socket.h"

namespace tdx {

constexpr uint32_t kStunCookie = 0x2112A442;
using StunTxID = std::array<uint8_t, 12>;

// Whether a datagram on the shared socket is STUN: at least 20 bytes, first
// byte below 0x40 and the magic cookie at bytes 4 to 7.
bool looksLikeSTUN(const uint8_t* d, size_t n);

struct StunRequest {
  std::array<uint8_t, 20> bytes{};
  StunTxID id{};
};
// A new binding request without attributes, with a random transaction ID.
StunRequest stunRequest();

// The mapped address of a binding success response: the first
// XOR-MAPPED-ADDRESS that decodes, else the last MAPPED-ADDRESS.
Result<UdpAddr> parseSTUNResponse(const uint8_t* d, size_t n);
// The transaction ID of a STUN datagram (bytes 8 to 19); the caller has
// checked looksLikeSTUN.
StunTxID stunTxID(const uint8_t* d);

// An address attribute's value (reserved byte, family, port, address); with
// xored, the port and address are XORed with the cookie and key (the
// cookie's 4 bytes followed by the transaction ID). None for a short value
// or an unknown family.
std::optional<UdpAddr> decodeAddr(std::span<const uint8_t> value, const std::array<uint8_t, 16>& key, bool xored);

// The server side: the transaction ID of a binding request, or none for
// anything else.
std::optional<StunTxID> parseSTUNRequest(const uint8_t* d, size_t n);
// A binding success response naming mapped in an XOR-MAPPED-ADDRESS.
std::vector<uint8_t> stunSuccess(const StunTxID& id, const UdpAddr& mapped);

}  // namespace tdx
