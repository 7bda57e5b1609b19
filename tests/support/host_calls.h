// Requests to a tdxhost in a namespace (Host of netns.h) as the end-to-end
// tests make them: the result of a request that must succeed, and a request
// whose failure fails the test with its reply.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "core/kit/json.h"
#include "tests/support/netns.h"

namespace tdx::test {

// The reply's result, or null when the request failed.
inline Json result(Host& h, const std::string& line) {
  auto j = parseJson(h.call(line));
  if (!j || !jbool(*j, "ok")) return Json();
  return jobj(*j, "result");
}

inline bool ok(Host& h, const std::string& line) {
  std::string r = h.call(line);
  if (r.find(R"("ok":true)") != std::string::npos) return true;
  ADD_FAILURE() << line << " -> " << r;
  return false;
}

}  // namespace tdx::test
