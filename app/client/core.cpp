/*
 * Carries requests to the C library and brings replies back as JSON values or a CoreError.
 * callText checks the thread, writes the parameters as JSON and copies the reply's text; readReply
 * takes the envelope apart, and callJson joins the two. open reads its reply by itself, since null
 * there means success. The one piece of state is the id of a thread that may not wait; open, wait
 * and callText abort on it.
 */
#include "app/client/core.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "cabi/tdx.h"

#ifndef TDX_APP_VERSION
#define TDX_APP_VERSION "?"
#endif

namespace tdx::app {

namespace {

// Rebuilds each character's number, with n the count of bytes after the lead byte: E2 82 AC has n
// = 2 and grows from 0x2 to 0x82 to 0x20AC. A sequence cut short by the end of the text is
// refused; an empty text passes.
bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c >> 5) == 0x6) {
      n = 1, cp = c & 0x1F;
    } else if ((c >> 4) == 0xE) {
      n = 2, cp = c & 0x0F;
    } else if ((c >> 3) == 0x1E) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      unsigned char cc = s[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Indexed by n, so entry 0 is never read. The minimum refuses forms longer than needed: C0 80
    // gives 0, below 0x80.
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// Builds the value of a reply with every object key in camel case.
class CamelReader : public nlohmann::detail::json_sax_dom_parser<JsonValue> {
 public:
  explicit CamelReader(JsonValue& out) : json_sax_dom_parser(out, false) {}
  bool key(std::string& k) {
    // The base makes the slot for the coming value under this key. Two keys that turn out the same
    // share a slot, and the later value wins.
    std::string camel = camelKey(k);
    return json_sax_dom_parser::key(camel);
  }
};

// Takes the core's text, frees it at once and keeps the copy.
std::string takeText(char* text) {
  std::string copy(text);
  tdx_free(text);
  return copy;
}

// No parameters give {}. The UTF-8 test must come before dump, which throws on such text instead
// of giving a CoreError.
CoreResult<std::string> writeParams(std::string_view method, const Params& params) {
  JsonValue j = JsonValue::object();
  for (const auto& [k, v] : params) {
    // A request must never go out with its parameters silently dropped.
    if (!validUtf8(k) || !validUtf8(v))
      return std::unexpected(CoreError{"The request " + std::string(method) +
                                       " could not be sent: a value is not valid text."});
    j[k] = v;
  }
  return j.dump();
}

}  // namespace

// The first word keeps its letters and later ones are recased, so "port_MAP" becomes "portMap". A
// key already in camel case is a single word and stays unchanged.
std::string camelKey(std::string_view key) {
  size_t first = key.find_first_not_of('_');
  if (first == std::string_view::npos) return std::string(key);
  size_t last = key.find_last_not_of('_');
  std::string out(key.substr(0, first));
  bool firstWord = true;
  size_t at = first;
  while (at <= last) {
    size_t end = key.find('_', at);
    // Ends the last word before the trailing underscores, which are added after the loop. In
    // "_port_map_" last is 8 and the next underscore is at 9, so the word is "map" and the result
    // "_portMap_".
    if (end == std::string_view::npos || end > last) end = last + 1;
    std::string_view word = key.substr(at, end - at);
    if (!word.empty()) {
      if (firstWord) {
        out += word;
      } else {
        // The cast is needed because toupper and tolower are undefined for most negative values,
        // which a plain char can hold.
        out += char(std::toupper(static_cast<unsigned char>(word[0])));
        for (char c : word.substr(1)) out += char(std::tolower(static_cast<unsigned char>(c)));
      }
      firstWord = false;
    }
    at = end + 1;
  }
  out += key.substr(last + 1);
  return out;
}

std::optional<JsonValue> parseCamel(std::string_view text) {
  JsonValue j;
  CamelReader reader(j);
  if (!JsonValue::sax_parse(text, &reader) || reader.is_errored()) return std::nullopt;
  return j;
}

JsonValue camelKeys(const JsonValue& value) {
  if (value.is_array()) {
    JsonValue out = JsonValue::array();
    for (const auto& v : value) out.push_back(camelKeys(v));
    return out;
  }
  if (!value.is_object()) return value;
  JsonValue out = JsonValue::object();
  for (const auto& [k, v] : value.items()) out[camelKey(k)] = camelKeys(v);
  return out;
}

