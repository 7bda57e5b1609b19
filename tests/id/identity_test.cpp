/*
 * Tests how a device identity is made, stored and judged by a peer, from the key seed up to live
 * TLS links. The early tests need no connection: they pin the derived ID, the texts, the
 * certificate fields, the key file and the order of the peer checks. The link tests then run two
 * handshakes at once, the accepting one on its own thread, and compare what both ends report.
 * Where TlsStream would not present the wanted certificates, a bare GnuTLS client takes the
 * dialler's place. Results written by a thread are read only after it has been joined.
 */
#include "core/id/identity.h"

#include <arpa/inet.h>
#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <regex>
#include <thread>

#include "core/id/encoding.h"
#include "core/id/keyprotect.h"
#include "core/kit/fsx.h"
#include "core/kit/stream.h"
#include "core/net/tls.h"
#include "tests/support/testutil.h"

using namespace tdx;
using tdx::test::Listener;
using tdx::test::pump;
using tdx::test::tcpPair;
using tdx::test::TempDir;

namespace {

Bytes fromHex(std::string_view h) { return hexDecode(h).value(); }

// Each call draws a fresh random seed, so two identities in one test differ in key and device ID.
std::shared_ptr<const Identity> newIdentity() {
  uint8_t seed[32];
  gnutls_rnd(GNUTLS_RND_KEY, seed, sizeof seed);
  return IdentityFromSeed(seed).value();
}

// Fixed answers keep the trust step out of the way: with kTrustAll a refusal must come from
// another check.
const TrustFunc kTrustAll = [](const std::string&, const Bytes&) { return true; };
const TrustFunc kTrustNone = [](const std::string&, const Bytes&) { return false; };

// Forwards to another stream and counts the calls of close.
class SpyStream : public Stream {
 public:
  // The counter is shared because the stream itself is moved into the handshake. The test keeps
  // its own reference and can still read the count when the stream is gone.
  SpyStream(std::unique_ptr<Stream> inner, std::shared_ptr<std::atomic<int>> closes)
      : inner_(std::move(inner)), closes_(std::move(closes)) {}
  Result<size_t> read(void* b, size_t n) override { return inner_->read(b, n); }
  Status write(const void* b, size_t n) override { return inner_->write(b, n); }
  // Counted before forwarding, and atomically, so a close from another thread is not lost.
  void close() override {
    ++*closes_;
    inner_->close();
  }
  void setReadDeadline(Mono t) override { inner_->setReadDeadline(t); }
  void setWriteDeadline(Mono t) override { inner_->setWriteDeadline(t); }

