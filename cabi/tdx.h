/* The core's C interface. Every text is NUL-terminated UTF-8; a null
   argument reads as an empty text. Texts returned by tdx_open and tdx_call
   belong to the caller until passed to tdx_free. */
#ifndef TANDRELLE_TDX_H
#define TANDRELLE_TDX_H
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

char* tdx_open(const char* data_dir, const char* options_json);
char* tdx_call(const char* method, const char* params_json);
int32_t tdx_wait(int32_t millis);
void tdx_free(char* text);
void tdx_close(void);

#ifdef __cplusplus
}
#endif
#endif
