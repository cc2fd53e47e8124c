// The positional text encoding, writer and reader, and the format set.
#include "cfg/pack/cfg_new_packer.h"

#include "cfg/pack/cfg_old_packer.h"

#include <string.h>

// The separator table must be in place before the first item is written or read, since S(0) to
// S(7) are looked up in it.
cfg_new_packer::cfg_new_packer(size_t start_size) : cfg_std_packer(start_size), format(1, 50) {
    set_separators(STD_CFGLIBEX_SEPARATORS);
}

cfg_new_packer::cfg_new_packer(char* buffer, size_t length) : cfg_std_packer(buffer, length), format(1, 50) {
    set_separators(STD_CFGLIBEX_SEPARATORS);
}

// Both binary kinds share S6, so a reader probing such an item gets CPVT_BINARY for either. Kinds
// not listed, the numbers among them, fall to S2.
char cfg_new_packer::type_byte(cfglib_var_t kind) const {
    switch (kind) {
    case CPVT_STRING:
        return S(3);
    case CPVT_LIST:
        return S(4);
    case CPVT_KVLIST:
        return S(5);
    case CPVT_BINARY:
    case CPVT_CBINARY:
        return S(6);
    case CPVT_STRUCT:
        return S(7);
    default:
        return S(2);
    }
}

// The item's opening and its value: the bodies of pack_start and
// pack_property, and of pack_item, which writes a whole item in one call.
[[gnu::always_inline]] inline pack_result_t cfg_new_packer::start_item(const char* name, uint32_t id,
                                                                       const cfglib_var& value) {
    stream << S(0);
    // An id suppresses the name and is not written itself, so such items are known by their order
    // alone.
    if (name && id == 0) {
        // No escapes exist: a name holding a separator would end early, and
        // one starting with a control byte would be taken for no name.
        size_t n = 0;
        if (holds_separator(name, n) || (unsigned char)name[0] < 0x20)
            return PR_FAILURE;
        stream.write(name, n);
    }
    cfglib_var_t kind = value.type;
    // Numbers first: most items are numbers, and their word is never a pointer
    // to look at.
    if (kind == CPVT_INT || kind == CPVT_LONG || kind == CPVT_ULONG) {
        stream << S(2);
        return PR_SUCCESS;
    }
    // An absent value gets no type byte. Together with pack_end an unnamed one is just S0 S1, the
    // pair that unpack_start and unpack_text_item take as absent.
    if (cfg_value_absent(value))
        return PR_SUCCESS;
    stream << type_byte(kind);
    return PR_SUCCESS;
}

// A counted list has no opening here, neither S0, type byte nor count: just its elements and the
// S1 of pack_end. An empty table and an absent one therefore look the same.
pack_result_t cfg_new_packer::pack_start_with_count(const char*, uint32_t, const cfglib_var&, uint32_t) {
    return PR_SUCCESS;
}

// Prepares the text in the accumulator and writes nothing to the stream; value_item copies the
// result out afterwards.
pack_result_t cfg_new_packer::pack_string(const char* text, bool encrypt) {
    accum_clear();
    if (!text)
        return PR_SUCCESS;
    accum_set(text, strlen(text));
    return accum_finish(encrypt);
}

[[gnu::always_inline]] inline pack_result_t cfg_new_packer::value_item(const cfglib_var& value,
                                                                       bool encrypt) {
    switch (value.type) {
    case CPVT_STRING: {
        const char* text = value.value.strVal;
        if (!text)
            return PR_SUCCESS;
        // The encoding has no escapes: a value holding a separator of the
        // table in use would corrupt the rest of the record.
        size_t n = 0;
        if (holds_separator(text, n))
            return PR_FAILURE;
        // Most texts go straight to the stream; one that ends in a space or is to be enciphered
        // passes through accum_finish first. Testing n first protects text[n - 1], and leaves an
        // empty text empty even with encrypt set.
        if (n && (text[n - 1] == ' ' || encrypt)) {
            if (pack_string(text, encrypt) != PR_SUCCESS)
                return PR_FAILURE;
            if (str_accum_length)
                stream.write(str_accum, str_accum_length);
            return PR_SUCCESS;
        }
        stream.write(text, n);
        return PR_SUCCESS;
    }
    case CPVT_INT:
    case CPVT_LONG:
        stream << value.value.iVal;
        return PR_SUCCESS;
    case CPVT_ULONG:
        stream << value.value.ulVal;
        return PR_SUCCESS;
    default:
        return pack_scalar(value);
    }
}

pack_result_t cfg_new_packer::pack_start(const char* name, uint32_t id, const cfglib_var& value) {
    return start_item(name, id, value);
}

pack_result_t cfg_new_packer::pack_property(const char*, uint32_t, const cfglib_var& value, bool encrypt) {
    return value_item(value, encrypt);
}

