/* Kestova common libraries: pooled allocation, the key-value lists TKVList and
   XKVList with their packed and text forms, print filters and printers. */
#ifndef KESTOVA_KVLIST_H
#define KESTOVA_KVLIST_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <wchar.h>

#include "kestova/export.h"

/* Declares two key-value containers, and the allocation, packing, text and filtering helpers
   around them. A TKVList is a linked list of typed pairs, while an XKVList holds either linked
   pairs or one packed buffer, as its flags say. Data goes in through the add or pair functions and
   is read by key or by a scan. It leaves as packed bytes or text, which the unpack and from-string
   functions turn back into lists. The scan position lives in the list itself, so two scans of one
   list at a time disturb each other, and readers on several threads need a lock. */
KS_EXTERN_C_BEGIN

/* ---- Pooled allocation --------------------------------------------------
   The t allocators never return null for a real request: on exhaustion an
   optional hook may free memory and ask for a retry, else the process aborts.
   A negative length (or a negative tcalloc factor) is no request: null. */

typedef int (*tmalloc_exc_handler_t)(int size, const char* function);

/* The length is a signed int, so a size computed in size_t must be checked against INT_MAX first.
   A larger value can arrive negative and then counts as no request, which gives null instead of
   the abort. */
KS_API void* tmalloc(int length);
KS_API void* tcalloc(int length, int size);
KS_API char* tstrdup(const char* string);
KS_API void* tmemdup(const void* value, int length);
/* Takes back blocks of the t allocators. Don't mix it with the C library's free, because these
   blocks may come from a pool that free knows nothing about. */
KS_API void tfree(void* block);
KS_API char* tstrncpy(char* dst, const char* src, int len);
/* The hook is set for the whole process, not per pool or list, so code that installs one
   temporarily has to put the former one back. */
KS_API tmalloc_exc_handler_t tmalloc_set_exc_handler(tmalloc_exc_handler_t new_handler);

KS_API void tstrcasecmp_init(const char* jlist);
KS_API int tstrcasecmp(const char* s1, const char* s2);
KS_API int tstrsafecmp(const char* s1, const char* s2);
KS_API int tstrQlen(const char* str, char Q);
/* No room is passed for dest, so the caller must size it beforehand. Quoting can make the text
   longer than src, so strlen(src) + 1 is not enough in general. */
KS_API char* tstpQcpy(char* dest, const char* src, char Q);
KS_API char* tstpQunmask(char* dest, const char* src, const char* src_end);
KS_API int tstrlen_itoa(int i, int radix);

/* Opaque to callers, who only hold pointers from the four getters below. */
typedef struct _tmemory_pool tmemory_pool;

KS_API tmemory_pool* GetKVListPool(void);
KS_API tmemory_pool* GetKVPairPool(void);
KS_API tmemory_pool* GetMessagesPool(void);
KS_API tmemory_pool* GetAttributesPool(void);
/* There is no size argument because a pool hands out blocks of its own fixed size. Check that size
   before using a pool for another type. */
KS_API void* tmemory_pool_alloc(tmemory_pool* pool);
/* The block must go back to the pool it came from. Giving a pair block to the list pool would
   later hand out memory of the wrong size. */
KS_API void tmemory_pool_free(tmemory_pool* pool, void* block);
KS_API void tmemory_pool_enable(int flag);
KS_API void KVListPoolConfigure(int kvlist_pool_size, int kvpair_pool_size);
KS_API void tmemory_pool_print_statistics(tmemory_pool* pool);

/* ---- TKVList ------------------------------------------------------------ */

typedef enum KS_ENUM_INT {
    /* Lies outside the real types, so a lookup or accessor result can be told from KVTypeString,
       which is 0. */
    KVTypeIncorrect = -1,
    KVTypeString = 0,
    KVTypeInt = 1,
    KVTypeBinary = 2,
    KVTypeList = 3,
    /* Types 0 to 3 have the same numbers in TKVType and XKVType, but 4 is Unicode here and empty
       there, where Unicode is 5. Converting between the two lists therefore needs a mapping, not a
       cast. */
    KVTypeUnicode = 4
} TKVType;

/* Compare with KVResultSuccessful rather than testing for nonzero: KVResultError is -1, so a plain
   "if (result)" would take an error for success. */
typedef enum KS_ENUM_INT { KVResultError = -1, KVResultNotFound = 0, KVResultSuccessful = 1 } TKVResult;

struct kv_list;

