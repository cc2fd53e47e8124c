// Resolver diagnostics and result-code texts.
#include "conn/dns/gdns_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "kestova/gformat.h"

namespace kestova::dns {

// Sends formatted diagnostics to comlib_printf and turns result codes into text. One integer
// shared by the whole process, returned by reference so that callers can also set it here, decides
// what is printed: each printing function compares it with its own threshold before it formats
// anything. Lines that pass are formatted by emit in a stack buffer, or built row by row for a hex
// dump. The two text functions ignore the level; they write into the caller's buffer and return
// it.
int& gdns_verbose_level() {
    static int level = 0;
    return level;
}

namespace {

// Formats into a fixed buffer, so text beyond 1023 characters is cut. With newline set, a line
// break is added just when the text lacks one, so callers may end their format with one or leave
// it out.
void emit(const char* fmt, va_list ap, bool newline) {
    char line[1024];
    vsnprintf(line, sizeof line, fmt, ap);
    size_t n = strlen(line);
    if (newline && (n == 0 || line[n - 1] != '\n'))
        comlib_printf(0, "%s\n", line);
    else
        comlib_printf(0, "%s", line);
}

} // namespace

// Makes up the whole body of a variadic function whose last named parameter is fmt. Its return
// leaves that function before va_start when the level is too low.
#define GDNS_LEVEL_PRINT(min, nl)                                                                            \
    do {                                                                                                     \
        if (gdns_verbose_level() < (min))                                                                    \
            return;                                                                                          \
        va_list ap;                                                                                          \
        va_start(ap, fmt);                                                                                   \
        emit(fmt, ap, nl);                                                                                   \
        va_end(ap);                                                                                          \
    } while (0)

void gdns_error(const char* fmt, ...) {
    GDNS_LEVEL_PRINT(1, true);
}
void gdns_trace(const char* fmt, ...) {
    GDNS_LEVEL_PRINT(2, true);
}
void gdns_debug(const char* fmt, ...) {
    GDNS_LEVEL_PRINT(3, true);
}
void gdns_print(const char* fmt, ...) {
    GDNS_LEVEL_PRINT(0, false);
}

void gdns_dump(const char* title, const void* data, size_t size) {
    if (gdns_verbose_level() < 3 || !data)
        return;
    comlib_printf(0, "%s\n", title);
    const unsigned char* d = static_cast<const unsigned char*>(data);
    for (size_t at = 0; at < size; at += 16) {
        char line[128];
        int k = 0;
        // Data of exactly 16 bytes fits on one row, so it is printed without an offset.
        if (size != 16)
            k += snprintf(line + k, sizeof line - (size_t)k, "%.4x: ", (unsigned)at);
        k += snprintf(line + k, sizeof line - (size_t)k, "  ");
        // The last row may be short: for size 20 the row at 16 has n = 4, and 12 blank columns
        // keep the text part aligned.
        size_t n = size - at < 16 ? size - at : 16;
        for (size_t i = 0; i < 16; i++) {
            if (i < n)
                k += snprintf(line + k, sizeof line - (size_t)k, "%.2X ", d[at + i]);
            else
                k += snprintf(line + k, sizeof line - (size_t)k, "   ");
        }
        k += snprintf(line + k, sizeof line - (size_t)k, "  ");
        for (size_t i = 0; i < n; i++)
            line[k++] = d[at + i] < 32 ? '.' : (char)d[at + i];
        line[k] = 0;
        comlib_printf(0, "%s\n", line);
    }
}

const char* gdns_strerror(int code, char* buf, size_t size) {
    static const char* const texts[] = {"No error",           "Host or address cannot be resolved",
                                        "Out of memory",      "Initialization error",
                                        "Error send request", "Invalid param",
                                        "Invalid handle",     "Unknown error",
                                        "Invalid name"};
    // Positive codes are request ids; 0 to -8 index the table by their negation, so -8 reads
    // texts[8]. A new text needs the lower bound moved with it.
    if (code > 0)
        snprintf(buf, size, "request id '%d'", code);
    else if (code >= -8)
        snprintf(buf, size, "%s", texts[-code]);
    else
        snprintf(buf, size, "Internal error %d", code);
    return buf;
}

const char* gdns_dnsstrerror(int rcode, char* buf, size_t size) {
    static const char* const texts[] = {"No error",
                                        "DNS format error",
                                        "Name server failure",
                                        "Non-existent domain name",
                                        "Unimplemented DNS request",
                                        "DNS query refused",
                                        "Domain name should not exist",
                                        "RR set should not exist",
                                        "RR set does not exist",
                                        "Not authoritative for zone",
                                        "Name is not zone"};
    if (rcode >= 0 && rcode <= 10)
        snprintf(buf, size, "%s", texts[rcode]);
    else
        snprintf(buf, size, "Unknown DNS error %d", rcode);
    return buf;
}

} // namespace kestova::dns