 private:
  std::unique_ptr<Stream> inner_;
  std::shared_ptr<std::atomic<int>> closes_;
};

using TlsResult = Result<std::unique_ptr<TlsStream>>;
// A Result needs a value or an error from the start. "not run" marks a side whose handshake never
// delivered an outcome.
struct Ends {
  TlsResult dialer = fail("not run");
  TlsResult acceptor = fail("not run");
};

// Both handshakes of one link, the accepting one on a thread of its own.
Ends link(std::unique_ptr<Stream> dialSide, std::unique_ptr<Stream> acceptSide, const PeerCheck& dialCheck,
          const PeerCheck& acceptCheck, Dur timeout = 15s) {
  Ends e;
  // Each handshake waits for messages of the other, so run one after the other on a single thread
  // they would stall until the timeout. The lambda holds references to this function's locals and
  // parameters, which stay valid because of the join below.
  std::thread t([&] { e.acceptor = TlsStream::handshake(std::move(acceptSide), acceptCheck, false, timeout); });
  e.dialer = TlsStream::handshake(std::move(dialSide), dialCheck, true, timeout);
  // Must come before the return: until then the thread may still be writing e.acceptor.
  t.join();
  return e;
}

Ends tcpLink(const PeerCheck& dialCheck, const PeerCheck& acceptCheck) {
  auto [d, a] = tcpPair();
  return link(std::move(d), std::move(a), dialCheck, acceptCheck);
}

// A success turns into a text of its own, so comparing it with an expected refusal fails readably
// instead of asking a successful result for its error.
std::string errorText(const TlsResult& r) { return r ? std::string("(no error)") : r.error().text(); }

// GnuTLS certificate credentials of the test's own making.
struct Creds {
  gnutls_certificate_credentials_t c = nullptr;
  Creds() { gnutls_certificate_allocate_credentials(&c); }
  ~Creds() { gnutls_certificate_free_credentials(c); }
};

// Builds the GnuTLS form of an identity's key; the caller must deinit it. The private scalar
// argument takes only the first 32 bytes of priv, the seed, since the other half repeats the
// public key. Ed25519 has no separate y coordinate, hence the nullptr.
gnutls_x509_privkey_t ed25519Key(const Identity& id) {
  gnutls_x509_privkey_t k;
  gnutls_x509_privkey_init(&k);
  gnutls_datum_t x{const_cast<uint8_t*>(id.pub.data()), 32}, d{const_cast<uint8_t*>(id.priv.data()), 32};
  EXPECT_EQ(gnutls_x509_privkey_import_ecc_raw(k, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &d), 0);
  return k;
}

// The caller owns the returned certificate and must deinit it. The const_cast is there because
// gnutls_datum_t has no const form; the import only reads the bytes.
gnutls_x509_crt_t importCert(const Bytes& der) {
  gnutls_x509_crt_t c;
  gnutls_x509_crt_init(&c);
  gnutls_datum_t d{const_cast<uint8_t*>(der.data()), unsigned(der.size())};
  EXPECT_EQ(gnutls_x509_crt_import(c, &d, GNUTLS_X509_FMT_DER), 0);
  return c;
}

// A self-signed ECDSA P-256 certificate and its key.
void ecdsaCert(gnutls_x509_crt_t* crt, gnutls_x509_privkey_t* key) {
  gnutls_x509_privkey_init(key);
  ASSERT_EQ(gnutls_x509_privkey_generate(*key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0), 0);
  gnutls_x509_crt_init(crt);
  uint8_t one = 1;
  gnutls_x509_crt_set_version(*crt, 3);
  gnutls_x509_crt_set_serial(*crt, &one, 1);
  // Valid from a minute ago for an hour, so a refusal of this certificate cannot be put down to
  // its dates.
  gnutls_x509_crt_set_activation_time(*crt, time(nullptr) - 60);
  gnutls_x509_crt_set_expiration_time(*crt, time(nullptr) + 3600);
  gnutls_x509_crt_set_key(*crt, *key);
  // Signing comes last, as the signature covers the fields set above.
  ASSERT_EQ(gnutls_x509_crt_sign2(*crt, *crt, *key, GNUTLS_DIG_SHA256, 0), 0);
}

// A TLS 1.3 client that checks nothing and presents whatever cred holds. It
// returns the outcome of its handshake and, when that succeeded, of its first
// read: under TLS 1.3 the server's refusal of the client arrives there.
int rawClient(int fd, gnutls_certificate_credentials_t cred) {
  gnutls_session_t s;
  // GNUTLS_NO_SIGNAL keeps a write to a connection the server has already closed from raising
  // SIGPIPE and ending the test program.
  gnutls_init(&s, GNUTLS_CLIENT | GNUTLS_NO_SIGNAL);
  gnutls_priority_set_direct(s, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr);
  gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("tdx/1")), 5};
  gnutls_alpn_set_protocols(s, &alpn, 1, 0);
  gnutls_server_name_set(s, GNUTLS_NAME_DNS, "tdx", 3);
  gnutls_transport_set_int(s, fd);
  int rc;  // GNUTLS_E_AGAIN is the socket's receive time-out: no retry
  do rc = gnutls_handshake(s);
  while (rc < 0 && rc != GNUTLS_E_AGAIN && !gnutls_error_is_fatal(rc));
  // A finished handshake is not yet acceptance, so one byte is read. The result is then negative
  // for an error such as the server's alert, 0 for an end of the stream and 1 if data came.
  if (rc == 0) {
    char b[1];
    do rc = int(gnutls_record_recv(s, b, 1));
    while (rc == GNUTLS_E_INTERRUPTED);
  }
  // Frees the session only. The descriptor still belongs to the caller.
  gnutls_deinit(s);
  return rc;
}

// What an accepting device B says to a raw client presenting cred.
std::string refusalOfRawClient(gnutls_certificate_credentials_t cred, const PeerCheck& acceptCheck) {
  Listener l;
  UniqueFd c = l.connectRaw();
  TlsResult acc = fail("not run");
  std::thread t([&] { acc = TlsStream::handshake(l.accept(), acceptCheck, false, 5s); });
  int rc = rawClient(c.get(), cred);
  t.join();
  // EXPECT instead of ASSERT: ASSERT cannot be used in a function that returns a value, and the
  // acceptor's text is still worth returning.
  EXPECT_LT(rc, 0) << "the raw client was not refused";
  EXPECT_NE(rc, GNUTLS_E_AGAIN) << "the raw client heard nothing";
  return errorText(acc);
}

}  // namespace

// ---- the key and the device ID ---------------------------------------------

