/*
 * Loads or creates the device's Ed25519 key, derives the device ID from it, and builds the
 * certificate and GnuTLS credentials that present the key to peers. LoadIdentity gets the seed,
 * IdentityFromSeed adds the public key, and NewIdentity makes the rest. TLSConfig then puts the
 * credentials and the verify function on a session. During the handshake verifyPeer finds the
 * PeerSession through the session pointer, runs checkPeerCerts on it and leaves the outcome there
 * for peerCheckError. The pointer must therefore be set before the handshake and stay valid
 * throughout.
 */
#include "core/id/identity.h"

#include <gnutls/crypto.h>
#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <nettle/eddsa.h>
#include <nettle/sha2.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "core/id/encoding.h"
#include "core/id/keyprotect.h"
#include "core/kit/fsx.h"

namespace tdx {

struct TlsCredentials {
  gnutls_certificate_credentials_t cred = nullptr;
  ~TlsCredentials() {
    if (cred) gnutls_certificate_free_credentials(cred);
  }
};

namespace {

// The certificate's validity window, counted from the moment it is made.
struct CertSettings {
  std::chrono::hours notBefore{24};
  std::chrono::hours notAfter{175200};  // 7,300 days
};

constexpr char kAlpn[] = "tdx/1";
constexpr char kServerName[] = "tdx";
// Removes every protocol version first and then adds TLS 1.3 alone, so nothing older can be
// negotiated.
constexpr char kStreamPriority[] = "NORMAL:-VERS-ALL:+VERS-TLS1.3";
// QUIC carries no TLS record layer, so the middlebox compatibility mode is off.
constexpr char kQuicPriority[] = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

Error tlsError(const std::string& what, int rc) { return Error(what + ": " + gnutls_strerror(rc), Kind::Protocol); }

// Owners of the GnuTLS objects used while a certificate is made.
struct X509Key {
  gnutls_x509_privkey_t k = nullptr;
  ~X509Key() {
    if (k) gnutls_x509_privkey_deinit(k);
  }
};
struct PrivKey {
  gnutls_privkey_t k = nullptr;
  ~PrivKey() {
    if (k) gnutls_privkey_deinit(k);
  }
};
struct X509Crt {
  gnutls_x509_crt_t c = nullptr;
  ~X509Crt() {
    if (c) gnutls_x509_crt_deinit(c);
  }
};

// The Ed25519 key of one DER certificate.
Result<Bytes> ed25519KeyOf(const gnutls_datum_t& der) {
  X509Crt crt;
  if (int rc = gnutls_x509_crt_init(&crt.c); rc < 0) return fail(gnutls_strerror(rc), Kind::Protocol);
  if (int rc = gnutls_x509_crt_import(crt.c, &der, GNUTLS_X509_FMT_DER); rc < 0)
    return fail(gnutls_strerror(rc), Kind::Protocol);
  if (gnutls_x509_crt_get_pk_algorithm(crt.c, nullptr) != GNUTLS_PK_EDDSA_ED25519)
    return fail("not an Ed25519 key", Kind::Protocol);
  gnutls_ecc_curve_t curve{};
  gnutls_datum_t x{}, y{};
  // An Ed25519 key comes back in x alone. GnuTLS allocates the output, so the key is copied out
  // first and both buffers are freed whatever the result.
  int rc = gnutls_x509_crt_get_pk_ecc_raw(crt.c, &curve, &x, &y);
  Bytes pub;
  if (rc >= 0 && x.size == 32) pub.assign(x.data, x.data + 32);
  gnutls_free(x.data);
  gnutls_free(y.data);
  // An empty pub stands for both a failed extraction and a key that is not 32 bytes long.
  if (pub.empty()) return fail("not an Ed25519 key", Kind::Protocol);
  return pub;
}

// The verify function of every peer-link session: the peer check on the
// certificates presented, with the outcome kept for the session's owner.
// Nothing else is verified: no chain, no dates, no names.
int verifyPeer(gnutls_session_t s) {
  auto* ps = static_cast<PeerSession*>(gnutls_session_get_ptr(s));
  if (!ps) return GNUTLS_E_CERTIFICATE_ERROR;
  try {
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
    if (!certs) n = 0;
    if (auto ok = checkPeerCerts(certs, n, ps->check); !ok) {
      // GnuTLS only gets an error code from this function, which ends the handshake; the readable
      // reason survives in ps->err.
      ps->err = ok.error();
      return GNUTLS_E_CERTIFICATE_ERROR;
    }
    ps->err = Error();
    return 0;
  } catch (...) {  // a throwing trust check must not unwind through GnuTLS
    ps->err = errUntrusted();
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
}

Status applySettings(gnutls_session_t s, PeerSession& ps, bool server, bool quic) {
  // Checked first because the credentials below are read through self.
  if (!ps.check.self) return fail("peer-link settings without an identity");
  if (int rc = gnutls_priority_set_direct(s, quic ? kQuicPriority : kStreamPriority, nullptr); rc < 0)
    return fail(tlsError("TLS priorities", rc));
  // GnuTLS keeps this pointer and does not copy the credentials. The shared_ptr in ps.check is
  // what keeps them alive, so it must not be replaced or released while the session uses them.
  if (int rc = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, ps.check.self->credentials()); rc < 0)
    return fail(tlsError("TLS credentials", rc));
  // The name goes on the wire without its terminating zero, hence sizeof minus one: 5 bytes. With
  // the mandatory flag a handshake that agrees on no protocol fails.
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn)), sizeof kAlpn - 1};
  if (int rc = gnutls_alpn_set_protocols(s, &alpn, 1, GNUTLS_ALPN_MANDATORY); rc < 0)
    return fail(tlsError("TLS application protocol", rc));
  if (server) {
    // Any certificate is requested; the peer check decides on it.
    gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
  } else if (int rc = gnutls_server_name_set(s, GNUTLS_NAME_DNS, kServerName, sizeof kServerName - 1); rc < 0) {
    return fail(tlsError("TLS server name", rc));
  }
  // Clears the outcome of an earlier use, so peerCheckError does not report an old failure before
  // the new check has run.
  ps.err = Error();
  gnutls_session_set_verify_function(s, verifyPeer);
  return {};
}

}  // namespace