std::string appVersion() { return TDX_APP_VERSION; }

namespace Core {

CoreResult<std::string> openOptions(const std::optional<std::string>& service) {
  JsonValue j = JsonValue::object();
  if (service && !service->empty()) j["service"] = *service;
  const char* noListen = std::getenv("TDX_NO_LISTEN");
  if (noListen && std::strcmp(noListen, "1") == 0) j["no_listen"] = true;
  j["version"] = appVersion();
  j["os"] = kAppSystem;
  if (service && !validUtf8(*service))
    return std::unexpected(CoreError{"The Tandrelle core did not start: the service address is not valid text."});
  return j.dump();
}

namespace {

// Starts as the id of no thread, so checks pass until one is armed. It holds a single id: arming
// another thread replaces the first.
std::atomic<std::thread::id> forbiddenThread{};

void checkThread(std::string_view what) {
  // Relaxed order is enough, as a thread looks only for the id it stored itself.
  if (forbiddenThread.load(std::memory_order_relaxed) != std::this_thread::get_id()) return;
  std::fprintf(stderr, "The interface thread waited on the core (%.*s): run it through the work pool or the pump.\n",
               int(what.size()), what.data());
  std::abort();
}

}  // namespace

void forbidWaitsOnThisThread() { forbiddenThread = std::this_thread::get_id(); }

CoreResult<void> open(const std::string& dataDir, const std::optional<std::string>& service) {
  checkThread("open");
  auto options = openOptions(service);
  if (!options) return std::unexpected(options.error());
  char* reply = tdx_open(dataDir.c_str(), options->c_str());
  if (!reply) return {};
  std::string text = takeText(reply);
  // Without exceptions, text that is not JSON gives a value that is no object and ends in the
  // general sentence below.
  JsonValue j = JsonValue::parse(text, nullptr, false);
  if (j.is_object()) {
    auto it = j.find("error");
    if (it != j.end() && it->is_string()) return std::unexpected(CoreError{it->get<std::string>()});
  }
  return std::unexpected(CoreError{"The Tandrelle core did not start."});
}

void close() { tdx_close(); }

bool wait(int32_t ms) {
  checkThread("wait");
  return tdx_wait(ms) == 1;
}

CoreResult<std::string> callText(std::string_view method, const Params& params) {
  checkThread(method);
  auto paramsText = writeParams(method, params);
  if (!paramsText) return std::unexpected(paramsText.error());
  std::string name(method);
  char* reply = tdx_call(name.c_str(), paramsText->c_str());
  if (!reply) return std::unexpected(CoreError{"No reply from the Tandrelle core."});
  return takeText(reply);
}

CoreResult<JsonValue> readReply(std::string_view method, const std::string& text) {
  auto unreadable = [&](const std::string& why) {
    return std::unexpected(CoreError{"The reply to " + std::string(method) + " could not be read: " + why + "."});
  };
  // The keys are renamed while the text is read: a large reply is neither
  // copied nor walked a second time. The envelope's own keys are single
  // words, which keep their names.
  auto read = parseCamel(text);
  if (!read) return unreadable("it is not JSON");
  JsonValue& j = *read;
  if (!j.is_object()) return unreadable("it is not an object");
  auto ok = j.find("ok");
  if (ok == j.end() || !ok->is_boolean()) return unreadable("\"ok\" is missing");
  std::optional<std::string> error;
  if (auto e = j.find("error"); e != j.end() && !e->is_null()) {
    if (!e->is_string()) return unreadable("\"error\" is not text");
    error = e->get<std::string>();
  }
  // With ok true an error text is ignored; {"ok":false} alone gives the stock sentence.
  if (!ok->get<bool>()) return std::unexpected(CoreError{error.value_or("That didn't work.")});
  // Stays null when the envelope has no result, which decodeReply accepts only for Nothing.
  JsonValue result;
  if (auto r = j.find("result"); r != j.end()) result = std::move(*r);
  return result;
}

CoreResult<JsonValue> callJson(std::string_view method, const Params& params) {
  auto text = callText(method, params);
  if (!text) return std::unexpected(text.error());
  return readReply(method, *text);
}

}  // namespace Core
}  // namespace tdx::app
