// The application's only way into the core: open, close, wait and call,
// over the five C functions of the core library. No state of its own; every
// operation blocks the calling thread until the core answers, and any thread
// but the interface's may call (the pump thread alone waits).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace tdx::app {

// One finished sentence for the user, from the core or from the client.
struct CoreError {
  std::string message;
};

template <class T>
using CoreResult = std::expected<T, CoreError>;

using Params = std::map<std::string, std::string>;
using JsonValue = nlohmann::json;

// A reply value that failed its record's rules; caught by Core::call and
// turned into a CoreError, never seen outside decoding.
struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The result of every request whose reply carries no value.
struct Nothing {
  static Nothing decode(const JsonValue&) { return {}; }
};

// Renames every object key from snake case to camel case, recursively:
// "signed_in" -> "signedIn"; leading and trailing underscores stay.
std::string camelKey(std::string_view key);
JsonValue camelKeys(const JsonValue& value);
// Reads JSON text with every object key renamed so, in one pass; nullopt
// when the text is not JSON.
std::optional<JsonValue> parseCamel(std::string_view text);

namespace Core {

// The open options as sent: "service" when given and not empty, "no_listen"
// when TDX_NO_LISTEN is exactly "1", the version and the system.
CoreResult<std::string> openOptions(const std::optional<std::string>& service);

// From this call on, open, wait and every request made on the calling
// thread end the program with a message: the interface thread never waits on
// the core. The application's tests arm it on their main thread, and the
// program arms it when TDX_CHECK_INTERFACE_THREAD is "1". Closing stays
// allowed: the program waits for the core's end as it quits.
void forbidWaitsOnThisThread();

CoreResult<void> open(const std::string& dataDir, const std::optional<std::string>& service);
void close();
bool wait(int32_t ms);

// Sends one request and reads its envelope. Gives the result with camel-case
// keys (null when absent) or the core's error.
CoreResult<JsonValue> callJson(std::string_view method, const Params& params);
// The two halves of callJson: the reply's text as the core gave it, and
// that text read.
CoreResult<std::string> callText(std::string_view method, const Params& params = {});
CoreResult<JsonValue> readReply(std::string_view method, const std::string& text);

// A reply's text read into its record.
template <class T>
CoreResult<T> decodeReply(std::string_view method, const std::string& text) {
  auto r = readReply(method, text);
  if (!r) return std::unexpected(r.error());
  if (r->is_null()) {
    if constexpr (std::is_same_v<T, Nothing>) return Nothing{};
    return std::unexpected(CoreError{"Unexpected reply to " + std::string(method) + "."});
  }
  try {
    return T::decode(*r);
  } catch (const DecodeError& e) {
    return std::unexpected(CoreError{e.what()});
  }
}

template <class T>
CoreResult<T> call(std::string_view method, const Params& params = {}) {
  auto text = callText(method, params);
  if (!text) return std::unexpected(text.error());
  return decodeReply<T>(method, *text);
}

// A request whose result is not read: success or the error.
inline CoreResult<void> send(std::string_view method, const Params& params = {}) {
  auto r = call<Nothing>(method, params);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace Core

// The application's version and system, as sent to the core at open.
std::string appVersion();
inline constexpr const char* kAppSystem = "linux";

}  // namespace tdx::app
