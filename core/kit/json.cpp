#include "core/kit/json.h"

#include <charconv>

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

void appendJsonString(std::string& out, std::string_view s) {
  // Printable ASCII other than the two escaped characters comes out as it is;
  // anything else goes through the tree writer for the exact same escapes.
  bool plain = true;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7F || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (!plain) {
    out += dumpJson(Json(std::string(s)));
    return;
  }
  out += '"';
  out.append(s);
  out += '"';
}

void appendJsonInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

std::map<std::string, std::string> jstrings(const Json& obj) {
  std::map<std::string, std::string> out;
  if (!obj.is_object()) return out;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    out[it.key()] = it->is_string() ? it->get<std::string>() : std::string();
  return out;
}

}  // namespace tdx
