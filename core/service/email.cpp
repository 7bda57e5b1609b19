#include "core/service/email.h"

#include <argon2.h>
#include <nettle/sha2.h>
#include <unicode/uchar.h>

#include <cstdint>

#include "core/id/encoding.h"
#include "core/kit/utf8.h"

namespace tdx {

std::string NormaliseEmail(std::string_view address) {
  std::string t = trimSpace(address);
  std::string out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size();) appendRune(out, char32_t(u_tolower(UChar32(nextRune(t, i)))));
  return out;
}

Result<std::string> passwordVerifier(std::string_view address, std::string_view password) {
  std::string label = "tdx-pw-v1|" + NormaliseEmail(address);
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, label.size(), reinterpret_cast<const uint8_t*>(label.data()));
  sha256_digest(&ctx, sizeof digest, digest);
  uint8_t out[32];
  // Only the first 16 digest bytes serve as the salt. Passes, memory, lanes, salt and length all
  // shape the result, so changing one changes every verifier.
  int rc = argon2id_hash_raw(3, 65536, 4, password.data(), password.size(), digest, 16, out, sizeof out);
  // The fixed parameters are valid; only memory exhaustion can fail here.
  if (rc != ARGON2_OK) return fail(std::string("password verifier: ") + argon2_error_message(rc));
  return base64UrlEncode(std::span<const uint8_t>(out, sizeof out));
}

}  // namespace tdx
