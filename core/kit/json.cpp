#include "core/kit/json.h"

namespace tdx {

Result<Json> parseJson(std::string_view text) {
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return fail("invalid JSON");
  return j;
}

Result<SortedJson> parseSortedJson(std::string_view text) {
  SortedJson j = SortedJson::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return fail("invalid JSON");
  return j;
}

std::string dumpJson(const Json& j, int indent) {
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

void appendMember(Json& obj, std::string key, Json value) {
  if (obj.is_null()) obj = Json::object();
  // The object is a vector of pairs underneath; its own insert would first
  // search every member for the key.
  auto& members = static_cast<Json::object_t::Container&>(obj.get_ref<Json::object_t&>());
  members.emplace_back(std::move(key), std::move(value));
}

std::map<std::string, std::string> jstrings(const Json& obj) {
  std::map<std::string, std::string> out;
  if (!obj.is_object()) return out;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    out[it.key()] = it->is_string() ? it->get<std::string>() : std::string();
  return out;
}

}  // namespace tdx
