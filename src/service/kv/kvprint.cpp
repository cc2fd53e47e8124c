// The key-value printers: the visitor over packed and in-memory TKVLists, the
// tab-separated printer on it, and the indented TKVListPrint; both apply the
// process-wide print filter.
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>

#include "service/format/gsprintf.h"
#include "service/kv/KVListProcessor.h"
#include "service/kv/kv_internal.h"
#include "service/kv/tkv_form.h"

namespace kestova::kv {

namespace {

// Prints key-value lists in two styles, each passing a pair's key through the print filter before
// its value is shown. For the tab-separated style, KVListParser walks packed bytes and
// KVListProcessKVList() walks lists in memory; both feed the same handler callbacks, and
// ConnKVListPrinter::OnList() calls back into them for nested lists, keeping indentation and depth
// in the printer. The indented style recurses through print_pairs() instead and writes straight to
// a FILE. The two share the masking rules and choose().
constexpr int kBad = KVLIST_FILTER_BAD_ARGUMENT;
constexpr int kMalformed = KVLIST_FILTER_MALFORMED;
constexpr int kNotSupported = KVLIST_FILTER_NOT_SUPPORTED;

// The most bytes of a Binary value that print_mem() shows; a negative number means no limit.
std::atomic<int> kv_list_max_bin_printable{-1};

// Whether position i of n is replaced under a masking filter type.
bool masked(int type, int n_param, int i, int n) {
    // With a parameter of 2 and n of 5, hide-first replaces positions 0 and 1, hide-last 3 and 4,
    // unhide-first 2 to 4, and unhide-last 0 to 2. A parameter above n therefore replaces
    // everything under the hide types and nothing under the unhide types. Parsed parameters are
    // never negative, so n - n_param cannot overflow.
    switch (type) {
    case kFilterHideFirst:
        return i < n_param;
    case kFilterHideLast:
        return i >= n - n_param;
    case kFilterUnhideFirst:
        return i >= n_param;
    case kFilterUnhideLast:
        return i < n - n_param;
    default:
        return false;
    }
}

// The one rule by which both printers mask a Binary value: byte i of n.
bool masked_byte(const KVFilterParams& f, int i, int n) {
    return masked(f.filt_type, f.filt_param1, i, n);
}

// Holds the two digits and a NUL by value, so a temporary made inside a print call's arguments
// lives until that call returns, with no shared buffer.
struct HexByte {
    char b[3];
};
// 0x3F gives "3F": the high four bits pick the first digit, the low four the second.
HexByte hex_byte(unsigned char c) {
    static const char digits[] = "0123456789ABCDEF";
    return HexByte{{digits[c >> 4], digits[c & 15], 0}};
}

// Relies on the four masking types having consecutive values, from kFilterHideFirst to
// kFilterUnhideLast.
bool is_mask(int type) {
    return type >= kFilterHideFirst && type <= kFilterUnhideLast;
}

// Keeps the length and replaces single bytes: "12345" under hide-last with 2 becomes "123**". `s`
// must have `n` readable bytes.
std::string mask_text(const char* s, int n, const KVFilterParams& f) {
    std::string out(s, (size_t)n);
    for (int i = 0; i < n; i++)
        if (masked(f.filt_type, f.filt_param1, i, n))
            out[(size_t)i] = '*';
    return out;
}

} // namespace

// Hands each pair to the handler as soon as it is read. The first nonzero code from a callback
// stops the walk and is returned unchanged. Malformed data may come to light after earlier pairs
// were already handled, and OnListEnd() is called only when the walk reached a proper end.
int KVListParser::Parse(KVListProcessor* handler) {
    if (!p || end - p < 4)
        return kBad;
    TkvReader rd(p, (size_t)(end - p));
    if (int rc = handler->OnListBegin((int)rd.count()))
        return rc;
    TkvRawPair rp;
    TkvReader::Step step;
    // Keys and values are passed as pointers with lengths, so a handler must go by the length and
    // not look for a terminator.
    while ((step = rd.next(rp)) == TkvReader::kPair) {
        const char* k = reinterpret_cast<const char*>(rp.key);
        int klen = (int)rp.klen;
        int vlen = (int)rp.vlen;
        int rc;
        switch (rp.type) {
        case KVTypeString:
            rc = handler->OnString(k, klen, reinterpret_cast<const char*>(rp.val), vlen);
            break;
        case KVTypeInt:
            rc = handler->OnInteger(k, klen, rp.val, tkv_int_of(rp.val));
            break;
        case KVTypeBinary:
            rc = handler->OnBinary(k, klen, rp.val, vlen);
            break;
        case KVTypeList:
            // A nested list is not opened here: the handler gets its packed bytes and decides
            // whether to walk them.
            rc = handler->OnList(k, klen, rp.val, vlen);
            break;
        case KVTypeUnicode:
            rc = handler->OnUnicode(k, klen, rp.val, vlen);
            break;
        default:
            rc = handler->OnUnknown(k, klen, rp.val, vlen, (int)rp.type);
        }
        if (rc)
            return rc;
    }
    if (step == TkvReader::kMalformed)
        return kMalformed;
    return handler->OnListEnd();
}

// Fewer than 4 bytes are refused before a parser is made. The buffer is read in place and must
// stay valid until the call returns.
int KVListProcessData(const unsigned char* buffer, int size, KVListProcessor* handler) {
    if (!buffer || size < 4 || !handler)
        return kBad;
    KVListParser parser{buffer, buffer + size};
    return parser.Parse(handler);
}

// The in-memory counterpart of KVListParser::Parse(), with the same callbacks and the same stop on
// a nonzero code. A pair without a key, or a String or List pair without a value, ends the walk as
// malformed.
int KVListProcessKVList(TKVList* kvl, KVListProcessor* handler) {
    if (!kvl || !handler)
        return kBad;
    // Pairs are not counted beforehand, so a list with any reports -1. Zero is reported just for
    // an empty list, which the printer has to tell apart.
    if (int rc = handler->OnListBegin(kvl->list ? -1 : 0))
        return rc;
    // The scan position belongs to the list, not to this function. The call resets a scan the
    // caller had under way, and a handler must not start another on the same list.
    TKVListInitScanLoop(kvl);
    for (TKVPair* p; (p = TKVListNextPair(kvl)) != nullptr;) {
        if (!p->key)
            return kMalformed;
        int klen = (int)strlen(p->key);
        int rc;
        switch (p->type) {
        case KVTypeString:
            if (!p->_value._string_value)
                return kMalformed;
            rc = handler->OnString(p->key, klen, p->_value._string_value, p->length);
            break;
        case KVTypeInt:
            rc = handler->OnInteger(p->key, klen, &p->_value._int_value, p->_value._int_value);
            break;
        case KVTypeBinary:
            rc = handler->OnBinary(p->key, klen, p->_value._binary_value, p->length);
            break;
        case KVTypeList:
            if (!p->_value._list_value)
                return kMalformed;
            // The length -1 tells OnList() that the pointer is a TKVList and not packed bytes.
            rc = handler->OnList(p->key, klen, p->_value._list_value, -1);
            break;
        case KVTypeUnicode:
            // The pair's length counts two bytes per character, while the value in memory is
            // wchar_t. With a 4-byte wchar_t, a length of 6 means 3 characters and is passed on as
            // 12 bytes.
            rc = handler->OnUnicode(p->key, klen, p->_value._unicode_value,
                                    (int)((size_t)(p->length / 2) * sizeof(wchar_t)));
            break;
        default:
            rc = handler->OnUnknown(p->key, klen, p->_value._p, p->length, (int)p->type);
        }
        if (rc)
            return rc;
    }
    return handler->OnListEnd();
}

// Lines inside a nested list are indented by `level`; the first of them
// continues the line that named the list, so it drops its two tabs.
template <typename... A> void ConnKVListPrinter::line(const char* fmt, const char* key, int klen, A... args) {
    // Each format must start with two tabs and then "%*s'%.*s'", because the arguments are always
    // the indent width, its padding, the key length and the key, in that order. Skipping the tabs
    // is done by starting two characters into the format.
    if (new_line) {
        new_line = false;
        m_proc(m_fp, fmt + 2, 0, "", klen, key, args...);
    } else {
        m_proc(m_fp, fmt, level, level ? " " : "", klen, key, args...);
    }
}

// A missing or disabled filter leaves the freshly constructed parameters. The result is a copy
// with its own tag strings, so callers may use those until it goes out of scope.
static KVFilterParams choose(const KVListFilter* filter, const char* key, int klen) {
    KVFilterParams f;
    if (filter && filter->isFilteringEnabled())
        filter->Find(key, klen, &f);
    return f;
}

// An empty nested list has no pair to finish the "(list)" line, so the line is ended here.
// Clearing new_line keeps OnList() from ending it a second time.
int ConnKVListPrinter::OnListBegin(int nodes) {
    if (depth > 0 && nodes == 0 && new_line) {
        m_proc(m_fp, "\n");
        new_line = false;
    }
    return 0;
}

// Takes a rule that is already chosen, so OnInteger() can send a number's text through the same
// cases. A type without a case returns kNotSupported, which stops the walk.
int ConnKVListPrinter::PrintString(const char* key, int klen, const char* str, int slen,
                                   const KVFilterParams& f) {
    if (!key || !str)
        return kBad;
    switch (f.filt_type) {
    case kFilterCopy:
        line("\t\t%*s'%.*s'\t'%.*s'\n", key, klen, slen, str);
        return 0;
    // Returning 0 without printing lets the walk go on. Inside a nested list new_line may then
    // still be set, which OnList() checks at the end.
    case kFilterSkip:
        return 0;
    case kFilterHide:
        // An empty string prints as '' and any other as four asterisks, so the output does not
        // give away the length.
        line("\t\t%*s'%.*s'\t'%s'\n", key, klen, slen ? "****" : "");
        return 0;
    case kFilterTruncate:
        line("\t\t%*s'%.*s'\t''\n", key, klen);
        return 0;
    case kFilterHideFirst:
    case kFilterHideLast:
    case kFilterUnhideFirst:
    case kFilterUnhideLast: {
        // The masked copy is held in a local so that its characters outlive the print call.
        std::string m = mask_text(str, slen, f);
        line("\t\t%*s'%.*s'\t'%.*s'\n", key, klen, slen, m.c_str());
        return 0;
    }
    case kFilterTag:
        line("\t\t%*s'%.*s'\t%s'%.*s'%s\n", key, klen, f.filt_char_param_1, slen, str, f.filt_char_param_2);
        return 0;
    default:
        return kNotSupported;
    }
}

int ConnKVListPrinter::OnString(const char* key, int klen, const char* str, int slen) {
    return PrintString(key, klen, str, slen, choose(m_filter, key, klen));
}

int ConnKVListPrinter::OnInteger(const char* key, int klen, const void*, int value) {
    KVFilterParams f = choose(m_filter, key, klen);
    switch (f.filt_type) {
    case kFilterCopy:
        line("\t\t%*s'%.*s'\t%d\n", key, klen, value);
        return 0;
    case kFilterSkip:
        return 0;
    case kFilterTruncate:
        line("\t\t%*s'%.*s'\t''\n", key, klen);
        return 0;
    case kFilterTag:
        line("\t\t%*s'%.*s'\t%s%d%s\n", key, klen, f.filt_char_param_1, value, f.filt_char_param_2);
        return 0;
    // The remaining types work on the decimal text: -1234 under hide-last with 2 is printed as
    // '-12**', the sign counting as a position. Types above kFilterTag are refused first, and one
    // without a case in PrintString() is refused there.
    default: {
        if (f.filt_type > kFilterTag)
            return kNotSupported;
        char text[16];
        int n = gsnprintf(text, sizeof text, "%d", value);
        return PrintString(key, klen, text, n, f);
    }
    }
}

// Shows at most the first four bytes in hex, and adds the full length when there are more. A null
// `data` is accepted as long as `dlen` is not positive.
int ConnKVListPrinter::OnBinary(const char* key, int klen, const unsigned char* data, int dlen) {
    KVFilterParams f = choose(m_filter, key, klen);
    if (f.filt_type == kFilterHide) {
        line("\t\t%*s'%.*s'\t'%s'\n", key, klen, "****");
        return 0;
    }
    if (is_mask(f.filt_type)) {
        if (dlen > 0 && !data)
            return kBad;
        // The bytes shown, each as TKVListPrint masks it: by its place in the whole value.
        char shown[16] = "";
        // Four bytes need 11 characters and a NUL, which fit in `shown`. With 10 bytes under
        // unhide-last with 2, positions 0 to 7 are masked, so all four shown are "**": the rule
        // gets `dlen`, not `n`.
        int n = dlen < 4 ? dlen : 4, at = 0;
        for (int i = 0; i < n; i++)
            at += gsnprintf(shown + at, sizeof shown - (size_t)at, i ? " %s" : "%s",
                            masked_byte(f, i, dlen) ? "**" : hex_byte(data[i]).b);
        if (dlen <= 0)
            line("\t\t%*s'%.*s'\tbin: empty\n", key, klen);
        else if (dlen <= 4)
            line("\t\t%*s'%.*s'\tbin: %s\n", key, klen, shown);
        else
            line("\t\t%*s'%.*s'\tbin: %s.. (len=%d)\n", key, klen, shown, dlen);
        return 0;
    }
    if (f.filt_type == kFilterSkip)
        return 0;
    if (f.filt_type == kFilterTruncate) {
        line("\t\t%*s'%.*s'\t''\n", key, klen);
        return 0;
    }
    if (f.filt_type != kFilterCopy && f.filt_type != kFilterTag)
        return kNotSupported;
    // The tag type prints like the copy type with the two tags around the value, so empty strings
    // let both share the formats below.
    const char* pre = f.filt_type == kFilterTag ? f.filt_char_param_1 : "";
    const char* post = f.filt_type == kFilterTag ? f.filt_char_param_2 : "";
    if (dlen > 0 && !data)
        return kBad;
    // A negative length is treated as an empty value, so the default case is reached by lengths
    // above 4 alone.
    switch (dlen <= 0 ? 0 : dlen) {
    case 0:
        line("\t\t%*s'%.*s'\tbin: %sempty%s\n", key, klen, pre, post);
        break;
    case 1:
        line("\t\t%*s'%.*s'\tbin: %s%02X%s\n", key, klen, pre, data[0], post);
        break;
    case 2:
        line("\t\t%*s'%.*s'\tbin: %s%02X %02X%s\n", key, klen, pre, data[0], data[1], post);
        break;
    case 3:
        line("\t\t%*s'%.*s'\tbin: %s%02X %02X %02X%s\n", key, klen, pre, data[0], data[1], data[2], post);
        break;
    case 4:
        line("\t\t%*s'%.*s'\tbin: %s%02X %02X %02X %02X%s\n", key, klen, pre, data[0], data[1], data[2],
             data[3], post);
        break;
    default:
        line("\t\t%*s'%.*s'\tbin: %s%02X %02X %02X %02X.. (len=%d)%s\n", key, klen, pre, data[0], data[1],
             data[2], data[3], dlen, post);
    }
    return 0;
}

// Prints the key, then walks the nested list with this same printer, so indentation and depth
// carry over. `llen` of -1 means a list in memory, anything else the size of a packed one. The
// depth test comes before any state changes, so a refusal leaves nothing to restore.
int ConnKVListPrinter::OnList(const char* key, int klen, const void* list, int llen) {
    if (depth >= kMaxDepth)
        return kMalformed; // nesting past the bound of every reader
    line("\t\t%*s'%.*s'(list) ", key, klen);
    int saved = level;
    // Nine is the width of the two quotes and "(list) " around the key. Under the key "abc" nested
    // lines move 12 columns right and line up with the first nested pair, which follows on the
    // key's own line.
    level += klen + 9;
    new_line = true;
    depth++;
    int rc = llen == -1 ? KVListProcessKVList(const_cast<TKVList*>(static_cast<const TKVList*>(list)), this)
                        : KVListProcessData(static_cast<const unsigned char*>(list), llen, this);
    depth--;
    if (new_line && rc == 0)
        m_proc(m_fp, "\n"); // a nested list whose pairs were all left out
    // Restored whether or not the nested walk succeeded, so the printer's indentation matches the
    // outer list again.
    level = saved;
    // The next pair of the outer list must begin a line of its own.
    new_line = false;
    return rc;
}

namespace {

// ---- TKVListPrint

void print_mem(FILE* f, const unsigned char* data, int len, const KVFilterParams* mask) {
    // Read once, so a change of the limit in mid-print cannot affect this value. With a limit of
    // 16 and 40 bytes, a row of 12 and a row of 4 are printed, then "... (40 bytes total)".
    int max = kv_list_max_bin_printable.load(std::memory_order_relaxed);
    int n = max >= 0 && max < len ? max : len;
    for (int i = 0; i < n; i++) {
        if (i % 12 == 0)
            comlib_fprintf(f, "\n\t\t");
        // Masking goes by the full length, so a shortened dump hides the same positions as a
        // complete one.
        if (mask && masked_byte(*mask, i, len))
            comlib_fprintf(f, "**** ");
        else
            comlib_fprintf(f, "0x%02x ", data[i]);
    }
    if (n == len)
        comlib_fprintf(f, "\n");
    else
        comlib_fprintf(f, "... (%d bytes total)\n", len);
}

// `n` counts characters, not bytes. A masked character becomes one asterisk, one above 255 is
// written as \x and its hex code, and the rest are written as single bytes.
void print_unicode(FILE* f, const wchar_t* w, int n, const KVFilterParams* mask) {
    comlib_fprintf(f, "L\"");
    for (int i = 0; i < n; i++) {
        uint32_t c = (uint32_t)w[i];
        if (mask && masked(mask->filt_type, mask->filt_param1, i, n))
            comlib_fprintf(f, "*");
        else if (c > 255)
            comlib_fprintf(f, "\\x%X", c);
        else
            comlib_fprintf(f, "%c", (int)c);
    }
    comlib_fprintf(f, "\"");
}

// The type number indexes the table, so its order must follow the values 0 to 4. Other numbers are
// written into `buf`, which must therefore live as long as the returned pointer is used.
const char* kvlist_get_pair_type(int type, char* buf, int size) {
    static const char* names[] = {"String", "Integer", "Memory", "List", "Unicode"};
    if (type >= 0 && type <= 4)
        return names[type];
    gsnprintf(buf, size, "[type %d]", type);
    return buf;
}

// `depth` sets the indentation (a tagged list keeps its parent's); `nesting`
// counts the lists walked, and a list nested deeper than any reader takes is
// named but not walked.
void print_pairs(FILE* f, TKVList* l, int depth, int nesting) {
    // Fetched again for each nested list, since the recursion passes no filter along.
    const KVListFilter* filter = print_filter();
    int ind = depth * 2 + 2;
    // Follows the links directly and so leaves the list's own scan position alone, unlike
    // KVListProcessKVList().
    for (TKVPair* p = l->list; p; p = p->kv_next) {
        char tbuf[24];
        const char* type = kvlist_get_pair_type(p->type, tbuf, sizeof tbuf);
        const char* key = p->key ? p->key : "";
        KVFilterParams fp = choose(filter, key, (int)strlen(key));
        int ft = fp.filt_type;
        if (ft == kFilterSkip)
            continue;
        // There is no error code to return from here, so a type this printer cannot apply is shown
        // as hidden. A List pair caught here is not walked, which keeps its nested values out of
        // the output too.
        if (ft == kFilterHide || ft == kFilterEncrypt || ft > kFilterTag) {
            comlib_fprintf(f, "%*skey %s [%s] value: '****'\n", ind, "", key, type);
            continue;
        }
        if (ft == kFilterTruncate) {
            comlib_fprintf(f, "%*skey %s [%s] value: ''\n", ind, "", key, type);
            continue;
        }
        // Both tags point into `fp`, which lives for this one pair.
        const char* pre = ft == kFilterTag ? fp.filt_char_param_1 : "";
        const char* post = ft == kFilterTag ? fp.filt_char_param_2 : "";
        const KVFilterParams* mask = is_mask(ft) ? &fp : nullptr;
        switch (p->type) {
        case KVTypeInt:
            if (mask) {
                char text[16];
                // An int needs at most 11 characters with its sign, so the text is never cut and
                // `n` is its true length.
                int n = gsnprintf(text, sizeof text, "%d", p->_value._int_value);
                comlib_fprintf(f, "%*skey %s [%s] value: %s\n", ind, "", key, type,
                               mask_text(text, n, fp).c_str());
            } else {
                comlib_fprintf(f, "%*skey %s [%s] value: %s%d%s\n", ind, "", key, type, pre,
                               p->_value._int_value, post);
            }
            break;
        case KVTypeString: {
            const char* s = p->_value._string_value ? p->_value._string_value : "";
            if (mask)
                comlib_fprintf(f, "%*skey %s [%s] value: \"%s\"\n", ind, "", key, type,
                               mask_text(s, (int)strlen(s), fp).c_str());
            else
                comlib_fprintf(f, "%*skey %s [%s] value: %s\"%s\"%s\n", ind, "", key, type, pre, s, post);
            break;
        }
        case KVTypeList:
            comlib_fprintf(f, "%*skey %s [%s] value: %s(size=%d)\n", ind, "", key, type, pre, p->length);
            // The outermost list has nesting 0, so lists down to level 32 are walked and one at
            // level 33 gets just its key line.
            if (p->_value._list_value && !too_deep(nesting + 1)) {
                // A tagged list keeps its pairs at the parent's indentation and has the closing
                // tag on a line of its own after them.
                if (ft == kFilterTag) {
                    print_pairs(f, p->_value._list_value, depth, nesting + 1);
                    comlib_fprintf(f, "%*s%s\n", ind, "", post);
                } else {
                    print_pairs(f, p->_value._list_value, depth + 1, nesting + 1);
                }
            }
            break;
        case KVTypeUnicode:
            comlib_fprintf(f, "%s", pre);
            print_unicode(f, p->_value._unicode_value ? p->_value._unicode_value : L"", p->length / 2, mask);
            comlib_fprintf(f, "%s\n", post);
            break;
        default:
            if (mask) {
                comlib_fprintf(f, "%*skey %s [%s] value:", ind, "", key, type);
                // For a type other than Binary the length passed is 0, so the value pointer is not
                // read and just the line end is printed.
                print_mem(f, p->_value._binary_value, p->type == KVTypeBinary ? p->length : 0, mask);
            } else {
                comlib_fprintf(f, "%*skey %s [%s] value: %s", ind, "", key, type, pre);
                print_mem(f, p->_value._binary_value, p->type == KVTypeBinary ? p->length : 0, nullptr);
                // print_mem() has already ended the line, so the closing tag stands on the next
                // one.
                if (ft == kFilterTag)
                    comlib_fprintf(f, "%s\n", post);
            }
        }
    }
}

} // namespace

} // namespace kestova::kv

