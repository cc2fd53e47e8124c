// The log's own printf engine: formats straight into a memory output's
// window, with the extra conversions %D (dump), %T and %t (times), %r (a
// nested format and a pointer to its va_list), %@ (NUL) and %b (base 2).
#ifndef KESTOVA_MGMT_LOG_TLOGPRINTF_H
#define KESTOVA_MGMT_LOG_TLOGPRINTF_H

#include <stdarg.h>

class TLogMemoryOutput;

class TLogPrintf {
public:
    // Characters written, or minus the count so far (-1 for none) when a
    // write fails; -1 for a null format.
    int _doprnt(const char* fmt, va_list* ap, TLogMemoryOutput* stream);
};

// Specification flags of one conversion.
enum : int {
    LPF_LEFT = 0x1,
    LPF_PLUS = 0x2,
    LPF_BLANK = 0x4,
    LPF_ALT = 0x8,
    LPF_ZERO = 0x10,
    LPF_SHORT = 0x20,
    LPF_LONG = 0x40,
    LPF_LONGLONG = 0x80,
    LPF_WIDTH = 0x100,
    LPF_PRECISION = 0x200,
    LPF_SIGNED = 0x400
};

#endif
