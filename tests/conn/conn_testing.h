// Helpers of the connection-library tests: capture of the common print hook
// and option lists built from a compact description.
#pragma once

#include <stdarg.h>
#include <stdio.h>

#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>

#include "kestova/gformat.h"
#include "kestova/kvlist.h"

namespace conn_testing {

// Collects everything printed through comlib_printf while it lives.
class PrintCapture {
public:
    PrintCapture() { comlib_set_print_func(this, &PrintCapture::Sink); }
    ~PrintCapture() { comlib_set_print_func(nullptr, nullptr); }
    PrintCapture(const PrintCapture&) = delete;
    PrintCapture& operator=(const PrintCapture&) = delete;

    std::string Text() {
        std::lock_guard<std::mutex> g(mutex_);
        return text_;
    }
    void Clear() {
        std::lock_guard<std::mutex> g(mutex_);
        text_.clear();
    }

private:
    static int Sink(void* stream, int, const char* fmt, va_list args) {
        auto* self = static_cast<PrintCapture*>(stream);
        char buf[4096];
        int n = vsnprintf(buf, sizeof buf, fmt, args);
        std::lock_guard<std::mutex> g(self->mutex_);
        self->text_ += buf;
        return n;
    }
    std::mutex mutex_;
    std::string text_;
};

using Pairs = std::initializer_list<std::pair<const char*, const char*>>;

// Options with the string pairs of one section each.
inline TKVList* Options(std::initializer_list<std::pair<const char*, Pairs>> sections) {
    TKVList* top = TKVListCreate();
    for (const auto& s : sections) {
        TKVList* l = TKVListCreate();
        for (const auto& p : s.second)
            TKVListAddString(l, p.first, p.second);
        TKVListAddList(top, s.first, l);
        TKVListFree(l);
    }
    return top;
}

} // namespace conn_testing
