// Wrapping of the device key seed in device.key. Two forms load: the plain
// form "plain1:" + standard base64 of the seed, and the keychain form
// "keychain1:" + the name of an item in the system key store that holds the
// seed. A new seed goes into the key store when one answers; otherwise (no
// store, or it refused the item) the plain form is written.
//
// On Linux the key store is the desktop's Secret Service over D-Bus.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "core/id/identity.h"
#include "core/kit/clock.h"
#include "core/kit/error.h"

namespace tdx {

// A system key store: items of one service, named by an account name.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // Whether a store answers now. Without one the plain form is used silently.
  virtual bool available() = 0;
  virtual Status put(const std::string& item, const Bytes& secret) = 0;
  // The item's bytes; an error whose text says why it is not readable.
  virtual Result<Bytes> get(const std::string& item) = 0;
};

// How long the Secret Service is given. A call may make the service prompt
// the user (to create or unlock a keyring), so the limit leaves a person
// time to answer; after it the call is cancelled (the service takes its
// prompt back) and the store counts as not answering.
struct KeyStoreSettings {
  Dur callLimit = 60s;   // one call, a prompt's answer included
  Dur dismissWait = 2s;  // after the limit, for the service to end the cancelled call
};

// The store used by the core: the Secret Service with the default limits.
KeyStore& keyStore();
// A Secret Service store with other limits (tests shrink them).
std::unique_ptr<KeyStore> secretServiceStore(KeyStoreSettings s);
// Tests put another store in place (nullptr: back to the Secret Service).
void setKeyStore(KeyStore* store);

// The Secret Service's item attributes and label for device keys.
inline constexpr const char* kKeyService = "app.tandrelle.vond.device-key";
inline constexpr const char* kKeyLabel = "Tandrelle device key";
// The most bytes an item may hold to be read as a device key.
inline constexpr size_t kKeyItemMax = 64;

std::string protectKey(const Bytes& seed);
Result<Bytes> unprotectKey(std::string_view text);

}  // namespace tdx