/* One typed entry of a TKVList. The type selects the one valid member of _value, so type, length
   and value must change together. A list value makes the structure a tree, and freeing or copying
   has to follow it down. */
typedef struct _kv_pair {
    TKVType type;
    char* key;
    /* For wide text this is not the size in memory: wchar_t has 2 bytes on Windows and usually 4
       on Linux, so don't use it to allocate or copy _unicode_value. */
    int32_t length; /* bytes of the value in the packed form */
    union {
        char* _string_value;
        int32_t _int_value;
        unsigned char* _binary_value;
        struct kv_list* _list_value;
        wchar_t* _unicode_value;
        void* _p;
    } _value;
    /* A pair has one set of links, so it can be in only one list at a time. Unlink it before
       linking it elsewhere, or both chains break. */
    struct _kv_pair* kv_next;
    struct _kv_pair* kv_prev;
} TKVPair;

/* Head, tail and cursor of a doubly linked chain. Code that links or unlinks a pair must keep list
   and tail right at both ends, and must not leave current pointing to a freed pair. */
typedef struct kv_list {
    TKVPair* list;
    TKVPair* current; /* the pair the next TKVListNextPair returns */
    TKVPair* tail;
} TKVList;

KS_API TKVList* TKVListCreate(void);
KS_API int TKVListFree(TKVList* list);
KS_API int kv_list_free(TKVList* list);
KS_API int TKVListDeleteAll(TKVList* list);
KS_API int TKVListFreePair(TKVPair* pair);

KS_API TKVResult TKVListAddString(TKVList* list, const char* key, const char* value);
KS_API TKVResult TKVListAddInt(TKVList* list, const char* key, int value);
KS_API TKVResult TKVListAddBinary(TKVList* list, const char* key, const void* mem, int length);
KS_API TKVResult TKVListAddList(TKVList* list, const char* key, const TKVList* value);
KS_API TKVResult TKVListInsertList(TKVList* list, const char* key, TKVList* value);
KS_API TKVResult TKVListAddUnicode(TKVList* list, const char* key, const wchar_t* value);
/* `val` is the text, the int itself (cast), the bytes, the list or the wide text;
   `len` is the byte count (character count for Unicode). */
KS_API int add_kv_pair_to_kv_list(TKVList* list, const char* key, TKVType type, const void* val, int len);

KS_API TKVPair* TKVListGetPair(const TKVList* list, const char* key, TKVResult* result);
KS_API TKVPair* TKVListGetPairIC(const TKVList* list, const char* key, TKVResult* result);
KS_API char* TKVListGetStringValue(const TKVList* list, const char* key, TKVResult* result);
/* The return value alone can't tell a stored 0 from a missing key, so result has to be looked at
   whenever 0 is a possible value. */
KS_API int TKVListGetIntValue(const TKVList* list, const char* key, TKVResult* result);
/* Gives no length. To learn it, fetch the pair with TKVListGetPair and ask TKVListBinaryLength,
   since the bytes may contain zeros and have no terminator. */
KS_API unsigned char* TKVListGetBinaryValue(const TKVList* list, const char* key, TKVResult* result);
KS_API TKVList* TKVListGetListValue(const TKVList* list, const char* key, TKVResult* result);
KS_API wchar_t* TKVListGetUnicodeValue(const TKVList* list, const char* key, TKVResult* result);

KS_API TKVType TKVListType(const TKVPair* pair);
KS_API char* TKVListKey(const TKVPair* pair);
KS_API int TKVListIntValue(const TKVPair* pair);
KS_API char* TKVListStringValue(const TKVPair* pair);
KS_API TKVList* TKVListListValue(const TKVPair* pair);
KS_API unsigned char* TKVListBinaryValue(const TKVPair* pair);
KS_API int TKVListBinaryLength(const TKVPair* pair);
KS_API wchar_t* TKVListUnicodeValue(const TKVPair* pair);

/* Call this before the first TKVListNextPair of a scan, since the cursor may still stand where an
   earlier scan stopped. The list isn't const because the cursor is written. */
KS_API int TKVListInitScanLoop(TKVList* list);
KS_API TKVPair* TKVListNextPair(TKVList* list);

KS_API int TKVListUnlinkPair(TKVList* list, TKVPair* pair);
/* Hands the pair itself to the caller, unlike TKVListDeletePair, which reports only a result.
   TKVListFreePair releases the pair when it is no longer needed. */
