// The named text encoding, writer and reader. Every scan stops at the end of
// the text as well as at a NUL.
#include "cfg/pack/cfg_old_packer.h"

#include "cfg/pack/cfg_type_processor.h"

// Writes configuration items as name=value text and reads them back into cfglib_var values. An
// item goes out through pack_start, pack_property and pack_end: name and opening mark, then the
// value, then the closing mark and an S(1). Every finished item thus leaves a trailing S(1), which
// the end of the enclosing list or structure, or terminate, takes back. With the printable table,
// a string q named b inside a structure x becomes x={b='q'}. Reading follows the same three steps;
// the stream position and the str_accum buffer carry the state between calls.
bool cfg_kv_has_written_pair(const TKVList* list) {
    for (const TKVPair* p = list ? list->list : nullptr; p; p = p->kv_next)
        if (p->type == KVTypeString || p->type == KVTypeInt || p->type == KVTypeBinary ||
            p->type == KVTypeList)
            return true;
    return false;
}

// A null name stands for a list element, which goes out as a bare value. A bad name is refused
// before the stream is touched.
pack_result_t cfg_old_packer::write_name(const char* name) {
    if (!name)
        return PR_SUCCESS;
    // A name holding '=' or a separator would be read back cut or misplaced.
    if (strchr(name, '=') || holds_separator(name))
        return PR_FAILURE;
    stream << name << '=';
    return PR_SUCCESS;
}

// The opening mark of a value of this kind; a counted list writes none for
// a character-binary value.
void cfg_old_packer::write_opener(cfglib_var_t kind, bool counted) {
    switch (kind) {
    case CPVT_STRING:
        stream << S(8);
        break;
    case CPVT_LIST:
        stream << S(4);
        break;
    case CPVT_KVLIST:
        stream << S(2);
        break;
    case CPVT_STRUCT:
        stream << S(6);
        break;
    case CPVT_BINARY:
        stream << S(0);
        break;
    case CPVT_CBINARY:
        if (!counted)
            stream << S(0);
        break;
    default:
        break;
    }
}

pack_result_t cfg_old_packer::pack_start(const char* name, uint32_t, const cfglib_var& value) {
    if (write_name(name) != PR_SUCCESS)
        return PR_FAILURE;
    if (cfg_value_absent(value)) {
        // NIL goes out without string delimiters, so a string holding the text NIL, written 'NIL'
        // in the printable table, stays distinct from an absent one.
        stream << "NIL";
        return PR_SUCCESS;
    }
    write_opener(value.type, false);
    return PR_SUCCESS;
}

pack_result_t cfg_old_packer::pack_start_with_count(const char* name, uint32_t, const cfglib_var& value,
                                                    uint32_t count) {
    if (write_name(name) != PR_SUCCESS)
        return PR_FAILURE;
    if (cfg_value_absent(value)) {
        stream << "NIL";
        return PR_SUCCESS;
    }
    // The count goes between the name and the opening mark, which is where unpack_start_with_count
    // looks for it.
    if (!cfg_type_processor<unsigned long>::pack(*this, "count", 0, &count, false))
        return PR_FAILURE;
    write_opener(value.type, true);
    return PR_SUCCESS;
}

pack_result_t cfg_old_packer::pack_property(const char*, uint32_t, const cfglib_var& value, bool) {
    switch (value.type) {
    case CPVT_STRING: {
        // Only the quote and the backslash are escaped, so the string
        // delimiter of the table in use must not stand in the value (the
        // printable table's delimiter is the quote itself).
        if (S(8) != '\'' && value.value.strVal && strchr(value.value.strVal, S(8)))
            return PR_FAILURE;
        pack_result_t r = pack_string(value.value.strVal, false);
        // An empty string adds nothing here; the delimiters from pack_start and pack_end then
        // stand side by side.
        if (r == PR_SUCCESS && str_accum_length)
            stream.write(str_accum, str_accum_length);
        return r;
    }
    default:
        return pack_scalar(value);
    }
}

pack_result_t cfg_old_packer::pack_end(const char*, uint32_t, const cfglib_var& value) {
    // An absent value got no opening mark, so it gets no closing mark either, only the S(1) that
    // ends the item.
    if (cfg_value_absent(value)) {
        stream << S(1);
        return PR_SUCCESS;
    }
    switch (value.type) {
    case CPVT_STRING:
        stream << S(8);
        break;
    case CPVT_LIST:
        // The last element left its own S(1), which must go before the bracket closes: elements 1
        // and 2 give [1,2] and not [1,2,].
        stream.dec();
        stream << S(5);
        break;
    case CPVT_KVLIST:
        // Without a written pair the last character is the opener S(2), and dec would remove that
        // instead of a separator.
        if (cfg_kv_has_written_pair(value.value.TKVLVal))
            stream.dec();
        stream << S(3);
        break;
    case CPVT_STRUCT:
        stream.dec();
        stream << S(7);
        break;
    case CPVT_BINARY:
    case CPVT_CBINARY:
        stream << S(0);
        break;
    default:
        break;
    }
    stream << S(1);
    return PR_SUCCESS;
}

