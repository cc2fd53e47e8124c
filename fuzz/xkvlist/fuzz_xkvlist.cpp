// Every reader of outside XKVList bytes and text: both packed forms read at
// once and lazily, the operations that unpack, and the text parser; and lists
// built by the adding functions as the bytes direct, lists into themselves
// and nesting past the readers' depth among them.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "kestova/kvlist.h"
#include "service/format/gsprintf.h"

namespace {

int quiet(void*, int, const char*, va_list) {
    return 0;
}

void exercise(XKVList* l) {
    free(XKVListToString(l));
    XKVListGetNumOfPairs(l);
    int r;
    XKVListGetStringValue(l, "a", &r);
    XKiVListGetIntValue(l, 1, &r);
    XKVListPrint(nullptr, l, "f");
    XKVListPrintXML(nullptr, l, "f");
    XKVList* d = XKVListDup(l);
    for (int fmt : {XKVL_FMT_XKVLIST, XKVL_FMT_TKVLIST}) {
        // Bytes already in the form are copied as they are, read or not.
        bool copied = d->flags == fmt;
        int size = XKVListPackedSize(d, fmt);
        if (size >= 0) {
            std::vector<unsigned char> buf((size_t)size + 1);
            int n = XKVListPackToBuffer(d, fmt, buf.data(), size);
            if (n < 0 || n > size)
                abort(); // the size is an upper bound of what is written
            XKVList* back = XKVListFromBuffer(buf.data(), n, fmt | XKVL_FMT_BORROW);
            if (!back && !copied)
                abort(); // what was written reads back
            XKVListFree(back);
        }
    }
    XKVListUpdate(d, l, 0x800000);
    XKVListGetPacked(d, XKVL_FMT_XKVLIST, nullptr);
    XKVListFree(d);
}

// What was written in either form reads back; a list with no packed form
// keeps its pairs.
void check_packs(XKVList* l) {
    for (int fmt : {XKVL_FMT_XKVLIST, XKVL_FMT_TKVLIST}) {
        int size = XKVListPackedSize(l, fmt);
        if (size < 0)
            continue;
        std::vector<unsigned char> buf((size_t)size + 1);
        int n = XKVListPackToBuffer(l, fmt, buf.data(), size);
        if (n < 0)
            continue; // a list packed in this form is copied unread
        XKVList* back = XKVListFromBuffer(buf.data(), n, fmt | XKVL_FMT_BORROW);
        if (!back && l->flags != fmt)
            abort();
        XKVListFree(back);
    }
}

// As in the TKVList target: a list found afresh down the first List pairs.
XKVList* down(XKVList* l, int steps) {
    int r;
    for (int i = 0; i < steps && XKVListGetNumOfPairs(l) > 0; i++) {
        XKVList* next = nullptr;
        for (XKVPair* p = l->u.unp.head; p && !next; p = p->next)
            if (XKVListType(p) == XKVTypeList)
                next = XKVListListValue(p);
        if (!next)
            break;
        l = next;
    }
    (void)r;
    return l;
}

bool holds(XKVList* l, const XKVList* x, int depth) {
    if (l == x)
        return true;
    if (depth > 40 || l->flags != XKVL_FMT_UNPACKED)
        return false;
    for (XKVPair* p = l->u.unp.head; p; p = p->next)
        if (XKVListType(p) == XKVTypeList && holds(XKVListListValue(p), x, depth + 1))
            return true;
    return false;
}

// Builds lists through the adding and placing functions as the bytes direct:
// each step is an operation and two operands (a root and a depth below it).
void build(const uint8_t* data, size_t size) {
    std::vector<XKVList*> roots{XKVListCreate()};
    // Each copy may double what it copies into: a few of them are enough.
    int copies = 0;
    for (size_t i = 0; i + 3 <= size && roots.size() < 16; i += 3) {
        uint8_t op = data[i] % 12, a = data[i + 1], b = data[i + 2];
        if ((op == 4 || op == 9 || op == 10 || op == 11) && ++copies > 6)
            continue;
        XKVList* root = roots[a % roots.size()];
        XKVList* at = down(root, b % 48);
        size_t vi = b % roots.size();
        XKVList* value = roots[vi];
        bool cycle = holds(value, at, 0);
        switch (op) {
        case 0:
            roots.push_back(XKVListCreate());
            break;
        case 1:
            XKVListAddInt(at, "i", b);
            XKVListAddString(at, "s", "text");
            break;
        case 2: {
            // Adopting a root: a list into itself or into a list it holds is refused.
            int r = XKVListAddListPtr(at, "n", value);
            if (cycle && r != -1)
                abort();
            if (r == 1)
                roots.erase(roots.begin() + (long)vi);
            break;
        }
        case 3: {
            XKVPair* p = a & 1 ? XKVPairListPtr("p", value) : XKiVPairListPtr(b, value);
            if (!p)
                break; // the caller keeps `value`
            int r;
            switch (a % 4) {
            case 0:
                r = XKVListAddPair(at, p);
                break;
            case 1:
                r = XKVListAddPairBefore(at, p, nullptr);
                break;
            case 2:
                r = XKVListAddPairAfter(at, p, at->flags == XKVL_FMT_UNPACKED ? at->u.unp.tail : nullptr);
                break;
            default:
                r = XKVListReplacePair(at, at->flags == XKVL_FMT_UNPACKED ? at->u.unp.head : nullptr, p);
            }
            if (cycle && r == 1)
                abort();
            if (r == 1) {
                roots.erase(roots.begin() + (long)vi);
            } else {
                p->value.lst = nullptr; // still a root's: the pair goes alone
                XKVPairFree(p);
            }
            break;
        }
        case 4:
            XKVListAddList(at, "c", down(value, a % 4));
            break;
        case 5:
            XKVListCreateList(at, "l");
            break;
        case 6:
            // A chain nested from the top, each add into the list the last one made.
            for (int k = 0; k < b % 64 && at; k++)
                at = XKVListCreateList(at, "n");
            break;
        case 7:
            check_packs(root);
            break;
        case 8: {
            char* text = XKVListToString(root);
            XKVListFree(XKVListFromString(text));
            free(text);
            XKVListPrint(nullptr, root, "r");
            XKVListPrintXML(nullptr, root, "r");
            break;
        }
        case 9:
            XKVListUpdate(at, down(value, a % 4), (a & 3) << 8 | 0x800000);
            break;
        case 10: {
            // A packed copy of a list added back: read as it is, written only where it reads back.
            XKVList* d = XKVListDupEx(value, a & 1 ? XKVL_FMT_XKVLIST : XKVL_FMT_TKVLIST);
            if (d && XKVListAddListPtr(at, "d", d) != 1)
                XKVListFree(d);
            break;
        }
        default:
            XKVListFree(XKVListDup(at));
            XKVListAddPair(at, XKVListNextPair(value));
            break;
        }
    }
    for (XKVList* r : roots) {
        check_packs(r);
        XKVListFree(r);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool init = (comlib_set_print_func(nullptr, quiet), true);
    (void)init;
    if (size > 1 << 20)
        return 0;
    std::vector<unsigned char> copy(data, data + size);
    for (int fmt : {XKVL_FMT_XKVLIST, XKVL_FMT_TKVLIST}) {
        XKVList* lazy = XKVListFromBuffer(copy.data(), (int)size, fmt);
        exercise(lazy);
        XKVListFree(lazy);
        XKVList* now = XKVListFromBuffer(copy.data(), (int)size, fmt | XKVL_FMT_BORROW);
        if (now)
            exercise(now);
        XKVListFree(now);
    }
    std::string text(reinterpret_cast<const char*>(data), size);
    XKVList* parsed = XKVListFromString(text.c_str());
    exercise(parsed);
    XKVListFree(parsed);

    build(data, size < 3 * 256 ? size : 3 * 256);
    return 0;
}