KS_API TKVPair* TKVListExtract(TKVList* list, const char* key);
KS_API TKVResult TKVListDeletePair(TKVList* list, const char* key);

KS_API TKVList* TKVListDup(const TKVList* list);
KS_API TKVList* dup_kv_list(const TKVList* list);
KS_API void merge_kv_list(TKVList* list, const TKVList* added);
KS_API void update_kv_list(TKVList* list, const TKVList* new_data);

KS_API int TKVListPackedSize(TKVList* list);
KS_API unsigned char* TKVListPack(TKVList* list, int* len_returned);
KS_API unsigned char* pack_kv_list(TKVList* list);
KS_API int pack_kv_list_to_buf(TKVList* list, unsigned char* buffer, int buflen);
/* Has no room argument, unlike pack_kv_list_to_buf, so the buffer must already hold the full
   packed size, which TKVListPackedSize gives. The list must not change between the two calls. */
KS_API int pack_list(const TKVList* list, unsigned char* buffer);
KS_API TKVList* TKVListUnpack(const unsigned char* buffer, int buf_len);
/* Takes no length, so the extent can come only from the data itself. Pass a complete packed block;
   where the byte count is known, TKVListUnpack can be told it. */
KS_API TKVList* unpack_kv_list(const unsigned char* buffer);
KS_API unsigned char* kv_dup_packed_data(const unsigned char* data);
KS_API unsigned char* kv_merge_packed_data(const unsigned char* adata1, const unsigned char* adata2);
KS_API unsigned char* kv_update_packed_data(const unsigned char* adata1, const unsigned char* adata2);

/* ---- XKVList ------------------------------------------------------------ */

typedef uint64_t ulong64_t;

/* The value type sits in bits 0 to 3 of a pair's type_flags, so a new type must be at most 15.
   XKVTypeIncorrect is -1 and can't be stored there. */
typedef enum KS_ENUM_INT {
    XKVTypeIncorrect = -1,
    XKVTypeString = 0,
    XKVTypeInt = 1,
    XKVTypeBinary = 2,
    XKVTypeList = 3,
    XKVTypeEmpty = 4,
    XKVTypeUnicode = 5,
    XKVTypeLong = 6,
    XKVTypeFloat = 7,
    XKVTypeEnum = 8
} XKVType;

/* Two names share 0 and two share 1, so a warning and a missing key look the same to the caller. A
   switch can't have both names of one number as cases. */
typedef enum KS_ENUM_INT {
    XKVResultError = -1,
    XKVResultNotFound = 0,
    XKVResultWarning = 0,
    XKVResultSuccessful = 1,
    XKVResultOk = 1
} XKVResult;

/* List formats (the list's flags). */
#define XKVL_FMT_DEFAULT 0
/* Unpacked and packed are separate bits. The three packed formats below add one more bit to
   0x200000, so "fmt & XKVL_FMT_PACKED" is true for each: 0x210000 & 0x200000 gives 0x200000. To
   tell them apart, compare the whole format value. */
#define XKVL_FMT_UNPACKED 0x100000
#define XKVL_FMT_PACKED 0x200000
#define XKVL_FMT_TKVLIST 0x210000
#define XKVL_FMT_PACKED_DEFAULT 0x220000
#define XKVL_FMT_XKVLIST 0x240000
#define XKVL_FMT_BORROW 0x400000 /* XKVListFromBuffer: read at once, keep no copy */

struct xkv_pair_tag;

/* One handle for two storage forms. The flags decide which arm of u is valid, and reading the
   other arm would take a pointer for a size or the reverse, so check the format before touching u. */
typedef struct xkv_list_tag {
    int flags;
    union {
        struct {
            struct xkv_pair_tag* head;
            struct xkv_pair_tag* tail;
            struct xkv_pair_tag* current;
        } unp;
        struct {
            /* Room and use are counted apart so that the buffer can have spare space; len must not
               exceed size. */
            intptr_t size; /* bytes allocated for buf */
            intptr_t len;  /* bytes of packed data in buf */
            void* current;
        } pkd;
    } u;
    unsigned char* buf;
} XKVList;

/* One typed entry of an unpacked chain. The back pointer list names the list it belongs to, so
   linking, moving and removing must update it along with prev and next. */