pack_result_t cfg_old_packer::pack_break() {
    // The last character must be an item's S(1), because it is removed without a check.
    stream.dec();
    stream << S(7) << S(1);
    return PR_SUCCESS;
}

void cfg_old_packer::terminate() {
    if (stream.pcount()) {
        // Drops the S(1) behind the last item; an empty stream has none to drop. put_nul does not
        // move the position, so the NUL is not part of the text.
        stream.dec();
        stream.put_nul();
    } else {
        stream.put_nul();
    }
}

// S(1) counts as blank here, so this also steps over the separator between two items.
void cfg_old_packer::skip_space() {
    while (!stream.at_end()) {
        char c = stream.peek();
        if (c != ' ' && c != S(1) && c != '\n')
            break;
        stream.inc();
    }
}

char* cfg_old_packer::skip_name(bool read) {
    while (!stream.at_end()) {
        char c = stream.peek();
        // S(7) is passed as well, so the closing mark and separator left by an earlier structure
        // do not hide the next name.
        if (c != ' ' && c != S(1) && c != S(7) && c != '\n')
            break;
        stream.inc();
    }
    char* start = stream.ptr();
    char* p = start;
    while (p && p < stream.end() && *p && *p != '=' && !is_separator(*p))
        p++;
    // A separator or the end before any '=' means there is no name, as for a list element. The
    // position then stays at the value, ready to be read.
    if (!p || p >= stream.end() || *p != '=')
        return nullptr;
    accum_clear();
    size_t n = (size_t)(p - start);
    while (n && start[n - 1] == ' ')
        n--;
    // A name longer than max_name is not stored but is still skipped, so its value can be read.
    // Blanks before the '=' are already trimmed.
    if (read && n && n <= max_name)
        accum_set(start, n);
    stream.set_ptr(p + 1);
    skip_space();
    // This is the shared accumulator, which unpack_string clears: a caller that needs the name
    // must copy it before reading a string value.
    return str_accum;
}

bool cfg_old_packer::continues_with_nil() const {
    // The length test comes first so that memcmp stays inside the text. The position does not
    // move.
    return stream.left() >= 3 && memcmp(stream.ptr(), "NIL", 3) == 0;
}

pack_result_t cfg_old_packer::unpack_start(const char*, uint32_t, cfglib_var& value) {
    // CPVT_UNKNOWN asks for a probe: the name is returned in strVal and the type is guessed from
    // the next character. The opener is not consumed, and a closer S(3) or S(5) leaves the type
    // unknown.
    if (value.type == CPVT_UNKNOWN) {
        value.value.strVal = skip_name(true);
        if (stream.at_end())
            return PR_FAILURE; // the text ended inside its container
        char c = stream.peek();
        if (c == S(8))
            value.type = CPVT_STRING;
        else if (c == S(0))
            value.type = CPVT_BINARY;
        else if (c == S(2))
            value.type = CPVT_KVLIST;
        else if (c == S(6))
            value.type = CPVT_STRUCT;
        else if (c == S(3) || c == S(5))
            value.type = CPVT_UNKNOWN;
        else
            value.type = CPVT_INT;
        return PR_SUCCESS;
    }
    value.value.strVal = skip_name(false);
    switch (value.type) {
    case CPVT_STRING:
    case CPVT_LIST:
    case CPVT_KVLIST:
    case CPVT_STRUCT:
        // This must precede the opener checks, which would reject the N. With the type set to
        // CPVT_UNKNOWN, unpack_property and unpack_end succeed without reading anything.
        if (continues_with_nil()) {
            for (int i = 0; i < 3; i++)
                stream.inc();
            value.type = CPVT_UNKNOWN;
            return PR_SUCCESS;
        }
        break;
    default:
        break;
    }
    if (stream.at_end())
        return PR_FAILURE;
    char c = stream.peek();
    switch (value.type) {
    case CPVT_STRING:
        if (c != S(8))
            return PR_FAILURE;
        break;
    case CPVT_LIST:
        if (c != S(4))
            return PR_FAILURE;
        break;
    case CPVT_KVLIST:
        if (c != S(2))
            return PR_FAILURE;
        break;
    case CPVT_STRUCT:
        if (c != S(6))
            return PR_FAILURE;
        break;
    case CPVT_INT:
    case CPVT_LONG:
    case CPVT_ULONG:
        // The character is part of the number, so it is checked but left in place.
        if (!(c >= '0' && c <= '9') && c != '-')
            return PR_FAILURE;
        return PR_SUCCESS;
    case CPVT_BINARY:
    case CPVT_CBINARY:
        // The binary reader expects the opener under the position.
        return c == S(0) ? PR_SUCCESS : PR_FAILURE;
    default:
        return PR_SUCCESS;
    }
    stream.inc();
    return PR_SUCCESS;
}

