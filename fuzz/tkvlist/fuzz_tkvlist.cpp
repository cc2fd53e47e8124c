// Every reader of outside TKVList bytes and text: the packed unpackers, the
// packed-data helpers, the print walk and the text parser; and lists built by
// the adding functions as the bytes direct, lists into themselves and nesting
// past the readers' depth among them.
#include <stdint.h>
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
int sink(void*, const char*, ...) {
    return 0;
}

// The total-field readers trust the buffer to hold `total` bytes; give them
// exactly that many, so any read past it is caught.
const unsigned char* by_total(const uint8_t* data, size_t size, std::string& hold) {
    if (size < 2)
        return nullptr;
    size_t total = (size_t)data[0] << 8 | data[1];
    if (total < 2 || total > size)
        return nullptr;
    hold.assign(reinterpret_cast<const char*>(data), total);
    return reinterpret_cast<const unsigned char*>(hold.data());
}

// What was packed reads back, and packs again to the same bytes; a list
// with no packed form says so in every packer.
void check_packs(TKVList* l) {
    int n = 0;
    unsigned char* packed = TKVListPack(l, &n);
    if (!packed) {
        if (TKVListPackedSize(l) != -1)
            abort();
        return;
    }
    if (TKVListPackedSize(l) != n)
        abort();
    TKVList* back = TKVListUnpack(packed, n);
    if (!back)
        abort();
    int m = 0;
    unsigned char* again = TKVListPack(back, &m);
    if (!again || m != n || memcmp(packed, again, (size_t)n) != 0)
        abort();
    free(again);
    free(packed);
    TKVListFree(back);
}

// The list `steps` levels down the first List pairs of `l` (fewer where the
// nesting ends), found afresh each time so that no pointer outlives its list.
TKVList* down(TKVList* l, int steps) {
    for (int i = 0; i < steps; i++) {
        TKVPair* p = l->list;
        while (p && (p->type != KVTypeList || !p->_value._list_value))
            p = p->kv_next;
        if (!p)
            break;
        l = p->_value._list_value;
    }
    return l;
}

bool holds(const TKVList* l, const TKVList* x, int depth) {
    if (l == x)
        return true;
    if (depth > 40)
        return false;
    for (const TKVPair* p = l->list; p; p = p->kv_next)
        if (p->type == KVTypeList && p->_value._list_value && holds(p->_value._list_value, x, depth + 1))
            return true;
    return false;
}

// Builds lists through the adding functions as the bytes direct: each step is
// an operation and two operands (a list as a root and a depth below it).
void build(const uint8_t* data, size_t size) {
    std::vector<TKVList*> roots{TKVListCreate()};
    // Each copy may double what it copies into: a few of them are enough.
    int copies = 0;
    for (size_t i = 0; i + 3 <= size && roots.size() < 16; i += 3) {
        uint8_t op = data[i] % 10, a = data[i + 1], b = data[i + 2];
        if ((op == 4 || op == 5 || op == 9) && ++copies > 6)
            continue;
        TKVList* root = roots[a % roots.size()];
        TKVList* at = down(root, b % 48);
        switch (op) {
        case 0:
            roots.push_back(TKVListCreate());
            break;
        case 1:
            TKVListAddInt(at, "i", b);
            break;
        case 2:
            TKVListAddString(at, "s", "text");
            break;
        case 3: {
            // Adopting a root: a list into itself or into a list it holds is refused.
            size_t vi = b % roots.size();
            TKVList* value = roots[vi];
            bool cycle = holds(value, at, 0);
            TKVResult r = TKVListInsertList(at, "n", value);
            if (cycle && r != KVResultError)
                abort();
            if (r == KVResultSuccessful)
                roots.erase(roots.begin() + (long)vi);
            break;
        }
        case 4:
            TKVListAddList(at, "c", down(roots[b % roots.size()], a % 4));
            break;
        case 5:
            add_kv_pair_to_kv_list(at, "g", KVTypeList, down(roots[b % roots.size()], a % 4), 0);
            break;
        case 6:
            // A chain nested from the top, each add into the list the last one made.
            for (int k = 0; k < b % 64; k++) {
                TKVList* inner = TKVListCreate();
                if (TKVListInsertList(at, "n", inner) != KVResultSuccessful) {
                    TKVListFree(inner);
                    break;
                }
                at = inner;
            }
            break;
        case 7:
            check_packs(root);
            break;
        case 8: {
            char* text = TKVListToString(root);
            TKVListFree(TKVListFromString(text));
            free(text);
            TKVListPrint2(nullptr, sink, root);
            break;
        }
        default:
            TKVListFree(TKVListDup(at));
            merge_kv_list(at, roots[b % roots.size()]);
            break;
        }
    }
    for (TKVList* r : roots) {
        check_packs(r);
        TKVListFree(r);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool init = (comlib_set_print_func(nullptr, quiet), true);
    (void)init;
    if (size > 1 << 20)
        return 0;
    std::string copy(reinterpret_cast<const char*>(data), size);
    const auto* bytes = reinterpret_cast<const unsigned char*>(copy.data());

    if (TKVList* l = TKVListUnpack(bytes, (int)size)) {
        // What was read packs and reads back to the same bytes.
        int n = 0;
        unsigned char* packed = TKVListPack(l, &n);
        TKVList* again = TKVListUnpack(packed, n);
        if (!again)
            abort();
        int m = 0;
        unsigned char* repacked = TKVListPack(again, &m);
        if (m != n || memcmp(packed, repacked, (size_t)n) != 0)
            abort();
        free(TKVListToString(l));
        TKVListPrint2(nullptr, sink, l);
        TKVListFree(TKVListDup(again));
        free(packed);
        free(repacked);
        TKVListFree(again);
        TKVListFree(l);
    }
    TKVListPrint2Packed(nullptr, sink, bytes, (int)size);

    std::string hold, hold2;
    if (const unsigned char* t = by_total(data, size, hold)) {
        TKVListFree(unpack_kv_list(t));
        free(kv_dup_packed_data(t));
        size_t half = hold.size() / 2;
        std::string second(hold.substr(half));
        const unsigned char* t2 =
            by_total(reinterpret_cast<const uint8_t*>(second.data()), second.size(), hold2);
        if (t2) {
            free(kv_merge_packed_data(t, t2));
            free(kv_update_packed_data(t, t2));
        }
    }

    std::string text(reinterpret_cast<const char*>(data), size);
    TKVList* parsed = TKVListFromString(text.c_str());
    free(TKVListToString(parsed));
    TKVListFree(parsed);

    build(data, size < 3 * 256 ? size : 3 * 256);
    return 0;
}
