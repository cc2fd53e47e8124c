// XKVList: the extended key-value list (text or integer keys, user types,
// nine value types), unpacked on demand from either packed form.
#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "service/kv/kv_internal.h"
#include "service/kv/xkv_internal.h"

using namespace kestova::kv;

namespace {

// Handed out for Empty pairs, so the caller gets a pointer that is not null and belongs to no
// pair: it must not be freed or written.
const char kEmptyText[1] = "";
const wchar_t kEmptyWide[1] = L"";

// Integer-keyed pairs fail first, because their key slot holds an id that must not be read as a
// pointer. `elem` picks the looser tag rules of xmlcmp; the plain comparison looks up a null `key`
// as an empty one.
bool text_key_is(const XKVPair* p, const char* key, bool elem) {
    if (xkind(p) != kKeyText)
        return false;
    return elem ? xmlcmp(p->key.s, key) == 0 : tstrsafecmp(p->key.s, key ? key : "") == 0;
}

// Takes `p` out of an unpacked list it belongs to without freeing it. A cursor resting on `p`
// steps back, so a running scan misses nothing: with pairs A, B, C and the cursor on B, removing B
// puts it on A and the next step gives C. Removing the head under the cursor leaves it null, which
// makes the scan start at the new head.
void unlink_pair(XKVList* list, XKVPair* p) {
    if (list->u.unp.current == p)
        list->u.unp.current = p->prev;
    if (p->prev)
        p->prev->next = p->next;
    else
        list->u.unp.head = p->next;
    if (p->next)
        p->next->prev = p->prev;
    else
        list->u.unp.tail = p->prev;
    // Clearing the links and the owner makes the pair detached, the state XKVPairFree insists on
    // and placeable reads as "may be adopted".
    p->prev = p->next = nullptr;
    p->list = nullptr;
}

// `p` must be detached and the list unpacked. A null `where` means the front, which also covers an
// empty list, where `p` becomes the tail too.
void insert_before(XKVList* list, XKVPair* p, XKVPair* where) {
    p->list = list;
    if (!where) { // before the head
        p->prev = nullptr;
        p->next = list->u.unp.head;
        if (list->u.unp.head)
            list->u.unp.head->prev = p;
        else
            list->u.unp.tail = p;
        list->u.unp.head = p;
        return;
    }
    p->next = where;
    // The old neighbour is read from `where->prev` here and relinked next; `where->prev` itself
    // may only be overwritten last.
    p->prev = where->prev;
    if (where->prev)
        where->prev->next = p;
    else
        list->u.unp.head = p;
    where->prev = p;
}

// `where` must be a pair of this list. The tail is left to xkv_append, which moves the tail
// pointer; past that test `where->next` cannot be null.
void insert_after(XKVList* list, XKVPair* p, XKVPair* where) {
    if (where == list->u.unp.tail) {
        xkv_append(list, p);
        return;
    }
    p->list = list;
    p->prev = where;
    p->next = where->next;
    where->next->prev = p;
    where->next = p;
}

// Walks the tree of lists under `l`. Only an adopted value can close a loop, by being `list` or
// holding it somewhere below; a copy is made of new lists, so with `adopt` false just the depth
// matters. The depth test also ends the walk if the lists already form a loop.
Admit admit_walk(const XKVList* list, const XKVList* l, bool adopt, int depth) {
    if (adopt && l == list)
        return Admit::kCycle;
    if (too_deep(depth))
        return Admit::kTooDeep;
    // Packed bytes hold no list of the caller's; their nesting is checked by
    // the reader when they are read and by the writers when they are copied.
    if (xpacked(l))
        return Admit::kOk;
    for (const XKVPair* p = l->u.unp.head; p; p = p->next) {
        if (xtype(p) != XKVTypeList || !p->value.lst)
            continue;
        Admit a = admit_walk(list, p->value.lst, adopt, depth + 1);
        if (a != Admit::kOk)
            return a;
    }
    return Admit::kOk;
}

// Whether `value` may go under a List pair of `list` (null: of a pair not yet
// in a list); see Admit. The value goes in at depth 1, and the walk never goes
// deeper than the bound.
Admit xkv_admit(const XKVList* list, const XKVList* value, bool adopt) {
    return admit_walk(list, value, adopt, 1);
}

// The key of a pair as a refusal line shows it.
std::string key_text(const XKVPair* p) {
    if (xkind(p) == kKeyInt)
        return std::to_string(p->key.i);
    return p->key.s ? p->key.s : "";
}

// Whether the List pair `p` (detached, or one of another list to be copied)
// may go into `list`, with the refusal line when not.
bool admitted(const char* who, XKVList* list, const XKVPair* p, bool adopt) {
    // Other value types, and a List pair with no list, nest nothing and pass without a walk.
    if (xtype(p) != XKVTypeList || !p->value.lst)
        return true;
    Admit a = xkv_admit(list, p->value.lst, adopt);
    if (a == Admit::kOk)
        return true;
    kv_refused_list(who, key_text(p).c_str(), a);
    return false;
}

// A pair of another list is copied; a detached one is adopted. Null when its
// nested list cannot go into `list` (the caller keeps a detached pair).
XKVPair* placeable(const char* who, XKVList* list, XKVPair* pair) {
    // A null `list` field is what marks a pair as detached. A pair already in a list, even in this
    // same one, is copied and stays where it is.
    bool adopt = pair->list == nullptr;
    if (!admitted(who, list, pair, adopt))
        return nullptr;
    return adopt ? pair : XKVPairDup(pair);
}

// The record comes zeroed from xkv_new_pair, so an Empty pair is complete as returned and the
// other makers only have to fill in the value.
XKVPair* text_pair(const char* key, int type, int utype) {
    if (!key)
        key = "";
    return xkv_new_pair(key, strlen(key), type, utype);
}

XKVPair* set_int(XKVPair* p, int value) {
    p->value.i = value;
    return p;
}
// Stores its own copy of the bytes, released by xkv_free_value. A null `val` or a length of zero
// or less is stored as null with length 0, so the two fields agree.
XKVPair* set_binary(XKVPair* p, const void* val, int length) {
    if (length > 0 && val) {
        p->value.bin.data = static_cast<unsigned char*>(tmemdup(val, length));
        p->value.bin.len = length;
    } else {
        p->value.bin.data = nullptr;
        p->value.bin.len = 0;
    }
    return p;
}
// A List pair's value: `data` itself or a copy of it, or the pair refused
// (null, `data` left to the caller) when `data` is too deep to nest.
XKVPair* set_list(XKVPair* p, XKVList* data, bool adopt) {
    // With no owning list to run into, the walk can fail here on depth alone, which is why the
    // refusal below names kTooDeep outright.
    if (data && xkv_admit(nullptr, data, adopt) != Admit::kOk) {
        kv_refused_list(adopt ? "XKVPairListPtr" : "XKVPairList", key_text(p).c_str(), Admit::kTooDeep);
        // The value is still null at this point, so freeing the pair leaves `data` untouched.
        XKVPairFree(p);
        return nullptr;
    }
    if (adopt)
        p->value.lst = data ? data : XKVListCreate();
    else
        p->value.lst = data ? XKVListDup(data) : XKVListCreate();
    // XKVListDup gives null for a list it cannot copy; an empty list then stands in, so that the
    // pair does not carry a null value.
    if (!p->value.lst)
        p->value.lst = XKVListCreate();
    return p;
}
// Both packed forms and the text forms carry 16-bit characters, so a wider one
// is refused here rather than cut later.
XKVPair* set_unicode(XKVPair* p, const wchar_t* value) {
    if (!value)
        value = L"";
    bool wide;
    size_t n = wcslen16(value, &wide);
    // The pair is freed here, so after a null return the caller must neither use `p` nor free it
    // again.
    if (wide) {
        XKVPairFree(p);
        return nullptr;
    }
    // Room for `n` characters and the terminator: a text of 3 characters takes 4 wchar_t. Unlike a
    // String value this is a block of its own, and xkv_free_value frees it.
    auto* w = static_cast<wchar_t*>(kv_alloc((n + 1) * sizeof(wchar_t)));
    memcpy(w, value, (n + 1) * sizeof(wchar_t));
    p->value.wstr = w;
    return p;
}
XKVPair* set_long(XKVPair* p, ulong64_t value) {
    p->value.l64 = value;
    return p;
}
XKVPair* set_float(XKVPair* p, double value) {
    p->value.dbl = value;
    return p;
}

// Takes `p` over whatever happens: it ends up in the list or is freed. A null `p` is a pair its
// maker refused and simply turns into -1.
int add(XKVList* list, XKVPair* p) {
    if (!p)
        return -1;
    if (!list || !xkvl_ready(list)) {
        if (p)
            XKVPairFree(p);
        return -1;
    }
    xkv_append(list, p);
    return 1;
}

// Linear search for the first match from `from` onwards, so with duplicate keys the earliest pair
// wins. The list must be unpacked already.
XKVPair* find(XKVList* list, const char* key, int id, bool intkey, bool elem, XKVPair* from) {
    for (XKVPair* p = from; p; p = p->next) {
        if (intkey ? (xkind(p) == kKeyInt && p->key.i == id) : text_key_is(p, key, elem))
            return p;
    }
    (void)list;
    return nullptr;
}

void set(int* result, int v) {
    if (result)
        *result = v;
}

// Lookup of the first pair (or the next after the cursor) by text or integer key.
XKVPair* lookup(XKVList* list, const char* key, int id, bool intkey, bool elem, bool next, int* result) {
    if (!list) {
        set(result, 0);
        return nullptr;
    }
    // A packed list has no cursor to continue from, so a "next" lookup fails with -1 instead of
    // unpacking the list and starting over.
    if (next && xpacked(list)) {
        set(result, -1);
        return nullptr;
    }
    if (!xkvl_ready(list)) {
        set(result, -1);
        return nullptr;
    }
    XKVPair* from = list->u.unp.head;
    // With a null cursor a "next" lookup begins at the head, like a first lookup.
    if (next && list->u.unp.current)
        from = list->u.unp.current->next;
    XKVPair* p = find(list, key, id, intkey, elem, from);
    // A first lookup that finds nothing leaves the cursor where it was. A "next" lookup that finds
    // nothing clears it, so the following one starts from the head again.
    if (p || next)
        list->u.unp.current = p;
    set(result, p ? 1 : 0);
    return p;
}

// The limits are tested before the cast, since converting a double outside the range of int is
// undefined. 3.9 gives 3, 3e9 gives INT_MAX and NaN gives 0.
int int_of_double(double d) {
    if (isnan(d))
        return 0;
    if (d >= 2147483647.0)
        return INT_MAX;
    if (d <= -2147483648.0)
        return INT_MIN;
    return (int)d;
}

ulong64_t long_of_double(double d) {
    if (isnan(d))
        return 0;
    // The bound is 2 to the power 64, because UINT64_MAX itself has no exact double.
    if (d >= 18446744073709551616.0)
        return UINT64_MAX;
    // Negative values go through int64_t to get their two's complement bits, as casting them
    // straight to an unsigned type is undefined: -1.5 becomes -1 and then 0xFFFFFFFFFFFFFFFF.
    if (d < 0) {
        if (d <= -9223372036854775808.0)
            return (ulong64_t)INT64_MIN;
        return (ulong64_t)(int64_t)d;
    }
    return (ulong64_t)d;
}

// The typed getters share one shape: find the pair, refuse some types, read it.
template <typename T, typename Read>
T typed_get(XKVPair* p, int* result, bool refuse_bin_list, T absent, T refused, Read read) {
    if (!p)
        return absent;
    // `result` already holds what the lookup set. It is overwritten just for a refused type, so -1
    // with a pair present means "wrong type", while `absent` comes back with the lookup's own
    // code.
    int t = xtype(p);
    if (refuse_bin_list && (t == XKVTypeBinary || t == XKVTypeList)) {
        set(result, -1);
        return refused;
    }
    return read(p);
}

int update(XKVList* list, XKVList* delta, int mode, int depth);

} // namespace