TEST(Identity, SeedGivesKeyIdAndSignatureOfReferenceVector) {
  // RFC 8032 section 7.1, test 1; the device ID was worked out on its own.
  Bytes seed = fromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  auto id = IdentityFromSeed(seed.data()).value();
  EXPECT_EQ(hexEncode(id->pub), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // Fixes the layout of the 64 bytes of priv: the seed first, then the public key. Other tests
  // here rely on it when they take the first 32 bytes as the seed.
  EXPECT_EQ(Bytes(id->priv.begin(), id->priv.begin() + 32), seed);
  EXPECT_EQ(Bytes(id->priv.begin() + 32, id->priv.end()), Bytes(id->pub.begin(), id->pub.end()));
  EXPECT_EQ(id->id, "eh7ddx5bksrgcytl");
  EXPECT_EQ(DeviceIDFromPub(id->pub.data(), 32), id->id);
  EXPECT_EQ(PubText(id->pub.data(), 32), "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo");
  // A signature over the empty message. Ed25519 signing is deterministic, which is why the result
  // can be compared with a fixed text.
  EXPECT_EQ(hexEncode(id->Sign("", 0)),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
            "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");

  auto again = IdentityFromSeed(seed.data()).value();
  EXPECT_EQ(again->id, id->id);
  EXPECT_NE(again->certDer, Bytes());
}

TEST(Identity, DeviceIdsAreSixteenBase32Letters) {
  // regex_match has to cover the whole string, so an ID of 15 or 17 letters fails as well.
  const std::regex shape("[a-z2-7]{16}");
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(std::regex_match(newIdentity()->id, shape));
}

TEST(Identity, ParsePubTakesOnlyUnfilledUrlSafeBase64Of32Bytes) {
  Bytes key(32);
  // The first three bytes, fb ff 00, split into 62, 63, 60, 0 and give "-_8A". Without such values
  // both alphabets would yield the same text and the "standard alphabet" case below would be a
  // valid key.
  key[0] = 0xfb;  // encodes to "-" and "_" in the URL-safe alphabet
  key[1] = 0xff;
  key[31] = 0x3f;
  std::string good = PubText(key.data(), key.size());
  // 32 bytes are ten groups of three and two bytes over: 40 characters plus 3.
  ASSERT_EQ(good.size(), 43u);
  EXPECT_EQ(ParsePub(good).value(), key);

  Bytes k31(31, 7), k33(33, 7);
  // 31 and 33 bytes encode to valid texts of 42 and 44 characters, so only the size is wrong
  // there. The blank replaces one character and keeps the length at 43, so a length check alone
  // would not catch it.
  const std::pair<const char*, std::string> refused[] = {
      {"standard alphabet", base64Encode(key, Fill::Without)},
      {"with fill", good + "="},
      {"31 bytes", base64UrlEncode(k31)},
      {"33 bytes", base64UrlEncode(k33)},
      {"empty", ""},
      {"blank inside", good.substr(0, 20) + " " + good.substr(21)},
  };
  for (const auto& [name, text] : refused) {
    SCOPED_TRACE(name);
    auto r = ParsePub(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "bad public key");
  }
}

TEST(Identity, CertificateCarriesExactlyTheChosenFields) {
  auto id = newIdentity();
  time_t now = time(nullptr);
  gnutls_x509_crt_t c = importCert(id->certDer);

  EXPECT_EQ(gnutls_x509_crt_get_version(c), 3);
  uint8_t serial[8];
  // In and out: the buffer's size goes in and the serial's length comes back.
  size_t serialLen = sizeof serial;
  ASSERT_EQ(gnutls_x509_crt_get_serial(c, serial, &serialLen), 0);
  EXPECT_EQ(Bytes(serial, serial + serialLen), Bytes{1});

  gnutls_datum_t dn{}, issuer{};
  // GnuTLS allocates the name texts, which is why both are released with gnutls_free below.
  // Subject and issuer must be equal, as the certificate is self-signed.
  ASSERT_EQ(gnutls_x509_crt_get_dn3(c, &dn, 0), 0);
  ASSERT_EQ(gnutls_x509_crt_get_issuer_dn3(c, &issuer, 0), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(dn.data), dn.size), "CN=" + id->id);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(issuer.data), issuer.size), "CN=" + id->id);
  gnutls_free(dn.data);
  gnutls_free(issuer.data);

  // The five seconds allow for the time between making the identity and reading the clock. The end
  // lies 175200 hours ahead, which is 7300 days or 20 years of 365 days.
  EXPECT_NEAR(double(gnutls_x509_crt_get_activation_time(c)), double(now - 24 * 3600), 5);
  EXPECT_NEAR(double(gnutls_x509_crt_get_expiration_time(c)), double(now + 175200LL * 3600), 5);

  unsigned usage = 0, critical = 0;
  ASSERT_GE(gnutls_x509_crt_get_key_usage(c, &usage, &critical), 0);
  EXPECT_EQ(usage, unsigned(GNUTLS_KEY_DIGITAL_SIGNATURE));
  std::vector<std::string> purposes;
  // There is no count to ask for, so the index runs until GnuTLS reports an error. len is set anew
  // in each round because the call overwrites it with the length of the text.
  for (unsigned i = 0;; ++i) {
    char oid[128];
    size_t len = sizeof oid;
    if (gnutls_x509_crt_get_key_purpose_oid(c, i, oid, &len, nullptr) < 0) break;
    purposes.emplace_back(oid);
  }
  EXPECT_EQ(purposes, (std::vector<std::string>{GNUTLS_KP_TLS_WWW_CLIENT, GNUTLS_KP_TLS_WWW_SERVER}));

  std::vector<std::string> extensions;  // no alternative names, no basic constraints, nothing more
  for (unsigned i = 0;; ++i) {
    char oid[128];
    size_t len = sizeof oid;
    if (gnutls_x509_crt_get_extension_info(c, i, oid, &len, nullptr) < 0) break;
    extensions.emplace_back(oid);
  }
  // These are key usage and extended key usage. The comparison covers number and order, so an
  // added extension fails the test.
  EXPECT_EQ(extensions, (std::vector<std::string>{"2.5.29.15", "2.5.29.37"}));

  EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(c, nullptr), GNUTLS_PK_EDDSA_ED25519);
  EXPECT_EQ(gnutls_x509_crt_get_signature_algorithm(c), GNUTLS_SIGN_EDDSA_ED25519);
  gnutls_x509_crt_deinit(c);
}

