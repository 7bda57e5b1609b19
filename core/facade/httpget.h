// A plain HTTP(S) GET through libcurl, for the update list and downloads.
// The body is handed over in pieces, and only for a 200 answer; the caller
// may stop reading at any point. Runs on the caller's thread; a closed
// cancel signal ends the transfer within about a second.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/kit/clock.h"
#include "core/kit/error.h"
#include "core/kit/signal.h"

namespace tdx {

struct HttpAnswer {
  int status = 0;
  std::string statusText;  // "404 Not Found"
};

// body gets each piece of a 200 answer's body; returning false stops the
// transfer without an error. A transport failure is an error of
// Kind::Connection carrying libcurl's own text.
Result<HttpAnswer> httpGet(const std::string& url, const std::vector<std::string>& headers, Dur timeout,
                           const std::function<bool(std::string_view)>& body, const Signal* cancel = nullptr);

}  // namespace tdx
