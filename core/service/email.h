// E-mail sign-in's pure pieces: the normalised address and the password
// verifier that travels instead of the password. Callable from any thread.
#pragma once
#include <string>
#include <string_view>

#include "core/kit/error.h"

namespace tdx {

// White space removed from both ends, then lower case (Unicode mapping).
std::string NormaliseEmail(std::string_view address);
// Argon2id (3 passes, 64 MiB, 4 lanes, 32 bytes) of the password's bytes as
// given, salted with the first 16 bytes of SHA-256("tdx-pw-v1|" + the
// normalised address); URL-safe base64 without fill (43 characters).
Result<std::string> passwordVerifier(std::string_view address, std::string_view password);

}  // namespace tdx