// ---- device.key -------------------------------------------------------------

TEST(Identity, LoadCreatesPrivateKeyFileAndKeepsTheDevice) {
  TempDir d;
  // Neither "deep" nor "deep/data" exists yet.
  std::string dir = d.sub("deep/data");  // missing parents are made
  auto first = LoadIdentity(dir);
  ASSERT_TRUE(first) << first.error().text();

  struct stat st{};
  ASSERT_EQ(::stat((dir + "/device.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string content = test::readText(dir + "/device.key");
  // The pattern must match the whole file, so a trailing newline would fail. 32 bytes take 43
  // characters and one "=".
  EXPECT_TRUE(std::regex_match(content, std::regex("plain1:[A-Za-z0-9+/]{43}="))) << content;
  // No temporary file may remain next to the key once the load has returned.
  EXPECT_EQ(::stat((dir + "/device.key.tmp").c_str(), &st), -1);
  // Skips the 7 characters of "plain1:"; what follows is the seed, not the whole 64-byte priv.
  EXPECT_EQ(base64Decode(content.substr(7)).value(), Bytes(first.value()->priv.begin(), first.value()->priv.begin() + 32));

  auto second = LoadIdentity(dir);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second.value()->id, first.value()->id);
  // Loading an existing key must leave the file's text as it was.
  EXPECT_EQ(test::readText(dir + "/device.key"), content);

  // Deleting the file gives the device a new key.
  ASSERT_EQ(::unlink((dir + "/device.key").c_str()), 0);
  // Also shows that the identity comes from the file and not from a copy kept in the process.
  EXPECT_NE(LoadIdentity(dir).value()->id, first.value()->id);
}

TEST(Identity, UnreadableKeyFileFailsTheLoadAndStaysAsItWas) {
  const std::string seed31 = base64Encode(Bytes(31, 1));
  // The offset in the base64 error counts from behind the "plain1:" prefix: the "*" is character 4
  // of "AAAA*AAA". An empty file counts as an unknown format, not as an absent key. The keychain
  // case expects its text on a machine where no Secret Service answers.
  const std::pair<std::string, std::string> cases[] = {
      {"garbage", "the device key could not be read: unknown key format"},
      {"", "the device key could not be read: unknown key format"},
      {"plain1:AAAA*AAA", "the device key could not be read: illegal base64 data at input byte 4"},
      {"plain1:" + seed31, "the device key could not be read: the key has 31 bytes instead of 32"},
      {"keychain1:device-00112233445566778899aabb",
       "the device key could not be read: keychain item not readable (no Secret Service answers)"},
  };
  for (const auto& [content, error] : cases) {
    SCOPED_TRACE(content);
    TempDir d;
    test::writeText(d.sub("device.key"), content);
    auto r = LoadIdentity(d.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), error);
    // The central rule: a key that cannot be read is never replaced, since a new one would
    // silently change the device ID.
    EXPECT_EQ(test::readText(d.sub("device.key")), content);
  }

  // A read failure other than absence: no new key either.
  TempDir d;
  // A directory in the place of the file exists but cannot be read as one. Only the path is looked
  // for in the error.
  ASSERT_EQ(::mkdir(d.sub("device.key").c_str(), 0755), 0);
  auto r = LoadIdentity(d.path());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("device.key"), std::string::npos) << r.error().text();
}

TEST(KeyProtect, PlainFormRoundTrips) {
  Bytes seed(32);
  // The values wrap past 255: the last byte is 31 * 9 = 279, stored as 23.
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = uint8_t(i * 9);
  std::string text = "plain1:" + base64Encode(seed);
  // 7 characters of prefix and 44 of base64 with fill.
  EXPECT_EQ(text.size(), 51u);
  EXPECT_EQ(unprotectKey(text).value(), seed);
}

