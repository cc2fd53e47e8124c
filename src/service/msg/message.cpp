// The msg_ functions: packed attribute messages as linked records in memory,
// packed into a caller's buffer and rebuilt from received bytes.
#include "kestova/message.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <mutex>

#include "service/format/gsprintf.h"
#include "service/kv/tmemory_pool.h"
#include "service/msg/msg_wire.h"

using namespace kestova::msg;

// Holds a message as a header with a singly linked list of typed attributes, and turns it into
// packed bytes and back. Headers and attribute records come from two pools, while a text or data
// value sits in a block of its own that the attribute owns. The add functions end in new_attrib,
// which links at the head, so lookups, iteration and packing meet the newest attribute first.
// msg_pack sizes an attribute with packed_attr_size before writing it; both unpackers read through
// WireReader and store through add_wire. No lock guards a message, so threads sharing one must
// take turns.
static_assert(sizeof(message_t) <= kMessageBlockSize, "message header must fit a pool block");
// msg_make_linkable reuses the block msg_create allocated, so the larger form has to fit the same
// pool block.
static_assert(sizeof(linkable_message_t) <= kMessageBlockSize, "a linkable header grows in its own block");
static_assert(sizeof(attrib_t) <= kAttributeBlockSize, "attribute must fit a pool block");

namespace {

// Linking at the head means a repeated id does not replace the earlier attribute but hides it from
// find. The caller fills in the value right away, in the union member that matches `type`, because
// free_attrib chooses what to free by that type.
attrib_t* new_attrib(message_t* msg, int id, msg_attr_type_t type) {
    auto* a = static_cast<attrib_t*>(tmemory_pool_alloc(GetAttributesPool()));
    memset(a, 0, sizeof *a);
    a->attr_id = (uint32_t)id;
    a->attr_type = type;
    a->attr_next = msg->msg_attr_list;
    msg->msg_attr_list = a;
    return a;
}

// Ints and longs live inside the record; the other three types own a separate block that goes
// first. The caller must already have unlinked the record, or be dropping the whole list, since no
// neighbouring link is mended here.
void free_attrib(attrib_t* a) {
    switch (a->attr_type) {
    case attr_string:
        tfree(a->attr_value._attr_string_value);
        break;
    case attr_bstring:
        tfree(a->attr_value._attr_bstring_value);
        break;
    case attr_binary:
        tfree(a->attr_value._attr_binary_value);
        break;
    default:
        break;
    }
    tmemory_pool_free(GetAttributesPool(), a);
}

// The stored prefix is in wire byte order and counts itself: a block 00 05 'a' 'b' 'c' gives 5 for
// three data bytes.
uint32_t bstring_length(const attrib_t* a) {
    return get_u16(a->attr_value._attr_bstring_value);
}
// Unlike the 2-byte form, this prefix counts the data alone, not its own four bytes.
uint32_t binary_length(const attrib_t* a) {
    return get_u32(a->attr_value._attr_binary_value);
}
// A string travels up to its NUL: the peers read exactly those bytes.
size_t string_length(const attrib_t* a) {
    return strlen(a->attr_value._attr_string_value);
}

// Bytes the attribute takes on the wire, or -1 for an unknown type.
int64_t packed_attr_size(const attrib_t* a) {
    // Every attribute starts with a 4-byte id and a letter, hence 5 + 4 for an int and 5 + 8 for a
    // long. msg_pack relies on these sizes for its room check, so a change to the layout there
    // must be made here too.
    switch (a->attr_type) {
    case attr_int:
        return 9;
    case attr_long:
        return 13;
    case attr_string: {
        size_t n = string_length(a);
        // The length field takes 2 bytes up to 65535 and 4 bytes beyond: "abc" needs 3 + 7 = 10, a
        // text of 65536 bytes needs 65545.
        return (int64_t)n + (n > kShortStringMax ? 9 : 7);
    }
    case attr_bstring:
        return (int64_t)bstring_length(a) + 5;
    case attr_binary:
        return (int64_t)binary_length(a) + 9;
    default:
        return -1;
    }
}

// Goes through the public adders, so `dst` gets blocks of its own and either message can be
// deleted first.
int copy_value(const attrib_t* a, message_t* dst) {
    switch (a->attr_type) {
    case attr_int:
        return msg_add_int_attrib(dst, (int)a->attr_id, a->attr_value._attr_int_value);
    case attr_long:
        return msg_add_long_attrib(dst, (int)a->attr_id, a->attr_value._attr_long_value);
    case attr_string:
        return msg_add_string_attrib(dst, (int)a->attr_id, a->attr_value._attr_string_value);
    case attr_bstring:
    case attr_binary:
        // The accessors strip the length prefix and the adder builds it again: a block with length
        // 5 is passed on as 3 data bytes and becomes 5 once more.
        return msg_add_binary_attrib(dst, (int)a->attr_id, msg_get_binary_value(a), msg_get_binary_length(a));
    default:
        return -1;
    }
}

// Returns the newest attribute with this id. Ids are compared as unsigned, so a negative id
// matches the value new_attrib stored for it.
attrib_t* find(const message_t* msg, int id) {
    if (!msg)
        return nullptr;
    for (attrib_t* a = msg->msg_attr_list; a; a = a->attr_next)
        if (a->attr_id == (uint32_t)id)
            return a;
    return nullptr;
}

// w.data points into the received buffer; the adders copy it, so the message does not depend on
// that buffer afterwards.
void add_wire(message_t* m, const WireAttr& w) {
    switch (w.letter) {
    case 'i':
        msg_add_int_attrib(m, (int)w.id, w.ival);
        break;
    case 'l':
        msg_add_long_attrib(m, (int)w.id, w.lval);
        break;
    case 's':
    case 'S':
        // Wire text has no terminator, so the length must go along. The letter is not kept: ten
        // bytes received as 'S' are packed again as 's'.
        msg_add_string_with_length(m, (int)w.id, (const char*)w.data, (int)w.len);
        break;
    case 'B':
        msg_add_binary_attrib(m, (int)w.id, w.data, (int)w.len);
        break;
    case 'b':
        // For 'b' the data starts at its two length bytes, from which the adder reads the length
        // itself.
        msg_add_bstring_attrib(m, (int)w.id, w.data);
        break;
    }
}

} // namespace

