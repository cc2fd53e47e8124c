/* Kestova common libraries: the printf engine (gsnprintf into a fixed buffer,
   gssnprintf appending to a growable GSTRBUF), the format analyser
   parse_printf, and the print hook comlib_printf with its hex dump. Plain C. */
#ifndef KESTOVA_GFORMAT_H
#define KESTOVA_GFORMAT_H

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

/* Results: the characters written (NUL not counted); for a text that does
   not fit, minus the characters kept (-1 when none), the text cut and
   NUL-terminated; -1 for a null format. */
KS_API int gsnprintf(char* buf, int size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
KS_API int vgsnprintf(char* buf, int size, const char* fmt, va_list ap);
KS_API int gssnprintf(GSTRBUF* strm, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
KS_API int vgssnprintf(GSTRBUF* strm, const char* fmt, va_list ap);
KS_API int gstrinit(GSTRBUF* strm, char* static_storage, int size, int flags);
KS_API int gstrfree(GSTRBUF* strm);
KS_API int gstrreset(GSTRBUF* strm);
KS_API int gstrexpand(GSTRBUF* strm, int c);

/* Argument kinds a format consumes. */
typedef enum KS_ENUM_INT {
    SP_UNKNOWN = 0,
    SP_CHAR = 1,
    SP_INT = 2,
    SP_UINT = 3,
    SP_LONG = 4,
    SP_ULONG = 5,
    SP_PCHAR = 6,
    SP_PSHORT = 7,
    SP_PINT = 8,
    SP_PLONG = 9,
    SP_DOUBLE = 10,
    SP_LDOUBLE = 11,
    SP_PVOID = 12,
    SP_PWCHAR = 13,
    /* "ll" and "j" integers, which are wider than long on 32-bit targets */
    SP_LLONG = 14,
    SP_ULLONG = 15,
    SP_MAX = 16
} FMTSPEC;

#define FMTINFO_MAX_SPECS 255

typedef struct _FMTINFO {
    int count;
    FMTSPEC spec[FMTINFO_MAX_SPECS];
} FMTINFO;

/* Fills fi with the kinds of the arguments fmt consumes (the arguments given
   are not read); returns fi->count. */
KS_API int parse_printf(FMTINFO* fi, const char* fmt, ...);
KS_API const char* getcargtype(FMTSPEC s);

typedef int (*comlib_print_proc_t)(void* stream, int msgId, const char* fmt, va_list args);

KS_API int comlib_printf(int msgId, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
KS_API int comlib_vprintf(int msgId, const char* fmt, va_list args);
KS_API int comlib_fprintf(FILE* stream, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
/* A null hook silences the common libraries' diagnostics. */
KS_API int comlib_set_print_func(void* stream, comlib_print_proc_t print_func);
/* Hex dump of at most 32 bytes through comlib_printf. */
KS_API void comlib_dump(const void* data, int size);

KS_EXTERN_C_END

#endif
