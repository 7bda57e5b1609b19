// JSON reading and writing in one way for the whole core.
// Reading: keys match without regard to case; a missing key or a value of
// the wrong type reads as empty. Writing: keys in the order they are put
// (callers put map keys sorted), empty optional fields left out, and invalid
// UTF-8 (file names can be any bytes) replaced instead of failing.
//
// Json keeps members in insertion order, which makes inserting and parsing a
// large object quadratic (each key is looked up linearly). Large documents
// with sorted keys (a folder's index) are therefore parsed into SortedJson
// and written with the streaming pieces; the read helpers take either.
#pragma once
#include <nlohmann/json.hpp>
#include <strings.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/kit/error.h"
#include "core/kit/json_fwd.h"

namespace tdx {

// Nesting deeper than this is refused while parsing. Nothing the system
// writes comes near it, and a tree much deeper would take a recursion per
// level to write or copy, so a small message from outside could end the
// process.
constexpr size_t kMaxJsonDepth = 64;

// Parses text, refusing nesting deeper than kMaxJsonDepth; never throws.
Result<Json> parseJson(std::string_view text);
Result<SortedJson> parseSortedJson(std::string_view text);

// The member named key (found as jfind finds it in obj) exactly as it stands
// in text, which obj was parsed from: a value passed on this way is never
// written again. None when obj has no such member.
std::optional<std::string_view> jrawMember(const Json& obj, std::string_view text, std::string_view key);
// Compact (indent < 0) or indented text; invalid UTF-8 becomes U+FFFD.
std::string dumpJson(const Json& j, int indent = -1);

// Streaming pieces of the same writer, for large documents of small records
// that would be slow to build as a tree first: a string value quoted and
// escaped exactly as dumpJson does, and an integer.
void appendJsonString(std::string& out, std::string_view s);
void appendJsonInt(std::string& out, int64_t v);

// The member named key (exact match first, else the first that matches
// without regard to ASCII case), or nullptr.
template <class J>
const J* jfind(const J& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    const std::string& k = i.key();
    if (k.size() == key.size() && strncasecmp(k.data(), key.data(), k.size()) == 0) return &*i;
  }
  return nullptr;
}

template <class J>
std::string jstr(const J& obj, std::string_view key) {
  const J* v = jfind(obj, key);
  return v && v->is_string() ? v->template get<std::string>() : std::string();
}

template <class J>
bool jbool(const J& obj, std::string_view key) {
  const J* v = jfind(obj, key);
  return v && v->is_boolean() && v->template get<bool>();
}

// A number of the JSON value itself (0 when it is none).
template <class J>
int64_t jnum(const J& v) {
  if (v.is_number_integer()) return v.template get<int64_t>();
  if (v.is_number_unsigned()) return int64_t(v.template get<uint64_t>());
  if (v.is_number_float()) {
    // Converting a double outside int64_t's range is undefined: saturate.
    const double d = v.template get<double>();
    if (!(d == d)) return 0;
    if (d >= 9223372036854775807.0) return INT64_MAX;
    if (d <= -9223372036854775808.0) return INT64_MIN;
    return int64_t(d);
  }
  return 0;
}

template <class J>
int64_t jint(const J& obj, std::string_view key) {
  const J* v = jfind(obj, key);
  return v ? jnum(*v) : 0;
}

// Object or array members; a missing or mistyped value gives an empty one.
template <class J>
const J& jobj(const J& obj, std::string_view key) {
  static const J empty = J::object();
  const J* v = jfind(obj, key);
  return v && v->is_object() ? *v : empty;
}

template <class J>
const J& jarr(const J& obj, std::string_view key) {
  static const J empty = J::array();
  const J* v = jfind(obj, key);
  return v && v->is_array() ? *v : empty;
}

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