extern "C" {

// Within these functions the mode only decides whether msg_pack logs a warning above 255
// attributes; the bytes written are the same.
msg_pack_mode_t msg_pack_mode = MSG_PACK_MODE_STANDARD;

message_t* msg_create(int msg_id) {
    auto* m = static_cast<message_t*>(tmemory_pool_alloc(GetMessagesPool()));
    // Clears the whole block rather than just message_t, so the extra room used by the linkable
    // form starts as zeros too.
    memset(m, 0, kMessageBlockSize);
    m->msg_id = (uint32_t)msg_id;
    return m;
}

void msg_delete(message_t* msg) {
    if (!msg)
        return;
    for (attrib_t* a = msg->msg_attr_list; a;) {
        // The link must be read before the record goes back to its pool.
        attrib_t* next = a->attr_next;
        free_attrib(a);
        a = next;
    }
    tmemory_pool_free(GetMessagesPool(), msg);
}

// A negative size for either pool leaves both unchanged.
void msg_pool_configure(int msg_pool_size, int attr_pool_size) {
    if (msg_pool_size < 0 || attr_pool_size < 0)
        return;
    _tmemory_pool* m = GetMessagesPool();
    _tmemory_pool* a = GetAttributesPool();
    {
        // The inner scope drops the first pool's mutex before the second is taken, so the two are
        // not held together.
        std::lock_guard<std::mutex> g(m->mutex);
        m->maximum = msg_pool_size;
    }
    std::lock_guard<std::mutex> g(a->mutex);
    a->maximum = attr_pool_size;
}

int msg_add_int_attrib(message_t* msg, int id, int value) {
    if (!msg)
        return -1;
    new_attrib(msg, id, attr_int)->attr_value._attr_int_value = value;
    return 0;
}

int msg_add_long_attrib(message_t* msg, int id, ulong64_t value) {
    if (!msg)
        return -1;
    new_attrib(msg, id, attr_long)->attr_value._attr_long_value = value;
    return 0;
}

int msg_add_string_attrib(message_t* msg, int id, const char* value) {
    if (!value)
        return -1;
    size_t n = strlen(value);
    // Keeps the cast to int exact and leaves room for the terminator added later.
    if (n > (size_t)INT_MAX - 1)
        return -1;
    return msg_add_string_with_length(msg, id, value, (int)n);
}

int msg_add_string_attrib_from_int(message_t* msg, int id, int value) {
    // The longest result, "-2147483648", takes 11 characters and a NUL.
    char text[16];
    int n = gsnprintf(text, sizeof text, "%d", value);
    return msg_add_string_with_length(msg, id, text, n);
}

int msg_add_string_with_length(message_t* msg, int id, const char* value, int length) {
    // INT_MAX is refused because length + 1 would overflow.
    if (!msg || !value || length < 0 || length == INT_MAX)
        return -1;
    char* copy = static_cast<char*>(tmalloc(length + 1));
    memcpy(copy, value, (size_t)length);
    // A NUL inside the given bytes is stored, yet string_length stops at it: five bytes "ab", NUL,
    // "cd" are later packed as the two bytes "ab".
    copy[length] = 0;
    attrib_t* a = new_attrib(msg, id, attr_string);
    a->attr_value._attr_string_value = copy;
    return 0;
}

int msg_add_binary_attrib(message_t* msg, int id, const void* value, int length) {
    // The limit leaves room for the 4-byte prefix without overflowing int.
    if (!msg || !value || length < 0 || length > INT_MAX - 4)
        return -1;
    // The short form's 16-bit prefix counts itself, so 65533 data bytes give the largest value,
    // 65535. From 65534 bytes on, the 4-byte form is used.
    if ((uint32_t)length <= kShortBinaryMax) {
        auto* block = static_cast<uint8_t*>(tmalloc(length + 2));
        put_u16(block, (uint16_t)(length + 2));
        memcpy(block + 2, value, (size_t)length);
        new_attrib(msg, id, attr_bstring)->attr_value._attr_bstring_value = block;
    } else {
        auto* block = static_cast<uint8_t*>(tmalloc(length + 4));
        put_u32(block, (uint32_t)length);
        memcpy(block + 4, value, (size_t)length);
        new_attrib(msg, id, attr_binary)->attr_value._attr_binary_value = block;
    }
    return 0;
}

int msg_add_bstring_attrib(message_t* msg, int id, const unsigned char* value) {
    if (!msg || !value)
        return -1;
    uint16_t len = get_u16(value);
    // A length below 2 cannot count its own two bytes: nothing to store.
    if (len < 2) {
        comlib_printf(0, "msg_add_bstring_attrib: attr '%d', bad bstring length %d\n", id, (int)len);
        return -1;
    }
    // The block is copied with its prefix, so `value` must have as many readable bytes as its
    // first two bytes announce.
    new_attrib(msg, id, attr_bstring)->attr_value._attr_bstring_value =
        static_cast<unsigned char*>(tmemdup(value, len));
    return 0;
}

int msg_add_kvlist(message_t* msg, int id, TKVList* list) {
    if (!msg || !list)
        return -1;
    int len = 0;
    unsigned char* packed = TKVListPack(list, &len);
    if (!packed)
        return -1;
    if (len <= (int)kShortStringMax && len >= 2) {
        // The packed list opens with its own 2-byte total length, which is
        // exactly the bstring length: the block becomes the value as it is.
        put_u16(packed, (uint16_t)len);
        // Ownership of the packed block passes to the attribute, and free_attrib frees it later.
        new_attrib(msg, id, attr_bstring)->attr_value._attr_bstring_value = packed;
        return 0;
    }
    // The adder makes its own copy, so the packed block is freed here whatever the result.
    int rc = msg_add_binary_attrib(msg, id, packed, len);
    tfree(packed);
    return rc;
}

void msg_delete_attrib(message_t* msg, int id) {
    if (!msg)
        return;
    // Walks the links rather than the records, so removing the head needs no special case. Only
    // the newest match goes: if id 7 was added twice, find then returns the earlier one.
    for (attrib_t** link = &msg->msg_attr_list; *link; link = &(*link)->attr_next) {
        if ((*link)->attr_id == (uint32_t)id) {
            attrib_t* a = *link;
            *link = a->attr_next;
            free_attrib(a);
            return;
        }
    }
}

attrib_t* msg_find_attrib(const message_t* msg, int id) {
    return find(msg, id);
}

// -1 stands for a missing attribute and for another type, so it cannot be told from a stored -1;
// msg_find_attrib can settle that.
int msg_get_int_attrib_value(const message_t* msg, int id) {
    attrib_t* a = find(msg, id);
    return a && a->attr_type == attr_int ? a->attr_value._attr_int_value : -1;
}

// All bits set plays the part that -1 has for ints.
ulong64_t msg_get_long_attrib_value(const message_t* msg, int id) {
    attrib_t* a = find(msg, id);
    return a && a->attr_type == attr_long ? a->attr_value._attr_long_value : ~(ulong64_t)0;
}

// The text still belongs to the message: the pointer ends with the attribute and must not be freed
// by the caller.
char* msg_get_string_attrib_value(const message_t* msg, int id) {
    attrib_t* a = find(msg, id);
    return a && a->attr_type == attr_string ? a->attr_value._attr_string_value : nullptr;
}

// Points at the 2-byte length, not at the data. Data too long for the short form has another type
// and gives null here.
unsigned char* msg_get_bstring_attrib_value(const message_t* msg, int id) {
    attrib_t* a = find(msg, id);
    return a && a->attr_type == attr_bstring ? a->attr_value._attr_bstring_value : nullptr;
}

unsigned char* msg_get_binary_value(const attrib_t* attr) {
    if (!attr)
        return nullptr;
    // Both forms return the first data byte, 2 or 4 bytes into the block, so callers need not know
    // which one was chosen.
    if (attr->attr_type == attr_bstring)
        return attr->attr_value._attr_bstring_value + 2;
    if (attr->attr_type == attr_binary)
        return attr->attr_value._attr_binary_value + 4;
    comlib_printf(0, "message(1) attr '%d', invalid type '%d'\n", (int)attr->attr_id, (int)attr->attr_type);
    return nullptr;
}

int msg_get_binary_length(const attrib_t* attr) {
    if (!attr)
        return -1;
    if (attr->attr_type == attr_bstring)
        return (int)bstring_length(attr) - 2;
    if (attr->attr_type == attr_binary)
        return (int)binary_length(attr);
    comlib_printf(0, "message(2) attr '%d', invalid type '%d'\n", (int)attr->attr_id, (int)attr->attr_type);
    return -1;
}

unsigned char* msg_get_binary_attrib_value(const message_t* msg, int id, int* len) {
    attrib_t* a = find(msg, id);
    // Empty data gives length 0 with a non-null pointer; a missing attribute gives -1 and null.
    if (len)
        *len = a ? msg_get_binary_length(a) : -1;
    return a ? msg_get_binary_value(a) : nullptr;
}

TKVList* msg_get_kvlist_value(const attrib_t* attr) {
    if (!attr)
        return nullptr;
    // In the short form the prefix is the list's own opening length, so it is passed along; in the
    // long form the 4-byte prefix lies outside the list and is skipped.
    if (attr->attr_type == attr_bstring)
        return TKVListUnpack(attr->attr_value._attr_bstring_value, (int)bstring_length(attr));
    if (attr->attr_type == attr_binary)
        return TKVListUnpack(attr->attr_value._attr_binary_value + 4, (int)binary_length(attr));
    return nullptr;
}

TKVList* msg_get_kvlist_attrib_value(const message_t* msg, int id) {
    return msg_get_kvlist_value(find(msg, id));
}

void msg_copy_attrib(const message_t* src, message_t* dst, int id) {
    attrib_t* a = find(src, id);
    if (a && dst)
        copy_value(a, dst);
}

// Returns the number of attributes walked, or -1 at an unknown type, with those already copied
// left in `dst`. Adding at the head reverses the order: a source list 3, 2, 1 arrives as 1, 2, 3.
int msg_copy_all_attribs(const message_t* src, message_t* dst) {
    if (!src || !dst)
        return 0;
    int n = 0;
    for (attrib_t* a = src->msg_attr_list; a; a = a->attr_next) {
        if (packed_attr_size(a) < 0)
            return -1;
        copy_value(a, dst);
        n++;
    }
    return n;
}

message_t* msg_copy(const message_t* msg) {
    if (!msg)
        return nullptr;
    message_t* copy = msg_create((int)msg->msg_id);
    if (msg_copy_all_attribs(msg, copy) < 0) {
        comlib_printf(0, "msg_copy: bad attribute type\n");
        msg_delete(copy);
        return nullptr;
    }
    return copy;
}

void msg_iter_init(message_t* msg, msg_iter_t* it) {
    if (!it)
        return;
    it->_msg = msg;
    // The iterator's embedded record serves as a cursor: only its attr_next is used, and it names
    // the attribute to hand out next.
    it->_attr.attr_next = msg ? msg->msg_attr_list : nullptr;
}

attrib_t* msg_iter_next_attrib(msg_iter_t* it) {
    if (!it)
        return nullptr;
    attrib_t* a = it->_attr.attr_next;
    // The cursor moves on before the attribute is returned, so the caller may delete that one and
    // continue. Deleting the one after it would leave the cursor dangling.
    if (a)
        it->_attr.attr_next = a->attr_next;
    return a;
}

linkable_message_t* msg_make_linkable(message_t* msg) {
    if (!msg)
        return nullptr;
    // Headers live in pool blocks large enough for the linkable form, so the
    // record grows in place.
    auto* l = reinterpret_cast<linkable_message_t*>(msg);
    // The result is the same block under another type, not a second object, so it must be deleted
    // once.
    l->prev = nullptr;
    l->next = nullptr;
    return l;
}

// An int and the text "abc" give 5 + 9 + 10 = 24 bytes. Unknown types add nothing here, while
// msg_pack refuses a message that has one.
int msg_get_packed_size(const message_t* msg) {
    if (!msg)
        return 0;
    int64_t total = kHeaderSize;
    for (attrib_t* a = msg->msg_attr_list; a; a = a->attr_next) {
        int64_t n = packed_attr_size(a);
        if (n > 0)
            total += n;
    }
    return total > INT_MAX ? INT_MAX : (int)total;
}

int msg_pack(const message_t* msg, unsigned char* buffer, int length) {
    if (!msg || !buffer)
        return 0;
    // Computed in 64 bits, so that neither a negative length nor a large attribute can wrap the
    // remaining room.
    int64_t room = (int64_t)length - (int64_t)kHeaderSize;
    if (room < 0)
        return 0;
    uint8_t* p = buffer;
    // Byte 0 is left for the attribute count, known only after the loop.
    put_u32(p + 1, msg->msg_id);
    p += kHeaderSize;
    unsigned count = 0;
    for (const attrib_t* a = msg->msg_attr_list; a; a = a->attr_next, count++) {
        int64_t need = packed_attr_size(a);
        if (need < 0) {
            comlib_printf(0, "pack_message: bad attribute type\n");
            return 0;
        }
        // Room is charged before any byte of the attribute is written. On failure the result is 0,
        // but the attributes before it are already in the buffer.
        room -= need;
        if (room < 0)
            return 0;
        p = put_u32(p, a->attr_id);
        switch (a->attr_type) {
        case attr_int:
            *p++ = 'i';
            p = put_u32(p, (uint32_t)a->attr_value._attr_int_value);
            break;
        case attr_long:
            *p++ = 'l';
            p = put_u64(p, a->attr_value._attr_long_value);
            break;
        case attr_string: {
            uint32_t n = (uint32_t)string_length(a);
            if (n > kShortStringMax) {
                *p++ = 'S';
                p = put_u32(p, n);
            } else {
                *p++ = 's';
                p = put_u16(p, (uint16_t)n);
            }
            memcpy(p, a->attr_value._attr_string_value, n);
            p += n;
            break;
        }
        case attr_bstring: {
            uint32_t n = bstring_length(a);
            *p++ = 'b';
            // The stored block already opens with the wire length, so one copy writes both length
            // and data.
            memcpy(p, a->attr_value._attr_bstring_value, n);
            p += n;
            break;
        }
        case attr_binary: {
            uint32_t n = binary_length(a) + 4;
            *p++ = 'B';
            memcpy(p, a->attr_value._attr_binary_value, n);
            p += n;
            break;
        }
        default: // refused above
            break;
        }
    }
    // Only the low eight bits fit: 300 attributes store 44. msg_unpack goes by this byte,
    // msg_unpack0 does not.
    buffer[0] = (uint8_t)count;
    if (count > 255 && msg_pack_mode == MSG_PACK_MODE_STANDARD) {
        comlib_printf(
            0, "The number of attributes in the message more then 255, this could cause the problems\n");
        comlib_printf(0, "To avoid that use msg_unpack0 at receive side and set msg_pack_mode to "
                         "MSG_PACK_MODE_ENHANCED\n");
    }
    return (int)(p - buffer);
}

message_t* msg_unpack(const unsigned char* buffer, int length) {
    if (!buffer || length < (int)kHeaderSize) {
        comlib_printf(0, "unpack_message: message of %d bytes is shorter than its header\n",
                      buffer ? length : 0);
        return nullptr;
    }
    // The count rules the loop: bytes after the last counted attribute are ignored, while running
    // out of bytes before it fails the whole message.
    unsigned count = buffer[0];
    message_t* m = msg_create((int)get_u32(buffer + 1));
    WireReader r(buffer, (size_t)length);
    for (unsigned i = 0; i < count; i++) {
        WireAttr w;
        switch (r.next(w)) {
        case WireStatus::Ok:
            add_wire(m, w);
            // `continue` goes on with the loop, whereas a `break` in the other cases leaves only
            // the switch and reaches the cleanup below.
            continue;
        case WireStatus::BadString:
            comlib_printf(0, "unpack_message: bad string_attrib length %d\n", (int)w.len);
            break;
        case WireStatus::BadBinary:
            comlib_printf(0, "unpack_message: bad binary_attrib length %d\n", (int)w.len);
            break;
        case WireStatus::BadBstring:
            comlib_printf(0, "unpack_message: bad bstring_attrib length %d\n", (int)w.len);
            break;
        case WireStatus::BadLetter:
            comlib_printf(0, "unpack_message: bad attr_type 0x%x @%d\n", (unsigned)(uint8_t)w.letter,
                          (int)r.offset());
            break;
        case WireStatus::End:
        case WireStatus::Truncated:
            comlib_printf(0,
                          "unpack_message: attribute %u of %u runs past the end of the message (%d bytes)\n",
                          i + 1, count, length);
            break;
        }
        msg_delete(m);
        return nullptr;
    }
    return m;
}

// Ignores the count byte and reads until the bytes run out, which lets it take messages of more
// than 255 attributes. Failures are not logged.
message_t* msg_unpack0(const unsigned char* buffer, int length) {
    if (!buffer || length <= 4)
        return nullptr;
    message_t* m = msg_create((int)get_u32(buffer + 1));
    WireReader r(buffer, (size_t)length);
    for (;;) {
        WireAttr w;
        WireStatus s = r.next(w);
        // End is reported only where an attribute would start; a cut inside one comes back as
        // Truncated and drops the message.
        if (s == WireStatus::End)
            return m;
        if (s != WireStatus::Ok) {
            msg_delete(m);
            return nullptr;
        }
        add_wire(m, w);
    }
}

void hton_long64(const void* src, void* dst) {
    uint64_t v;
    // Copying through a local lets both pointers be unaligned, and lets them be the same.
    memcpy(&v, src, 8);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    memcpy(dst, &v, 8);
}

} // extern "C"
