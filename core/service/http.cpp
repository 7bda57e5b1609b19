/*
 * Runs one blocking HTTP request on libcurl's multi interface, so that the end of the caller's
 * context can break off a transfer that is waiting on the network. httpDo sets up the handles and
 * drives the transfer, while libcurl calls onHeader and onBody on the same thread. Both fill one
 * Transfer on httpDo's stack: onHeader records the status, and onBody uses it to choose between
 * the caller's sink and the stored body. After the loop httpDo turns the Transfer into a response
 * or a connection error.
 */
#include "core/service/http.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tdx {

namespace {

void globalInit() {
  // Requests may start on several threads at once; call_once holds the later ones until libcurl's
  // global set-up has finished.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The state of one request, shared by httpDo and the two callbacks. body never grows beyond
// maxBody, so the subtraction in onBody cannot wrap around.
struct Transfer {
  size_t maxBody = 0;
  std::string body;
  bool truncated = false;
  std::string statusLine;  // of the last answer's first header line
  int status = 0;          // its code
  const std::function<bool(std::string_view)>* sink = nullptr;
  bool stoppedBySink = false;
};

size_t onBody(char* p, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // The headers come before the body, so status is already set here. The text of a 404 therefore
  // lands in body even when the caller gave a sink.
  if (t->sink && *t->sink && t->status == 200) {
    if ((*t->sink)(std::string_view(p, len))) return len;
    t->stoppedBySink = true;
    return 0;
  }
  // With maxBody 10, 8 bytes held and a piece of 5, room is 2: two bytes are kept and the transfer
  // ends. A body of exactly maxBody bytes passes without being marked truncated.
  size_t room = t->maxBody - t->body.size();
  if (len > room) {
    t->body.append(p, room);
    t->truncated = true;
    return 0;  // ends the transfer: the rest is not read
  }
  t->body.append(p, len);
  return len;
}

// Adds the request's extra authority to the trust store libcurl built.
CURLcode addAuthority(CURL*, void* sslCtx, void* caFile) {
  return SSL_CTX_load_verify_locations(static_cast<SSL_CTX*>(sslCtx), static_cast<const char*>(caFile), nullptr) == 1
             ? CURLE_OK
             : CURLE_SSL_CACERT_BADFILE;
}

size_t onHeader(char* p, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(p, len);
  // One request can bring several status lines, for instance after a redirect, and the last one
  // stands. "HTTP/1.1 404 Not Found" leaves "404 Not Found", from which atoi reads 404 and stops
  // at the blank.
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    size_t sp = line.find(' ');
    t->statusLine = sp == std::string_view::npos ? std::string() : std::string(line.substr(sp + 1));
    t->status = std::atoi(t->statusLine.c_str());
  }
  return len;
}

// Owns the header list along with the handle, because libcurl does not copy the list and reads it
// during the transfer.
struct Easy {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Easy() {
    curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
};
struct Multi {
  CURLM* m = curl_multi_init();
  ~Multi() {
    if (m) curl_multi_cleanup(m);
  }
};

Error connFail(const std::string& why) {
  return Error::withCause(why, Error(why, Kind::Connection));
}

}  // namespace

std::string statusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

Result<HttpResponse> httpDo(const Context& ctx, const HttpRequest& req) {
  globalInit();
  if (ctx.done()) return fail(Error::wrap(req.method + " " + req.url, Error(ctx.err().text(), Kind::Connection)));
  Easy e;
  Multi m;
  if (!e.h || !m.m) return fail(connFail("cannot start an HTTP request"));
  Transfer t;
  t.maxBody = req.maxBody;
  t.sink = &req.onBody;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(e.h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e.h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (req.followRedirects) {
    curl_easy_setopt(e.h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e.h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e.h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  curl_easy_setopt(e.h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e.h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e.h, CURLOPT_HEADERDATA, &t);
  // This changes only the method word that is sent. HEAD needs NOBODY as well, or libcurl would
  // wait for a body that does not come.
  curl_easy_setopt(e.h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.method == "HEAD") curl_easy_setopt(e.h, CURLOPT_NOBODY, 1L);
  if (!req.caFile.empty()) {
    curl_easy_setopt(e.h, CURLOPT_SSL_CTX_FUNCTION, addAuthority);
    curl_easy_setopt(e.h, CURLOPT_SSL_CTX_DATA, const_cast<char*>(req.caFile.c_str()));
  }
  if (req.body) {
    // libcurl keeps this pointer and copies nothing; req outlives the blocking call. The explicit
    // size lets a body contain zero bytes.
    curl_easy_setopt(e.h, CURLOPT_POSTFIELDS, req.body->data());
    curl_easy_setopt(e.h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body->size()));
  }
  // No "Expect: 100-continue" round trip for small bodies.
  e.headers = curl_slist_append(e.headers, "Expect:");
  for (const auto& [k, v] : req.headers) e.headers = curl_slist_append(e.headers, (k + ": " + v).c_str());
  curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.headers);

  curl_multi_add_handle(m.m, e.h);
  // The context's end wakes the poll below at once.
  int key = ctx.onCancel([mm = m.m] { curl_multi_wakeup(mm); });
  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    int running = 0;
    if (curl_multi_perform(m.m, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m.m, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) {
      finished = true;
      break;
    }
    // Tested after the finished check, so an answer completed in the same round as the cancel is
    // still returned.
    if (ctx.done()) break;
    // Socket activity or the wakeup ends this wait early; otherwise the loop goes round after 1000
    // ms.
    curl_multi_poll(m.m, nullptr, 0, 1000, nullptr);
    if (ctx.done()) break;
  }
  // The callback holds the multi handle, so it is taken off before Multi's destructor frees that
  // handle.
  ctx.removeOnCancel(key);
  curl_multi_remove_handle(m.m, e.h);
  std::string what = req.method + " " + req.url;
  if (!finished) return fail(Error::wrap(what, Error(ctx.err().text(), Kind::Connection)));
  // Stopping at the body limit is not a failure: what was read stands.
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && (t.truncated || t.stoppedBySink))) {
    std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    return fail(Error::wrap(what, Error(why, Kind::Connection)));
  }
  HttpResponse r;
  long code = 0;
  curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &code);
  r.status = int(code);
  r.body = std::move(t.body);
  // "404 Not Found"; an answer without a reason phrase (HTTP/2) gets the usual one.
  std::string line = t.statusLine;
  // "404 Not Found" gives the reason "Not Found". From "HTTP/2 404 " onHeader keeps "404 ", the
  // reason comes out empty, and statusText supplies "Not Found".
  size_t sp = line.find(' ');
  std::string reason = sp == std::string::npos ? std::string() : line.substr(sp + 1);
  if (reason.empty()) reason = statusText(r.status);
  r.statusLine = std::to_string(r.status) + " " + reason;
  return r;
}

}  // namespace tdx
