// JSON reading and writing in one way for the whole core.
// Reading: keys match without regard to case; a missing key or a value of
// the wrong type reads as empty. Writing: keys in the order they are put
// (callers put map keys sorted), empty optional fields left out, and invalid
// UTF-8 (file names can be any bytes) replaced instead of failing.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/kit/error.h"

namespace tdx {

using Json = nlohmann::ordered_json;

// Parses text; never throws.
Result<Json> parseJson(std::string_view text);
// Compact (indent < 0) or indented text; invalid UTF-8 becomes U+FFFD.
std::string dumpJson(const Json& j, int indent = -1);

// The member named key (exact match first, else the first that matches
// without regard to ASCII case), or nullptr.
const Json* jfind(const Json& obj, std::string_view key);
std::string jstr(const Json& obj, std::string_view key);
bool jbool(const Json& obj, std::string_view key);
int64_t jint(const Json& obj, std::string_view key);
// Object or array members; a missing or mistyped value gives an empty one.
const Json& jobj(const Json& obj, std::string_view key);
const Json& jarr(const Json& obj, std::string_view key);
// A flat object of strings as a map (non-string values read as empty).
std::map<std::string, std::string> jstrings(const Json& obj);

// Omit-when-empty writers.
inline void putStr(Json& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}
inline void putBool(Json& o, const char* key, bool v) {
  if (v) o[key] = true;
}
inline void putInt(Json& o, const char* key, int64_t v) {
  if (v != 0) o[key] = v;
}

}  // namespace tdx