pack_result_t cfg_old_packer::unpack_start_with_count(const char*, uint32_t, cfglib_var& value,
                                                      uint32_t& count) {
    skip_name(false);
    if (continues_with_nil()) {
        for (int i = 0; i < 3; i++)
            stream.inc();
        // The caller must look at the type here, as count keeps whatever value it had.
        value.type = CPVT_UNKNOWN;
        return PR_SUCCESS;
    }
    uint32_t* target = &count;
    if (!cfg_type_processor<unsigned long>::unpack(*this, nullptr, 0, target, false) || stream.at_end()) {
        count = 0;
        return PR_FAILURE;
    }
    // Steps over the opening mark that follows the count.
    stream.inc();
    // Every entry takes at least one character: a count beyond what is left
    // of the text is a lie the reader need not loop through.
    if (count > stream.left())
        count = (uint32_t)stream.left();
    return PR_SUCCESS;
}

pack_result_t cfg_old_packer::unpack_property(const char*, uint32_t, cfglib_var& value, bool) {
    switch (value.type) {
    case CPVT_STRING:
        // strVal points into str_accum, so it holds only until the accumulator is used again;
        // unpack_text_item makes a copy for this reason.
        value.value.strVal = unpack_string(false);
        // A string whose closing delimiter is missing was cut short.
        return value.value.strVal ? PR_SUCCESS : PR_FAILURE;
    case CPVT_INT:
    case CPVT_LONG:
    case CPVT_ULONG:
        unpack_number(value);
        break;
    case CPVT_BINARY: {
        bool bad = false;
        size_t digits = 0;
        if (stream.peek() != S(0))
            return PR_FAILURE;
        stream.inc();
        value.value.bVal = read_hex(S(0), digits, bad);
        // Two hex digits make one byte, so 8 digits give a size of 4.
        value.size = digits / 2;
        return bad ? PR_FAILURE : PR_SUCCESS;
    }
    case CPVT_CBINARY: {
        size_t length = 0;
        value.value.strVal = unpack_cbinary(length);
        value.size = length;
        return value.value.strVal || length == 0 ? PR_SUCCESS : PR_FAILURE;
    }
    default:
        break;
    }
    return PR_SUCCESS;
}

char* cfg_old_packer::unpack_string(bool) {
    accum_clear();
    while (!stream.at_end()) {
        char c = stream.peek();
        // The closing delimiter stays under the position, because unpack_end checks and consumes
        // it.
        if (c == S(8))
            return str_accum;
        if (c == '\\') {
            stream.inc();
            if (stream.at_end())
                break;
            // The character after a backslash is taken literally, even a delimiter: a\'b reads as
            // a'b.
            c = stream.peek();
        }
        accum_push(c);
        stream.inc();
    }
    return nullptr;
}

unsigned char* cfg_old_packer::unpack_binary(size_t& length) {
    length = 0;
    if (stream.peek() != S(0))
        return nullptr;
    stream.inc();
    return hex_bytes(S(0), length);
}

char* cfg_old_packer::unpack_cbinary(size_t& length) {
    length = 0;
    if (stream.peek() != S(0))
        return nullptr;
    stream.inc();
    return cbinary_text(S(0), length);
}

pack_result_t cfg_old_packer::unpack_end(const char*, uint32_t, cfglib_var& value) {
    // The closers of strings, lists and key-value lists are checked too, so
    // an item cut short is a failure rather than a silently shorter record.
    char want = 0;
    switch (value.type) {
    case CPVT_STRUCT:
        want = S(7);
        break;
    case CPVT_STRING:
        want = S(8);
        break;
    case CPVT_LIST:
        want = S(5);
        break;
    case CPVT_KVLIST:
        want = S(3);
        break;
    case CPVT_BINARY:
    case CPVT_CBINARY:
        want = S(0);
        break;
    case CPVT_INT:
    case CPVT_LONG:
    case CPVT_ULONG:
        // Skips whatever the number reader left before the next separator; skip_space then passes
        // the S(1) itself.
        while (!stream.at_end() && !is_separator(stream.peek()))
            stream.inc();
        skip_space();
        return PR_SUCCESS;
    default:
        return PR_SUCCESS;
    }
    if (stream.at_end() || stream.peek() != want)
        return PR_FAILURE;
    // Only the closer is consumed. The S(1) behind it is left for the next skip_name or
    // skip_space.
    stream.inc();
    return PR_SUCCESS;
}

// Accepts the S(7) that pack_break writes and leaves its S(1) unread.
pack_result_t cfg_old_packer::unpack_break() {
    if (stream.at_end() || stream.peek() != S(7))
        return PR_FAILURE;
    stream.inc();
    return PR_SUCCESS;
}