namespace kestova::kv {

// Zeroing yields a valid empty unpacked list. For a packed format the caller still has to supply
// `buf` and the size and length in `u.pkd`.
XKVList* xkv_new_list(int flags) {
    auto* l = static_cast<XKVList*>(tmalloc(sizeof(XKVList)));
    memset(l, 0, sizeof *l);
    l->flags = flags;
    return l;
}

XKVPair* xkv_string_pair(const char* key, bool intkey, int32_t id, int utype, const char* value) {
    if (!value)
        value = "";
    // One block holds the record, the value with its NUL, then the key. For the value "abc" the
    // room asked for is 4, the head records a length of 3, and a text key starts 4 bytes after the
    // record.
    size_t n = strlen(value);
    XKVPair* p;
    if (intkey) {
        p = xkv_new_ipair(id, XKVTypeString, utype, n + 1);
    } else {
        if (!key)
            key = "";
        p = xkv_new_pair(key, strlen(key), XKVTypeString, utype, n + 1);
    }
    p->value.str = xkv_inline_value(p);
    memcpy(p->value.str, value, n + 1);
    return p;
}

// Frees the pairs of `list` (or its packed bytes) and leaves it empty and
// unpacked; its nested lists are not freed here but handed to `nested`, so
// that freeing never recurses, whatever the depth.
void empty_list(XKVList* list, std::vector<XKVList*>& nested) {
    // A packed list owns nothing but its buffer. Resetting `u` and the format turns it into an
    // empty unpacked list that can take pairs at once.
    if (xpacked(list)) {
        free(list->buf);
        list->buf = nullptr;
        memset(&list->u, 0, sizeof list->u);
        list->flags = XKVL_FMT_UNPACKED;
        return;
    }
    // Pairs carved from a chunk give their references back a run at a time.
    KvChunkReleaser carved;
    XKVPair* p = list->u.unp.head;
    while (p) {
        // Read before the block goes back, since `p` may be gone by the end of the pass.
        XKVPair* next = p->next;
        p->list = nullptr;
        // Nested lists must be caught before xkv_free_value is reached, because that would free
        // them on the spot instead of queueing them.
        if (xtype(p) == XKVTypeList) {
            if (p->value.lst)
                nested.push_back(p->value.lst);
            p->value.lst = nullptr;
        } else if (xkv_owns_value(p)) {
            xkv_free_value(p);
        }
        if (xcarved(p))
            carved.add(xhead(p)->chunk);
        else
            xkv_free_block(p);
        p = next;
    }
    list->u.unp.head = list->u.unp.tail = list->u.unp.current = nullptr;
}

// `lists` serves as the stack that replaces recursion. Emptying a list pushes its nested lists
// before its own record is freed: for A holding B holding C, A is popped and pushes B, then B
// pushes C. Each list must be reachable once only, or it would be freed twice.
void xkv_free_lists(std::vector<XKVList*>& lists) {
    while (!lists.empty()) {
        XKVList* l = lists.back();
        lists.pop_back();
        empty_list(l, lists);
        free(l);
    }
}

// The allocation starts at the head in front of the record, so that address is what gets freed. A
// carved pair has no allocation of its own and gives back one reference to its chunk.
void xkv_free_block(XKVPair* p) {
    if (xcarved(p))
        kv_chunk_release(xhead(p)->chunk, 1);
    else
        free(xhead(p));
}

// The list must be unpacked and `p` in no list; neither is checked here. The cursor is left alone,
// so a scan under way will still reach the new pair.
void xkv_append(XKVList* list, XKVPair* p) {
    p->list = list;
    p->next = nullptr;
    p->prev = list->u.unp.tail;
    if (list->u.unp.tail)
        list->u.unp.tail->next = p;
    else
        list->u.unp.head = p;
    list->u.unp.tail = p;
}

// Frees what the value owns outside the pair's block. It reads the type bits and the head, so it
// has to run before xkv_free_block.
void xkv_free_value(XKVPair* p) {
    switch (xtype(p)) {
    case XKVTypeString:
        if (!xinline(p))
            free(p->value.str);
        break;
    case XKVTypeBinary:
        free(p->value.bin.data);
        break;
    case XKVTypeList:
        if (p->value.lst) {
            std::vector<XKVList*> lists{p->value.lst};
            xkv_free_lists(lists);
        }
        break;
    case XKVTypeUnicode:
        free(p->value.wstr);
        break;
    default:
        break;
    }
    // A zeroed value makes a second call harmless: it would free null pointers only.
    memset(&p->value, 0, sizeof p->value);
}

// Turns a caller's format into one that a list stores in `flags`: 0 means unpacked, and both
// generic packed values settle on XKVL_FMT_XKVLIST. Anything unknown is -1, which callers test
// before creating a list.
int xkvl_verify_fmt(int fmt) {
    switch (fmt) {
    case 0:
    case XKVL_FMT_UNPACKED:
        return XKVL_FMT_UNPACKED;
    case XKVL_FMT_TKVLIST:
    case XKVL_FMT_XKVLIST:
        return fmt;
    case XKVL_FMT_PACKED:
    case XKVL_FMT_PACKED_DEFAULT:
        return XKVL_FMT_XKVLIST;
    default:
        return -1;
    }
}

} // namespace kestova::kv

