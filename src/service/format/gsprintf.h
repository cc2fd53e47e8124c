/* Formatting engine of the common libraries (gsnprintf, growable GSTRBUF) and
   their print hook comlib_printf. Plain C interface. */
#ifndef KESTOVA_SERVICE_GSPRINTF_H
#define KESTOVA_SERVICE_GSPRINTF_H

#include <stdarg.h>
#include <stdio.h>

#include "kestova/export.h"

KS_EXTERN_C_BEGIN

typedef struct _GSTRBUF {
    char* static_storage; /* caller storage the text started in; never freed here */
    char* ptr;            /* where the next character goes */
    char* str;            /* start of the text */
    int flags;            /* 0 fixed size; either of the two low bits: may grow */
    int rsize;            /* bytes left at ptr */
    int size;             /* capacity of str */
} GSTRBUF;

KS_API int gsnprintf(char* buf, int size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
KS_API int vgsnprintf(char* buf, int size, const char* fmt, va_list ap);
KS_API int gssnprintf(GSTRBUF* strm, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
KS_API int vgssnprintf(GSTRBUF* strm, const char* fmt, va_list ap);
KS_API int gstrinit(GSTRBUF* strm, char* static_storage, int size, int flags);
KS_API int gstrfree(GSTRBUF* strm);
KS_API int gstrreset(GSTRBUF* strm);
KS_API int gstrexpand(GSTRBUF* strm, int c);

typedef int (*comlib_print_proc_t)(void* stream, int msgId, const char* fmt, va_list args);

KS_API int comlib_printf(int msgId, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
KS_API int comlib_vprintf(int msgId, const char* fmt, va_list args);
KS_API int comlib_fprintf(FILE* stream, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
KS_API int comlib_set_print_func(void* stream, comlib_print_proc_t print_func);

KS_EXTERN_C_END

#endif
