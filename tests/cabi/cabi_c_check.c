/* Before any open, the C interface answers every core method with
   "not started", waits without a core, and accepts a null free. */
#include <stdio.h>
#include <string.h>

#include "cabi/tdx.h"

static int expect(const char* method, const char* want) {
  char* r = tdx_call(method, "{}");
  int ok = r && strcmp(r, want) == 0;
  if (!ok) fprintf(stderr, "%s: got %s, want %s\n", method, r ? r : "(null)", want);
  tdx_free(r);
  return ok;
}

int main(void) {
  int ok = 1;
  ok &= expect("sign_out", "{\"error\":\"not started\",\"ok\":false}");
  ok &= expect("no_such_method", "{\"error\":\"not started\",\"ok\":false}");
  ok &= expect(NULL, "{\"error\":\"not started\",\"ok\":false}");
  {
    char* r = tdx_call("set_addresses", "{\"addresses\":\"10.0.0.2/8\"}");
    if (!r || strcmp(r, "{\"ok\":true,\"result\":null}") != 0) { fprintf(stderr, "set_addresses: %s\n", r ? r : "(null)"); ok = 0; }
    tdx_free(r);
  }
  if (tdx_wait(20) != 0) { fprintf(stderr, "tdx_wait without a core reported a change\n"); ok = 0; }
  tdx_free(NULL);
  tdx_close();
  ok &= expect("sign_out", "{\"error\":\"not started\",\"ok\":false}");
  return ok ? 0 : 1;
}