typedef struct xkv_pair_tag {
    struct xkv_pair_tag* prev;
    struct xkv_pair_tag* next;
    XKVList* list;
    int type_flags; /* bits 0-3 value type, 4-6 key kind, 8-15 user type; no other bit is ever set */
    /* Which member is valid follows from bits 0 to 3 of type_flags. Binary data carries its own
       len because it has no terminator, while str and wstr have no length stored here. */
    union {
        char* str;
        int32_t i;
        struct {
            unsigned char* data;
            int32_t len;
        } bin;
        XKVList* lst;
        wchar_t* wstr;
        ulong64_t l64;
        double dbl;
    } value;
    /* A key is either text or a number, and the key kind in bits 4 to 6 of type_flags tells which.
       Check it before using s: an integer key read as a pointer would crash a string comparison. */
    union {
        char* s;
        int32_t i;
    } key;
} XKVPair;

KS_API XKVList* XKVListCreate(void);
KS_API XKVList* XKVListCreateEx(int fmt, int initial_size);
KS_API int XKVListFree(XKVList* list);
KS_API XKVList* XKVListDup(XKVList* list);
KS_API XKVList* XKVListDupEx(XKVList* list, int fmt);
KS_API int XKVListDeleteAll(XKVList* list);
KS_API int XKVListIsEmpty(const XKVList* list);
KS_API int XKVListGetNumOfPairs(XKVList* list);
KS_API XKVList* XKVListCreateList(XKVList* list, const char* name);
KS_API XKVList* XKVListFindSublist(XKVList* list, const char* filter);

KS_API int XKVListAddString(XKVList* list, const char* key, const char* value);
KS_API int XKVListAddInt(XKVList* list, const char* key, int value);
KS_API int XKVListAddBinary(XKVList* list, const char* key, const void* val, int length);
KS_API int XKVListAddList(XKVList* list, const char* key, XKVList* data);
KS_API int XKVListAddListPtr(XKVList* list, const char* key, XKVList* data);
KS_API int XKVListAddEmpty(XKVList* list, const char* key);
KS_API int XKVListAddUnicode(XKVList* list, const char* key, const wchar_t* value);
/* The value is unsigned 64-bit, so a negative argument wraps: -1 is stored as 18446744073709551615
   and comes back as -1 only after a cast to a signed 64-bit type. */
KS_API int XKVListAddLong(XKVList* list, const char* key, ulong64_t value);
KS_API int XKVListAddFloat(XKVList* list, const char* key, double value);

/* The pair functions build a pair on its own, which XKVListAddPair or its After and Before forms
   then link into a list. A pair that ends up in no list has to be released with XKVPairFree. */
KS_API XKVPair* XKVPairString(const char* key, const char* value);
KS_API XKVPair* XKVPairInt(const char* key, int value);
KS_API XKVPair* XKVPairBinary(const char* key, const void* val, int length);
KS_API XKVPair* XKVPairList(const char* key, XKVList* data);
KS_API XKVPair* XKVPairListPtr(const char* key, XKVList* data);
KS_API XKVPair* XKVPairEmpty(const char* key);
KS_API XKVPair* XKVPairUnicode(const char* key, const wchar_t* value);
KS_API XKVPair* XKVPairLong(const char* key, ulong64_t value);
KS_API XKVPair* XKVPairFloat(const char* key, double value);
/* The XKiV forms key the pair by number instead of text. Such pairs enter a list through the
   XKVListAddPair family, as the XKVListAdd functions for single values take text keys. */
KS_API XKVPair* XKiVPairString(int id, const char* value);
KS_API XKVPair* XKiVPairInt(int id, int value);
KS_API XKVPair* XKiVPairBinary(int id, const void* val, int length);
KS_API XKVPair* XKiVPairList(int id, XKVList* data);
KS_API XKVPair* XKiVPairListPtr(int id, XKVList* data);
KS_API XKVPair* XKiVPairEmpty(int id);
KS_API XKVPair* XKiVPairUnicode(int id, const wchar_t* value);
KS_API XKVPair* XKiVPairLong(int id, ulong64_t value);
KS_API XKVPair* XKiVPairFloat(int id, double value);
/* utype goes into bits 8 to 15 of type_flags, so it must lie within 0 to 255. For example, utype 3
   on an integer pair (type 1) gives 0x301, leaving aside the key kind bits. */
