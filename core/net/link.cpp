/*
 * Names, ranks and compares the routes a link can take, and turns a byte stream into an
 * authenticated, multiplexed link. The address helpers share one 16-byte form, which pathFor uses
 * to tell local from direct addresses and sourceKey to group connections by origin. secureMux runs
 * the TLS handshake, reads the peer and link ID from it, then hands the TLS stream to the
 * multiplexer and wraps the session in a MuxLink. The ID derived by linkID is what better falls
 * back on when ranks tie.
 */
#include "core/net/link.h"

#include <arpa/inet.h>

#include <fmt/format.h>

#include <cstring>

#include "core/id/encoding.h"
#include "core/kit/hostport.h"
#include "core/net/tls.h"
#include "core/kit/json.h"

namespace tdx {

// ---- paths -------------------------------------------------------------------

std::string_view pathKindText(PathKind k) {
  switch (k) {
    case PathKind::Lan: return "lan";
    case PathKind::Direct: return "direct";
    case PathKind::Relay: return "relay";
  }
  return "";
}

std::string_view transportText(Transport t) {
  switch (t) {
    case Transport::Tcp: return "tcp";
    case Transport::Quic: return "quic";
    case Transport::Relay: return "relay";
  }
  return "";
}

int Path::rank() const {
  // Any via other than "service", even an empty one, counts as another device and ranks 2.
  if (kind == PathKind::Relay) return via == "service" ? 1 : 2;
  return 3;
}

std::string Path::String() const {
  if (relayed()) return "relay via " + via;
  return fmt::format("{} {} {}", pathKindText(kind), transportText(net), addr);
}

Json Path::toJson() const {
  Json j;
  j["kind"] = std::string(pathKindText(kind));
  putStr(j, "via", via);
  putStr(j, "addr", addr);
  putStr(j, "net", std::string(transportText(net)));
  return j;
}

bool better(const Link& a, const Link& b) {
  int ra = a.path().rank(), rb = b.path().rank();
  if (ra != rb) return ra > rb;
  // Lan and Direct both rank 3, so between them the ID decides: "0a…" is kept over "f3…". Equal
  // IDs give false both ways, which keeps this a strict order.
  return a.ID() < b.ID();
}

std::optional<IPAddr> parseIP(std::string_view text) {
  // inet_pton needs a terminating NUL, which a string_view does not promise.
  std::string s(text);
  IPAddr ip{};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip[10] = ip[11] = 0xff;
    std::memcpy(ip.data() + 12, &v4, 4);
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.data()) == 1) return ip;
  return std::nullopt;
}

IPAddr ipV4(const uint8_t* four) {
  IPAddr ip{};
  ip[10] = ip[11] = 0xff;
  std::memcpy(ip.data() + 12, four, 4);
  return ip;
}

bool isV4(const IPAddr& ip) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), kMapped, 12) == 0;
}

std::string ipText(const IPAddr& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (isV4(ip)) inet_ntop(AF_INET, ip.data() + 12, buf, sizeof buf);
  else inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
  return buf;
}

std::optional<IPAddr> addrIP(std::string_view addr) {
  auto hp = splitHostPort(addr);
  if (!hp) return std::nullopt;
  return parseIP(hp->host);
}

bool isLAN(const std::optional<IPAddr>& ip) {
  if (!ip) return false;
  const IPAddr& b = *ip;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b.data(), kMapped, 12) == 0) {
    const uint8_t* v4 = b.data() + 12;
    if (v4[0] == 100 && (v4[1] & 0xc0) == 0x40) return false;  // shared address space (carrier NAT)
    return v4[0] == 127 || v4[0] == 10 || (v4[0] == 172 && (v4[1] & 0xf0) == 16) ||
           (v4[0] == 192 && v4[1] == 168) || (v4[0] == 169 && v4[1] == 254);
  }
  static constexpr IPAddr kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (b == kLoopback6) return true;
  if ((b[0] & 0xfe) == 0xfc) return true;                     // fc00::/7, unique local
  return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;               // fe80::/10, link-local
}

Path pathFor(Transport net, const std::string& addr) {
  if (addr.empty()) return Path{PathKind::Direct, "", "", net};
  // A host that is no IP literal is not resolved; it has no IP, so the path is Direct.
  return Path{isLAN(addrIP(addr)) ? PathKind::Lan : PathKind::Direct, "", addr, net};
}

