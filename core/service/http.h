// One HTTP request and its answer, blocking for the caller and bound only to
// its context (the client has no time limit of its own). The library behind
// it stays in http.cpp.
#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/kit/context.h"
#include "core/kit/error.h"

namespace tdx {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // none: no body at all
  size_t maxBody = 1 << 20;         // the answer's body is read up to this many bytes
  // When set, a 200 answer's body goes here piece by piece instead of into
  // the response (maxBody does not apply to it); returning false ends the
  // transfer without an error. Any other answer's body is read as usual.
  std::function<bool(std::string_view)> onBody;
  bool followRedirects = false;  // to http and https only, at most 10
  // An extra certificate authority (PEM file) trusted for https besides the
  // system's, for test services with their own certificate.
  std::string caFile;
};

struct HttpResponse {
  int status = 0;
  std::string statusLine;  // "404 Not Found": the code, a blank and the reason phrase
  std::string body;        // at most maxBody bytes
};

// A failure to send the request or to receive an answer (the context's end
// included) is an error of Kind::Connection whose cause names the reason;
// any answer, whatever its status, is a response.
Result<HttpResponse> httpDo(const Context& ctx, const HttpRequest& req);

// The reason phrase of a status code ("Not Found"), or "" for an unknown one.
std::string statusText(int status);

}  // namespace tdx