namespace {

// Applies `delta` to `list`, both at `depth`: the recursive mode goes no deeper
// than the bound (-1).
int update(XKVList* list, XKVList* delta, int mode, int depth) {
    if (too_deep(depth))
        return -1;
    // The operation decides what a key match means. 0 replaces the match or appends, 0x100
    // replaces but never appends, 0x200 appends without looking for a match, and 0x300 removes the
    // match. Higher values change nothing and still return 1.
    int op = mode & 0xF00;
    bool elem = (mode & 0x20) != 0;
    bool recursive = (mode & 0x800000) != 0;
    if (op > 0x300)
        return 1;
    for (XKVPair* d = delta->u.unp.head; d; d = d->next) {
        XKVPair* match = nullptr;
        int kind = xkind(d);
        // Each search starts at the head and sees earlier changes. With `list` holding a=1 and
        // `delta` holding a=2 then a=3, operation 0 replaces 1 by 2 and then 2 by 3, leaving one
        // pair.
        if (op != 0x200 && (kind == kKeyText || kind == kKeyInt))
            match = find(list, d->key.s, d->key.i, kind == kKeyInt, elem, list->u.unp.head);
        // Tested before the operation is applied, so in recursive mode two matching List pairs are
        // merged even under 0x300, which then removes pairs inside the nested list and not the
        // List pair itself.
        if (match && recursive && xtype(match) == XKVTypeList && xtype(d) == XKVTypeList) {
            XKVList* inner = match->value.lst;
            XKVList* dl = d->value.lst;
            // A nested list that cannot be unpacked is passed over. Only a failure inside the
            // nested update stops the work, and changes made up to then stay.
            if (xkvl_ready(inner) && xkvl_ready(dl) && update(inner, dl, mode, depth + 1) < 0)
                return -1;
            continue;
        }
        if (op == 0x300) {
            if (match)
                XKVListRemovePair(list, match);
            continue;
        }
        if (match) {
            // `delta` keeps its own pairs, so a copy goes in. A pair that XKVPairDup cannot copy
            // is skipped and the match stays.
            XKVPair* copy = XKVPairDup(d);
            if (copy)
                XKVListReplacePair(list, match, copy);
        } else if (op != 0x100) {
            XKVPair* copy = XKVPairDup(d);
            if (copy)
                xkv_append(list, copy);
        }
    }
    return 1;
}

} // namespace