pack_result_t cfg_new_packer::pack_end(const char*, uint32_t, const cfglib_var&) {
    stream << S(1);
    return PR_SUCCESS;
}

// Gives the same bytes as the three separate calls: an unnamed number 42 becomes S0, S2, 42, S1.
// After a failure the part already written stays in the stream.
pack_result_t cfg_new_packer::pack_item(const char* name, uint32_t id, const cfglib_var& value, bool encrypt) {
    pack_result_t r = start_item(name, id, value);
    if (r != PR_SUCCESS)
        return r;
    if (value_item(value, encrypt) == PR_FAILURE)
        return PR_FAILURE;
    stream << S(1);
    return PR_SUCCESS;
}

char* cfg_new_packer::skip_name(bool read) {
    return read ? unpack_string(false) : nullptr;
}

pack_result_t cfg_new_packer::unpack_start(const char*, uint32_t, cfglib_var& value) {
    bool probe = value.type == CPVT_UNKNOWN;
    char* item = stream.ptr();
    if (stream.at_end())
        return PR_FAILURE; // cut short: an item or the container's end is due
    // For a probe, S1 at this point is the end of the container. The type stays unknown and the
    // mark is left for the container's unpack_end.
    if (probe && stream.peek() == S(1))
        return PR_SUCCESS;
    if (stream.peek() != S(0))
        return PR_FAILURE;
    stream.inc();
    unsigned char next = (unsigned char)stream.peek();
    // A byte from S0 up to 0x1F straight after the opening is a type byte or an end mark, so the
    // item has no name. This is why start_item refuses names that begin below 0x20.
    bool named = !stream.at_end() && !(next >= (unsigned char)S(0) && next <= 0x1F);
    value.value.strVal = probe || named ? skip_name(true) : skip_name(false);
    if (stream.at_end())
        return PR_FAILURE;
    char c = stream.peek();
    // S1 in place of a type byte means an absent value. For a string the mark is consumed, so no
    // unpack_end may follow; for lists and structs it stays, and the caller still has to close the
    // item. Other kinds go on to the type tests and fail there.
    if (!probe && c == S(1)) {
        switch (value.type) {
        case CPVT_STRING:
            stream.inc(); // an absent string's end is consumed here
            value.type = CPVT_UNKNOWN;
            return PR_SUCCESS;
        case CPVT_LIST:
        case CPVT_KVLIST:
        case CPVT_STRUCT:
            value.type = CPVT_UNKNOWN;
            return PR_SUCCESS;
        default:
            break;
        }
    }
    cfglib_var_t found;
    if (c == S(2))
        found = CPVT_INT;
    else if (c == S(3))
        found = CPVT_STRING;
    else if (c == S(4))
        found = CPVT_LIST;
    else if (c == S(5))
        found = CPVT_KVLIST;
    else if (c == S(6))
        found = CPVT_BINARY;
    else if (c == S(7))
        found = CPVT_STRUCT;
    else
        return PR_FAILURE;
    stream.inc();
    // A probe reports the type and puts the stream back to the item's S0, so the real read starts
    // from the beginning.
    if (probe) {
        value.type = found;
        stream.set_ptr(item);
    }
    return PR_SUCCESS;
}

pack_result_t cfg_new_packer::unpack_property(const char*, uint32_t, cfglib_var& value, bool decrypt) {
    switch (value.type) {
    case CPVT_STRING:
        // The text returned lies in the shared accumulator: the next string read overwrites it, so
        // a caller that keeps it must copy it first.
        value.value.strVal = unpack_string(decrypt);
        return value.value.strVal ? PR_SUCCESS : PR_FAILURE;
    case CPVT_INT:
    case CPVT_LONG:
    case CPVT_ULONG:
        unpack_number(value);
        break;
    case CPVT_BINARY: {
        enter_binary();
        bool bad = false;
        size_t digits = 0;
        value.value.bVal = read_hex(S(1), digits, bad);
        // Two hexadecimal digits make one byte, so 12 digits give a size of 6.
        value.size = digits / 2;
        return bad ? PR_FAILURE : PR_SUCCESS;
    }
    case CPVT_CBINARY: {
        size_t length = 0;
        value.value.strVal = unpack_cbinary(length);
        value.size = length;
        break;
    }
    default:
        break;
    }
    return PR_SUCCESS;
}

pack_result_t cfg_new_packer::unpack_end(const char*, uint32_t, cfglib_var&) {
    // Every item ends in S1; a text that stops before it was cut short.
    if (stream.at_end() || stream.peek() != S(1))
        return PR_FAILURE;
    stream.inc();
    return PR_SUCCESS;
}