using namespace kestova::kv;

extern "C" {

// `f` is not used here, just handed to `proc` with each piece of output. The printer is made anew
// for every call, so indentation and depth start from zero. A null list is refused by the walk,
// and its code or a callback's is returned.
int TKVListPrint2(void* f, kvlist_print_proc_t proc, TKVList* tkvl) {
    if (!proc)
        return KVLIST_FILTER_BAD_ARGUMENT;
    ConnKVListPrinter printer(f, proc, print_filter());
    return KVListProcessKVList(tkvl, &printer);
}

// Prints straight from the packed bytes without building a list. Pairs before a malformed place
// are already printed when the error is returned.
int TKVListPrint2Packed(void* f, kvlist_print_proc_t proc, const unsigned char* data, int size) {
    if (!proc)
        return KVLIST_FILTER_BAD_ARGUMENT;
    ConnKVListPrinter printer(f, proc, print_filter());
    return KVListProcessData(data, size, &printer);
}

// A null header or a null list is simply left out, and the result is 0 in every case.
int TKVListPrint(FILE* f, TKVList* udata, const char* header) {
    if (header)
        comlib_fprintf(f, "%s\n", header);
    if (udata)
        print_pairs(f, udata, 0, 0);
    return 0;
}

// Returns the previous limit so that a caller can put it back; a negative value lifts the limit.
int kv_list_set_max_bin_printable(int new_value) {
    return kv_list_max_bin_printable.exchange(new_value);
}

} // extern "C"
