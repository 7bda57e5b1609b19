#include "core/id/keyprotect.h"

#include <gnutls/crypto.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>

#include "core/id/encoding.h"
#include "core/kit/log.h"

namespace tdx {

namespace {

constexpr std::string_view kPlain = "plain1:";
constexpr std::string_view kKeychain = "keychain1:";

const SecretSchema* schema() {
  static const SecretSchema s = {kKeyService,
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

std::string takeError(GError* err) {
  std::string text = err && err->message ? err->message : "unknown error";
  if (err) g_error_free(err);
  return text;
}

// Whether this process has a D-Bus session bus at all. Asked first so that a
// machine without one never makes the library try to start a bus.
bool sessionBus() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (addr && *addr) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  struct stat st{};
  return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The desktop's Secret Service (gnome-keyring, KWallet and the like).
class SecretServiceStore : public KeyStore {
 public:
  bool available() override {
    if (!sessionBus()) return false;
    GError* err = nullptr;
    SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
    if (!svc) {
      debugf("keychain: no Secret Service: {}", takeError(err));
      return false;
    }
    g_object_unref(svc);
    return true;
  }

  Status put(const std::string& item, const Bytes& secret) override {
    GError* err = nullptr;
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(secret.data()), gssize(secret.size()),
                                          "application/octet-stream");
    gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, kKeyLabel, value, nullptr,
                                                    &err, "service", kKeyService, "account", item.c_str(), nullptr);
    secret_value_unref(value);
    if (!ok) return fail(takeError(err));
    return {};
  }

  Result<Bytes> get(const std::string& item) override {
    if (!sessionBus()) return fail("keychain item not readable (no Secret Service answers)");
    GError* err = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &err, "service", kKeyService,
                                                            "account", item.c_str(), nullptr);
    if (!value) {
      if (err) return fail("keychain item not readable (" + takeError(err) + ")");
      return fail("keychain item not readable (no such item)");
    }
    gsize len = 0;
    const gchar* data = secret_value_get(value, &len);
    Result<Bytes> out = len > kKeyItemMax
                            ? Result<Bytes>(fail("keychain item not readable (it holds more than 64 bytes)"))
                            : Result<Bytes>(Bytes(reinterpret_cast<const uint8_t*>(data),
                                                  reinterpret_cast<const uint8_t*>(data) + len));
    secret_value_unref(value);
    return out;
  }
};

std::atomic<KeyStore*> replaced{nullptr};

std::string plainForm(const Bytes& seed) { return std::string(kPlain) + base64Encode(seed); }

}  // namespace

KeyStore& keyStore() {
  static SecretServiceStore store;
  KeyStore* r = replaced.load();
  return r ? *r : store;
}

void setKeyStore(KeyStore* store) { replaced.store(store); }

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