extern "C" {

XKVList* XKVListCreate(void) {
    return XKVListCreateEx(0, -1);
}

XKVList* XKVListCreateEx(int fmt, int initial_size) {
    int f = xkvl_verify_fmt(fmt);
    if (f < 0)
        return nullptr;
    XKVList* l = xkv_new_list(f);
    if (f & kPackedBit) {
        // The size matters to the packed formats only. A negative request means 1024 bytes, and a
        // small one is raised to 6, which leaves room for the starting bytes copied below.
        int size = initial_size < 0 ? 1024 : initial_size;
        if (size < 6)
            size = 6;
        l->buf = static_cast<unsigned char*>(tmalloc(size));
        l->u.pkd.size = size;
        if (f == XKVL_FMT_TKVLIST) {
            static const unsigned char empty[4] = {0x00, 0x04, 0x00, 0x00};
            memcpy(l->buf, empty, 4);
            l->u.pkd.len = 4;
        } else {
            static const unsigned char empty[3] = {0xC5, 0x60, 0xED};
            memcpy(l->buf, empty, 3);
            l->u.pkd.len = 3;
        }
    }
    return l;
}

// The list record survives and can be filled again, but it is unpacked from now on, whatever
// format it had.
int XKVListDeleteAll(XKVList* list) {
    if (!list)
        return 0;
    std::vector<XKVList*> nested;
    empty_list(list, nested);
    xkv_free_lists(nested);
    return 1;
}

int XKVListFree(XKVList* list) {
    if (!list)
        return 0;
    std::vector<XKVList*> lists{list};
    xkv_free_lists(lists);
    return 1;
}

// Keeps the source's format by passing its own flags on as the format wanted.
XKVList* XKVListDup(XKVList* list) {
    return list ? XKVListDupEx(list, list->flags) : nullptr;
}

XKVList* XKVListDupEx(XKVList* list, int fmt) {
    if (!list)
        return nullptr;
    int f = xkvl_verify_fmt(fmt);
    if (f < 0)
        return nullptr;
    // Copying a pair copies its nested list through here: a list nested
    // deeper than the bound cannot be copied, and its pair is left out.
    KvWalkLevel level;
    if (too_deep(level.depth()))
        return nullptr;
    if (xpacked(list)) {
        XKVList* copy = xkv_new_list(list->flags);
        int size = list->u.pkd.len < 6 ? 6 : (int)list->u.pkd.len;
        copy->buf = static_cast<unsigned char*>(tmalloc(size));
        if (list->u.pkd.len)
            memcpy(copy->buf, list->buf, (size_t)list->u.pkd.len);
        copy->u.pkd.size = size;
        copy->u.pkd.len = list->u.pkd.len;
        // A request for the unpacked form is also met by a packed copy, because operations that
        // need the pairs unpack it through xkvl_ready.
        if (f == list->flags || f == XKVL_FMT_UNPACKED)
            return copy;
        // The conversion works on the copy, so the source keeps its bytes and format. On failure
        // the copy is dropped.
        if (!XKVListGetPacked(copy, f, nullptr)) {
            XKVListFree(copy);
            return nullptr;
        }
        return copy;
    }
    if (f == XKVL_FMT_UNPACKED) {
        XKVList* copy = xkv_new_list(XKVL_FMT_UNPACKED);
        for (XKVPair* p = list->u.unp.head; p; p = p->next) {
            // Pairs that cannot be copied are left out, so the result may hold fewer pairs than
            // the source.
            XKVPair* c = XKVPairDup(p);
            if (c)
                xkv_append(copy, c);
        }
        return copy;
    }
    // Packing takes two passes: one sizes the buffer, the other writes into it.
    int size = XKVListPackedSize(list, f);
    if (size < 0)
        return nullptr;
    XKVList* copy = xkv_new_list(f);
    int alloc = size < 6 ? 6 : size;
    copy->buf = static_cast<unsigned char*>(tmalloc(alloc));
    copy->u.pkd.size = alloc;
    int n = XKVListPackToBuffer(list, f, copy->buf, alloc);
    if (n < 0) {
        XKVListFree(copy);
        return nullptr;
    }
    // The length comes from the writing pass, since the sizing pass works with bounds and may ask
    // for more than gets used.
    copy->u.pkd.len = n;
    return copy;
}

int XKVListIsEmpty(const XKVList* list) {
    if (!list)
        return 1;
    // A packed list is judged by its byte count alone. Nothing is unpacked, which lets `list` stay
    // const.
    if (xpacked(list))
        return list->u.pkd.len == 0 ? 1 : 0;
    return list->u.unp.head ? 0 : 1;
}

int XKVListGetNumOfPairs(XKVList* list) {
    if (!list || !xkvl_ready(list))
        return -1;
    int n = 0;
    for (XKVPair* p = list->u.unp.head; p; p = p->next)
        n++;
    return n;
}

XKVList* XKVListCreateList(XKVList* list, const char* name) {
    if (!list || XKVListAddListPtr(list, name, XKVListCreate()) != 1)
        return nullptr;
    for (XKVPair* p = list->u.unp.head; p; p = p->next)
        if (xtype(p) == XKVTypeList && text_key_is(p, name, false))
            return p->value.lst;
    return nullptr;
}

XKVList* XKVListFindSublist(XKVList* list, const char* filter) {
    (void)list;
    (void)filter;
    return nullptr;
}

// The null test comes before the pair is built, as in the adders below. From there `add` owns the
// pair, so the caller has nothing to free on -1.
int XKVListAddString(XKVList* list, const char* key, const char* value) {
    return list ? add(list, XKVPairString(key, value)) : -1;
}
int XKVListAddInt(XKVList* list, const char* key, int value) {
    return list ? add(list, XKVPairInt(key, value)) : -1;
}
int XKVListAddBinary(XKVList* list, const char* key, const void* val, int length) {
    return list ? add(list, XKVPairBinary(key, val, length)) : -1;
}
// Stores a copy, so `data` remains the caller's; XKVListAddListPtr is the one that takes the list
// itself.
int XKVListAddList(XKVList* list, const char* key, XKVList* data) {
    return list ? add(list, XKVPairList(key, data)) : -1;
}
int XKVListAddListPtr(XKVList* list, const char* key, XKVList* data) {
    if (!list) {
        return -1;
    }
    if (!xkvl_ready(list))
        return -1; // the caller keeps `data`
    if (data) {
        // Admission is settled before a pair exists. Going through `add` would free a failed pair
        // together with its nested list, yet `data` must stay with the caller unless 1 is
        // returned.
        if (Admit a = xkv_admit(list, data, true); a != Admit::kOk) {
            kv_refused_list("XKVListAddListPtr", key ? key : "", a);
            return -1;
        }
    }
    XKVPair* p = text_pair(key, XKVTypeList, 0);
    p->value.lst = data ? data : XKVListCreate();
    xkv_append(list, p);
    return 1;
}
int XKVListAddEmpty(XKVList* list, const char* key) {
    return list ? add(list, XKVPairEmpty(key)) : -1;
}
int XKVListAddUnicode(XKVList* list, const char* key, const wchar_t* value) {
    if (!list)
        return -1;
    XKVPair* p = XKVPairUnicode(key, value);
    return p ? add(list, p) : -1;
}
int XKVListAddLong(XKVList* list, const char* key, ulong64_t value) {
    return list ? add(list, XKVPairLong(key, value)) : -1;
}
int XKVListAddFloat(XKVList* list, const char* key, double value) {
    return list ? add(list, XKVPairFloat(key, value)) : -1;
}

// The makers return detached pairs. The caller owns such a pair until a list adopts it, and
// otherwise releases it with XKVPairFree. String pairs take their own route because the value
// shares the pair's block.
XKVPair* XKVPairString(const char* key, const char* value) {
    return xkv_string_pair(key, false, 0, 0, value);
}
XKVPair* XKVPairInt(const char* key, int value) {
    return set_int(text_pair(key, 1, 0), value);
}
XKVPair* XKVPairBinary(const char* key, const void* val, int length) {
    return set_binary(text_pair(key, 2, 0), val, length);
}
XKVPair* XKVPairList(const char* key, XKVList* data) {
    return set_list(text_pair(key, 3, 0), data, false);
}
// On success the pair owns `data` and frees it along with itself. On null the caller still owns
// it.
XKVPair* XKVPairListPtr(const char* key, XKVList* data) {
    return set_list(text_pair(key, 3, 0), data, true);
}
XKVPair* XKVPairEmpty(const char* key) {
    return text_pair(key, 4, 0);
}
XKVPair* XKVPairUnicode(const char* key, const wchar_t* value) {
    return set_unicode(text_pair(key, 5, 0), value);
}
XKVPair* XKVPairLong(const char* key, ulong64_t value) {
    return set_long(text_pair(key, 6, 0), value);
}
XKVPair* XKVPairFloat(const char* key, double value) {
    return set_float(text_pair(key, 7, 0), value);
}

// For integer keys the id sits in the record, and the block has no key text behind it.
XKVPair* XKiVPairString(int id, const char* value) {
    return xkv_string_pair(nullptr, true, id, 0, value);
}
XKVPair* XKiVPairInt(int id, int value) {
    return set_int(xkv_new_ipair(id, 1, 0), value);
}
XKVPair* XKiVPairBinary(int id, const void* val, int length) {
    return set_binary(xkv_new_ipair(id, 2, 0), val, length);
}
XKVPair* XKiVPairList(int id, XKVList* data) {
    return set_list(xkv_new_ipair(id, 3, 0), data, false);
}
XKVPair* XKiVPairListPtr(int id, XKVList* data) {
    return set_list(xkv_new_ipair(id, 3, 0), data, true);
}
XKVPair* XKiVPairEmpty(int id) {
    return xkv_new_ipair(id, 4, 0);
}
XKVPair* XKiVPairUnicode(int id, const wchar_t* value) {
    return set_unicode(xkv_new_ipair(id, 5, 0), value);
}
XKVPair* XKiVPairLong(int id, ulong64_t value) {
    return set_long(xkv_new_ipair(id, 6, 0), value);
}
XKVPair* XKiVPairFloat(int id, double value) {
    return set_float(xkv_new_ipair(id, 7, 0), value);
}

// The user type keeps its low 8 bits, stored in bits 8 to 15 of type_flags. An Int pair (type 1)
// with a text key and user type 5 has flags 0x501; a user type of 0x123 is read back as 0x23.
XKVPair* XKVuPairString(const char* key, int utype, const char* value) {
    return xkv_string_pair(key, false, 0, utype, value);
}
XKVPair* XKVuPairInt(const char* key, int utype, int value) {
    return set_int(text_pair(key, 1, utype), value);
}
XKVPair* XKVuPairBinary(const char* key, int utype, const void* val, int length) {
    return set_binary(text_pair(key, 2, utype), val, length);
}
XKVPair* XKVuPairList(const char* key, int utype, XKVList* data) {
    return set_list(text_pair(key, 3, utype), data, false);
}
XKVPair* XKVuPairEmpty(const char* key, int utype) {
    return text_pair(key, 4, utype);
}
XKVPair* XKVuPairUnicode(const char* key, int utype, const wchar_t* value) {
    return set_unicode(text_pair(key, 5, utype), value);
}
XKVPair* XKVuPairLong(const char* key, int utype, ulong64_t value) {
    return set_long(text_pair(key, 6, utype), value);
}
XKVPair* XKVuPairFloat(const char* key, int utype, double value) {
    return set_float(text_pair(key, 7, utype), value);
}

int XKVListAddPair(XKVList* list, XKVPair* pair) {
    if (!list || !pair || !xkvl_ready(list))
        return -1;
    // On success a detached pair belongs to the list and must not be freed by the caller, whereas
    // a pair from a list was copied and stays there. On -1 the caller's pair is unchanged.
    XKVPair* p = placeable("XKVListAddPair", list, pair);
    if (!p)
        return -1;
    xkv_append(list, p);
    return 1;
}

int XKVListAddPairAfter(XKVList* list, XKVPair* pair, XKVPair* where) {
    if (!where)
        return XKVListAddPair(list, pair);
    // The list is not unpacked here: `where` has to be one of its pairs already, which a packed
    // list does not have.
    if (!list || !pair || xpacked(list) || where->list != list)
        return -1;
    XKVPair* p = placeable("XKVListAddPairAfter", list, pair);
    if (!p)
        return -1;
    insert_after(list, p, where);
    return 1;
}

int XKVListAddPairBefore(XKVList* list, XKVPair* pair, XKVPair* where) {
    // A null `where` puts the pair at the front, while in XKVListAddPairAfter it means the end.
    if (!list || !pair || !xkvl_ready(list) || (where && where->list != list))
        return -1;
    XKVPair* p = placeable("XKVListAddPairBefore", list, pair);
    if (!p)
        return -1;
    insert_before(list, p, where);
    return 1;
}

int XKVListReplacePair(XKVList* list, XKVPair* old_pair, XKVPair* new_pair) {
    if (!list)
        return -1;
    if (!old_pair)
        return 0;
    if (old_pair->list != list || !new_pair)
        return -1;
    // Any copy is made before the old pair is freed, so `new_pair` may even be `old_pair` itself.
    XKVPair* p = placeable("XKVListReplacePair", list, new_pair);
    if (!p)
        return -1;
    // The old pair marks the place, so it must go second. A cursor on it then steps back onto the
    // new pair, and a scan carries on with what follows.
    insert_before(list, p, old_pair);
    XKVListRemovePair(list, old_pair);
    return 1;
}

// Takes `fresh` over in every case. Its callers pass String and Int pairs only, which nest
// nothing, so the replacement is not refused on account of a nested list. Just the first pair with
// the key is replaced; 0 means there was none.
static int replace_by_key(XKVList* list, const char* key, XKVPair* fresh) {
    if (!list || !xkvl_ready(list)) {
        XKVPairFree(fresh);
        return -1;
    }
    XKVPair* old = find(list, key, 0, false, false, list->u.unp.head);
    if (!old) {
        XKVPairFree(fresh);
        return 0;
    }
    return XKVListReplacePair(list, old, fresh);
}

int XKVListReplaceString(XKVList* list, const char* key, const char* value) {
    return replace_by_key(list, key, XKVPairString(key, value));
}

int XKVListReplaceInt(XKVList* list, const char* key, int value) {
    return replace_by_key(list, key, XKVPairInt(key, value));
}

int XKVListRemovePair(XKVList* list, XKVPair* pair) {
    if (!list || !pair || pair->list != list)
        return 0;
    // Unlinking must come first, because XKVPairFree refuses a pair that still has an owner.
    unlink_pair(list, pair);
    XKVPairFree(pair);
    return 1;
}

// Removes every pair with this text key, not just the first, and returns 1 even when none matched.
int XKVListDeletePair(XKVList* list, const char* key) {
    if (!list)
        return 0;
    if (!xkvl_ready(list))
        return -1;
    XKVPair* p = list->u.unp.head;
    while (p) {
        XKVPair* next = p->next;
        if (text_key_is(p, key, false))
            XKVListRemovePair(list, p);
        p = next;
    }
    return 1;
}

int XKVPairFree(XKVPair* pair) {
    // A pair still in a list is refused with 0, since freeing it would leave its neighbours
    // pointing at released memory.
    if (!pair || pair->list)
        return 0;
    xkv_free_value(pair);
    xkv_free_block(pair);
    return 1;
}

// The copy is detached and shares no memory with the original. Null means the pair has an unknown
// key kind or type, or a value that cannot be copied.
XKVPair* XKVPairDup(const XKVPair* pair) {
    if (!pair)
        return nullptr;
    int kind = xkind(pair), t = xtype(pair), ut = xutype(pair);
    if ((kind != kKeyText && kind != kKeyInt) || t >= XKVTypeEnum)
        return nullptr;
    // The value is measured afresh by xkv_string_pair, so a text the caller shortened in place is
    // copied at its present length.
    if (t == XKVTypeString)
        return xkv_string_pair(kind == kKeyText ? pair->key.s : nullptr, kind == kKeyInt, kind == kKeyInt ? pair->key.i : 0,
                               ut, pair->value.str);
    XKVPair* p = kind == kKeyText ? xkv_new_pair(pair->key.s, xkey_length(pair), t, ut)
                                  : xkv_new_ipair(pair->key.i, t, ut);
    switch (t) {
    case XKVTypeBinary:
        set_binary(p, pair->value.bin.data, pair->value.bin.len);
        break;
    case XKVTypeList:
        // Recurses through XKVListDup, which counts the levels and gives null past the bound.
        p->value.lst = XKVListDup(pair->value.lst);
        if (!p->value.lst) {
            // The value is null here, so the block is all there is to free.
            xkv_free_block(p);
            return nullptr;
        }
        break;
    case XKVTypeUnicode:
        // set_unicode has already freed `p` when it returns null.
        if (!set_unicode(p, pair->value.wstr))
            return nullptr;
        break;
    default:
        // The remaining types keep their whole value inside the record, so a plain assignment
        // copies it.
        p->value = pair->value;
        break;
    }
    return p;
}

int XKVListType(const XKVPair* pair) {
    return pair ? xtype(pair) : -1;
}
int XKVListKType(const XKVPair* pair) {
    return pair ? xkind(pair) : -1;
}
int XKVListUType(const XKVPair* pair) {
    return pair ? xutype(pair) : -1;
}
const char* XKVListKey(const XKVPair* pair) {
    return pair && xkind(pair) == kKeyText ? pair->key.s : nullptr;
}
// -1 can also be a real id; XKVListKType tells an integer key from a text key or a null pair.
int XKiVListKey(const XKVPair* pair) {
    return pair && xkind(pair) == kKeyInt ? pair->key.i : -1;
}

// The text still belongs to the pair and lasts no longer than it does. Types other than String and
// Empty give null; numbers are not turned into text.
const char* XKVListStringValue(const XKVPair* pair) {
    if (!pair)
        return nullptr;
    switch (xtype(pair)) {
    case XKVTypeString:
        return pair->value.str;
    case XKVTypeEmpty:
        return kEmptyText;
    default:
        return nullptr;
    }
}

int XKVListIntValue(const XKVPair* pair) {
    if (!pair)
        return 0;
    switch (xtype(pair)) {
    case XKVTypeString:
        // atoi reads leading digits and stops: "12ab" gives 12, and text with no number gives 0.
        return pair->value.str ? atoi(pair->value.str) : 0;
    case XKVTypeInt:
        return pair->value.i;
    case XKVTypeLong:
        // Keeps the low 32 bits rather than clamping as the Float case does: 0x100000005 gives 5.
        return (int)(uint32_t)pair->value.l64;
    case XKVTypeFloat:
        return int_of_double(pair->value.dbl);
    default:
        return 0;
    }
}

ulong64_t XKVListLongValue(const XKVPair* pair) {
    if (!pair)
        return 0;
    switch (xtype(pair)) {
    case XKVTypeInt:
        // Widened as a signed number first, so an Int of -1 gives 0xFFFFFFFFFFFFFFFF and not
        // 0xFFFFFFFF.
        return (ulong64_t)(int64_t)pair->value.i;
    case XKVTypeLong:
        return pair->value.l64;
    case XKVTypeFloat:
        return long_of_double(pair->value.dbl);
    default:
        return 0;
    }
}

double XKVListFloatValue(const XKVPair* pair) {
    if (!pair)
        return 0.0;
    switch (xtype(pair)) {
    case XKVTypeInt:
        return pair->value.i;
    case XKVTypeLong:
        // A Long counts as unsigned, so one stored from -1 reads as about 1.8e19. Values above 2
        // to the power 53 may be rounded.
        return (double)pair->value.l64;
    case XKVTypeFloat:
        return pair->value.dbl;
    default:
        return 0.0;
    }
}

// For numbers the result points at the value inside the pair, in the machine's byte order. It goes
// stale when the pair is freed, and XKVListBinaryLength gives the matching length.
const void* XKVListBinaryValue(const XKVPair* pair) {
    if (!pair)
        return nullptr;
    switch (xtype(pair)) {
    case XKVTypeString:
        return pair->value.str;
    case XKVTypeBinary:
        return pair->value.bin.data;
    case XKVTypeInt:
        return &pair->value.i;
    case XKVTypeLong:
        return &pair->value.l64;
    case XKVTypeFloat:
        return &pair->value.dbl;
    case XKVTypeEmpty:
        return kEmptyText;
    default:
        return nullptr;
    }
}

// -1 marks the cases where XKVListBinaryValue has no bytes to give: a null pair, a List or a
// Unicode value. A String is counted without its NUL.
int XKVListBinaryLength(const XKVPair* pair) {
    if (!pair)
        return -1;
    switch (xtype(pair)) {
    case XKVTypeString:
        return pair->value.str ? (int)strlen(pair->value.str) : 0;
    case XKVTypeEmpty:
        return 0;
    case XKVTypeInt:
        return 4;
    case XKVTypeBinary:
        return pair->value.bin.len;
    case XKVTypeLong:
    case XKVTypeFloat:
        return 8;
    default:
        return -1;
    }
}

XKVList* XKVListListValue(const XKVPair* pair) {
    return pair && xtype(pair) == XKVTypeList ? pair->value.lst : nullptr;
}

const wchar_t* XKVListUnicodeValue(const XKVPair* pair) {
    if (!pair)
        return nullptr;
    if (xtype(pair) == XKVTypeUnicode)
        return pair->value.wstr;
    return xtype(pair) == XKVTypeEmpty ? kEmptyWide : nullptr;
}

XKVPair* XKVListGetPair(XKVList* list, const char* key, int* result) {
    return lookup(list, key, 0, false, false, false, result);
}
// Continues after the list's cursor. There is one cursor per list, shared by the text, tag and
// integer lookups and by XKVListNextPair, so mixing them in one loop moves each other's position.
XKVPair* XKVListGetNextPair(XKVList* list, const char* key, int* result) {
    return lookup(list, key, 0, false, false, true, result);
}
XKVPair* XKVListGetElem(XKVList* list, const char* tag, int* result) {
    return lookup(list, tag, 0, false, true, false, result);
}
XKVPair* XKVListGetNextElem(XKVList* list, const char* tag, int* result) {
    return lookup(list, tag, 0, false, true, true, result);
}
XKVPair* XKiVListGetPair(XKVList* list, int id, int* result) {
    return lookup(list, nullptr, id, true, false, false, result);
}
XKVPair* XKiVListGetNextPair(XKVList* list, int id, int* result) {
    return lookup(list, nullptr, id, true, false, true, result);
}

// Generates the typed getters once for text keys and once for integer keys. Each does a first
// lookup, so it moves the cursor when it finds a pair. The number getters refuse Binary and List
// with -1 in `result`; the String getter returns null for a wrong type but leaves `result` at 1.
// The Binary getter refuses String pairs, though XKVListBinaryValue accepts them, and writes `len`
// only on success.
#define KV_GETTERS(PREFIX, KEYDECL, KEYARG, LOOK)                                                            \
    const char* PREFIX##GetStringValue(XKVList* list, KEYDECL, int* result) {                                \
        XKVPair* p = LOOK(list, KEYARG, result);                                                             \
        return p ? XKVListStringValue(p) : nullptr;                                                          \
    }                                                                                                        \
    int PREFIX##GetIntValue(XKVList* list, KEYDECL, int* result) {                                           \
        return typed_get<int>(LOOK(list, KEYARG, result), result, true, -1, -1,                              \
                              [](XKVPair* p) { return XKVListIntValue(p); });                                \
    }                                                                                                        \
    ulong64_t PREFIX##GetLongValue(XKVList* list, KEYDECL, int* result) {                                    \
        return typed_get<ulong64_t>(LOOK(list, KEYARG, result), result, true, 0, 0,                          \
                                    [](XKVPair* p) { return XKVListLongValue(p); });                         \
    }                                                                                                        \
    double PREFIX##GetFloatValue(XKVList* list, KEYDECL, int* result) {                                      \
        return typed_get<double>(LOOK(list, KEYARG, result), result, true, 0.0, 0.0,                         \
                                 [](XKVPair* p) { return XKVListFloatValue(p); });                           \
    }                                                                                                        \
    const void* PREFIX##GetBinaryValue(XKVList* list, KEYDECL, int* result, int* len) {                      \
        XKVPair* p = LOOK(list, KEYARG, result);                                                             \
        if (!p)                                                                                              \
            return nullptr;                                                                                  \
        if (xtype(p) == XKVTypeString) {                                                                     \
            set(result, -1);                                                                                 \
            return nullptr;                                                                                  \
        }                                                                                                    \
        if (len)                                                                                             \
            *len = XKVListBinaryLength(p);                                                                   \
        return XKVListBinaryValue(p);                                                                        \
    }                                                                                                        \
    XKVList* PREFIX##GetListValue(XKVList* list, KEYDECL, int* result) {                                     \
        XKVPair* p = LOOK(list, KEYARG, result);                                                             \
        if (!p)                                                                                              \
            return nullptr;                                                                                  \
        if (xtype(p) != XKVTypeList) {                                                                       \
            set(result, -1);                                                                                 \
            return nullptr;                                                                                  \
        }                                                                                                    \
        return p->value.lst;                                                                                 \
    }

