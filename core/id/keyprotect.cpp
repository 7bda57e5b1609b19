#include "core/id/keyprotect.h"

#include <gnutls/crypto.h>

#include "core/id/encoding.h"
#include "core/kit/log.h"

namespace tdx {

namespace {

constexpr std::string_view kPlain = "plain1:";
constexpr std::string_view kKeychain = "keychain1:";

// Linux has no system key store the core may use: the device key lives in
// device.key in the plain form.
class NoKeyStore : public KeyStore {
 public:
  bool available() const override { return false; }
  Status put(const std::string&, const Bytes&) override { return fail("no keychain on this system"); }
  Result<Bytes> get(const std::string&) override {
    return fail("keychain item not readable (no keychain on this system)");
  }
};

std::string plainForm(const Bytes& seed) { return std::string(kPlain) + base64Encode(seed); }

}  // namespace

KeyStore& keyStore() {
  static NoKeyStore store;
  return store;
}

std::string protectKey(const Bytes& seed) {
  KeyStore& store = keyStore();
  if (!store.available()) return plainForm(seed);
  uint8_t r[12];
  if (gnutls_rnd(GNUTLS_RND_NONCE, r, sizeof r) != 0) return plainForm(seed);
  std::string item = "device-" + hexEncode(r);
  if (auto put = store.put(item, seed); !put) {
    logLine("keychain: adding the item failed ({}); keeping the device key in a file", put.error().text());
    return plainForm(seed);
  }
  return std::string(kKeychain) + item;
}

Result<Bytes> unprotectKey(std::string_view text) {
  if (text.starts_with(kPlain)) return base64Decode(text.substr(kPlain.size()));
  if (text.starts_with(kKeychain)) return keyStore().get(std::string(text.substr(kKeychain.size())));
  return fail("unknown key format");
}

}  // namespace tdx