Error errUntrusted() { return Error("device is not on this account", Kind::Untrusted); }

// Nettle takes the 32-byte seed, which is the first half of priv, together with the public key.
// Ed25519 is deterministic: the same message gives the same signature.
Bytes Identity::Sign(const void* msg, size_t n) const {
  Bytes sig(ED25519_SIGNATURE_SIZE);
  ed25519_sha512_sign(pub.data(), priv.data(), n, static_cast<const uint8_t*>(msg), sig.data());
  return sig;
}

// The pointer is borrowed: the identity still owns the credentials. It is null if none were made.
gnutls_certificate_credentials_t Identity::credentials() const { return cred_ ? cred_->cred : nullptr; }

// The ID is the first 10 bytes of the key's SHA-256 in lower-case base32: 80 bits make exactly 16
// characters with none left over. Peers derive it from the key in the same way, so a change to the
// hash, the cut or the letter case would give existing devices different IDs.
std::string DeviceIDFromPub(const uint8_t* pub, size_t n) {
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, n, pub);
  sha256_digest(&ctx, sizeof digest, digest);
  std::string id = base32Encode(std::span<const uint8_t>(digest, 10));
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return id;
}

// 32 bytes are 43 characters of this encoding. A decoding error and a wrong length give the same
// message.
Result<Bytes> ParsePub(std::string_view text) {
  auto key = base64UrlDecode(text, Fill::Without);
  if (!key || key->size() != 32) return fail("bad public key");
  return std::move(*key);
}

std::string PubText(const uint8_t* pub, size_t n) { return base64UrlEncode(std::span<const uint8_t>(pub, n)); }

Result<std::shared_ptr<const Identity>> NewIdentity(const std::array<uint8_t, 64>& priv) {
  return NewIdentity(priv, Clock::real());
}

