#include "core/kit/json.h"

#include <strings.h>

namespace tdx {

Result<Json> parseJson(std::string_view text) {
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return fail("invalid JSON");
  return j;
}

std::string dumpJson(const Json& j, int indent) {
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

const Json* jfind(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    const std::string& k = i.key();
    if (k.size() == key.size() && strncasecmp(k.data(), key.data(), k.size()) == 0) return &*i;
  }
  return nullptr;
}

std::string jstr(const Json& obj, std::string_view key) {
  const Json* v = jfind(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool jbool(const Json& obj, std::string_view key) {
  const Json* v = jfind(obj, key);
  return v && v->is_boolean() && v->get<bool>();
}

int64_t jint(const Json& obj, std::string_view key) {
  const Json* v = jfind(obj, key);
  if (!v) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned()) return int64_t(v->get<uint64_t>());
  if (v->is_number_float()) return int64_t(v->get<double>());
  return 0;
}

const Json& jobj(const Json& obj, std::string_view key) {
  static const Json empty = Json::object();
  const Json* v = jfind(obj, key);
  return v && v->is_object() ? *v : empty;
}

const Json& jarr(const Json& obj, std::string_view key) {
  static const Json empty = Json::array();
  const Json* v = jfind(obj, key);
  return v && v->is_array() ? *v : empty;
}

std::map<std::string, std::string> jstrings(const Json& obj) {
  std::map<std::string, std::string> out;
  if (!obj.is_object()) return out;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    out[it.key()] = it->is_string() ? it->get<std::string>() : std::string();
  return out;
}

}  // namespace tdx
