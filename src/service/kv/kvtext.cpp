// One-line text forms of TKVList and XKVList (writer and reader), and the
// multi-line and XML printers of XKVList.
#include <ctype.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "service/format/gsprintf.h"
#include "service/kv/kv_internal.h"
#include "service/kv/xkv_internal.h"

using namespace kestova::kv;

namespace {

const char kHex[] = "0123456789ABCDEF";

// Copies size() + 1 bytes, so the terminator that std::string keeps behind its data comes along.
// The caller owns the block, which kv_alloc takes from malloc.
char* to_heap(const std::string& s) {
    char* p = static_cast<char*>(kv_alloc(s.size() + 1));
    memcpy(p, s.data(), s.size() + 1);
    return p;
}

// A null text is written as "", the same as an empty one, so the two cannot be told apart after
// reading. A quote or backslash gets a backslash in front, which skip_quoted steps over and
// tstpQunmask removes.
void quoted(std::string& out, const char* s) {
    out += '"';
    for (; s && *s; s++) {
        if (*s == '"' || *s == '\\')
            out += '\\';
        out += *s;
    }
    out += '"';
}

void number(std::string& out, int v) {
    // Sixteen bytes hold the longest int, "-2147483648", with its terminator.
    char b[16];
    gsnprintf(b, sizeof b, "%d", v);
    out += b;
}

// The number in brackets counts bytes, not digits: the bytes 0A FF are written as [2]0AFF. With n
// at zero or below no digits follow, and p is not read.
void binary(std::string& out, const unsigned char* p, int n) {
    out += '[';
    number(out, n);
    out += ']';
    for (int i = 0; i < n; i++) {
        out += kHex[p[i] >> 4];
        out += kHex[p[i] & 15];
    }
}

void unicode(std::string& out, const wchar_t* w, size_t n) {
    out += "L\"";
    for (size_t i = 0; i < n; i++) {
        uint32_t c = (uint32_t)w[i];
        // U+0000 is escaped too: written as itself it would end the text.
        if (c != 0 && c < 256 && c != '"' && c != '\\') {
            // Characters below 256 go out as one raw byte each; unicode_of widens such a byte back
            // to one character.
            out += (char)c;
        } else {
            // Quotes and backslashes are written as hex too, a quote as \0022, so token() can end
            // the text at the next plain quote. Four digits are always written, because unicode_of
            // takes up to four and would otherwise swallow a following letter such as A.
            out += '\\';
            for (int s = 12; s >= 0; s -= 4)
                out += kHex[(c >> s) & 15];
        }
    }
    out += '"';
}

void write_tkv(std::string& out, const TKVList* l, int depth) {
    out += '(';
    bool first = true;
    for (const TKVPair* p = l->list; p; p = p->kv_next) {
        if (!first)
            out += ',';
        first = false;
        quoted(out, p->key);
        out += '=';
        switch (p->type) {
        case KVTypeString:
            quoted(out, p->_value._string_value);
            break;
        case KVTypeInt:
            number(out, p->_value._int_value);
            break;
        case KVTypeBinary:
            binary(out, p->_value._binary_value, p->length);
            break;
        case KVTypeList:
            // A list deeper than any reader takes is written empty.
            if (p->_value._list_value && !too_deep(depth + 1))
                write_tkv(out, p->_value._list_value, depth + 1);
            else
                out += "()";
            break;
        case KVTypeUnicode:
            // The stored length counts two per character, so a length of 6 gives three characters.
            // Going by length rather than by a terminator lets zero characters inside the text
            // through. A null value is written as L"".
            unicode(out, p->_value._unicode_value, p->_value._unicode_value ? (size_t)p->length / 2 : 0);
            break;
        // An unlisted type leaves nothing after the '=', which parse_tkv reads as an empty string.
        default:
            break;
        }
    }
    out += ')';
}

// False for a list that cannot be written: one that cannot be unpacked, a
// pair without a text form, or nesting deeper than any reader takes.
bool write_xkv(std::string& out, XKVList* l, int depth) {
    // xkvl_ready has to succeed before the pair chain in u.unp may be walked. After a false
    // return, out holds half a text, and XKVListToString drops it.
    if (too_deep(depth) || !xkvl_ready(l))
        return false;
    out += '(';
    bool first = true;
    for (XKVPair* p = l->u.unp.head; p; p = p->next) {
        if (!first)
            out += ',';
        first = false;
        if (xkind(p) == kKeyText)
            quoted(out, p->key.s);
        else if (xkind(p) == kKeyInt)
            number(out, p->key.i);
        else
            return false;
        // User type 0 is the default and is left out; the reader starts from 0 as well. A pair
        // with user type 7 reads "key"@7=5.
        if (xutype(p)) {
            out += '@';
            number(out, xutype(p));
        }
        out += '=';
        switch (xtype(p)) {
        case XKVTypeString:
            quoted(out, p->value.str);
            break;
        case XKVTypeInt:
            number(out, p->value.i);
            break;
        case XKVTypeBinary:
            binary(out, p->value.bin.data, p->value.bin.len);
            break;
        case XKVTypeList:
            if (!write_xkv(out, p->value.lst, depth + 1))
                return false;
            break;
        // Nothing after the '=' is the text form of an empty value. An empty string differs from
        // it by its two quotes.
        case XKVTypeEmpty:
            break;
        case XKVTypeUnicode:
            // There is no stored length here, so the text ends at its first zero character.
            unicode(out, p->value.wstr, wcslen(p->value.wstr));
            break;
        case XKVTypeLong: {
            // The two halves are printed as 32-bit numbers, so 5 becomes 0x0000000000000005: 18
            // characters and a terminator. The 0x prefix is what makes token() choose TokLong over
            // TokInt.
            char b[24];
            gsnprintf(b, sizeof b, "0x%08X%08X", (unsigned)(p->value.l64 >> 32), (unsigned)p->value.l64);
            out += b;
            break;
        }
        case XKVTypeFloat: {
            char b[40];
            snprintf(b, sizeof b, "%.16g", p->value.dbl);
            out += b;
            // The %g format prints 3.0 as "3", which would read back as an int. Adding ".0" keeps
            // the type; a text like "1e+20" already shows it by its exponent.
            if (!strpbrk(b, ".eE"))
                out += ".0";
            break;
        }
        default:
            return false;
        }
    }
    out += ')';
    return true;
}

// ---- reading

int hexval(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool ws(char c) {
    return c == ' ' || c == '\t';
}

// TokNone is just the initial value of a Token; each branch of token() sets another kind.
enum TokKind { TokInt, TokFloat, TokLong, TokBinary, TokList, TokUnicode, TokString, TokNone };

// A half-open range into the source text, with its quotes or brackets included. Nothing is copied,
// so a Token is valid only as long as that text.
struct Token {
    TokKind kind = TokNone;
    const char* b = nullptr; // the token's text
    const char* e = nullptr;
};

// Expects p on the opening quote, single or double, and returns the place behind the matching one,
// or the terminator if the text is never closed. A backslash right before the terminator is not
// paired, so the scan cannot step over the end.
const char* skip_quoted(const char* p) {
    char q = *p++;
    while (*p && *p != q) {
        if (*p == '\\' && p[1])
            p++;
        p++;
    }
    return *p ? p + 1 : p;
}

// Picks the kind from the first characters and finds where the token ends. With xkv false, the 0x
// and floating-point forms are not recognised. The scan stops at the terminator and knows nothing
// of an enclosing list's end, so the parsers compare t.e with their own end.
Token token(const char* p, bool xkv) {
    Token t;
    t.b = p;
    char c = *p;
    if (isdigit((unsigned char)c)) {
        if (xkv && c == '0' && (p[1] == 'x' || p[1] == 'X')) {
            t.kind = TokLong;
            p += 2;
            // Takes letters beyond F as well, so that a malformed number stays one token: "0x1Fzz"
            // is consumed whole, and long_of stops at the z with 0x1F.
            while (isalnum((unsigned char)*p))
                p++;
        } else {
            const char* q = p;
            while (isdigit((unsigned char)*q))
                q++;
            if (xkv && (*q == '.' || *q == 'e' || *q == 'E')) {
                t.kind = TokFloat;
                char* end;
                strtod(p, &end);
                // strtod finds the end of the number. In "12e" it stops before the e, at q, so the
                // token is stretched by one character to take the e in.
                q = end > q ? end : q + 1;
            } else {
                t.kind = TokInt;
            }
            p = q;
        }
    } else if (c == '[') {
        t.kind = TokBinary;
        while (*p && *p != ']')
            p++;
        if (*p)
            p++;
        while (isalnum((unsigned char)*p))
            p++;
    } else if (c == '(') {
        t.kind = TokList;
        // Counts open parentheses, so "(a=(b=1),c=2)" ends at its last one. An unclosed list runs
        // to the end of the text.
        int depth = 0;
        while (*p) {
            // Bare text may hold an escaped parenthesis or quote, which must neither change the
            // depth nor open a quoted text.
            if (*p == '\\' && p[1]) {
                p += 2;
                continue;
            }
            // Quoted texts inside may hold parentheses of their own.
            if (*p == '"' || *p == '\'') {
                p = skip_quoted(p);
                continue;
            }
            if (*p == '(')
                depth++;
            else if (*p == ')' && --depth == 0) {
                p++;
                break;
            }
            p++;
        }
    } else if (c == 'L' && (p[1] == '"' || p[1] == '\'')) {
        t.kind = TokUnicode;
        char q = p[1];
        p += 2;
        // Backslashes need no care in this loop, since the writer turns a quote inside the text
        // into \0022.
        while (*p && *p != q)
            p++;
        if (*p)
            p++;
    } else if (c == '"' || c == '\'') {
        t.kind = TokString;
        p = skip_quoted(p);
    } else {
        t.kind = TokString;
        // Bare text serves for keys and values alike, so it ends at any of the three delimiters
        // unless a backslash escapes them. The token is empty when a delimiter stands right at its
        // start.
        while (*p && *p != ')' && *p != ',' && *p != '=') {
            if (*p == '\\' && p[1])
                p++;
            p++;
        }
        t.e = p;
        // Blanks before a delimiter do not belong to the text: "a b  =1" has the key "a b". The
        // early return keeps the trimmed end from being overwritten by p below.
        if (xkv)
            while (t.e > t.b && ws(t.e[-1]))
                t.e--;
        return t;
    }
    t.e = p;
    return t;
}

std::string string_of(const Token& t) {
    const char* b = t.b;
    const char* e = t.e;
    if (b < e && (*b == '"' || *b == '\'')) {
        char q = *b++;
        // Drops the closing quote, unless a backslash that is not itself escaped precedes it. An
        // unclosed "ab\" therefore keeps its last quote and gives ab followed by a quote, while in
        // "a\\" the last quote does close the text.
        if (e > b && e[-1] == q && !(e - 1 > b && e[-2] == '\\' && (e - 2 == b || e[-3] != '\\')))
            e--;
    }
    // Unmasking never lengthens a text, so the raw size is enough room; the string is then cut to
    // what was written.
    std::string out((size_t)(e - b), '\0');
    char* end = tstpQunmask(&out[0], b, e);
    out.resize((size_t)(end - &out[0]));
    return out;
}

// A Binary token "[n]hex": never more bytes than the digits present provide.
std::string binary_of(const Token& t) {
    const char* p = t.b + 1;
    long n = 0;
    bool neg = *p == '-';
    if (neg)
        p++;
    while (isdigit((unsigned char)*p) && p < t.e) {
        // Keeps n within int range: the largest n let through is 214748363, which grows to at most
        // 2147483639. Further digits are ignored.
        if (n < INT_MAX / 10)
            n = n * 10 + (*p - '0');
        p++;
    }
    while (p < t.e && *p != ']')
        p++;
    if (p < t.e)
        p++;
    long digits = (long)(t.e - p);
    // An odd last digit still makes a byte. For "[5]ABC" there are three digits, so cap is 2 and n
    // drops from 5 to 2; the bytes are AB and C0, the missing low digit counting as zero. A length
    // below cap wins instead: "[1]ABCD" gives just AB.
    long cap = (digits + 1) / 2;
    if (neg)
        n = 0;
    if (n > cap)
        n = cap;
    std::string out((size_t)n, '\0');
    for (long i = 0; i < n; i++) {
        int hi = hexval(p[2 * i]);
        int lo = 2 * i + 1 < digits ? hexval(p[2 * i + 1]) : 0;
        out[(size_t)i] = (char)((hi < 0 ? 0 : hi) << 4 | (lo < 0 ? 0 : lo));
    }
    return out;
}

std::wstring unicode_of(const Token& t) {
    // Skips the L and the opening quote; t.b[1] is that quote, so the same character is looked for
    // at the end. An unclosed text has none to drop.
    const char* p = t.b + 2;
    const char* e = t.e;
    if (e > p && e[-1] == t.b[1])
        e--;
    std::wstring out;
    while (p < e) {
        if (*p == '\\') {
            p++;
            uint32_t c = 0;
            // Fewer than four digits are accepted, and a backslash with no hex digit behind it
            // gives a zero character.
            for (int i = 0; i < 4 && p < e && hexval(*p) >= 0; i++)
                c = c << 4 | (uint32_t)hexval(*p++);
            out += (wchar_t)c;
        } else {
            // Going through unsigned char keeps bytes from 0x80 up from turning negative before
            // they are widened.
            out += (wchar_t)(unsigned char)*p++;
        }
    }
    return out;
}

ulong64_t long_of(const Token& t) {
    ulong64_t v = 0;
    // Starts behind the 0x. With more than 16 digits the upper ones are shifted out and the last
    // 16 remain.
    for (const char* p = t.b + 2; p < t.e && hexval(*p) >= 0; p++)
        v = v << 4 | (ulong64_t)hexval(*p);
    return v;
}

int int_of(const Token& t) {
    // The token has no terminator of its own, so atoi gets a terminated copy.
    return atoi(std::string(t.b, t.e).c_str());
}

// A run of commas and blanks counts as one separator, so "(a=1,,b=2)" has two pairs and a trailing
// comma adds none.
const char* skip_separators(const char* p) {
    while (*p == ',' || ws(*p))
        p++;
    return p;
}

void nested_left_out(const char* who) {
    comlib_printf(0, "%s: lists nested deeper than %d are left out\n", who, kMaxDepth);
}

// Reads the list text between p and end into list; nested lists come back here with their own
// parentheses in the range. The opening parenthesis may be missing at the top level.
void parse_tkv(TKVList* list, const char* p, const char* end, int depth) {
    if (p < end && *p == '(')
        p++;
    while (p < end && *p && *p != ')') {
        Token k = token(p, false);
        // A number, list or binary in key place ends the parse, as does a key that runs over the
        // end of this list. The pairs read so far stay in the list.
        if (k.kind != TokString || k.e > end)
            return;
        std::string key = string_of(k);
        p = k.e;
        // The '=' may be missing: in "(a,b=2)" the value token of a is empty, and a becomes an
        // empty string.
        if (p < end && *p == '=')
            p++;
        Token v = token(p, false);
        if (v.e > end)
            v.e = end;
        // Every type goes through the one add path, so an empty key reads
        // back alike whatever its value.
        switch (v.kind) {
        case TokInt:
            // The int travels in the pointer argument itself; it is not the address of a value.
            tkv_new_pair(list, key.data(), key.size(), KVTypeInt, (const void*)(intptr_t)int_of(v), 4);
            break;
        case TokBinary: {
            std::string b = binary_of(v);
            tkv_new_pair(list, key.data(), key.size(), KVTypeBinary, b.data(), (int)b.size());
            break;
        }
        case TokList: {
            // The token already spans the whole nested list, so breaking here loses this one pair
            // and the parse goes on behind it.
            if (depth >= kMaxDepth) {
                nested_left_out("TKVListFromString");
                break;
            }
            TKVList* nested = TKVListCreate();
            parse_tkv(nested, v.b, v.e, depth + 1);
            // A list that was not adopted still belongs to this function and has to be freed here.
            if (!tkv_adopt_list(list, key.data(), key.size(), nested))
                TKVListFree(nested);
            break;
        }
        case TokUnicode: {
            std::wstring w = unicode_of(v);
            tkv_new_pair(list, key.data(), key.size(), KVTypeUnicode, w.c_str(), (int)w.size());
            break;
        }
        default: {
            std::string s = string_of(v);
            tkv_new_pair(list, key.data(), key.size(), KVTypeString, s.c_str(), (int)s.size());
        }
        }
        p = skip_separators(v.e);
    }
}

const char* skip_ws(const char* p) {
    while (ws(*p))
        p++;
    return p;
}

// Works like parse_tkv, but allows blanks between the parts, integer keys, a user type after '@'
// and pairs without a value.
void parse_xkv(XKVList* list, const char* p, const char* end, int depth) {
    if (p < end && *p == '(')
        p++;
    p = skip_ws(p);
    while (p < end && *p && *p != ')') {
        Token k = token(p, true);
        if (k.e > end)
            return;
        p = skip_ws(k.e);
        int utype = 0;
        if (p < end && *p == '@') {
            p = skip_ws(p + 1);
            // "@300" goes through 3 and 30 to 300, whose low 8 bits are 44.
            if (p < end && isdigit((unsigned char)*p)) {
                // The low 8 bits of the number, kept as the digits go by.
                for (; p < end && isdigit((unsigned char)*p); p++)
                    utype = (utype * 10 + (*p - '0')) & 0xFF;
            } else {
                // No number after '@': no user type, and what stands there up
                // to the '=' is passed over once, never read as a key.
                while (p < end && *p && *p != '=' && *p != ',' && *p != ')')
                    p++;
            }
            p = skip_ws(p);
        }
        XKVPair* pair = nullptr;
        // Pairs with any other kind of key are still read to their end, so that the next pair is
        // found, but they make no entry.
        bool keyed = k.kind == TokString || k.kind == TokInt;
        std::string key = k.kind == TokString ? string_of(k) : std::string();
        int id = k.kind == TokInt ? int_of(k) : 0;
        // Called only when keyed is true, so a key that is not an integer is a text here.
        auto make = [&](int type) {
            return k.kind == TokInt ? xkv_new_ipair(id, type, utype)
                                    : xkv_new_pair(key.data(), key.size(), type, utype);
        };
        // A key without '=' makes an empty pair: "(a,b=1)" gives a without a value and b with 1.
        if (*p != '=' || p >= end) {
            if (keyed)
                pair = make(XKVTypeEmpty);
        } else {
            p = skip_ws(p + 1);
            // "a=" before a comma, a closing parenthesis or the end is also an empty pair,
            // matching what write_xkv prints for one.
            if (*p == ',' || *p == ')' || !*p || p >= end) {
                if (keyed)
                    pair = make(XKVTypeEmpty);
            } else {
                Token v = token(p, true);
                if (v.e > end)
                    v.e = end;
                // Moves on before the key is looked at, so a value that is left out is skipped as
                // well.
                p = v.e;
                if (!keyed) {
                    // A value with no usable key (a number or list in key place) is left out.
                } else if (v.kind == TokInt) {
                    pair = make(XKVTypeInt);
                    pair->value.i = int_of(v);
                } else if (v.kind == TokFloat) {
                    pair = make(XKVTypeFloat);
                    pair->value.dbl = atof(std::string(v.b, v.e).c_str());
                } else if (v.kind == TokLong) {
                    pair = make(XKVTypeLong);
                    pair->value.l64 = long_of(v);
                } else if (v.kind == TokBinary) {
                    std::string b = binary_of(v);
                    pair = make(XKVTypeBinary);
                    pair->value.bin.len = (int32_t)b.size();
                    // The pair gets its own copy, as b is gone after this branch. For "[0]"
                    // tmemdup returns null and the length is 0, so the loops that print the data
                    // never touch it.
                    pair->value.bin.data = static_cast<unsigned char*>(tmemdup(b.data(), (int)b.size()));
                } else if (v.kind == TokList) {
                    // Past the limit pair stays null and nothing is appended.
                    if (depth >= kMaxDepth) {
                        nested_left_out("XKVListFromString");
                    } else {
                        pair = make(XKVTypeList);
                        pair->value.lst = XKVListCreate();
                        parse_xkv(pair->value.lst, v.b, v.e, depth + 1);
                    }
                } else if (v.kind == TokUnicode) {
                    std::wstring w = unicode_of(v);
                    pair = make(XKVTypeUnicode);
                    // The size counts the terminator, which the wcslen in write_xkv relies on.
                    auto* ws = static_cast<wchar_t*>(kv_alloc((w.size() + 1) * sizeof(wchar_t)));
                    memcpy(ws, w.c_str(), (w.size() + 1) * sizeof(wchar_t));
                    pair->value.wstr = ws;
                } else {
                    pair = make(XKVTypeString);
                    pair->value.str = tstrdup(string_of(v).c_str());
                }
            }
        }
        // Appending in reading order keeps the pairs in the order of the text.
        if (pair)
            xkv_append(list, pair);
        p = skip_separators(p);
    }
}

// ---- multi-line printers of XKVList

void print_unicode(FILE* f, const wchar_t* w, bool xml) {
    for (; *w; w++) {
        uint32_t c = (uint32_t)*w;
        // The %c below writes a single byte, so characters over 255 need a numeric form. In XML
        // the markup characters take the same form: A&B prints as A&#x26;B.
        if (xml && (c > 255 || c == '&' || c == '<' || c == '>'))
            comlib_fprintf(f, "&#x%X;", c);
        else if (!xml && (c > 255 || c == '\\'))
            comlib_fprintf(f, "\\x%X", c);
        else
            comlib_fprintf(f, "%c", (int)c);
    }
}

// Escapes what would be taken for markup in element content; quotes need no escape there. A null
// text prints nothing.
void print_xml_text(FILE* f, const char* s) {
    for (; s && *s; s++) {
        switch (*s) {
        case '&':
            comlib_fprintf(f, "&amp;");
            break;
        case '<':
            comlib_fprintf(f, "&lt;");
            break;
        case '>':
            comlib_fprintf(f, "&gt;");
            break;
        default:
            comlib_fprintf(f, "%c", *s);
        }
    }
}

// A list nested deeper than any reader takes prints as one that cannot be read.
void print_list(FILE* f, XKVList* l, int depth) {
    // The check comes before any use of u.unp, since the pair chain can be walked only in an
    // unpacked list.
    if (too_deep(depth) || !xkvl_ready(l)) {
        comlib_fprintf(f, "**Corrupted[%x]**", l->flags);
        return;
    }
    comlib_fprintf(f, "(\n");
    for (XKVPair* p = l->u.unp.head; p; p = p->next) {
        // Two blanks a level: pairs of the top list start at column 2, those of a list inside it
        // at 4. Printing "" with width ind makes the blanks.
        int ind = 2 * (depth + 1);
        comlib_fprintf(f, "%*s", ind, "");
        if (xkind(p) == kKeyText)
            comlib_fprintf(f, "\"%s\"", p->key.s);
        else
            comlib_fprintf(f, "%d", p->key.i);
        // A type outside the known range has no value that could be printed, so the key stands
        // alone on its line.
        if (xtype(p) >= XKVTypeEnum) {
            comlib_fprintf(f, "\n");
            continue;
        }
        if (xutype(p))
            comlib_fprintf(f, " @%d = ", xutype(p));
        else
            comlib_fprintf(f, " = ");
        switch (xtype(p)) {
        case XKVTypeString:
            comlib_fprintf(f, "\"%s\"\n", p->value.str);
            break;
        case XKVTypeInt:
            comlib_fprintf(f, "%d\n", p->value.i);
            break;
        case XKVTypeBinary:
            comlib_fprintf(f, "[%d]", p->value.bin.len);
            for (int i = 0; i < p->value.bin.len; i++)
                comlib_fprintf(f, "%02X", p->value.bin.data[i]);
            comlib_fprintf(f, "\n");
            break;
        case XKVTypeList:
            // The nested call ends its own closing line, so no newline is added here.
            print_list(f, p->value.lst, depth + 1);
            break;
        case XKVTypeEmpty:
            comlib_fprintf(f, "..empty..\n");
            break;
        case XKVTypeUnicode:
            comlib_fprintf(f, "L\"");
            print_unicode(f, p->value.wstr, false);
            comlib_fprintf(f, "\"\n");
            break;
        case XKVTypeLong:
            comlib_fprintf(f, "%08X%08X\n", (unsigned)(p->value.l64 >> 32), (unsigned)p->value.l64);
            break;
        case XKVTypeFloat:
            comlib_fprintf(f, "%.16g\n", p->value.dbl);
            break;
        }
    }
    // Puts the parenthesis of a nested list under the key that holds it: at depth 1 both start at
    // column 2.
    if (depth > 0)
        comlib_fprintf(f, "%*s)\n", 2 * depth, "");
    else
        comlib_fprintf(f, ")\n");
}

// The caller must have had xkvl_ready succeed on l, as the chain is walked here without a check.
// ind is the column of the tags, while depth is kept just for the nesting limit.
void print_xml_pairs(FILE* f, XKVList* l, int ind, int depth) {
    for (XKVPair* p = l->u.unp.head; p; p = p->next) {
        comlib_fprintf(f, "%*s", ind, "");
        bool text = xkind(p) == kKeyText;
        // Empty values and unknown types become one self-closing tag, so the switch below sees
        // only types with content.
        if (xtype(p) == XKVTypeEmpty || xtype(p) >= XKVTypeEnum) {
            if (text)
                comlib_fprintf(f, "<%s/>\n", p->key.s);
            else
                comlib_fprintf(f, "<#%d/>\n", p->key.i);
            continue;
        }
        if (text)
            comlib_fprintf(f, "<%s", p->key.s);
        else
            comlib_fprintf(f, "<#%d", p->key.i);
        if (xutype(p))
            comlib_fprintf(f, " _type=%d>", xutype(p));
        else
            comlib_fprintf(f, ">");
        switch (xtype(p)) {
        case XKVTypeString:
            print_xml_text(f, p->value.str);
            break;
        case XKVTypeInt:
            comlib_fprintf(f, "%d", p->value.i);
            break;
        case XKVTypeBinary:
            comlib_fprintf(f, "[%d]", p->value.bin.len);
            for (int i = 0; i < p->value.bin.len; i++)
                comlib_fprintf(f, "%02X", p->value.bin.data[i]);
            break;
        case XKVTypeList:
            comlib_fprintf(f, "\n");
            // Children go on lines of their own, two columns further in. An unreadable list leaves
            // a marker in their place, and the closing tag still follows.
            if (!too_deep(depth + 1) && xkvl_ready(p->value.lst))
                print_xml_pairs(f, p->value.lst, ind + 2, depth + 1);
            else
                comlib_fprintf(f, "%*s**Corrupted[%x]**\n", ind + 2, "", p->value.lst->flags);
            comlib_fprintf(f, "%*s", ind, "");
            break;
        case XKVTypeUnicode:
            print_unicode(f, p->value.wstr, true);
            break;
        case XKVTypeLong:
            comlib_fprintf(f, "0x%08X%08X", (unsigned)(p->value.l64 >> 32), (unsigned)p->value.l64);
            break;
        case XKVTypeFloat:
            comlib_fprintf(f, "%.16g", p->value.dbl);
            break;
        }
        if (text)
            comlib_fprintf(f, "</%s>\n", p->key.s);
        else
            comlib_fprintf(f, "</#%d>\n", p->key.i);
    }
}

} // namespace

extern "C" {

// Even the text for a null list is a heap block, so the caller can release any result with tfree.
char* TKVListToString(const TKVList* list) {
    if (!list)
        return tstrdup("NULL");
    std::string out;
    write_tkv(out, list, 0);
    return to_heap(out);
}

// The list is not const because xkvl_ready may have to unpack it. A list that cannot be written
// gives the text "**Corrupted**" instead of null.
char* XKVListToString(XKVList* list) {
    if (!list)
        return tstrdup("NULL");
    std::string out;
    if (!write_xkv(out, list, 0))
        return tstrdup("**Corrupted**");
    return to_heap(out);
}

TKVList* TKVListFromString(const char* str) {
    TKVList* l = TKVListCreate();
    // A null text leaves the new list empty, and a malformed one leaves the pairs read before the
    // parse stopped. No error is reported to the caller, who owns the list.
    if (str)
        parse_tkv(l, str, str + strlen(str), 0);
    return l;
}

XKVList* XKVListFromString(const char* str) {
    XKVList* l = XKVListCreate();
    if (str)
        parse_xkv(l, str, str + strlen(str), 0);
    return l;
}

void XKVListPrint(FILE* f, XKVList* list, const char* header) {
    comlib_fprintf(f, "%s = ", header ? header : "");
    if (!list) {
        comlib_fprintf(f, "NULL\n");
        return;
    }
    print_list(f, list, 0);
}

// A null tag is printed as an empty name. The empty list is dealt with first and needs no
// unpacking.
void XKVListPrintXML(FILE* f, XKVList* list, const char* top_level_tag) {
    const char* tag = top_level_tag ? top_level_tag : "";
    if (XKVListIsEmpty(list)) {
        comlib_fprintf(f, "<%s/>\n", tag);
        return;
    }
    if (!xkvl_ready(list)) {
        comlib_fprintf(f, "**Corrupted[%x]**", list->flags);
        return;
    }
    comlib_fprintf(f, "<%s>\n", tag);
    print_xml_pairs(f, list, 2, 0);
    comlib_fprintf(f, "</%s>\n", tag);
}

} // extern "C"