KS_API XKVPair* XKVuPairString(const char* key, int utype, const char* value);
KS_API XKVPair* XKVuPairInt(const char* key, int utype, int value);
KS_API XKVPair* XKVuPairBinary(const char* key, int utype, const void* val, int length);
KS_API XKVPair* XKVuPairList(const char* key, int utype, XKVList* data);
KS_API XKVPair* XKVuPairEmpty(const char* key, int utype);
KS_API XKVPair* XKVuPairUnicode(const char* key, int utype, const wchar_t* value);
KS_API XKVPair* XKVuPairLong(const char* key, int utype, ulong64_t value);
KS_API XKVPair* XKVuPairFloat(const char* key, int utype, double value);

KS_API int XKVListAddPair(XKVList* list, XKVPair* pair);
KS_API int XKVListAddPairAfter(XKVList* list, XKVPair* pair, XKVPair* where);
KS_API int XKVListAddPairBefore(XKVList* list, XKVPair* pair, XKVPair* where);
KS_API int XKVListReplacePair(XKVList* list, XKVPair* old_pair, XKVPair* new_pair);
KS_API int XKVListReplaceString(XKVList* list, const char* key, const char* value);
KS_API int XKVListReplaceInt(XKVList* list, const char* key, int value);
KS_API int XKVListRemovePair(XKVList* list, XKVPair* pair);
KS_API int XKVListDeletePair(XKVList* list, const char* key);
KS_API int XKVPairFree(XKVPair* pair);
KS_API XKVPair* XKVPairDup(const XKVPair* pair);

KS_API int XKVListType(const XKVPair* pair);
KS_API int XKVListKType(const XKVPair* pair);
KS_API int XKVListUType(const XKVPair* pair);
KS_API const char* XKVListKey(const XKVPair* pair);
KS_API int XKiVListKey(const XKVPair* pair);
KS_API const char* XKVListStringValue(const XKVPair* pair);
KS_API int XKVListIntValue(const XKVPair* pair);
KS_API ulong64_t XKVListLongValue(const XKVPair* pair);
KS_API double XKVListFloatValue(const XKVPair* pair);
KS_API const void* XKVListBinaryValue(const XKVPair* pair);
KS_API int XKVListBinaryLength(const XKVPair* pair);
KS_API XKVList* XKVListListValue(const XKVPair* pair);
KS_API const wchar_t* XKVListUnicodeValue(const XKVPair* pair);

KS_API XKVPair* XKVListGetPair(XKVList* list, const char* key, int* result);
/* No starting pair is passed, so the place to go on from can only be the list's own cursor. Don't
   run another scan or lookup on the same list in the middle of such a loop. */
KS_API XKVPair* XKVListGetNextPair(XKVList* list, const char* key, int* result);
KS_API XKVPair* XKVListGetElem(XKVList* list, const char* tag, int* result);
KS_API XKVPair* XKVListGetNextElem(XKVList* list, const char* tag, int* result);
KS_API const char* XKVListGetStringValue(XKVList* list, const char* key, int* result);
KS_API const wchar_t* XKVListGetUnicodeValue(XKVList* list, const char* key, int* result);
KS_API int XKVListGetIntValue(XKVList* list, const char* key, int* result);
KS_API ulong64_t XKVListGetLongValue(XKVList* list, const char* key, int* result);
KS_API double XKVListGetFloatValue(XKVList* list, const char* key, int* result);
/* len is needed along with the pointer, as the bytes may contain zeros and carry no terminator. */
KS_API const void* XKVListGetBinaryValue(XKVList* list, const char* key, int* result, int* len);
KS_API XKVList* XKVListGetListValue(XKVList* list, const char* key, int* result);
KS_API XKVPair* XKiVListGetPair(XKVList* list, int id, int* result);
KS_API XKVPair* XKiVListGetNextPair(XKVList* list, int id, int* result);
KS_API const char* XKiVListGetStringValue(XKVList* list, int id, int* result);
KS_API int XKiVListGetIntValue(XKVList* list, int id, int* result);
KS_API const void* XKiVListGetBinaryValue(XKVList* list, int id, int* result, int* len);
KS_API XKVList* XKiVListGetListValue(XKVList* list, int id, int* result);
KS_API ulong64_t XKiVListGetLongValue(XKVList* list, int id, int* result);
KS_API double XKiVListGetFloatValue(XKVList* list, int id, int* result);

KS_API int XKVListInitScanLoop(XKVList* list);
KS_API XKVPair* XKVListNextPair(XKVList* list);

/* update_mode: 0x000 merge, 0x100 update only, 0x200 append, 0x300 delete;
   0x20 element-name keys (xmlcmp); 0x800000 recursive into nested lists. */
