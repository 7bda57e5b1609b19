#include "core/id/keyprotect.h"

#include <gnutls/crypto.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>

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

// One asynchronous libsecret call run on a main context of its own, so that
// waiting for it can end: start begins the call with the cancellable and the
// completion callback. Gives the call's result, or nullptr when it did not
// end within the limit (*late is set then, also when the cancelled call
// ended within dismissWait). A call given up for good is left to a context
// that nobody runs: its few bytes are the price of never hanging the open.
struct Call {
  GMainContext* ctx = g_main_context_new();
  GCancellable* cancel = g_cancellable_new();
  GAsyncResult* result = nullptr;
  void free() {
    g_object_unref(cancel);
    g_main_context_unref(ctx);
    delete this;
  }
};

// Runs ctx until the call ended or limit passed; true when it ended.
bool runFor(Call& c, Dur limit) {
  if (c.result) return true;
  bool timedOut = false;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  GSource* timer = g_timeout_source_new(guint(std::clamp<int64_t>(ms, 0, G_MAXUINT)));
  g_source_set_callback(
      timer,
      [](gpointer p) -> gboolean {
        *static_cast<bool*>(p) = true;
        return G_SOURCE_REMOVE;
      },
      &timedOut, nullptr);
  g_source_attach(timer, c.ctx);
  while (!c.result && !timedOut) g_main_context_iteration(c.ctx, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  return c.result != nullptr;
}

using StartCall = std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>;

GAsyncResult* boundedCall(const KeyStoreSettings& set, const StartCall& start, bool* late) {
  auto* c = new Call;
  g_main_context_push_thread_default(c->ctx);
  start(
      c->cancel,
      [](GObject*, GAsyncResult* res, gpointer ud) {
        static_cast<Call*>(ud)->result = G_ASYNC_RESULT(g_object_ref(res));
      },
      c);
  *late = !runFor(*c, set.callLimit);
  if (*late) {
    g_cancellable_cancel(c->cancel);
    runFor(*c, set.dismissWait);
  }
  GAsyncResult* res = c->result;
  if (res) {
    // Lets the call's last sources run, as libsecret's own waits do.
    while (g_main_context_iteration(c->ctx, FALSE)) {
    }
  }
  g_main_context_pop_thread_default(c->ctx);
  if (res) c->free();
  return res;
}

constexpr const char* kNoAnswer = "the keyring did not answer in time";

// The desktop's Secret Service (gnome-keyring, KWallet and the like). Every
// call is bounded by the settings.
class SecretServiceStore : public KeyStore {
 public:
  explicit SecretServiceStore(KeyStoreSettings s) : set_(s) {}

  bool available() override {
    if (!sessionBus()) return false;
    bool late = false;
    GAsyncResult* res = boundedCall(
        set_, [](GCancellable* c, GAsyncReadyCallback cb, gpointer ud) {
          secret_service_get(SECRET_SERVICE_OPEN_SESSION, c, cb, ud);
        },
        &late);
    if (!res || late) {
      if (res) g_object_unref(res);
      debugf("keychain: no Secret Service: {}", kNoAnswer);
      return false;
    }
    GError* err = nullptr;
    SecretService* svc = secret_service_get_finish(res, &err);
    g_object_unref(res);
    if (!svc) {
      debugf("keychain: no Secret Service: {}", takeError(err));
      return false;
    }
    g_object_unref(svc);
    return true;
  }

  Status put(const std::string& item, const Bytes& secret) override {
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(secret.data()), gssize(secret.size()),
                                          "application/octet-stream");
    bool late = false;
    GAsyncResult* res = boundedCall(
        set_, [&](GCancellable* c, GAsyncReadyCallback cb, gpointer ud) {
          secret_password_store_binary(schema(), SECRET_COLLECTION_DEFAULT, kKeyLabel, value, c, cb, ud, "service",
                                       kKeyService, "account", item.c_str(), nullptr);
        },
        &late);
    secret_value_unref(value);
    if (!res) return fail(kNoAnswer);
    GError* err = nullptr;
    gboolean ok = secret_password_store_finish(res, &err);
    g_object_unref(res);
    if (late) {
      if (err) g_error_free(err);
      return fail(kNoAnswer);
    }
    if (!ok) return fail(takeError(err));
    return {};
  }

  Result<Bytes> get(const std::string& item) override {
    if (!sessionBus()) return fail("keychain item not readable (no Secret Service answers)");
    bool late = false;
    GAsyncResult* res = boundedCall(
        set_, [&](GCancellable* c, GAsyncReadyCallback cb, gpointer ud) {
          secret_password_lookup(schema(), c, cb, ud, "service", kKeyService, "account", item.c_str(), nullptr);
        },
        &late);
    if (!res) return fail(std::string("keychain item not readable (") + kNoAnswer + ")");
    GError* err = nullptr;
    SecretValue* value = secret_password_lookup_binary_finish(res, &err);
    g_object_unref(res);
    if (late) {
      if (err) g_error_free(err);
      if (value) secret_value_unref(value);
      return fail(std::string("keychain item not readable (") + kNoAnswer + ")");
    }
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

 private:
  const KeyStoreSettings set_;
};

std::atomic<KeyStore*> replaced{nullptr};

std::string plainForm(const Bytes& seed) { return std::string(kPlain) + base64Encode(seed); }

}  // namespace

KeyStore& keyStore() {
  static SecretServiceStore store{KeyStoreSettings{}};
  KeyStore* r = replaced.load();
  return r ? *r : store;
}

void setKeyStore(KeyStore* store) { replaced.store(store); }

std::unique_ptr<KeyStore> secretServiceStore(KeyStoreSettings s) { return std::make_unique<SecretServiceStore>(s); }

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
