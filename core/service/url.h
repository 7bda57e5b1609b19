// Web addresses as the service clients use them: a small parser for
// absolute URLs and the form encoding of query and body parameters.
// Pure functions, callable from any thread.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/kit/error.h"

namespace tdx {

struct Url {
  std::string scheme;  // lower case
  std::string host;    // without the brackets of an IPv6 literal
  int port = 0;        // 0: the scheme's default
  std::string path;    // as written, may be empty
  std::string query;   // without "?", as written

  // The port to dial: the given one, else 443 for https/wss and 80 otherwise.
  int portOrDefault() const;
  // "host" or "host:port" as a Host header names it ("[::1]:8080").
  std::string hostHeader() const;
  // path and query as the request line names them ("/" when empty).
  std::string target() const;
  std::string text() const;
};

// "scheme://host[:port][/path][?query][#fragment]"; anything else fails.
Result<Url> parseUrl(std::string_view s);

// Form encoding of one value: letters, digits and "-_.~" stay, a blank
// becomes "+", every other byte "%XX".
std::string formEscape(std::string_view s);
// Undoes formEscape (also "%xx" in lower case); a broken escape fails.
Result<std::string> formUnescape(std::string_view s);
// "k1=v1&k2=v2" in the given order.
std::string formEncode(const std::vector<std::pair<std::string, std::string>>& kv);
// The pairs of a query or form body, decoded, in order; broken pairs are skipped.
std::vector<std::pair<std::string, std::string>> formDecode(std::string_view s);
// The first value of key in a decoded list, or "".
std::string formValue(const std::vector<std::pair<std::string, std::string>>& kv, std::string_view key);

}  // namespace tdx
