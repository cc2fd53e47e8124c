// Shared pieces of the client tests: the test cipher key, a frame writer of
// the packed attribute message written from the wire format (it shares no
// code with the library's message writers), and record texts.
#ifndef KESTOVA_TESTS_CFG_CLIENT_CLIENT_TESTING_H
#define KESTOVA_TESTS_CFG_CLIENT_CLIENT_TESTING_H

#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "cfg/pack/cfg_new_packer.h"
#include "cfg/pack/cfg_old_packer.h"
#include "cfg/records/cfgobj_processor.h"

namespace clienttest {

inline constexpr const char* kTestKey = "2B7E151628AED2A6ABF7158809CF4F3C";
inline const bool key_installed = setenv("QORM_CFG_KEY", kTestKey, 1) == 0;

// A frame: one count byte, the 4-byte message id, then the attributes
// (4-byte id, type letter, value), numbers most significant byte first.
class Frame {
public:
    explicit Frame(uint32_t id) { u32(id); }
    Frame& i(uint32_t attr, int32_t v) {
        head(attr, 'i');
        u32((uint32_t)v);
        return *this;
    }
    // 's' up to 65,535 bytes, else 'S'.
    Frame& s(uint32_t attr, const std::string& v) {
        if (v.size() <= 0xFFFF) {
            head(attr, 's');
            bytes.push_back((uint8_t)(v.size() >> 8));
            bytes.push_back((uint8_t)v.size());
        } else {
            head(attr, 'S');
            u32((uint32_t)v.size());
        }
        bytes.insert(bytes.end(), v.begin(), v.end());
        return *this;
    }
    // 'b': a 2-byte length that counts itself, then the data.
    Frame& b(uint32_t attr, const std::string& data) {
        head(attr, 'b');
        uint32_t n = (uint32_t)data.size() + 2;
        bytes.push_back((uint8_t)(n >> 8));
        bytes.push_back((uint8_t)n);
        bytes.insert(bytes.end(), data.begin(), data.end());
        return *this;
    }
    std::string str() const {
        std::string out(1, (char)count);
        out.append(bytes.begin(), bytes.end());
        return out;
    }

private:
    void head(uint32_t attr, char letter) {
        count++;
        u32(attr);
        bytes.push_back((uint8_t)letter);
    }
    void u32(uint32_t v) {
        for (int k = 3; k >= 0; k--)
            bytes.push_back((uint8_t)(v >> (8 * k)));
    }
    std::vector<uint8_t> bytes;
    uint8_t count = 0;
};

// A record as the packers write it: named ('N') or positional ('P').
inline std::string packed(__cfgobj_class_t cls, int32_t type, void* record, char encoding,
                          uint32_t protocol) {
    cfg_old_packer named(1024);
    cfg_new_packer positional(1024);
    cfg_std_packer& p = encoding == 'P' ? static_cast<cfg_std_packer&>(positional) : named;
    p.set_protocol_id(protocol);
    cfgobj_processor proc(cls, type, record);
    if (!proc.pack(p))
        return "<unpackable>";
    return std::string(p.str(), (size_t)p.str_size());
}

// Positional tokens "S0 S7 x S1" with the control-character separators.
inline std::string tokens(const std::string& words) {
    static const char table[] = {0x17, 0x18, 0x19, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0x16};
    std::string out;
    size_t k = 0;
    while (k < words.size()) {
        size_t e = words.find(' ', k);
        if (e == std::string::npos)
            e = words.size();
        std::string w = words.substr(k, e - k);
        if (w.size() == 2 && w[0] == 'S' && w[1] >= '0' && w[1] <= '8')
            out += table[w[1] - '0'];
        else
            out += w;
        k = e + 1;
    }
    return out;
}

} // namespace clienttest

#endif
