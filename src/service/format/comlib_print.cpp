// The print hook of the common libraries: every diagnostic line goes to the
// installed function, or to standard error.
#include <string.h>

#include "kestova/gservice.h"
#include "service/format/gsprintf.h"

// Plain process-wide variables, set before other threads print.
static void* comlib_print_stream = nullptr;
static comlib_print_proc_t comlib_print_cb = nullptr;
static int disabled = 0;

extern "C" {

int comlib_set_print_func(void* stream, comlib_print_proc_t print_func) {
    comlib_print_stream = stream;
    comlib_print_cb = print_func;
    // A null function silences comlib_vprintf altogether rather than bringing back standard error,
    // which serves only until the first call here.
    disabled = print_func ? 0 : 1;
    return 0;
}

int comlib_vprintf(int msgId, const char* fmt, va_list args) {
    if (disabled)
        return 0;
    if (comlib_print_cb)
        return comlib_print_cb(comlib_print_stream, msgId, fmt, args);
    // Message id 0 marks a plain line without a stamp; the prefix is not counted in the returned
    // length.
    if (msgId != 0)
        fprintf(stderr, "@%s [%d] ", time__stamp(), msgId);
    return vfprintf(stderr, fmt, args);
}

int comlib_printf(int msgId, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = comlib_vprintf(msgId, fmt, ap);
    va_end(ap);
    return r;
}

int comlib_fprintf(FILE* stream, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // A given stream bypasses the hook and the disabled switch; a null one goes through both with
    // message id 0.
    int r = stream ? vfprintf(stream, fmt, ap) : comlib_vprintf(0, fmt, ap);
    va_end(ap);
    return r;
}

void comlib_dump(const void* data, int size) {
    if (!data || size <= 0)
        return;
    if (size > 32)
        size = 32;
    const unsigned char* d = static_cast<const unsigned char*>(data);
    static const char hex[] = "0123456789ABCDEF";
    for (int at = 0; at < size; at += 16) {
        // 16 groups of three, 16 characters, the line end and a NUL.
        char line[16 * 3 + 16 + 2];
        int k = 0;
        // Blank groups stand in for missing bytes, so the text column starts at 48 on both lines:
        // 20 bytes give a full line, then one with 4 bytes and 12 blank groups.
        int n = size - at < 16 ? size - at : 16;
        for (int i = 0; i < 16; i++) {
            if (i < n) {
                line[k++] = hex[d[at + i] >> 4];
                line[k++] = hex[d[at + i] & 15];
            } else {
                line[k++] = ' ';
                line[k++] = ' ';
            }
            line[k++] = ' ';
        }
        for (int i = 0; i < n; i++)
            line[k++] = d[at + i] < 0x20 ? '.' : (char)d[at + i];
        line[k++] = '\n';
        line[k] = 0;
        // Passed through %s, as the dumped bytes may themselves hold percent signs.
        comlib_printf(0, "%s", line);
    }
}

} // extern "C"
