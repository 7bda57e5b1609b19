// The fake core: the five C functions of the core over a scripted in-memory
// state, plus the calls that script it. Tests and the tooling link it (or
// preload it) in place of libtandrelle.so; it keeps no file and opens no port.
//
// The state starts as a signed-out device with no folders. A JSON file named
// by TDX_FAKE_STATE, read at each open, replaces the snapshot it answers;
// TDX_FAKE_OPEN_MS makes each open take that many milliseconds.
// Every function may be called from any thread.
#ifndef TANDRELLE_FAKE_CORE_H
#define TANDRELLE_FAKE_CORE_H
#include <stdint.h>

#include "cabi/tdx.h"

#ifdef __cplusplus
extern "C" {
#endif

// Back to the start state: closed, default snapshot, no scripted replies,
// all counters zero, free-running waits with the core's 50 ms settle.
void tdxfake_reset(void);
// Replace the whole snapshot object (JSON text; keys as the core writes them).
void tdxfake_set_snapshot(const char* json);
// The current snapshot as JSON text (free with tdx_free).
char* tdxfake_snapshot(void);
// Set the recovered-files list (a JSON array, or "null").
void tdxfake_set_recovered(const char* json);
// Answer `method` with exactly this text from now on (null: stop scripting
// it); "\x01none" makes tdx_call return no text at all.
void tdxfake_set_raw(const char* method, const char* reply);
// What tdx_open returns: null for success (the default), else the text.
void tdxfake_set_open_reply(const char* reply);
// The options text of the last tdx_open (free with tdx_free).
char* tdxfake_last_options(void);
// Post a change notice, as the core does after something changed.
void tdxfake_post_change(void);
// Counters: opens, closes, calls of a method ("" counts every call).
int tdxfake_opens(void);
int tdxfake_closes(void);
int tdxfake_calls(const char* method);
// The parameters of the last call of `method` as JSON text, "" before the
// first (free with tdx_free).
char* tdxfake_last_params(const char* method);
// Texts handed out and not yet freed; frees of a pointer not handed out.
int tdxfake_outstanding(void);
int tdxfake_bad_frees(void);
// Stepped waits: when on, each tdx_wait blocks until tdxfake_step releases it
// and returns what the step says (1 changed, 0 timed out). tdxfake_waits
// counts the waits entered so a test knows the caller is back in a wait.
void tdxfake_stepped(int on);
void tdxfake_step(int changed);
int tdxfake_waits(void);
// While on, calls of `method` wait (counted, unanswered) until it is turned
// off again; a reset releases every held call.
void tdxfake_hold(const char* method, int on);
// How long a wait that saw a change lingers to fold a burst (default 50).
void tdxfake_set_settle_ms(int ms);

#ifdef __cplusplus
}
#endif
#endif
