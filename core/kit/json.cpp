#include "core/kit/json.h"

#include <algorithm>
#include <charconv>

namespace tdx {

namespace {

// The library's own tree builder, stopped at the first container that would
// nest deeper than kMaxJsonDepth. The parser itself needs no recursion; the
// limit keeps the tree it hands on shallow enough for everything after it.
template <class J>
class ShallowBuilder : public nlohmann::detail::json_sax_dom_parser<J> {
  using Base = nlohmann::detail::json_sax_dom_parser<J>;

 public:
  explicit ShallowBuilder(J& root) : Base(root, /*allow_exceptions=*/false) {}
  bool start_object(std::size_t n) { return enter() && Base::start_object(n); }
  bool start_array(std::size_t n) { return enter() && Base::start_array(n); }
  bool end_object() { return --depth_, Base::end_object(); }
  bool end_array() { return --depth_, Base::end_array(); }
  bool tooDeep = false;

 private:
  bool enter() {
    if (++depth_ <= kMaxJsonDepth) return true;
    tooDeep = true;
    return false;
  }
  size_t depth_ = 0;
};

template <class J>
Result<J> parseShallow(std::string_view text) {
  J j;
  ShallowBuilder<J> b(j);
  const bool ok = J::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json, true);
  if (b.tooDeep) return fail("invalid JSON: nested more than " + std::to_string(kMaxJsonDepth) + " levels deep");
  if (!ok || b.is_errored()) return fail("invalid JSON");
  return j;
}

size_t skipSpace(std::string_view t, size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  return i;
}

// Just past the string that opens at t[i], or npos when it never closes.
size_t skipString(std::string_view t, size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') ++i;
    else if (t[i] == '"') return i + 1;
  }
  return std::string_view::npos;
}

// Just past the value that starts at t[i]; counts brackets outside strings
// rather than descending, however deep the value is.
size_t skipValue(std::string_view t, size_t i) {
  if (i >= t.size()) return t.size();
  if (t[i] == '"') return std::min(skipString(t, i), t.size());
  if (t[i] != '{' && t[i] != '[') {
    while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && skipSpace(t, i) == i) ++i;
    return i;
  }
  size_t depth = 0;
  while (i < t.size()) {
    char c = t[i];
    if (c == '"') {
      i = std::min(skipString(t, i), t.size());
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    else if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    ++i;
  }
  return t.size();
}

}  // namespace

Result<Json> parseJson(std::string_view text) { return parseShallow<Json>(text); }

Result<SortedJson> parseSortedJson(std::string_view text) { return parseShallow<SortedJson>(text); }

std::optional<std::string_view> jrawMember(const Json& obj, std::string_view text, std::string_view key) {
  const Json* v = jfind(obj, key);
  if (!v) return std::nullopt;
  std::string name;  // the member's own spelling of the key
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (&*it == v) name = it.key();
  // A key written twice holds its last value, so the last match counts.
  std::optional<std::string_view> found;
  size_t i = skipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  i = skipSpace(text, i + 1);
  while (i < text.size() && text[i] == '"') {
    const size_t keyEnd = skipString(text, i);
    if (keyEnd == std::string_view::npos) break;
    std::string_view raw = text.substr(i + 1, keyEnd - i - 2);
    bool match = raw == name;
    if (!match && raw.find('\\') != std::string_view::npos)
      if (auto k = parseJson(text.substr(i, keyEnd - i)); k && k->is_string()) match = k->get_ref<const std::string&>() == name;
    i = skipSpace(text, keyEnd);
    if (i >= text.size() || text[i] != ':') break;
    i = skipSpace(text, i + 1);
    const size_t end = skipValue(text, i);
    if (match) found = text.substr(i, end - i);
    i = skipSpace(text, end);
    if (i < text.size() && text[i] == ',') i = skipSpace(text, i + 1);
  }
  return found;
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
