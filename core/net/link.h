// Links between devices. A Link is an authenticated connection to one peer
// carrying many streams; a Path says how it runs and ranks links against
// each other. Links are shared (std::shared_ptr) between the registry and the
// tasks that use them; every operation may be called from any thread.
//
// secureMux makes the link of every transport that yields a byte stream (TCP,
// relays): TLS 1.3 with the device identity, then the stream multiplexer.
#pragma once
#include <gnutls/gnutls.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/id/identity.h"
#include "core/kit/context.h"
#include "core/kit/error.h"
#include "core/kit/json_fwd.h"
#include "core/kit/signal.h"
#include "core/kit/stream.h"
#include "core/net/mux.h"

namespace tdx {

// How a link reaches its peer, and what carries it. Written as text ("lan",
// "direct", "relay"; "tcp", "quic", "relay") in log lines, device rows and
// the snapshot, by pathKindText and transportText only.
enum class PathKind { Lan, Direct, Relay };
enum class Transport { Tcp, Quic, Relay };
std::string_view pathKindText(PathKind k);
std::string_view transportText(Transport t);

struct Path {
  PathKind kind = PathKind::Direct;
  std::string via;   // relaying device ID or "service"; empty otherwise
  std::string addr;  // "ip:port" ("[v6]:port") for lan and direct
  Transport net = Transport::Tcp;

  // 3 for lan and direct, 2 through another device, 1 through the service
  // relay; higher is better.
  int rank() const;
  bool relayed() const { return kind == PathKind::Relay; }
  bool viaService() const { return relayed() && via == "service"; }
  // "relay via VIA", else "KIND NET ADDR": the form in log lines and device rows.
  std::string String() const;
  Json toJson() const;
  bool operator==(const Path&) const = default;
};

class Link {
 public:
  virtual ~Link() = default;
  // Waits for the next stream the peer opens; fails once the link has ended.
  virtual Result<std::unique_ptr<Stream>> Accept(const Context& ctx) = 0;
  // A link that can tell when the peer opened a stream runs fn (on one of
  // its own tasks: fn must be short and must not drop the last reference to
  // the link) whenever one waits, and AcceptReady takes it without waiting;
  // no task then needs to wait in Accept. False when this link cannot.
  virtual bool NotifyIncoming(std::function<void()> fn) {
    (void)fn;
    return false;
  }
  // The next waiting stream; Kind::Timeout when none waits.
  virtual Result<std::unique_ptr<Stream>> AcceptReady() { return fail("no stream waiting", Kind::Timeout); }
  // Ends the link and every stream on it.
  virtual Status Close() = 0;
  // Fires once the link has ended, for any reason. Its callbacks may run on
  // one of the link's own tasks: they may call Close, but must not drop the
  // last reference to the link (wait for the signal on a task instead).
  virtual Signal& Done() = 0;
  virtual std::string ID() const = 0;
  virtual Result<std::unique_ptr<Stream>> Open(const Context& ctx) = 0;
  virtual Path path() const = 0;
  virtual std::string Peer() const = 0;
};

// True when a is the link to keep of two links to one device: the higher
// rank, or at equal rank the smaller link ID (both ends agree on it).
bool better(const Link& a, const Link& b);

// An IP address in 16-byte form; IPv4 as IPv4-mapped IPv6 (::ffff:a.b.c.d).
using IPAddr = std::array<uint8_t, 16>;

// An IPv4 or IPv6 literal (no zone, no brackets); none otherwise.
std::optional<IPAddr> parseIP(std::string_view text);
// The IPv4-mapped form of 4 address bytes (network order).
IPAddr ipV4(const uint8_t* four);
// Whether the address is IPv4 (in its mapped form).
bool isV4(const IPAddr& ip);
// Dotted text for IPv4, the IPv6 text otherwise.
std::string ipText(const IPAddr& ip);
// The IP of a socket address in text form ("ip:port", "[v6]:port"); none
// when the host part is not an IP literal.
std::optional<IPAddr> addrIP(std::string_view addr);
// Whether an address belongs to a local network: loopback, private or
// link-local, but never the carrier-grade NAT range 100.64.0.0/10.
bool isLAN(const std::optional<IPAddr>& ip);
// The Path of a direct link over net (TCP or QUIC) to addr ("" when unknown).
Path pathFor(Transport net, const std::string& addr);
// The Path of a link relayed through via: a device ID or "service".
Path relayPathVia(const std::string& via);

// The link ID of a finished TLS handshake: 8 bytes of the keying-material
// exporter as 16 lower-case hex characters, the same at both ends and
// different for every other connection; "" when the export fails.
std::string linkID(gnutls_session_t s);

struct LinkSettings {
  Dur handshakeTimeout = 15s;
  // The accepting side's wait for the first bytes of the dialler's
  // handshake: a connection that stays silent gives its place back early.
  Dur firstBytes = 5s;
  MuxSettings mux;
};

// How many link set-ups strangers may have in progress on one transport (a
// connection accepted but not yet through its handshake): in total, and
// from one source. Beyond either, a new connection is closed at once.
struct SetupLimits {
  size_t total = 64;
  size_t perSource = 8;
};

// The source a set-up from addr ("ip:port", "[v6]:port") counts against:
// its IP, an IPv6 address by its /64 (one host often holds the whole
// prefix); addr itself when it holds no IP.
std::string sourceKey(std::string_view addr);

// Makes a link from a byte stream: the TLS handshake with the identity (as
// client when dialer is set, else as server), the peer check with expectId
// (empty: any device trust accepts) and trust, then the multiplexer (client
// on the dialling side). The link owns raw from here on; on every failure
// raw has been closed when the call returns.
Result<std::shared_ptr<Link>> secureMux(std::shared_ptr<const Identity> identity, TrustFunc trust,
                                        std::unique_ptr<Stream> raw, bool dialer, const std::string& expectId,
                                        Path path, const LinkSettings& settings = {});

}  // namespace tdx
