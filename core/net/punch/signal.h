// Address candidates and the signals two devices exchange through the
// rendezvous service before they punch a path: what each side can be
// reached at, and the steps of one punch session.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/kit/error.h"
#include "core/net/hostaddrs.h"
#include "core/net/stun/nat.h"

namespace tdx {

// A candidate's type ("t"), read from and written as its text by the
// signal's JSON and nowhere else; Other a type this device does not know,
// which is only ever read.
enum class CandType { Host, V6, Tcp, Srflx, Map, TcpMap, Pred, Other };
std::string_view candTypeText(CandType t);
CandType candTypeFrom(std::string_view text);

// One address at which a device might be reached.
struct Cand {
  std::string addr;  // "ip:port", "[v6]:port"
  CandType type = CandType::Host;
  bool operator==(const Cand&) const = default;
};

// Appends c unless a candidate with the same address and type is there.
void addCand(std::vector<Cand>& list, Cand c);

// A signal's type ("t"), read from and written as its text by the signal's
// JSON only. None is an empty or missing type; Other a type this device
// does not know, which is only ever read.
enum class SigType { None, Offer, Answer, Go, Bday, Other };
std::string_view sigTypeText(SigType t);
SigType sigTypeFrom(std::string_view text);

// One signal of a punch session.
struct SigMsg {
  SigType type = SigType::None;
  std::string sid;  // 16 lower-case hex characters
  std::string key;  // URL-safe base64 without fill; offers only
  std::vector<Cand> cands;
  std::optional<NatInfo> nat;
  std::string otherType = {};  // the text of an Other type as it arrived, for the log

  // The type's text: an Other type's as it arrived.
  std::string typeText() const;
  std::string encode() const;
};

// A received signal: keys in any case, unknown keys ignored. Fails when the
// text is no such object or a field has the wrong type.
Result<SigMsg> decodeSignal(std::string_view text);

// The facts a peer sent (keys kind, public4, ports, srflx).
Result<NatInfo> natFromJson(const Json& j);

// Whether an address a peer sent could name another computer: never an
// unspecified, link-local or multicast address, and a loopback address only
// when loopback is true (devices never gather such candidates; from a peer
// they would aim probes and dials at this computer's own services).
bool peerReachable(const IPAddr& ip, bool loopback);

// The candidates and NAT facts of a peer with every address that fails
// peerReachable left out: unparsable or unreachable candidates are dropped,
// an unreachable public address is cleared.
std::vector<Cand> reachableCands(const std::vector<Cand>& cands, bool loopback);
void clearUnreachable(NatInfo& nat, bool loopback);

// A new session ID: its 16 hex characters and its 8 bytes.
std::pair<std::string, std::array<uint8_t, 8>> randSID();

// The candidates of a device: its interface addresses (without loopback,
// link-local and multicast) with the UDP port ("host"/"v6") and the LAN
// port ("tcp", when above 0), then what STUN saw ("srflx"), the router's
// mappings ("map", "tcpmap") and, behind a hard NAT with a steady step
// between its last two ports, twelve predicted ports ("pred").
struct MapCand;
std::vector<Cand> gatherCands(const std::vector<IfAddr>& addrs, int udpPort, int lanPort, const NatInfo& nat,
                              const std::vector<MapCand>& mapped);

}  // namespace tdx
