// An owned text in 16 bytes: up to 14 characters held in place, a longer one
// in a block of its exact size. For records kept by the thousand whose texts
// are mostly short (an agent's id, queue, password and switch), where a
// std::string costs 32 bytes each.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>

class ShortText {
public:
    static constexpr size_t kInPlace = 14;

    ShortText() = default;
    explicit ShortText(const char* text) : ShortText() { assign(text); }
    ShortText(const ShortText& other) : ShortText() { assign(other.c_str(), other.size()); }
    ShortText(ShortText&& other) noexcept {
        std::memcpy(bytes, other.bytes, sizeof bytes);
        other.bytes[0] = '\0';
        other.bytes[kTag] = 0;
    }
    ShortText& operator=(const ShortText& other) {
        if (this != &other)
            assign(other.c_str(), other.size());
        return *this;
    }
    ShortText& operator=(ShortText&& other) noexcept {
        if (this != &other) {
            release();
            std::memcpy(bytes, other.bytes, sizeof bytes);
            other.bytes[0] = '\0';
            other.bytes[kTag] = 0;
        }
        return *this;
    }
    ShortText& operator=(const char* text) {
        assign(text);
        return *this;
    }
    ~ShortText() { release(); }

    // Null counts as the empty text.
    void assign(const char* text) { assign(text, text != nullptr ? std::strlen(text) : 0); }
    void assign(const char* text, size_t n) {
        if (n <= kInPlace) {
            // The text may lie in this object's own block: copied out first.
            char copy[kInPlace + 1];
            if (n != 0)
                std::memcpy(copy, text, n);
            release();
            if (n != 0)
                std::memcpy(bytes, copy, n);
            bytes[n] = '\0';
            bytes[kTag] = static_cast<unsigned char>(n);
            return;
        }
        char* block = new char[n + 1];
        std::memcpy(block, text, n);
        block[n] = '\0';
        release();
        const uint32_t length = static_cast<uint32_t>(n);
        std::memcpy(bytes, &block, sizeof block);
        std::memcpy(bytes + sizeof block, &length, sizeof length);
        bytes[kTag] = kElsewhere;
    }
    const char* c_str() const { return isElsewhere() ? block() : reinterpret_cast<const char*>(bytes); }
    size_t size() const {
        if (!isElsewhere())
            return bytes[kTag];
        uint32_t length = 0;
        std::memcpy(&length, bytes + sizeof(char*), sizeof length);
        return length;
    }
    bool empty() const { return size() == 0; }

private:
    static constexpr size_t kTag = 15;
    static constexpr unsigned char kElsewhere = 0xFF;

    bool isElsewhere() const { return bytes[kTag] == kElsewhere; }
    char* block() const {
        char* p = nullptr;
        std::memcpy(&p, bytes, sizeof p);
        return p;
    }
    void release() {
        if (isElsewhere())
            delete[] block();
        bytes[0] = '\0';
        bytes[kTag] = 0;
    }

    // In place: the text, its NUL, and its length in the tag byte. Elsewhere:
    // the block's address, its length, and kElsewhere in the tag byte.
    unsigned char bytes[16] = {};
};
