/*
 * Splits absolute URLs into their parts, puts the parts back together for dialing and request
 * lines, and encodes and decodes form parameters. parseUrl leaves path and query escaped as
 * written; formDecode later undoes the escapes of a query's pairs, and formValue searches that
 * decoded list. A bad URL or escape comes back as a failed Result, while formDecode drops just the
 * pair concerned. The functions keep no state between calls.
 */
#include "core/service/url.h"

#include <cctype>
#include <charconv>

namespace tdx {

int Url::portOrDefault() const {
  if (port) return port;
  return scheme == "https" || scheme == "wss" ? 443 : 80;
}

std::string Url::hostHeader() const {
  // parseUrl strips the brackets, so a colon inside host is what marks an IPv6 literal. Without
  // them the address could not be told from the port.
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port) h += ":" + std::to_string(port);
  return h;
}

std::string Url::target() const {
  std::string t = path.empty() ? "/" : path;
  if (!query.empty()) t += "?" + query;
  return t;
}

std::string Url::text() const {
  // Unlike target(), an empty path stays empty here. A fragment does not come back, because
  // parseUrl drops it.
  std::string t = scheme + "://" + hostHeader() + path;
  if (!query.empty()) t += "?" + query;
  return t;
}

Result<Url> parseUrl(std::string_view s) {
  auto bad = [&](const char* why) { return fail("parse \"" + std::string(s) + "\": " + why); };
  size_t sep = s.find("://");
  if (sep == std::string_view::npos || sep == 0) return bad("missing protocol scheme");
  Url u;
  for (char c : s.substr(0, sep)) {
    // The cast matters: isalnum is undefined for a negative char, which a non-ASCII byte can be.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return bad("invalid scheme");
    u.scheme += char(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string_view rest = s.substr(sep + 3);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t end = rest.find_first_of("/?");
  std::string_view auth = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (auth.find('@') != std::string_view::npos) return bad("user information is not supported");
  std::string_view portText;
  if (!auth.empty() && auth.front() == '[') {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in host");
    u.host = std::string(auth.substr(1, close - 1));
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("invalid port");
      portText = after.substr(1);
    }
  } else {
    // Without a colon, npos makes substr take the whole authority as the host.
    size_t colon = auth.rfind(':');
    u.host = std::string(auth.substr(0, colon));
    if (colon != std::string_view::npos) portText = auth.substr(colon + 1);
  }
  if (u.host.empty()) return bad("missing host");
  for (char c : u.host)
    if (static_cast<unsigned char>(c) <= ' ' || c == '%' || c == '\\') return bad("invalid host");
  if (!portText.empty()) {
    int p = 0;
    auto [ptr, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), p);
    // from_chars stops at the first character it cannot use, so the pointer test is what rejects
    // "80a".
    if (ec != std::errc() || ptr != portText.data() + portText.size() || p <= 0 || p > 65535)
      return bad("invalid port");
    u.port = p;
  }
  size_t q = rest.find('?');
  u.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) u.query = std::string(rest.substr(q + 1));
  for (char c : u.path)
    if (static_cast<unsigned char>(c) <= ' ') return bad("invalid character in path");
  return u;
}

std::string formEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High half first: "/" is 0x2F, giving 2 and 15, so "%2F".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Result<std::string> formUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size()) return fail("invalid URL escape");
      int v = 0;
      auto [p, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      // The end pointer must have passed both characters; "%4G" stops after the 4 and fails.
      if (ec != std::errc() || p != s.data() + i + 3) return fail("invalid URL escape");
      out += char(v);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string formEncode(const std::vector<std::pair<std::string, std::string>>& kv) {
  std::string out;
  for (const auto& [k, v] : kv) {
    // Once a pair is written, out holds at least its "=", so the separator is right even after an
    // empty key.
    if (!out.empty()) out += '&';
    out += formEscape(k);
    out += '=';
    out += formEscape(v);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> formDecode(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!s.empty()) {
    size_t amp = s.find('&');
    std::string_view part = s.substr(0, amp);
    s = amp == std::string_view::npos ? std::string_view() : s.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    auto k = formUnescape(part.substr(0, eq));
    // Only the first "=" splits: "a=b=c" gives "a" and "b=c", and a bare "a" gets an empty value.
    auto v = formUnescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (k && v) out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

std::string formValue(const std::vector<std::pair<std::string, std::string>>& kv, std::string_view key) {
  for (const auto& [k, v] : kv)
    if (k == key) return v;
  return {};
}

}  // namespace tdx
