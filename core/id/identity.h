// The device identity: one Ed25519 key for the device's life, its device ID,
// the self-signed certificate that carries the key into TLS, the TLS settings
// of a peer link and the peer check. Immutable once built; shared freely.
#pragma once
#include <gnutls/gnutls.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/kit/clock.h"
#include "core/kit/error.h"

namespace tdx {

using Bytes = std::vector<uint8_t>;

// The engine's check of a peer (device ID, 32-byte public key).
using TrustFunc = std::function<bool(const std::string& id, const Bytes& pub)>;

// "device is not on this account"
Error errUntrusted();

struct TlsCredentials;  // GnuTLS certificate credentials, freed with the identity

class Identity {
 public:
  std::array<uint8_t, 64> priv{};  // seed followed by public key
  std::array<uint8_t, 32> pub{};
  std::string id;
  Bytes certDer;

  // 64-byte Ed25519 signature of msg.
  Bytes Sign(const void* msg, size_t n) const;
  gnutls_certificate_credentials_t credentials() const;

  std::shared_ptr<TlsCredentials> cred_;
};

Result<std::shared_ptr<const Identity>> LoadIdentity(const std::string& dataDir);
Result<std::shared_ptr<const Identity>> NewIdentity(const std::array<uint8_t, 64>& priv);
// NewIdentity with the certificate's validity counted from clock's now.
Result<std::shared_ptr<const Identity>> NewIdentity(const std::array<uint8_t, 64>& priv, const Clock& clock);
// From a 32-byte seed (RFC 8032 key derivation), then NewIdentity.
Result<std::shared_ptr<const Identity>> IdentityFromSeed(const uint8_t seed[32]);
std::string DeviceIDFromPub(const uint8_t* pub, size_t n);
Result<Bytes> ParsePub(std::string_view text);
// URL-safe base64 without fill of the 32 key bytes (a Device record's pub).
std::string PubText(const uint8_t* pub, size_t n);

// What one peer link's TLS session checks (TLSConfig of the identity).
struct PeerCheck {
  std::shared_ptr<const Identity> self;
  std::string expectId;  // empty: any device of the account
  TrustFunc trust;       // may be empty: then nobody is trusted
};

// The per-session state of the peer check: what to check and what the check
// found. Owned by whoever owns the GnuTLS session (a TlsStream, later a QUIC
// connection), alive at least as long as the session; the session's pointer
// (gnutls_session_set_ptr) names it, and the peer check finds it there.
//
// For QUIC, ngtcp2's GnuTLS helpers read the same session pointer as an
// ngtcp2_crypto_conn_ref*. The first member is room for that conn_ref (two
// pointers): the QUIC connection constructs its conn_ref in quicConnRef, so
// one pointer serves both readers. Nothing here includes ngtcp2.
struct PeerSession {
  alignas(void*) unsigned char quicConnRef[2 * sizeof(void*)] = {};  // must stay first
  PeerCheck check;
  Error err;  // the last peer check's failure; empty text when it did not fail
};

// Applies the peer-link TLS settings to a fresh session: TLS 1.3 only, the
// identity's certificate, ALPN "tdx/1", server name "tdx", a client
// certificate required on the server side, and the peer check instead of any
// chain, date or name verification. quic adds the QUIC priority string.
// The check's failure is kept in the PeerSession for peerCheckError.
//
// This form points the session's pointer at ps and checks with ps.check; ps
// must outlive the session.
Status TLSConfig(gnutls_session_t s, PeerSession& ps, bool server, bool quic = false);
// The same for a session whose pointer already names the owner's PeerSession
// (a QUIC connection sets it together with its conn_ref): check is copied into
// it. Fails when the session has no pointer.
Status TLSConfig(gnutls_session_t s, const PeerCheck& check, bool server, bool quic = false);
// The failure text of the peer check of the session's last handshake, or "".
std::string peerCheckError(gnutls_session_t s);
// Device ID of the peer of a finished handshake.
Result<std::string> peerFromState(gnutls_session_t s);
// The peer check on the DER certificates a peer presented (what TLSConfig's
// verify function runs). On success *id receives the peer's device ID.
Status checkPeerCerts(const gnutls_datum_t* certs, unsigned n, const PeerCheck& check, std::string* id = nullptr);

}  // namespace tdx
