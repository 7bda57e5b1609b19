// The account server's client: its base address, the one call that every
// request goes through, the join at the rendezvous service and the renewal
// of the account token by a challenge signed with the device key. The
// facade owns the token cache and the sign-in state and calls these.
// Pure functions over the network, callable from any thread.
#pragma once
#include <string>
#include <vector>

#include "core/id/config.h"
#include "core/id/identity.h"
#include "core/kit/context.h"
#include "core/kit/error.h"
#include "core/kit/json_fwd.h"

namespace tdx {

// The built-in addresses of the account servers.
extern const char* const kProductionAccountBase;
extern const char* const kStagingAccountBase;

// TDX_ACCOUNT without its trailing "/" when set, else the staging server when
// the service base contains "staging", else the production server.
std::string accountBase(const std::string& serviceBase);

// The account server's answer.
struct AccountAnswer {
  std::string token;
  std::string account;
  std::string device;
  std::string challenge;
  std::string error;
  std::string raw;  // the body as received, for callers that read further keys
};

// "No connection. Try again when you're online." (Kind::Connection)
const Error& errNoConnection();
// A refusal of the account server: its text, Kind::Refused. Its word for a
// device signed out there, "signed out", is told apart here and nowhere else:
// it reads as Kind::Removed, this device being off the account as after a
// removal by the service.
Error serviceError(const std::string& text);

// One request to base + path. An empty token sends no "Authorization". Any
// transport failure gives errNoConnection; a status other than 200 a
// serviceError with the answer's error or the status line.
Result<AccountAnswer> accountCall(const Context& ctx, const std::string& base, const std::string& method,
                                  const std::string& path, const Json* body, const std::string& token);

// The rendezvous service's answer to the join.
struct RegisterResult {
  std::string account;
  std::string device;
  std::vector<tdx::Device> devices;
};

// POST serviceBase + "/v1/join" with the account token and this device.
Result<RegisterResult> joinRequest(const Context& ctx, const std::string& serviceBase, const std::string& token,
                                   const Identity& id, const std::string& name, const std::string& platform);

// A fresh account token: a challenge from the account server, signed with
// the device key ("umbrek-renew|" and the challenge), traded for the token.
Result<std::string> renewAccountToken(const Context& ctx, const std::string& base, const Identity& id);

// URL-safe base64 without fill of SHA-256 of the 32 key bytes (43 characters).
std::string DeviceNonce(const uint8_t pub[32]);
// The signed-in body's common keys: app, pub, name, platform (in that order
// around the caller's keys, as each request lists them).
std::string pubText(const Identity& id);

}  // namespace tdx
