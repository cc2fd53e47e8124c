/* Kestova common libraries: null-safe text, number and file helpers, word
   lists, key-value lookups without regard to case, spool-file names, a
   command-line helper for tools, and the String family of the list support
   code. A null text is an ordinary input with a defined result. Plain C. */
#ifndef KESTOVA_GSAFE_H
#define KESTOVA_GSAFE_H

#include <stddef.h>
#include <stdio.h>

#include "kestova/export.h"
#include "kestova/kvlist.h"

KS_EXTERN_C_BEGIN

/* ---- Text ---------------------------------------------------------------
   New texts come from malloc; free them with free or safe_delete. */
KS_API size_t safe_strlen(const char* s);
KS_API int safe_strcmp(const char* s1, const char* s2);
KS_API int safe_stricmp(const char* s1, const char* s2);
KS_API char* safe_strcpy(char* s1, const char* s2);
KS_API char* safe_strncpy(char* s1, const char* s2, size_t size);
KS_API char* safe_strcat(char* s1, const char* s2);
KS_API char* safe_strncat(char* s1, const char* s2, size_t size);
KS_API char* safe_strchr(const char* s, int c);
KS_API char* safe_stristr(const char* s, const char* sub_s);
KS_API char* safe_strtoupper(char* s);
KS_API char* safe_strdup(const char* s);
KS_API char* safe_strnew(const char* s);
KS_API char* safe_strnnew(const char* s, size_t n);
KS_API char* safe_strtrim(const char* s, char trim);
KS_API void safe_delete(char** s);
KS_API void* safe_memcpy(void* dest, const void* src, size_t length);
KS_API char* strend(const char* s);

/* ---- Word lists and versions -------------------------------------------- */
/* The word array ends with one entry holding this text. */
#define STR_WORDS_SENTINEL "Vtnm.hby2Opanki"
KS_API void str_parse2words(const char* line, char*** words, char delimiter);
KS_API void str_deletewords(char*** words);
KS_API void str_dumpwords(const char* title, char** words);
KS_API int cmp_versions(const char* version1, const char* version2);

/* ---- Numbers and hex ---------------------------------------------------- */
KS_API void safe_xtoa(unsigned long val, char* buf, unsigned radix, int is_neg);
KS_API char* safe_itoa(int val, char* buf, int radix);
KS_API char* safe_ltoa(long val, char* buf, int radix);
KS_API char* safe_ultoa(unsigned long val, char* buf, int radix);
KS_API unsigned long safe_strtoul(const char* nptr, int base);
KS_API long long safe_strtoll(const char* nptr, int base);
KS_API unsigned long long safe_strtoull(const char* nptr, int base);
/* `_buff` needs 2 * _datalen + 1 bytes. */
KS_API int safe_bintohex(const void* _data, int _datalen, char* _buff);
KS_API int safe_hexdump(FILE* stream, const void* pData, unsigned long ulDataLen);

/* ---- Files -------------------------------------------------------------- */
KS_API int fexists(const char* name);
KS_API int fappend(const char* dest, const char* source);
KS_API int fcopy(const char* dest, const char* source);
KS_API int fdelete(const char* name);
KS_API int frename(const char* oldname, const char* newname);
/* Outputs hold max + 1 bytes. */
KS_API int safe_get_file_name(const char* path, char* name, int max);
KS_API int safe_get_file_ext(const char* path, char* ext, int max);
KS_API int safe_parse_file_name(const char* path, char* folder, char* name, char* ext, int max);
KS_API void g_generate_spoolfileprefix(char* dst, const char* prefix, int size);
KS_API void g_generate_spoolfilename(char* buff, int size, const char* prefix, long number);

/* ---- Key-value lookups without regard to case --------------------------- */
KS_API char* TKVListGetStringValueU(const TKVList* udata, const char* key, TKVResult* result);
KS_API int TKVListGetIntValueU(const TKVList* udata, const char* key, TKVResult* result);
KS_API TKVList* TKVListGetListValueU(const TKVList* udata, const char* key, TKVResult* result);
/* 0 for a true word, 1 for a false word, -1 for anything else. */
KS_API int TKVListGetBooleanU(const char* value);

/* ---- Command-line tools and version ------------------------------------- */
/* cfg_host and cfg_app_name hold 256 bytes. */
KS_API int parse_cmd_line(int argc, char** argv, char* cfg_host, int* cfg_port, char* cfg_app_name);
KS_API void print_usage(const char* program);
KS_API void print_version(const char* version);
KS_API const char* gservicelib_get_version_info(void);

/* ---- The String family (texts from tmalloc; free with StringDelete) ----- */
KS_API char* StringCreate(const char* psz);
KS_API void StringDelete(char* psz);
KS_API int StringLength(const char* psz);
KS_API char* StringCat(char** psz1, const char* psz2);
KS_API int StringICompare(const char* psz1, const char* psz2);
KS_API char* StringReplace(char** ppszOld, const char* psz);
KS_API char* StringSplit(char* psz, char SplitChar);
KS_API char* StringToken(char* pszThis, const char* pszDelims, char** ppszNext);
KS_API char* StringTrimLeft(char* string);
KS_API char* StringTrimRight(char* string);
KS_API char* StringTrimBoth(char* string);
KS_API void StringPrint(const char* pszFormat, ...);
KS_API void StringIndent(int nSpaces);

KS_EXTERN_C_END

#endif
