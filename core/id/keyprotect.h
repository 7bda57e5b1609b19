// Wrapping of the device key seed in device.key. The plain form is
// "plain1:" + standard base64 of the seed. The keychain form names an item of
// the system key store; this platform has no key store, so KeyStore reports
// none and protectKey always writes the plain form.
#pragma once
#include <optional>
#include <string>

#include "core/id/identity.h"
#include "core/kit/error.h"

namespace tdx {

// The seam where a system key store plugs in.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  virtual bool available() const = 0;
  virtual Status put(const std::string& item, const Bytes& secret) = 0;
  virtual Result<Bytes> get(const std::string& item) = 0;
};

// The store used by the core; on Linux one that has no keychain.
KeyStore& keyStore();

std::string protectKey(const Bytes& seed);
Result<Bytes> unprotectKey(std::string_view text);

}  // namespace tdx