KS_API int XKVListUpdate(XKVList* list, XKVList* delta, int update_mode);
/* 0 when `key` is the element name `tag` ("person" matches "person id=7", not "persons"). */
KS_API int xmlcmp(const char* key, const char* tag);

KS_API int XKVListPackedSize(XKVList* list, int fmt);
/* Take the size from XKVListPackedSize with the same fmt, because the layout depends on it, and
   don't change the list in between. */
KS_API int XKVListPackToBuffer(XKVList* list, int fmt, unsigned char* buffer, int buffer_len);
KS_API unsigned char* XKVListGetPacked(XKVList* list, int fmt, int* packed_len);
/* fmt names the layout of the bytes, and XKVL_FMT_BORROW is a separate bit that can be added to
   it: XKVL_FMT_XKVLIST | XKVL_FMT_BORROW is 0x640000. */
KS_API XKVList* XKVListFromBuffer(const unsigned char* buffer, int len, int fmt);

/* ---- Text forms and printers ------------------------------------------- */

KS_API char* TKVListToString(const TKVList* list);
KS_API char* XKVListToString(XKVList* list);
KS_API TKVList* TKVListFromString(const char* str);
KS_API XKVList* XKVListFromString(const char* str);
KS_API void XKVListPrint(FILE* f, XKVList* list, const char* header);
KS_API void XKVListPrintXML(FILE* f, XKVList* list, const char* top_level_tag);

/* Shaped like fprintf but with void* as the first parameter. The function types differ, so wrap
   fprintf in a small function rather than casting it. */
typedef int (*kvlist_print_proc_t)(void* f, const char* format, ...);

KS_API int TKVListPrint(FILE* f, TKVList* udata, const char* header);
KS_API int TKVListPrint2(void* f, kvlist_print_proc_t proc, TKVList* tkvl);
KS_API int TKVListPrint2Packed(void* f, kvlist_print_proc_t proc, const unsigned char* data, int size);
/* Takes no list, so the limit applies to printing in the whole process. */
KS_API int kv_list_set_max_bin_printable(int new_value);

/* ---- Print filters ------------------------------------------------------ */

#define KVLIST_FILTER_OK 0
/* The error codes have the top bit set and are negative as int: this one is -2146435071. Filter
   types run from 0 to 9, so a sign test separates an error from a type. */
#define KVLIST_FILTER_BAD_ARGUMENT ((int)0x80100001u)
#define KVLIST_FILTER_MALFORMED ((int)0x80100002u)
#define KVLIST_FILTER_NO_MEMORY ((int)0x80100003u)
#define KVLIST_FILTER_NOT_SUPPORTED ((int)0x80100005u)

/* Being a plain void*, a handle gets no type check. In C, passing the handle itself where
   TKVListDeleteFilter wants its address compiles without complaint. */
typedef void* KVLIST_FILTER;

/* Which fields matter depends on filt_type: type 5 uses filt_param1, type 9 uses the two tags, and
   types 0, 2, 3 and 4 use none of them. */
typedef struct _filterTypeAndParameters {
    int filt_type;           /* 0 copy, 2 skip, 3 hide, 4 truncate, 5-8 (un)hide-first/last, 9 tag */
    int filt_param1;         /* N of types 5 to 8 */
    char* filt_char_param_1; /* tag prefix (type 9) */
    char* filt_char_param_2; /* tag postfix (type 9) */
} KVListFilterWhithParameters;

KS_API int TKVListCreateFilter(const TKVList* options, const TKVList* data, const char* name,
                               KVLIST_FILTER* result);
KS_API int TKVListDeleteFilter(KVLIST_FILTER* hFilter);
KS_API int TKVListUpdateFilter(KVLIST_FILTER hFilter, const TKVList* options, const TKVList* data);
KS_API int TKVListGetFilterType(KVLIST_FILTER hFilter, const char* str, int size);
/* Sets the filter that has no handle and is therefore shared by the process.
   TKVListGetPrintFilterType and TKVListGetPrintFilterWithParameters consult it, while filters made
   by TKVListCreateFilter stay separate. */
KS_API int TKVListSetPrintFilter(const TKVList* options, const TKVList* data);
KS_API int TKVListGetPrintFilterType(const char* str, int size);
/* Fills `filt` (the caller frees its tags with tfree) and returns the type. */
KS_API int TKVListGetPrintFilterWithParameters(const char* str, int size, KVListFilterWhithParameters* filt);

KS_EXTERN_C_END

#endif