Result<std::shared_ptr<const Identity>> NewIdentity(const std::array<uint8_t, 64>& priv, const Clock& clock) {
  auto id = std::make_shared<Identity>();
  id->priv = priv;
  // The public half is taken as given, not derived from the seed, so the caller must pass two
  // halves that belong together.
  std::copy(priv.begin() + 32, priv.end(), id->pub.begin());
  id->id = DeviceIDFromPub(id->pub.data(), id->pub.size());

  auto certFail = [](int rc) { return fail(tlsError("the device certificate could not be made", rc)); };
  gnutls_datum_t x{id->pub.data(), 32};
  gnutls_datum_t k{id->priv.data(), 32};
  X509Key key;
  PrivKey signer;
  X509Crt crt;
  // Each step runs only if those before it succeeded, so rc ends up holding the first failure. The
  // owners above release whatever was already made.
  int rc = gnutls_x509_privkey_init(&key.k);
  if (rc >= 0) rc = gnutls_x509_privkey_import_ecc_raw(key.k, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  if (rc >= 0) rc = gnutls_privkey_init(&signer.k);
  // Without a copy flag signer refers to key, so key has to outlive it. Locals are destroyed in
  // reverse order, which is why key is declared first.
  if (rc >= 0) rc = gnutls_privkey_import_x509(signer.k, key.k, 0);
  if (rc < 0) return certFail(rc);

  CertSettings cs;
  time_t now = std::chrono::system_clock::to_time_t(clock.now());
  const uint8_t serial = 1;
  rc = gnutls_x509_crt_init(&crt.c);
  if (rc >= 0) rc = gnutls_x509_crt_set_version(crt.c, 3);
  if (rc >= 0) rc = gnutls_x509_crt_set_serial(crt.c, &serial, 1);
  // The common name is only a label here: checkPeerCerts derives the peer's ID from the key and
  // does not read this field.
  if (rc >= 0)
    rc = gnutls_x509_crt_set_dn_by_oid(crt.c, GNUTLS_OID_X520_COMMON_NAME, 0, id->id.data(), unsigned(id->id.size()));
  if (rc >= 0) rc = gnutls_x509_crt_set_activation_time(crt.c, now - std::chrono::seconds(cs.notBefore).count());
  if (rc >= 0) rc = gnutls_x509_crt_set_expiration_time(crt.c, now + std::chrono::seconds(cs.notAfter).count());
  if (rc >= 0) rc = gnutls_x509_crt_set_key_usage(crt.c, GNUTLS_KEY_DIGITAL_SIGNATURE);
  // Both purposes are set because the same certificate is presented whether the device is client
  // or server of a link.
  if (rc >= 0) rc = gnutls_x509_crt_set_key_purpose_oid(crt.c, GNUTLS_KP_TLS_WWW_CLIENT, 0);
  if (rc >= 0) rc = gnutls_x509_crt_set_key_purpose_oid(crt.c, GNUTLS_KP_TLS_WWW_SERVER, 0);
  if (rc >= 0) rc = gnutls_x509_crt_set_key(crt.c, key.k);
  // Self-signed: the issuer name is taken from the certificate itself. The
  // digest is fixed by Ed25519; the argument is only a formality.
  if (rc >= 0) rc = gnutls_x509_crt_privkey_sign(crt.c, crt.c, signer.k, GNUTLS_DIG_SHA512, 0);
  if (rc < 0) return certFail(rc);

  gnutls_datum_t der{};
  if (rc = gnutls_x509_crt_export2(crt.c, GNUTLS_X509_FMT_DER, &der); rc < 0) return certFail(rc);
  // The export is a GnuTLS allocation, so it is copied into the identity and then freed.
  id->certDer.assign(der.data, der.data + der.size);
  gnutls_free(der.data);

  // The owner exists before the allocation, so an error return below frees the credentials along
  // with the identity.
  id->cred_ = std::make_shared<TlsCredentials>();
  rc = gnutls_certificate_allocate_credentials(&id->cred_->cred);
  // Copies both; no trust store is loaded, so a server's certificate request
  // names no authorities and the client presents its own certificate.
  if (rc >= 0) rc = gnutls_certificate_set_x509_key(id->cred_->cred, &crt.c, 1, key.k);
  if (rc < 0) return certFail(rc);
  return std::shared_ptr<const Identity>(std::move(id));
}

Result<std::shared_ptr<const Identity>> IdentityFromSeed(const uint8_t seed[32]) {
  std::array<uint8_t, 64> priv{};
  std::copy(seed, seed + 32, priv.begin());
  // The seed fills bytes 0 to 31 and the derived public key bytes 32 to 63, the layout NewIdentity
  // splits again.
  ed25519_sha512_public_key(priv.data() + 32, seed);
  return NewIdentity(priv);
}

Result<std::shared_ptr<const Identity>> LoadIdentity(const std::string& dataDir) {
  const std::string path = joinPath(dataDir, "device.key");
  Bytes seed;
  auto text = readFile(path);
  if (text) {
    auto unwrapped = unprotectKey(*text);
    if (!unwrapped) return fail(Error::wrap("the device key could not be read", unwrapped.error()));
    if (unwrapped->size() != 32)
      return fail("the device key could not be read: the key has " + std::to_string(unwrapped->size()) +
                  " bytes instead of 32");
    seed = std::move(*unwrapped);
  } else if (text.error().is(Kind::NotFound)) {
    // A new key is made only when the file does not exist. Other read errors, and a key that
    // cannot be unwrapped, are returned instead, so an existing key is not replaced and the device
    // keeps its ID.
    seed.resize(32);
    if (int rc = gnutls_rnd(GNUTLS_RND_KEY, seed.data(), seed.size()); rc < 0)
      return fail(Error(std::string("random source: ") + gnutls_strerror(rc)));
    if (auto made = mkdirAll(dataDir, 0755); !made) return fail(made.error());
    // The key is stored before an identity is built from it. If saving fails there is no identity,
    // so no ID is used that the next start could not load again. Mode 0600 limits the file to its
    // owner.
    if (auto saved = writeStateFile(path, protectKey(seed), 0600); !saved) return fail(saved.error());
  } else {
    return fail(text.error());
  }
  return IdentityFromSeed(seed.data());
}

Status TLSConfig(gnutls_session_t s, PeerSession& ps, bool server, bool quic) {
  // verifyPeer rejects every peer when this pointer is null, so it is set along with the settings.
  gnutls_session_set_ptr(s, &ps);
  return applySettings(s, ps, server, quic);
}

Status TLSConfig(gnutls_session_t s, const PeerCheck& check, bool server, bool quic) {
  auto* ps = static_cast<PeerSession*>(gnutls_session_get_ptr(s));
  if (!ps) return fail("peer-link settings on a session without its peer state");
  // The check has to be in place before applySettings, which takes the credentials from its self.
  ps->check = check;
  return applySettings(s, *ps, server, quic);
}

std::string peerCheckError(gnutls_session_t s) {
  auto* ps = static_cast<PeerSession*>(gnutls_session_get_ptr(s));
  // A session without a PeerSession also gives an empty text, so empty does not prove that a check
  // passed.
  return ps ? ps->err.text() : std::string();
}

Status checkPeerCerts(const gnutls_datum_t* certs, unsigned n, const PeerCheck& check, std::string* id) {
  if (!certs || n != 1) return fail("expected exactly one certificate", Kind::Protocol);
  auto pub = ed25519KeyOf(certs[0]);
  if (!pub) return fail(pub.error());
  std::string peer = DeviceIDFromPub(pub->data(), pub->size());
  // The tests for the own ID and the expected ID come before the trust call, so these cases get
  // their own messages even if the trust function would accept the key.
  if (check.self && peer == check.self->id) return fail("connected to itself", Kind::Protocol);
  if (!check.expectId.empty() && peer != check.expectId)
    return fail("expected device " + check.expectId + ", got " + peer, Kind::Protocol);
  // An empty trust function would throw when called, so it is tested first and counts as a
  // refusal.
  if (!check.trust || !check.trust(peer, *pub)) return fail(errUntrusted());
  // Written only after every test has passed; on failure the caller's string is unchanged.
  if (id) *id = std::move(peer);
  return {};
}

// Derives the ID from the certificate again without asking for trust, so the result means an
// accepted peer only once the handshake has passed verifyPeer.
Result<std::string> peerFromState(gnutls_session_t s) {
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
  if (!certs || n != 1) return fail("no peer certificate", Kind::Protocol);
  auto pub = ed25519KeyOf(certs[0]);
  if (!pub) return fail(pub.error());
  return DeviceIDFromPub(pub->data(), pub->size());
}

}  // namespace tdx