KV_GETTERS(XKVList, const char* key, key, XKVListGetPair)
KV_GETTERS(XKiVList, int id, id, XKiVListGetPair)
#undef KV_GETTERS

const wchar_t* XKVListGetUnicodeValue(XKVList* list, const char* key, int* result) {
    XKVPair* p = XKVListGetPair(list, key, result);
    // As with the String getter, a pair of another type gives null while `result` stays 1.
    return p ? XKVListUnicodeValue(p) : nullptr;
}

int XKVListInitScanLoop(XKVList* list) {
    if (!list || !xkvl_ready(list))
        return -1;
    // A null cursor stands for "before the first pair", so the next XKVListNextPair returns the
    // head.
    list->u.unp.current = nullptr;
    return 1;
}

XKVPair* XKVListNextPair(XKVList* list) {
    if (!list || !xkvl_ready(list))
        return nullptr;
    XKVPair* cur = list->u.unp.current;
    // Stepping past the tail leaves the cursor null, so a call after the end starts over: a list
    // of A and B gives A, B, null, then A again.
    XKVPair* p = cur ? cur->next : list->u.unp.head;
    list->u.unp.current = p;
    return p;
}

int XKVListUpdate(XKVList* list, XKVList* delta, int update_mode) {
    if (!delta)
        return 0;
    // `delta` is unpacked in place too, so a packed one changes its form, though not its pairs.
    if (!list || !xkvl_ready(list) || !xkvl_ready(delta))
        return -1;
    if (delta == list) {
        // Applying a list to itself walks a copy, so appends cannot feed the walk.
        XKVList* copy = XKVListDup(delta);
        int r = update(list, copy, update_mode, 0);
        XKVListFree(copy);
        return r;
    }
    return update(list, delta, update_mode, 0);
}

// Returns 0 for a match and 1 otherwise, with no ordering. A plain tag matches the key itself or
// the key followed by a space: "a" matches "a" and "a href" but not "ab". A backquote names
// another character for that place: "a`>" matches "a" and "a>" but not "a href".
int xmlcmp(const char* key, const char* tag) {
    if (!key || !tag)
        return 1;
    const char* bq = strchr(tag, '`');
    size_t n = bq ? (size_t)(bq - tag) : strlen(tag);
    if (strncmp(key, tag, n) != 0)
        return 1;
    // Within bounds, because the first `n` characters just matched and none of them is a NUL.
    char next = key[n];
    if (next == 0)
        return 0;
    if (!bq)
        return next == ' ' ? 0 : 1;
    return next == bq[1] ? 0 : 1;
}

} // extern "C"
