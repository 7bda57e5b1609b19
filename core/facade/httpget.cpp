/*
 * Runs one blocking libcurl transfer per call. httpGet keeps a Transfer on its own stack and hands
 * its address to three callbacks: onHeader records the status, onBody uses that status to pass on
 * or refuse each piece, and onProgress watches the cancel signal. libcurl calls them on the
 * calling thread while curl_easy_perform runs, so the Transfer needs no lock.
 */
#include "core/facade/httpget.h"

#include <curl/curl.h>

#include <mutex>

namespace tdx {

namespace {

// libcurl's global setup must not run twice at once, so the first caller does it and later ones
// find it done.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// HTTP/2 and later send no reason phrase.
const char* reasonOf(int code) {
  switch (code) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
  }
  return "";
}

struct Transfer {
  const std::function<bool(std::string_view)>* body;
  const Signal* cancel;
  HttpAnswer answer;
  bool stoppedByCaller = false;
};

// libcurl passes one header line per call without a terminating zero, hence the view with a
// length. "HTTP/1.1 404 Not Found" gives status 404 and the text "404 Not Found".
size_t onHeader(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // The status line of each answer (a redirect's too); the last one counts.
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    size_t sp = line.find(' ');
    std::string rest = sp == std::string_view::npos ? std::string() : std::string(line.substr(sp + 1));
    t->answer.status = std::atoi(rest.c_str());
    if (rest.find(' ') == std::string::npos) {
      const char* reason = reasonOf(t->answer.status);
      if (*reason) rest += std::string(" ") + reason;
    }
    t->answer.statusText = rest;
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  // Taking fewer bytes than offered makes libcurl end with CURLE_WRITE_ERROR; the flag lets
  // httpGet tell this stop from a real failure.
  if (t->answer.status != 200 || !(*t->body)(std::string_view(data, size * n))) {
    t->stoppedByCaller = true;
    return 0;
  }
  return size * n;
}

int onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(p);
  // A nonzero result aborts the transfer, which httpGet then reports as a connection error.
  return t->cancel && t->cancel->closed() ? 1 : 0;
}

}  // namespace

Result<HttpAnswer> httpGet(const std::string& url, const std::vector<std::string>& headers, Dur timeout,
                           const std::function<bool(std::string_view)>& body, const Signal* cancel) {
  globalInit();
  CURL* c = curl_easy_init();
  if (!c) return fail("cannot start an HTTP request", Kind::Connection);
  curl_slist* hs = nullptr;
  for (const auto& h : headers) hs = curl_slist_append(hs, h.c_str());
  Transfer t{&body, cancel, {}, false};
  char err[CURL_ERROR_SIZE] = {0};
  // libcurl reads a timeout of 0 as no limit, so 500 microseconds, which the cast turns into 0,
  // becomes 1 ms.
  long ms = long(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hs);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Redirects are held to the same two schemes, so an answer cannot send the transfer to a file:
  // address.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // libcurl calls the progress function only when this option is 0.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  CURLcode rc = curl_easy_perform(c);
  curl_easy_cleanup(c);
  // libcurl does not copy the header list, so it has to outlive the transfer.
  curl_slist_free_all(hs);
  if (rc == CURLE_WRITE_ERROR && t.stoppedByCaller) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    std::string text = err[0] ? std::string(err) : std::string(curl_easy_strerror(rc));
    return fail(Error("GET " + url + ": " + text, Kind::Connection));
  }
  return t.answer;
}

}  // namespace tdx
