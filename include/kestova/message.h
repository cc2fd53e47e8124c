/* Kestova common libraries: packed attribute messages. A message is an id and
   a list of typed attributes; msg_pack and msg_unpack move it to and from its
   big-endian byte form. Plain C. */
#ifndef KESTOVA_MESSAGE_H
#define KESTOVA_MESSAGE_H

#include <stdint.h>

#include "kestova/export.h"
#include "kestova/kvlist.h"

KS_EXTERN_C_BEGIN

typedef enum KS_ENUM_INT {
    attr_int = 0,     /* 'i': 4-byte signed integer */
    attr_string = 1,  /* 's' up to 65,535 bytes, else 'S' */
    attr_bstring = 2, /* 'b': 2-byte length counting itself, then the data */
    attr_long = 3,    /* 'l': 8-byte unsigned integer */
    attr_binary = 4,  /* 'B': 4-byte length, then the data */
    /* Keeps the type 32 bits wide, and any stored value a valid one to read. */
    _attr_type_force_int32 = 0x7FFFFFFF
} msg_attr_type_t;

typedef struct attrib {
    uint32_t attr_id;
    msg_attr_type_t attr_type;
    union _attr_value_union {
        int32_t _attr_int_value;
        ulong64_t _attr_long_value;
        char* _attr_string_value;           /* NUL-terminated copy */
        unsigned char* _attr_bstring_value; /* the wire bytes: 2-byte length L, L - 2 data bytes */
        unsigned char* _attr_binary_value;  /* 4-byte big-endian length n, n data bytes */
    } attr_value;
    struct attrib* attr_next;
} attrib_t;

typedef struct message {
    uint32_t msg_id;
    attrib_t* msg_attr_list; /* newest first */
} message_t;

typedef struct msg_iter_tag {
    message_t* _msg;
    attrib_t _attr; /* only attr_next is used, as the cursor */
    long _reserved[2];
} msg_iter_t;

typedef struct linkable_message {
    message_t msg;
    struct linkable_message* prev;
    struct linkable_message* next;
} linkable_message_t;

typedef enum KS_ENUM_INT { MSG_PACK_MODE_STANDARD = 0, MSG_PACK_MODE_ENHANCED = 1 } msg_pack_mode_t;

/* Only silences msg_pack's warning about more than 255 attributes. */
KS_API extern msg_pack_mode_t msg_pack_mode;

KS_API message_t* msg_create(int msg_id);
KS_API void msg_delete(message_t* msg);
KS_API void msg_pool_configure(int msg_pool_size, int attr_pool_size);

/* The adders prepend; they return 0, or -1 when nothing was added. */
KS_API int msg_add_int_attrib(message_t* msg, int id, int value);
KS_API int msg_add_long_attrib(message_t* msg, int id, ulong64_t value);
KS_API int msg_add_string_attrib(message_t* msg, int id, const char* value);
KS_API int msg_add_string_attrib_from_int(message_t* msg, int id, int value);
/* Stores a copy of `length` bytes and a NUL; the text is packed up to its
   first NUL, so bytes after a NUL inside it never reach the wire. */
KS_API int msg_add_string_with_length(message_t* msg, int id, const char* value, int length);
KS_API int msg_add_binary_attrib(message_t* msg, int id, const void* value, int length);
KS_API int msg_add_bstring_attrib(message_t* msg, int id, const unsigned char* value);
KS_API int msg_add_kvlist(message_t* msg, int id, TKVList* list);
KS_API void msg_delete_attrib(message_t* msg, int id);

KS_API attrib_t* msg_find_attrib(const message_t* msg, int id);
KS_API int msg_get_int_attrib_value(const message_t* msg, int id);
KS_API ulong64_t msg_get_long_attrib_value(const message_t* msg, int id);
KS_API char* msg_get_string_attrib_value(const message_t* msg, int id);
KS_API unsigned char* msg_get_bstring_attrib_value(const message_t* msg, int id);
KS_API unsigned char* msg_get_binary_value(const attrib_t* attr);
KS_API int msg_get_binary_length(const attrib_t* attr);
KS_API unsigned char* msg_get_binary_attrib_value(const message_t* msg, int id, int* len);
KS_API TKVList* msg_get_kvlist_value(const attrib_t* attr);
KS_API TKVList* msg_get_kvlist_attrib_value(const message_t* msg, int id);

KS_API void msg_copy_attrib(const message_t* src, message_t* dst, int id);
KS_API int msg_copy_all_attribs(const message_t* src, message_t* dst);
KS_API message_t* msg_copy(const message_t* msg);

KS_API void msg_iter_init(message_t* msg, msg_iter_t* it);
KS_API attrib_t* msg_iter_next_attrib(msg_iter_t* it);

/* The header may move: only the returned record is valid afterwards. */
KS_API linkable_message_t* msg_make_linkable(message_t* msg);

KS_API int msg_get_packed_size(const message_t* msg);
/* Bytes written, or 0 when the buffer is too small or an attribute is bad. */
KS_API int msg_pack(const message_t* msg, unsigned char* buffer, int length);
/* Reads as many attributes as the count byte says, never past `length`
   bytes (the received length, so that no field is trusted past the bytes
   that arrived); null (with a diagnostic line) on a format error. */
KS_API message_t* msg_unpack(const unsigned char* buffer, int length);
/* Reads attributes until `length` bytes end, ignoring the count byte; null
   without a diagnostic on any error. */
KS_API message_t* msg_unpack0(const unsigned char* buffer, int length);

/* Writes the 8 bytes of *src most significant first into dst; the same call
   reads such bytes back into a host value. */
KS_API void hton_long64(const void* src, void* dst);

KS_EXTERN_C_END

#endif
