/*
 * Writes punch signals as JSON, parses them back, and decides which addresses are worth offering
 * or trying. On the way out, gatherCands lists this device's candidates and SigMsg::encode turns
 * the message into text. On the way in, decodeSignal checks the shape and types of the fields but
 * not whether an address makes sense; reachableCands and clearUnreachable do that as a separate
 * step, so they belong between decoding and any use of a peer's addresses. No state is kept
 * between calls.
 */
#include "core/net/punch/signal.h"

#include <gnutls/crypto.h>

#include <algorithm>
#include <cctype>

#include "core/id/encoding.h"
#include "core/kit/json.h"
#include "core/net/portmap/portmap.h"
#include "core/kit/text_table.h"

namespace tdx {

namespace {

// The value under key, whatever the case of the key's letters.
const Json* findKey(const Json& obj, std::string_view key) {
  // The first match in iteration order wins when keys differ only in case, such as "sid" and
  // "SID". The pointer returned leads into obj, so it is good only while obj lives unchanged.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() == key.size() && std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) {
          // tolower is undefined for negative values, which a plain char holds for bytes above 127
          // where char is signed; hence the casts.
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return &*it;
  }
  return nullptr;
}

Result<std::string> textAt(const Json& obj, std::string_view key) {
  const Json* v = findKey(obj, key);
  // A missing key and a null both read as empty text, so only a value of the wrong type is an
  // error.
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return fail("\"" + std::string(key) + "\" is not a text");
  return v->get<std::string>();
}

std::string hostPort(const std::string& ip, int port) {
  // The colons of an IPv6 address would run into the port's, so it gets brackets: "::1" with port
  // 80 becomes "[::1]:80".
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

bool isV4(const IfAddr& a) {
  if (a.family == AF_INET) return true;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(kMapped, kMapped + 12, a.ip.begin());
}

// Loopback, link-local unicast and multicast addresses reach nobody else.
bool usable(const IfAddr& a) {
  if (isV4(a)) {
    // Under AF_INET the four address bytes come first; in the mapped form they follow the 12-byte
    // prefix.
    const uint8_t* v4 = a.family == AF_INET ? a.ip.data() : a.ip.data() + 12;
    if (v4[0] == 127 || (v4[0] == 169 && v4[1] == 254) || (v4[0] >= 224 && v4[0] <= 239)) return false;
    return !(v4[0] == 0 && v4[1] == 0 && v4[2] == 0 && v4[3] == 0);
  }
  static constexpr IPAddr kLoop = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (a.ip == kLoop || a.ip == IPAddr{}) return false;
  // The mask keeps the top two bits of the second byte, so this matches all of fe80::/10, from
  // fe80 to febf.
  if (a.ip[0] == 0xfe && (a.ip[1] & 0xc0) == 0x80) return false;
  return a.ip[0] != 0xff;
}

}  // namespace

bool peerReachable(const IPAddr& ip, bool loopback) {
  if (isV4(ip)) {
    const uint8_t* v4 = ip.data() + 12;
    if ((v4[0] | v4[1] | v4[2] | v4[3]) == 0) return false;          // 0.0.0.0
    if (v4[0] == 0 || (v4[0] >= 224 && v4[0] <= 239)) return false;  // "this network", multicast
    if (v4[0] == 169 && v4[1] == 254) return false;                   // link-local
    if (v4[0] == 255 && v4[1] == 255 && v4[2] == 255 && v4[3] == 255) return false;
    return loopback || v4[0] != 127;
  }
  static constexpr IPAddr kLoop = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (ip == IPAddr{} || ip[0] == 0xff) return false;            // unspecified, multicast
  if (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80) return false;    // link-local
  return loopback || ip != kLoop;
}

std::vector<Cand> reachableCands(const std::vector<Cand>& cands, bool loopback) {
  std::vector<Cand> out;
  for (const Cand& c : cands)
    if (auto ip = addrIP(c.addr); ip && peerReachable(*ip, loopback)) out.push_back(c);
  return out;
}

void clearUnreachable(NatInfo& nat, bool loopback) {
  if (nat.public4.empty()) return;
  if (auto ip = parseIP(nat.public4); !ip || !peerReachable(*ip, loopback)) nat.public4.clear();
}

namespace {

constexpr std::pair<CandType, std::string_view> kCandTypes[] = {
    {CandType::Host, "host"}, {CandType::V6, "v6"},         {CandType::Tcp, "tcp"},   {CandType::Srflx, "srflx"},
    {CandType::Map, "map"},   {CandType::TcpMap, "tcpmap"}, {CandType::Pred, "pred"},
};

// The empty text has a row of its own, so a signal without "t" reads as None, while an unknown
// text falls through to Other.
constexpr std::pair<SigType, std::string_view> kSigTypes[] = {
    {SigType::None, ""}, {SigType::Offer, "offer"}, {SigType::Answer, "answer"}, {SigType::Go, "go"}, {SigType::Bday, "bday"},
};

}  // namespace

std::string_view candTypeText(CandType t) {
  return textOf(kCandTypes, t);
}

CandType candTypeFrom(std::string_view text) {
  return fromText(kCandTypes, text, CandType::Other);
}

std::string_view sigTypeText(SigType t) {
  return textOf(kSigTypes, t);
}

SigType sigTypeFrom(std::string_view text) {
  return fromText(kSigTypes, text, SigType::Other);
}

void addCand(std::vector<Cand>& list, Cand c) {
  if (std::ranges::find(list, c) == list.end()) list.push_back(std::move(c));
}

std::string SigMsg::typeText() const {
  return type == SigType::Other ? otherType : std::string(sigTypeText(type));
}

std::string SigMsg::encode() const {
  Json j = Json::object();
  j["t"] = std::string(sigTypeText(type));
  j["sid"] = sid;
  // Empty fields are left out rather than written as empty values; decodeSignal reads an absent
  // field as empty, so nothing is lost.
  if (!key.empty()) j["key"] = key;
  if (!cands.empty()) {
    Json cs = Json::array();
    for (const Cand& c : cands) cs.push_back(Json{{"a", c.addr}, {"t", std::string(candTypeText(c.type))}});
    j["c"] = cs;
  }
  if (nat) j["nat"] = nat->toJson();
  return dumpJson(j);
}

Result<NatInfo> natFromJson(const Json& j) {
  if (!j.is_object()) return fail("\"nat\" is not an object");
  NatInfo n;
  auto kind = textAt(j, "kind");
  auto pub = textAt(j, "public4");
  if (!kind) return fail(kind.error());
  if (!pub) return fail(pub.error());
  n.kind = natKindFrom(*kind);
  n.public4 = *pub;
  if (const Json* ports = findKey(j, "ports"); ports && !ports->is_null()) {
    if (!ports->is_array()) return fail("\"ports\" is not a list");
    for (const Json& p : *ports) {
      if (!p.is_number_integer()) return fail("a port is not a number");
      // Read as 64 bits and checked before narrowing to int, so 65536 or a far larger number is
      // refused instead of wrapping into a valid port. Port 0 passes.
      int64_t v = p.get<int64_t>();
      if (v < 0 || v > 65535) return fail("a port is out of range");
      n.ports.push_back(int(v));
    }
  }
  if (const Json* sr = findKey(j, "srflx"); sr && !sr->is_null()) {
    if (!sr->is_array()) return fail("\"srflx\" is not a list");
    for (const Json& s : *sr) {
      if (!s.is_string()) return fail("an address is not a text");
      n.srflx.push_back(s.get<std::string>());
    }
  }
  return n;
}

Result<SigMsg> decodeSignal(std::string_view text) {
  auto j = parseJson(text);
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail("a signal is not an object");
  SigMsg m;
  auto t = textAt(*j, "t");
  auto sid = textAt(*j, "sid");
  auto key = textAt(*j, "key");
  if (!t) return fail(t.error());
  if (!sid) return fail(sid.error());
  if (!key) return fail(key.error());
  // An unknown type is no error: the signal still decodes, and the caller sees Other together with
  // the text that arrived.
  m.type = sigTypeFrom(*t);
  if (m.type == SigType::Other) m.otherType = *t;
  m.sid = *sid;
  m.key = *key;
  if (const Json* cs = findKey(*j, "c"); cs && !cs->is_null()) {
    if (!cs->is_array()) return fail("\"c\" is not a list");
    for (const Json& c : *cs) {
      if (!c.is_object()) return fail("a candidate is not an object");
      auto a = textAt(c, "a");
      auto ct = textAt(c, "t");
      if (!a) return fail(a.error());
      if (!ct) return fail(ct.error());
      // Candidates keep the peer's order, and repeats stay in. An unknown type becomes Other, and
      // a missing address becomes an empty text.
      m.cands.push_back({*a, candTypeFrom(*ct)});
    }
  }
  if (const Json* n = findKey(*j, "nat"); n && !n->is_null()) {
    auto nat = natFromJson(*n);
    if (!nat) return fail(nat.error());
    m.nat = std::move(*nat);
  }
  return m;
}

std::pair<std::string, std::array<uint8_t, 8>> randSID() {
  std::array<uint8_t, 8> b{};
  // The nonce level suits a value that is sent to the peer as an identifier; it is not the level
  // for making long-term keys.
  gnutls_rnd(GNUTLS_RND_NONCE, b.data(), b.size());
  return {hexEncode(b), b};
}

std::vector<Cand> gatherCands(const std::vector<IfAddr>& addrs, int udpPort, int lanPort, const NatInfo& nat,
                              const std::vector<MapCand>& mapped) {
  std::vector<Cand> out;
  for (const IfAddr& a : addrs) {
    if (!usable(a)) continue;
    std::string ip = a.ipText();
    // One interface address can give two entries, one with the UDP port and one with the LAN port.
    // The second has type Tcp for both IP versions.
    addCand(out, {hostPort(ip, udpPort), isV4(a) ? CandType::Host : CandType::V6});
    if (lanPort > 0) addCand(out, {hostPort(ip, lanPort), CandType::Tcp});
  }
  for (const std::string& s : nat.srflx) addCand(out, {s, CandType::Srflx});
  for (const MapCand& m : mapped) addCand(out, {m.addr, candTypeFrom(m.type)});
  if (nat.kind == NatKind::Hard && nat.ports.size() >= 2 && !nat.public4.empty()) {
    int last = nat.ports.back();
    // With last ports 40000 and 40004 the step is 4, and the predictions run 40008, 40012 and so
    // on up to 40052.
    int step = last - nat.ports[nat.ports.size() - 2];
    // A step of zero, a negative one or one above 16 gives no predictions. Ports past the end of
    // the range are skipped: from 65530 with step 3 only 65533 is added.
    if (step >= 1 && step <= 16)
      for (int j = 1; j <= 12; ++j)
        if (int p = last + j * step; p < 65536) addCand(out, {hostPort(nat.public4, p), CandType::Pred});
  }
  return out;
}

}  // namespace tdx