// The common shapes read at once: a field item, S0 and its type byte with
// no name, then the value and S1. Anything else takes the three calls,
// which give the same outcome for these shapes.
pack_result_t cfg_new_packer::unpack_number_item(const char* name, uint32_t id, cfglib_var& value) {
    char* p = stream.ptr();
    // Both bytes must lie inside the text before they are compared. A named item has its name
    // where S2 is expected and takes the general path.
    if (p && p + 1 < stream.end() && p[0] == S(0) && p[1] == S(2)) {
        stream.set_ptr(p + 2);
        unpack_number(value);
        if (stream.at_end() || stream.peek() != S(1))
            return PR_FAILURE;
        stream.inc();
        return PR_SUCCESS;
    }
    return cfg_std_packer::unpack_number_item(name, id, value);
}

pack_result_t cfg_new_packer::unpack_text_item(const char* name, uint32_t id, cfglib_var& value, bool decrypt) {
    char* p = stream.ptr();
    char* e = stream.end();
    // Enciphered text is left to the general path, since deciphering works in the accumulator.
    if (!decrypt && p && p + 1 < e && p[0] == S(0)) {
        if (p[1] == S(1)) { // absent
            stream.set_ptr(p + 2);
            value.type = CPVT_UNKNOWN;
            value.value.strVal = nullptr;
            return PR_SUCCESS;
        }
        if (p[1] == S(3)) {
            const char* text = p + 2;
            const char* q = text;
            while (q < e && *q && !is_separator(*q))
                q++;
            // Only a text closed by S1 is taken here. In all other cases the stream has not moved
            // yet, so the general path starts again from the item's S0.
            if (q < e && *q == S(1)) {
                size_t n = (size_t)(q - text);
                // One byte more than the text for the terminator: "abc" takes 4. The copy does not
                // depend on the stream's buffer or on the accumulator.
                auto* copy = static_cast<char*>(tmalloc((int)(n + 1)));
                memcpy(copy, text, n);
                copy[n] = '\0';
                value.value.strVal = copy;
                stream.set_ptr(const_cast<char*>(q) + 1);
                return PR_SUCCESS;
            }
        }
    }
    return cfg_std_packer::unpack_text_item(name, id, value, decrypt);
}

char* cfg_new_packer::unpack_string(bool decrypt) {
    // Null means that nothing was left to read or that deciphering failed; a separator straight
    // away is an empty text instead.
    if (stream.at_end())
        return nullptr;
    char* start = stream.ptr();
    // Stops on the separator without consuming it, so the caller can still check which mark ended
    // the text.
    while (!stream.at_end() && !is_separator(stream.peek()))
        stream.inc();
    accum_set(start, (size_t)(stream.ptr() - start));
    if (decrypt && accum_decrypt() != PR_SUCCESS)
        return nullptr;
    return str_accum;
}

// Works from two positions: at an item's S0 it passes the opening, a name if there is one, and the
// type byte; after unpack_start the stream already stands at the digits and nothing is skipped.
void cfg_new_packer::enter_binary() {
    if (stream.peek() != S(0))
        return;
    stream.inc();
    if (!stream.at_end() && !is_separator(stream.peek()))
        unpack_string(false);
    if (stream.peek() == S(6))
        stream.inc();
}

unsigned char* cfg_new_packer::unpack_binary(size_t& length) {
    enter_binary();
    return hex_bytes(S(1), length);
}

char* cfg_new_packer::unpack_cbinary(size_t& length) {
    enter_binary();
    return cbinary_text(S(1), length);
}

void cfg_new_packer::add_format_value(uint32_t n) {
    if (!format.exist_node(n))
        format.push_back(n, 0);
}

pack_result_t cfg_new_packer::unpack_format(const char* text) {
    // The old set goes first, so an empty text leaves an empty set, and a malformed one leaves the
    // numbers read before the fault.
    format.clear();
    if (!text || !*text)
        return PR_SUCCESS;
    const char* p = text;
    while (*p) {
        if (*p != S(0))
            return PR_FAILURE;
        p++;
        const char* digits = p;
        while (*p && *p != S(1) && *p != S(0))
            p++;
        if (*p != S(1))
            return PR_FAILURE;
        // The small stream ends at the digits, so the number cannot run into the marks behind it.
        // S0 S1 without digits adds 0, and S0 12 S1 adds 12.
        cfg_pack_stream number(const_cast<char*>(digits), (size_t)(p - digits));
        uint32_t n = 0;
        if (p > digits)
            number >> n;
        if (!format.exist_node(n) && !format.push_back(n, 0))
            return PR_FAILURE; // the set is full
        p++;
    }
    return PR_SUCCESS;
}

pack_result_t cfg_new_packer::pack_format(cfg_pack_stream& out) {
    // An empty set writes nothing, not even the closing zero; otherwise the output has the form
    // that unpack_format reads back.
    if (!format.count())
        return PR_SUCCESS;
    for (auto* n = format.get_first_node(); n; n = format.get_next_node(n))
        out << S(0) << n->Key << S(1);
    out.put_nul();
    return PR_SUCCESS;
}
