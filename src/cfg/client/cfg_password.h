// A secret text (a password): its own buffer, wiped whenever the text is
// replaced or released, never shared with another text.
#ifndef KESTOVA_CFG_CLIENT_CFG_PASSWORD_H
#define KESTOVA_CFG_CLIENT_CFG_PASSWORD_H

#include <stddef.h>
#include <string.h>

#include "kestova/kvlist.h"

// Holds one text in a heap buffer of its own and overwrites the bytes before giving them back.
// Constructors and assignments that take a text go through assign, which copies first and wipes
// second. An empty or null text keeps no buffer, and c_str() then returns an empty string.
class cfg_password {
public:
    cfg_password() = default;
    cfg_password(const char* text) { assign(text, text ? strlen(text) : 0); }
    cfg_password(const cfg_password& other) { assign(other.text, other.length); }
    cfg_password& operator=(const cfg_password& other) {
        if (this != &other)
            assign(other.text, other.length);
        return *this;
    }
    cfg_password& operator=(const char* t) {
        assign(t, t ? strlen(t) : 0);
        return *this;
    }
    ~cfg_password() { wipe(); }

    const char* c_str() const { return text ? text : ""; }
    size_t size() const { return length; }
    bool empty() const { return length == 0; }
    void wipe() {
        if (text) {
            // The terminator is wiped as well, so the length must always match the buffer.
            explicit_bzero(text, length + 1);
            tfree(text);
        }
        text = nullptr;
        length = 0;
    }

private:
    void assign(const char* t, size_t n) {
        char* copy = nullptr;
        if (n) {
            copy = static_cast<char*>(tmalloc((int)n + 1));
            memcpy(copy, t, n);
            copy[n] = '\0';
        }
        // Comes after the copy, since t may point into the text that is wiped here.
        wipe();
        text = copy;
        length = n;
    }

    char* text = nullptr;
    size_t length = 0;
};

#endif
