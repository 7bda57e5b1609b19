// Requests to the open core through the exported C functions, as a host
// makes them, for tests.
#pragma once
#include <string>

#include "cabi/tdx.h"
#include "core/kit/json.h"

namespace tdx::test {

// The reply envelope of one request; null when it does not parse.
inline Json call(const char* method, const Json& params = Json::object()) {
  char* r = tdx_call(method, dumpJson(params).c_str());
  auto j = parseJson(r ? r : "");
  tdx_free(r);
  return j ? *j : Json();
}

// The reply's error text, or "(ok)" for a success.
inline std::string errorOf(const Json& reply) { return jbool(reply, "ok") ? "(ok)" : jstr(reply, "error"); }

}  // namespace tdx::test
