// The five exported C functions. Each runs the core's operation on the
// calling thread; nothing here throws across the C boundary.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bridge/bridge.h"
#include "cabi/tdx.h"

#define TDX_EXPORT __attribute__((visibility("default")))

namespace {

// The core's run time is set up by the loader's initialisers before the
// library hands out a function; this one also keeps a peer that closes a
// socket under our feet from ending the host process.
const bool kInit = [] {
  std::signal(SIGPIPE, SIG_IGN);
  tdx::bridge::initProcess();
  return true;
}();

std::string text(const char* s) { return s ? std::string(s) : std::string(); }

char* copyOut(const std::string& s) {
  char* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, s.data(), s.size());
  out[s.size()] = '\0';
  return out;
}

}  // namespace

extern "C" {

TDX_EXPORT char* tdx_open(const char* data_dir, const char* options_json) {
  (void)kInit;
  std::string r = tdx::bridge::Open(text(data_dir), text(options_json));
  return r.empty() ? nullptr : copyOut(r);
}

TDX_EXPORT char* tdx_call(const char* method, const char* params_json) {
  return copyOut(tdx::bridge::Call(text(method), text(params_json)));
}

TDX_EXPORT int32_t tdx_wait(int32_t millis) { return tdx::bridge::Wait(millis); }

TDX_EXPORT void tdx_free(char* t) { std::free(t); }

TDX_EXPORT void tdx_close(void) { tdx::bridge::Close(); }

}