// ---- the peer check on its own ------------------------------------------------

TEST(PeerCheck, StepsRunInOrderWithTheirTexts) {
  auto a = newIdentity(), b = newIdentity(), c = newIdentity();
  Bytes ecdsaDer;
  {
    gnutls_x509_crt_t crt;
    gnutls_x509_privkey_t key;
    ecdsaCert(&crt, &key);
    gnutls_datum_t der{};
    ASSERT_EQ(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der), 0);
    // Copied out first, because the exported buffer is freed on the next line.
    ecdsaDer.assign(der.data, der.data + der.size);
    gnutls_free(der.data);
    gnutls_x509_crt_deinit(crt);
    gnutls_x509_privkey_deinit(key);
  }
  // The datum only points into the given Bytes, so those must outlive each use of it.
  auto datum = [](const Bytes& d) { return gnutls_datum_t{const_cast<uint8_t*>(d.data()), unsigned(d.size())}; };
  Bytes junk = {0x30, 0x03, 0x02, 0x01};
  gnutls_datum_t bCert = datum(b->certDer), aCert = datum(a->certDer), ecdsa = datum(ecdsaDer), bad = datum(junk);
  gnutls_datum_t two[] = {bCert, aCert};
  std::string seenId;
  Bytes seenPub;
  // Keeps the arguments of the call, to show that the trust function is given the ID and key of
  // the peer and not those of the checking device.
  TrustFunc recording = [&](const std::string& id, const Bytes& pub) {
    seenId = id;
    seenPub = pub;
    return true;
  };

  struct Case {
    const char* name;
    const gnutls_datum_t* certs;
    unsigned n;
    PeerCheck check;
    std::string error;  // "" accepts
  };
  // Most refused rows use kTrustAll, so the named check alone can be the cause. The self check
  // must hold even when the own ID is the expected one, where an ID comparison would pass. An
  // empty trust function refuses like one that says no, and a matching expected ID does not
  // replace the trust check.
  const Case cases[] = {
      {"no certificate", nullptr, 0, {a, "", kTrustAll}, "expected exactly one certificate"},
      {"two certificates", two, 2, {a, "", kTrustAll}, "expected exactly one certificate"},
      {"not a certificate", &bad, 1, {a, "", kTrustAll}, "?"},
      {"ECDSA key", &ecdsa, 1, {a, "", kTrustAll}, "not an Ed25519 key"},
      {"own certificate", &aCert, 1, {a, "", kTrustAll}, "connected to itself"},
      {"own certificate, own ID expected", &aCert, 1, {a, a->id, kTrustAll}, "connected to itself"},
      {"another device than expected", &bCert, 1, {a, c->id, kTrustAll},
       "expected device " + c->id + ", got " + b->id},
      {"no trust check", &bCert, 1, {a, "", nullptr}, "device is not on this account"},
      {"trust check refuses", &bCert, 1, {a, b->id, kTrustNone}, "device is not on this account"},
      {"trusted, any device", &bCert, 1, {a, "", recording}, ""},
      {"trusted, the expected device", &bCert, 1, {a, b->id, kTrustAll}, ""},
  };
  // This c hides the identity c from here on; the rows have already taken its ID.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id;
    auto r = checkPeerCerts(c.certs, c.n, c.check, &id);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(id, b->id);
    } else if (c.error == "?") {
      ASSERT_FALSE(r);  // the parser's own words
      EXPECT_FALSE(r.error().text().empty());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  // Only the row "trusted, any device" uses the recording function, so these values come from that
  // one call.
  EXPECT_EQ(seenId, b->id);
  EXPECT_EQ(seenPub, Bytes(b->pub.begin(), b->pub.end()));
  EXPECT_TRUE(errUntrusted().is(Kind::Untrusted));
}

TEST(PeerCheck, SettingsNeedThePeerStateOfTheSession) {
  auto a = newIdentity();
  gnutls_session_t s;
  ASSERT_EQ(gnutls_init(&s, GNUTLS_SERVER), 0);
  PeerCheck check{a, "", kTrustAll};
  // No session pointer has been set, so the settings are refused, and peerCheckError must cope
  // with the same state by returning an empty text.
  EXPECT_FALSE(TLSConfig(s, check, true));  // nowhere to keep the outcome
  EXPECT_EQ(peerCheckError(s), "");

  PeerSession ps;  // as a QUIC connection does: the pointer set first
  // GnuTLS stores just the pointer, so ps has to stay alive while the session uses it. The
  // settings then copy the check into it, as the next lines show.
  gnutls_session_set_ptr(s, &ps);
  ASSERT_TRUE(TLSConfig(s, check, true));
  EXPECT_EQ(ps.check.self, a);
  ps.err = errUntrusted();
  EXPECT_EQ(peerCheckError(s), "device is not on this account");
  // The session pointer must also serve as the address of quicConnRef. Putting another member in
  // front of it in PeerSession would break this.
  EXPECT_EQ(static_cast<void*>(&ps), static_cast<void*>(ps.quicConnRef));
  gnutls_deinit(s);
}