Path relayPathVia(const std::string& via) { return Path{PathKind::Relay, via, "", Transport::Relay}; }

std::string sourceKey(std::string_view addr) {
  auto ip = addrIP(addr);
  if (!ip) return std::string(addr);
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip->data(), kMapped, 12) == 0) return hexEncode(std::span<const uint8_t>(ip->data() + 12, 4));
  return hexEncode(std::span<const uint8_t>(ip->data(), 8)) + "/64";
}

std::string linkID(gnutls_session_t s) {
  static constexpr char kLabel[] = "EXPORTER-tdx-link";
  uint8_t out[8];
  // The length leaves out the terminating NUL. Both ends must export with the same label, context
  // and length, or their IDs differ and better could keep different links at each end.
  if (gnutls_prf_rfc5705(s, sizeof kLabel - 1, kLabel, 0, nullptr, sizeof out, reinterpret_cast<char*>(out)) < 0)
    return "";
  return hexEncode(out);
}

// ---- links over a byte stream ------------------------------------------------------

namespace {

// The Link over a byte stream: TLS, and the multiplexer on top. The session
// owns the TLS connection, which owns the byte stream; closing the link
// closes all three.
class MuxLink final : public Link {
 public:
  MuxLink(std::string id, std::shared_ptr<MuxSession> sess, std::string peer, Path path)
      : id_(std::move(id)), sess_(std::move(sess)), peer_(std::move(peer)), path_(std::move(path)) {}
  // Closing joins the session's reader and writer tasks unless it runs on one of them, so dropping
  // the last reference can block.
  ~MuxLink() override { sess_->close(); }

  // The context is not used: a session that ends fails the wait, and an
  // open the peer never acknowledges ends the session.
  Result<std::unique_ptr<Stream>> Accept(const Context&) override { return sess_->accept(); }
  // Returns without waiting for the peer's acknowledgement; it blocks only while acceptBacklog
  // earlier opens are still unacknowledged.
  Result<std::unique_ptr<Stream>> Open(const Context&) override { return sess_->open(); }
  bool NotifyIncoming(std::function<void()> fn) override {
    // When streams already wait, fn runs at once on the calling thread; later calls come from the
    // session's reader task. A second fn replaces the first.
    sess_->onIncoming(std::move(fn));
    return true;
  }
  Result<std::unique_ptr<Stream>> AcceptReady() override { return sess_->acceptReady(); }
  Status Close() override {
    sess_->close();
    return {};
  }
  Signal& Done() override { return sess_->done(); }
  std::string ID() const override { return id_; }
  Path path() const override { return path_; }
  std::string Peer() const override { return peer_; }

 private:
  // The fields are const, so the accessors need no lock on any thread.
  const std::string id_;
  const std::shared_ptr<MuxSession> sess_;
  const std::string peer_;
  const Path path_;
};

}  // namespace

Result<std::shared_ptr<Link>> secureMux(std::shared_ptr<const Identity> identity, TrustFunc trust,
                                        std::unique_ptr<Stream> raw, bool dialer, const std::string& expectId,
                                        Path path, const LinkSettings& settings) {
  PeerCheck check{std::move(identity), expectId, std::move(trust)};
  auto tls = TlsStream::handshake(std::move(raw), check, dialer, settings.handshakeTimeout, settings.firstBytes);
  if (!tls) return fail(tls.error());
  auto peer = (*tls)->peerId();
  if (!peer) return fail(peer.error());  // the TLS stream closes as it goes
  // The ID must be taken before the TLS stream is moved into the multiplexer below. A failed
  // export leaves it empty and does not stop the link.
  std::string id = linkID((*tls)->session());
  // The dialler numbers its streams 1, 3, 5 and the acceptor 2, 4, 6, so the two ends must pass
  // opposite dialer values or their stream IDs clash.
  auto sess = MuxSession::start(std::move(*tls), dialer, settings.mux);
  if (!sess) return fail(sess.error());
  return std::shared_ptr<Link>(std::make_shared<MuxLink>(std::move(id), std::move(*sess), std::move(*peer), std::move(path)));
}

}  // namespace tdx
