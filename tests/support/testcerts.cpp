/*
 * Makes X.509 certificates with GnuTLS: a self-signed authority when a TestCa is constructed, then
 * server certificates signed with that authority's key. Both kinds start as a Crt with name,
 * serial, dates and public key set; the TestCa constructor and issue add the extensions that tell
 * an authority from a server, sign last and export PEM text. A GnuTLS error in these steps goes
 * through check and surfaces as an exception.
 */
#include "tests/support/testcerts.h"

#include <arpa/inet.h>
#include <gnutls/x509.h>

#include <ctime>
#include <stdexcept>

namespace tdx::test {

namespace {

void check(int rc, const char* what) {
  if (rc < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rc));
}

struct Key {
  gnutls_x509_privkey_t k = nullptr;
  Key() {
    check(gnutls_x509_privkey_init(&k), "key");
    check(gnutls_x509_privkey_generate(k, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
          "key");
  }
  ~Key() { gnutls_x509_privkey_deinit(k); }
};

struct Crt {
  gnutls_x509_crt_t c = nullptr;
  Crt(const std::string& cn, gnutls_x509_privkey_t key, unsigned serial) {
    check(gnutls_x509_crt_init(&c), "certificate");
    time_t now = std::time(nullptr);
    // Two bytes, high one first: serial 101 goes in as hex 00 65.
    uint8_t sn[2] = {uint8_t(serial >> 8), uint8_t(serial)};
    check(gnutls_x509_crt_set_version(c, 3), "version");
    check(gnutls_x509_crt_set_serial(c, sn, sizeof sn), "serial");
    check(gnutls_x509_crt_set_dn_by_oid(c, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(), unsigned(cn.size())), "name");
    // Starting an hour back keeps the certificate valid for a peer whose clock runs somewhat
    // behind.
    check(gnutls_x509_crt_set_activation_time(c, now - 3600), "activation");
    check(gnutls_x509_crt_set_expiration_time(c, now + 86400), "expiration");
    check(gnutls_x509_crt_set_key(c, key), "key");
  }
  ~Crt() { gnutls_x509_crt_deinit(c); }
};

std::string keyId(gnutls_x509_crt_t c, std::string* out) {
  unsigned char id[64];
  size_t n = sizeof id;
  check(gnutls_x509_crt_get_key_id(c, 0, id, &n), "key id");
  out->assign(reinterpret_cast<char*>(id), n);
  return *out;
}

std::string pem(gnutls_x509_crt_t c) {
  gnutls_datum_t d{};
  check(gnutls_x509_crt_export2(c, GNUTLS_X509_FMT_PEM, &d), "export");
  std::string s(reinterpret_cast<char*>(d.data), d.size);
  gnutls_free(d.data);
  return s;
}

std::string pem(gnutls_x509_privkey_t k) {
  gnutls_datum_t d{};
  check(gnutls_x509_privkey_export2(k, GNUTLS_X509_FMT_PEM, &d), "export");
  std::string s(reinterpret_cast<char*>(d.data), d.size);
  gnutls_free(d.data);
  return s;
}

}  // namespace

struct TestCa::Impl {
  // Must stay ahead of crt: members are built in this order, and crt's constructor takes key.k.
  Key key;
  Crt crt;
  std::string id;
  explicit Impl(const std::string& name) : crt(name, key.k, 1) {}
};

TestCa::TestCa(const std::string& name) : impl_(std::make_unique<Impl>(name)) {
  gnutls_x509_crt_t c = impl_->crt.c;
  check(gnutls_x509_crt_set_basic_constraints(c, 1, -1), "constraints");
  check(gnutls_x509_crt_set_key_usage(c, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN), "usage");
  // Also kept in impl_, so that issue can name the same bytes as the authority key id.
  std::string id = keyId(c, &impl_->id);
  check(gnutls_x509_crt_set_subject_key_id(c, id.data(), id.size()), "key id");
  // Issuer and subject are the same certificate here. The signature covers the fields as they
  // stand, so every setter has to come before it.
  check(gnutls_x509_crt_sign2(c, c, impl_->key.k, GNUTLS_DIG_SHA256, 0), "sign");
  pem_ = pem(c);
}

TestCa::~TestCa() = default;

IssuedCert TestCa::issue(const std::string& host) const {
  // One counter for all TestCa objects: the first certificate issued gets 101, apart from the
  // authority's own 1.
  static unsigned serial = 100;
  Key key;
  Crt crt(host, key.k, ++serial);
  gnutls_x509_crt_t c = crt.c;
  check(gnutls_x509_crt_set_basic_constraints(c, 0, -1), "constraints");
  check(gnutls_x509_crt_set_key_usage(c, GNUTLS_KEY_DIGITAL_SIGNATURE), "usage");
  check(gnutls_x509_crt_set_key_purpose_oid(c, GNUTLS_KP_TLS_WWW_SERVER, 0), "purpose");
  in6_addr a6{};
  in_addr a4{};
  if (::inet_pton(AF_INET, host.c_str(), &a4) == 1)
    check(gnutls_x509_crt_set_subject_alt_name(c, GNUTLS_SAN_IPADDRESS, &a4, sizeof a4, GNUTLS_FSAN_SET), "name");
  else if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1)
    check(gnutls_x509_crt_set_subject_alt_name(c, GNUTLS_SAN_IPADDRESS, &a6, sizeof a6, GNUTLS_FSAN_SET), "name");
  else
    check(gnutls_x509_crt_set_subject_alt_name(c, GNUTLS_SAN_DNSNAME, host.data(), unsigned(host.size()),
                                               GNUTLS_FSAN_SET),
          "name");
  check(gnutls_x509_crt_set_authority_key_id(c, impl_->id.data(), impl_->id.size()), "authority");
  check(gnutls_x509_crt_sign2(c, impl_->crt.c, impl_->key.k, GNUTLS_DIG_SHA256, 0), "sign");
  return {pem(c), pem(key.k)};
}

}  // namespace tdx::test