// ---- TLS between two devices ---------------------------------------------------

TEST(TlsLink, TwoDevicesShakeHandsOverTcpAndTalk) {
  auto a = newIdentity(), b = newIdentity();
  std::string trustedId;
  // Runs on the accepting thread and writes a local of the test. Reading trustedId later is sound
  // because tcpLink joins that thread before it returns.
  TrustFunc bTrusts = [&](const std::string& id, const Bytes& pub) {
    trustedId = id;
    return pub == Bytes(a->pub.begin(), a->pub.end());
  };
  Ends e = tcpLink({a, b->id, kTrustAll}, {b, "", bTrusts});
  ASSERT_TRUE(e.dialer) << errorText(e.dialer);
  ASSERT_TRUE(e.acceptor) << errorText(e.acceptor);
  // The first star opens the Result, the second the unique_ptr. e keeps owning the streams, so
  // these references must not outlive it.
  TlsStream& da = **e.dialer;
  TlsStream& ab = **e.acceptor;
  EXPECT_EQ(trustedId, a->id);

  for (TlsStream* t : {&da, &ab}) {
    EXPECT_EQ(gnutls_protocol_get_version(t->session()), GNUTLS_TLS1_3);
    gnutls_datum_t alpn{};
    ASSERT_EQ(gnutls_alpn_get_selected_protocol(t->session(), &alpn), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(alpn.data), alpn.size), "tdx/1");
  }
  char name[64];
  size_t nameLen = sizeof name;
  unsigned type = 0;
  // Asked at the accepting end, which is the one that receives the name the dialler sent.
  ASSERT_EQ(gnutls_server_name_get(ab.session(), name, &nameLen, &type, 0), 0);
  EXPECT_EQ(std::string(name, nameLen), "tdx");

  EXPECT_EQ(da.peerId().value(), b->id);
  EXPECT_EQ(ab.peerId().value(), a->id);
  EXPECT_TRUE(std::regex_match(da.linkID(), std::regex("[0-9a-f]{16}"))) << da.linkID();
  // Both ends must arrive at the same link ID on their own.
  EXPECT_EQ(da.linkID(), ab.linkID());
  EXPECT_EQ(da.remoteAddr(), ab.localAddr());

  // Both directions at once, more than many records each way.
  std::thread back([&] { EXPECT_EQ(pump(ab, da, 3'000'000, 1), ""); });
  EXPECT_EQ(pump(da, ab, 3'000'000, 2), "");
  // Has to be joined before da is closed below, or the close would cut into the transfer.
  back.join();

  // A second link between the same devices has its own ID.
  Ends again = tcpLink({a, b->id, kTrustAll}, {b, "", kTrustAll});
  ASSERT_TRUE(again.dialer && again.acceptor);
  EXPECT_EQ((*again.dialer)->linkID(), (*again.acceptor)->linkID());
  EXPECT_NE((*again.dialer)->linkID(), da.linkID());

  // A clean close reads as the end of the stream.
  da.close();
  char buf[8];
  auto end = ab.read(buf, sizeof buf);
  ASSERT_TRUE(end) << end.error().text();
  EXPECT_EQ(*end, 0u);
  // The end is lasting: a second read again gives 0 bytes, not an error.
  EXPECT_EQ(ab.read(buf, sizeof buf).value(), 0u);
  // The end that closed gets the error Closed, whereas its peer saw a plain end of stream.
  auto afterClose = da.read(buf, sizeof buf);
  ASSERT_FALSE(afterClose);
  EXPECT_TRUE(afterClose.error().is(Kind::Closed));
}

