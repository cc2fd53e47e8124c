// Small helpers of the key-value list tests: hex text of bytes and back, and
// a capture of the common libraries' print hook.
#ifndef KESTOVA_TESTS_SERVICE_KV_TESTING_H
#define KESTOVA_TESTS_SERVICE_KV_TESTING_H

#include <stdarg.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "service/format/gsprintf.h"

namespace kvtest {

inline std::vector<unsigned char> bytes(const char* hex) {
    std::vector<unsigned char> out;
    int hi = -1;
    for (const char* p = hex; *p; p++) {
        int v;
        if (*p >= '0' && *p <= '9')
            v = *p - '0';
        else if (*p >= 'A' && *p <= 'F')
            v = *p - 'A' + 10;
        else if (*p >= 'a' && *p <= 'f')
            v = *p - 'a' + 10;
        else
            continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back((unsigned char)(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

inline std::string hex(const unsigned char* p, size_t n) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
        s += b;
    }
    return s;
}

// Collects everything printed through comlib_printf while it lives.
class PrintCapture {
public:
    PrintCapture() { comlib_set_print_func(this, &PrintCapture::hook); }
    ~PrintCapture() { comlib_set_print_func(nullptr, &PrintCapture::quiet); }
    const std::string& text() const { return text_; }
    void clear() { text_.clear(); }

    static int quiet(void*, int, const char*, va_list) { return 0; }

private:
    static int hook(void* self, int, const char* fmt, va_list ap) {
        char buf[4096];
        int n = vsnprintf(buf, sizeof buf, fmt, ap);
        static_cast<PrintCapture*>(self)->text_ += buf;
        return n;
    }
    std::string text_;
};

// A printf-like target for the tab-separated printer.
inline int append_proc(void* f, const char* fmt, ...) {
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    *static_cast<std::string*>(f) += buf;
    return n;
}

} // namespace kvtest

#endif
