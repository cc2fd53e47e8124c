/* Kestova configuration records as self-contained text strings: an object or
   delta record packed into a string and read back, in the named or the
   positional encoding, and the choice of separators all of them use. */
#ifndef KESTOVA_CFGPACK_H
#define KESTOVA_CFGPACK_H

#include <stdint.h>

#include "kestova/export.h"

KS_EXTERN_C_BEGIN

/* The separators of the string functions: printable (0) or control
   characters (1, the default; any value other than 0 counts as 1). */
typedef enum _CfgPackCodeType KS_ENUM_INT { CFGPackCode1 = 0, CFGPackCode2 = 1 } CfgPackCodeType;

/* The protocol number the string functions pack at and the two fixed
   unpack functions read at: every gated property travels. */
#define CFG_STRING_PACK_PROTOCOL 379

/* An object record (is_delta 0) or delta record (any other value) of type
   1 to 44 as a string from malloc (release with free), or NULL on failure,
   including a type without a record. */
KS_API char* PackCfgObjectToStringEx(void* object, int object_type, int is_delta);
KS_API char* PackCfgObjectToStringNew(void* object, int object_type, int is_delta);
/* Kept for callers of the oldest interface: always NULL. */
KS_API char* PackCfgObjectToString(void* object, int object_type, int is_delta);

/* A record read from a named string; its type and delta flag are stored
   into the outputs (either may be NULL). Release with ConfFreeObject.
   Every reader refuses (NULL) an object type outside 1 to 44, a text that
   stops before its last closers (it is never read as far as it goes), a
   key-value list nested deeper than 32 levels and a key-value list key that
   is empty or longer than 255 characters; the writers refuse the last two
   as well. */
KS_API void* UnpackCfgObjectFromString(const char* str, int* object_type, int* is_delta);
/* A record read from a positional string, which carries no type: the
   caller gives the type and delta flag, which are stored back. */
KS_API void* UnpackCfgObjectFromStringNew(const char* str, int* object_type, int* is_delta);
/* Either encoding (format 0 named, any other positional) at the given
   protocol. */
KS_API void* UnpackCfgObjectFromString2(const char* str, int* object_type, int* is_delta, int protocol,
                                        int format);

/* Chooses the separators of every later call; returns 1 (success). */
KS_API int32_t ConfSetPackCodeType(CfgPackCodeType pack_code_type);

KS_EXTERN_C_END

#endif