TEST(TlsLink, RunsOverAStreamWithoutDescriptor) {
  auto a = newIdentity(), b = newIdentity();
  auto [p, q] = memPipe();
  Ends e = link(std::move(p), std::move(q), {a, b->id, kTrustAll}, {b, "", kTrustAll});
  ASSERT_TRUE(e.dialer) << errorText(e.dialer);
  ASSERT_TRUE(e.acceptor) << errorText(e.acceptor);
  EXPECT_EQ((*e.dialer)->linkID(), (*e.acceptor)->linkID());
  EXPECT_EQ(pump(**e.acceptor, **e.dialer, 200'000, 3), "");
  // The end of the stream beneath without close_notify also ends the reads.
  (*e.dialer)->close();
  char buf[4];
  EXPECT_EQ((*e.acceptor)->read(buf, sizeof buf).value(), 0u);
}

TEST(TlsLink, RefusalsCarryThePeerCheckTexts) {
  auto a = newIdentity(), b = newIdentity(), c = newIdentity();

  {  // The dialler wants C and meets B: the dialler refuses.
    // Both sides trust everyone, so the mismatch of the expected ID is the only ground for
    // refusal.
    Ends e = tcpLink({a, c->id, kTrustAll}, {b, "", kTrustAll});
    EXPECT_EQ(errorText(e.dialer), "expected device " + c->id + ", got " + b->id);
    EXPECT_FALSE(e.acceptor);  // told by the dialler's alert
  }
  {  // A dials itself, with no expected ID.
    // With no expected ID and trust given, only the comparison with the own key can stop this
    // link.
    Ends e = tcpLink({a, "", kTrustAll}, {a, "", kTrustAll});
    EXPECT_EQ(errorText(e.dialer), "connected to itself");
    EXPECT_FALSE(e.acceptor);
  }
  {  // The dialler's trust check refuses the acceptor.
    Ends e = tcpLink({a, b->id, kTrustNone}, {b, "", kTrustAll});
    EXPECT_EQ(errorText(e.dialer), "device is not on this account");
    EXPECT_TRUE(e.dialer.error().is(Kind::Untrusted));
    EXPECT_FALSE(e.acceptor);
  }
  {  // The acceptor has no trust check. The dialler's handshake is over
     // before the acceptor judges it, so it learns of the refusal when it reads.
    Ends e = tcpLink({a, b->id, kTrustAll}, {b, "", nullptr});
    EXPECT_EQ(errorText(e.acceptor), "device is not on this account");
    ASSERT_TRUE(e.dialer) << errorText(e.dialer);
    char buf[4];
    auto r = (*e.dialer)->read(buf, sizeof buf);
    ASSERT_FALSE(r);
    // Only the word "alert" is looked for: the dialler is told that it was refused, while the
    // exact reason stays in the acceptor's error.
    EXPECT_NE(r.error().text().find("alert"), std::string::npos) << r.error().text();
  }
  {  // The acceptor's trust check refuses.
    Ends e = tcpLink({a, b->id, kTrustAll}, {b, "", kTrustNone});
    EXPECT_EQ(errorText(e.acceptor), "device is not on this account");
  }
}

TEST(TlsLink, AcceptorRefusesForeignCertificates) {
  auto a = newIdentity(), b = newIdentity();
  // Trusts everyone and expects no particular device, so each refusal below must come from a check
  // of the certificate itself.
  PeerCheck bAccepts{b, "", kTrustAll};

  {  // An ECDSA certificate.
    gnutls_x509_crt_t crt;
    gnutls_x509_privkey_t key;
    ecdsaCert(&crt, &key);
    Creds cred;
    ASSERT_EQ(gnutls_certificate_set_x509_key(cred.c, &crt, 1, key), 0);
    EXPECT_EQ(refusalOfRawClient(cred.c, bAccepts), "not an Ed25519 key");
    // The credentials hold their own copies, so both objects can be released while cred lives on
    // to the end of the block.
    gnutls_x509_crt_deinit(crt);
    gnutls_x509_privkey_deinit(key);
  }
  {  // Two certificates: A's own followed by C's. Given as a list of
     // prepared certificates, which GnuTLS sends as they are (it would drop
     // C's from an X.509 list as not part of A's chain).
    auto c = newIdentity();
    gnutls_pcert_st pcerts[2];
    for (int i = 0; i < 2; ++i) {
      const Bytes& der = i == 0 ? a->certDer : c->certDer;
      gnutls_datum_t d{const_cast<uint8_t*>(der.data()), unsigned(der.size())};
      ASSERT_EQ(gnutls_pcert_import_x509_raw(&pcerts[i], &d, GNUTLS_X509_FMT_DER, 0), 0);
    }
    // The key has to belong to the first certificate in the list, which is A's.
    gnutls_x509_privkey_t xk = ed25519Key(*a);
    gnutls_privkey_t key;
    gnutls_privkey_init(&key);
    // The copy flag makes key independent of xk, which is released on the next line.
    ASSERT_EQ(gnutls_privkey_import_x509(key, xk, GNUTLS_PRIVKEY_IMPORT_COPY), 0);
    gnutls_x509_privkey_deinit(xk);
    Creds cred;  // owns the certificates and the key from here on
    ASSERT_EQ(gnutls_certificate_set_key(cred.c, nullptr, 0, pcerts, 2, key), 0);
    EXPECT_EQ(refusalOfRawClient(cred.c, bAccepts), "expected exactly one certificate");
  }
  {  // B's own certificate, presented back to B.
    // Uses B's real credentials, so the client can prove possession of the key and the self check
    // alone is left to refuse it.
    EXPECT_EQ(refusalOfRawClient(b->credentials(), bAccepts), "connected to itself");
  }
}

TEST(TlsLink, ExpiredCertificateIsAcceptedWhenTrusted) {
  // Made as if 21 years ago: its validity ended about a year ago.
  struct PastClock : Clock {
    // 21 years are 183960 hours and the validity ends 175200 hours after the clock's time, so it
    // ended 8760 hours, or 365 days, ago.
    Wall now() const override { return Clock::now() - std::chrono::hours(24 * 365 * 21); }
  } past;
  auto a = newIdentity();
  auto old = NewIdentity(newIdentity()->priv, past).value();
  gnutls_x509_crt_t c = importCert(old->certDer);
  // Makes sure the certificate really is expired; otherwise the link below would prove nothing.
  ASSERT_LT(gnutls_x509_crt_get_expiration_time(c), time(nullptr));
  gnutls_x509_crt_deinit(c);

  // The expired certificate is at the accepting end, so it is the dialler's check that has to let
  // it pass.
  Ends e = tcpLink({a, old->id, kTrustAll}, {old, "", kTrustAll});
  ASSERT_TRUE(e.dialer) << errorText(e.dialer);
  ASSERT_TRUE(e.acceptor) << errorText(e.acceptor);
  EXPECT_EQ((*e.dialer)->peerId().value(), old->id);
}

TEST(TlsLink, SilentPeerRunsIntoTheDeadlineAndTheStreamIsClosed) {
  auto a = newIdentity();
  auto [d, silent] = tcpPair();
  auto closes = std::make_shared<std::atomic<int>>(0);
  // The other end never answers, so only the 200 ms limit can end this handshake.
  auto r = TlsStream::handshake(std::make_unique<SpyStream>(std::move(d), closes), {a, "", kTrustAll}, true, 200ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Kind::Timeout)) << r.error().text();
  // At least one, not exactly one: a repeated close is allowed.
  EXPECT_GE(closes->load(), 1);

  // The silent side sees the hello and then the end of the connection.
  std::string seen;
  char buf[4096];
  // Reads until the end of the stream. If the failed handshake had left its connection open, this
  // loop would wait here instead of finishing.
  for (;;) {
    auto n = silent->read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().text();
    if (*n == 0) break;
    seen.append(buf, *n);
  }
  EXPECT_FALSE(seen.empty());
}

TEST(TlsLink, RefusedHandshakeClosesTheStream) {
  auto a = newIdentity(), b = newIdentity(), c = newIdentity();
  auto [d, acc] = tcpPair();
  auto closes = std::make_shared<std::atomic<int>>(0);
  // The spy sits on the dialling side, which expects C, meets B and therefore refuses.
  Ends e = link(std::make_unique<SpyStream>(std::move(d), closes), std::move(acc), {a, c->id, kTrustAll},
                {b, "", kTrustAll});
  ASSERT_FALSE(e.dialer);
  EXPECT_GE(closes->load(), 1);
}

TEST(TlsLink, DeadlinesAndCloseReachBlockedCalls) {
  auto a = newIdentity(), b = newIdentity();
  Ends e = tcpLink({a, b->id, kTrustAll}, {b, "", kTrustAll});
  ASSERT_TRUE(e.dialer && e.acceptor);
  TlsStream& da = **e.dialer;
  TlsStream& ab = **e.acceptor;
  char buf[16];

  // A passed read deadline is a timeout, and the link goes on afterwards.
  ab.setReadDeadline(Clock::real().deadlineAfter(50ms));
  auto r = ab.read(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Kind::Timeout)) << r.error().text();
  // The deadline is a point in time that has passed already. It must be lifted before the link is
  // used again for reading.
  ab.setReadDeadline(kNoDeadline);
  ASSERT_TRUE(da.write("after", 5));
  ASSERT_TRUE(readFull(ab, buf, 5));
  EXPECT_EQ(std::string(buf, 5), "after");

  // Nobody reads at the other end: the socket buffers fill and the deadline
  // passes somewhere inside the write, with records still gathered.
  std::vector<uint8_t> big(64 << 20, 0x42);
  ab.setWriteDeadline(Clock::real().deadlineAfter(200ms));
  auto w = ab.write(big.data(), big.size());
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is(Kind::Timeout)) << w.error().text();
  ab.setWriteDeadline(kNoDeadline);
  // A write that timed out part way cannot be resumed, so the failure stays: even with the
  // deadline lifted, one more byte gets the same error text.
  auto again = ab.write("x", 1);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), w.error().text());

  // The other direction is untouched.
  ASSERT_TRUE(da.write("still", 5));
  ASSERT_TRUE(readFull(ab, buf, 5));
  EXPECT_EQ(std::string(buf, 5), "still");

  // close wakes a reader that waits for data.
  std::thread reader([&] {
    auto blocked = ab.read(buf, sizeof buf);
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().is(Kind::Closed)) << blocked.error().text();
  });
  // Gives the reader time to block inside read, the case this part is about.
  std::this_thread::sleep_for(50ms);
  ab.close();
  reader.join();
  EXPECT_FALSE(ab.write("x", 1));
}
