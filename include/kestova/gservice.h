/* Kestova common libraries: service base. Thread, mutex and semaphore
   wrappers, interlocked counters, unique ids, file CRC, directory reading,
   reentrant time, time stamps and the AES hexadecimal wrappers. Plain C. */
#ifndef KESTOVA_GSERVICE_H
#define KESTOVA_GSERVICE_H

#include <pthread.h>
#include <semaphore.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include "kestova/export.h"

KS_EXTERN_C_BEGIN

/* ---- Threads ------------------------------------------------------------ */

typedef unsigned long TGThreadDescriptor;
typedef void* (*TGThreadFunction)(void*);
typedef int32_t TGSysInfo;

KS_API int g_thread_create(TGThreadFunction entry, void* arg, TGThreadDescriptor* id, void* stack,
                           size_t stack_size, int priority, int flags);
KS_API int g_thread_start_ex(TGThreadFunction entry, void* arg, TGThreadDescriptor* id, void* stack,
                             size_t stack_size, int priority);
KS_API int g_thread_start(TGThreadFunction entry, void* arg, TGThreadDescriptor* id);
KS_API int g_thread_cancel(TGThreadDescriptor id);
KS_API int g_thread_join(TGThreadDescriptor id);
KS_API int g_thread_suspend(TGThreadDescriptor id);
KS_API int g_thread_resume(TGThreadDescriptor id);
KS_API TGThreadDescriptor g_thread_get_id(void);
KS_API int g_get_sysinfo(TGSysInfo* info);
KS_API int g_get_cpu_number(TGSysInfo* info);
KS_API int g_new_stack(void** block, size_t size);
KS_API void g_delete_stack(void* block, size_t size);

/* ---- Mutexes and semaphores --------------------------------------------- */

typedef pthread_mutex_t TGMutex;
typedef pthread_mutex_t TGRecursiveMutex;
typedef struct _TGMutexAttr {
    int32_t type;
    pthread_mutexattr_t attr;
} TGMutexAttr;
typedef sem_t TGSemaphore;

KS_API void g_mutex_attr_init(TGMutexAttr* attr);
KS_API int g_mutex_init(TGMutex* m, TGMutexAttr* attr);
KS_API TGMutex* g_mutex_create(const char* name);
KS_API int g_mutex_destroy(TGMutex* m);
KS_API int g_mutex_lock(TGMutex* m);
KS_API int g_mutex_unlock(TGMutex* m);
KS_API int g_mutex_trylock(TGMutex* m);
KS_API void g_mutex_lock_cleanup(void* m);

KS_API int g_recursive_mutex_init(TGRecursiveMutex* m);
KS_API int g_recursive_mutex_destroy(TGRecursiveMutex* m);
KS_API int g_recursive_mutex_lock(TGRecursiveMutex* m);
KS_API int g_recursive_mutex_unlock(TGRecursiveMutex* m);
KS_API int g_recursive_mutex_trylock(TGRecursiveMutex* m);

/* Like the mutex functions, every semaphore function answers -1 for null. */
KS_API int g_sem_init(TGSemaphore* s, const char* name, int count, int max);
KS_API int g_sem_destroy(TGSemaphore* s);
KS_API int g_sem_post(TGSemaphore* s);
/* g_sem_post with a release count (C++ callers also have the overload). */
KS_API int g_sem_post_count(TGSemaphore* s, int release_count);
KS_API int g_sem_wait(TGSemaphore* s);

/* ---- Atomic counters and build facts ------------------------------------- */

KS_API int atomic_add_return(int i, int* v);
KS_API int GInterlockedIncrement(int* v);
KS_API int GInterlockedDecrement(int* v);

KS_API int gservice_multithreaded(void);
KS_API void g_service_mt_dummy(void);
KS_API const char* gthreadlib_get_version_info(void);

/* ---- Unique ids --------------------------------------------------------- */

typedef struct _G_UUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} G_UUID;
typedef G_UUID g_uuid_t;

typedef enum KS_ENUM_INT {
    G_UUIDRES_OK = 0,
    G_UUIDRES_ERROR = 1,
    G_UUIDRES_INVALID_PARAMETER = 2,
    G_UUIDRES_NOT_SUPPORTED = 3,
    G_UUIDRES_LOCAL_ONLY = 4,
    G_UUIDRES_NO_ADDRESS = 5,
    G_UUIDRES_OUT_OF_MEMORY = 6
} TGUUIDResult;

KS_API extern const G_UUID uuid_nil;

KS_API TGUUIDResult g_uuid_create(g_uuid_t* u);
KS_API TGUUIDResult g_uuid_create_nil(g_uuid_t* u);
KS_API int g_uuid_is_nil(const g_uuid_t* u);
/* Writes 36 characters and a NUL: the buffer must hold 37 bytes. */
KS_API TGUUIDResult g_uuid_to_string(const g_uuid_t* u, char* text);
KS_API TGUUIDResult g_uuid_from_string(g_uuid_t* u, const char* text);
KS_API int g_uuid_compare(const g_uuid_t* a, const g_uuid_t* b);
KS_API uint16_t uuid_hash(const g_uuid_t* u);
KS_API size_t g_uuid_export(const g_uuid_t* u, void* buf, size_t size);
KS_API size_t g_uuid_import(g_uuid_t* u, const void* buf, size_t size);

/* A compact id: an exported G_UUID (bytes 0-15) and a big-endian sequence
   number (bytes 16-19); its text is 32 base32 characters. */
typedef struct _g_uniqid_t {
    uint8_t id[20];
} g_uniqid_t;

KS_API extern const char g_ValidIDChars[33];

KS_API int g_uniqid_init(g_uniqid_t* id);
KS_API int g_uniqid_next(g_uniqid_t* id);
KS_API int g_uniqid_to_string(const g_uniqid_t* id, char* buf, size_t size);
KS_API int g_uniqid_from_string(const char* text, g_uniqid_t* id);

/* ---- File CRC, directories, time ---------------------------------------- */

/* CRC-32 (IEEE 802.3) of a file's bytes after skip_bytes, CR and LF left out;
   0xFFFFFFFF when the file cannot be read or nothing was counted. */
KS_API uint32_t fget_crc(const char* name, size_t skip_bytes);

typedef struct _g_dir_t g_dir_t;
struct dirent;
KS_API g_dir_t* g_opendir(const char* path);
KS_API struct dirent* g_readdir(g_dir_t* dir);
KS_API void g_rewinddir(g_dir_t* dir);
KS_API int g_closedir(g_dir_t* dir);

typedef int64_t g_ltime_t;
KS_API struct tm* g_gmtime(const time_t* t, struct tm* out);
KS_API struct tm* g_localtime(const time_t* t, struct tm* out);
KS_API g_ltime_t g_ltime(g_ltime_t* out);

/* ---- Time stamps and deadlines ------------------------------------------ */

typedef struct _time_value {
    int tv_sec;
    int tv_usec;
} time_val_t;

KS_API struct timeval usectime(void);
KS_API struct timeval usectime_ex(int timeout_msecs);
KS_API void get_usec_time(time_val_t* tm);
KS_API int time__stamp_UTC(int UTC);
KS_API int _conn_is_utc_time(void);
/* The text functions return a buffer of the calling thread, overwritten by
   its next call of the same function. */
KS_API const char* date__str(void);
KS_API const char* time_stamp_str(void);
KS_API const char* time__str(void);
KS_API const char* time__stamp(void);
KS_API const char* time__stamp_from_timeval(const struct timeval* stv);

/* ---- AES ---------------------------------------------------------------- */

typedef struct _AESKeyInstance {
    uint8_t direction; /* 0 encrypt, 1 decrypt */
    int keyLen;        /* bits: 128, 192 or 256 */
    char keyMaterial[65];
    int Nr;
    uint32_t rk[60]; /* round keys of the key's direction */
    uint32_t ek[60]; /* encryption round keys (CFB needs them both ways) */
} AESKeyInstance;

/* Results: 1 key made, -1 bad direction, -2 bad key length or key character,
   -3 no key instance, -5 bad cipher state, -8 bad data, -10 input too long. */
KS_API int GAESMakeKey(AESKeyInstance* key, int isDecrypt, int keyLen, const char* keyText);
/* Padded ECB: output needs (len / 16 + 1) * 16 bytes. */
KS_API int GAESEncrypt(AESKeyInstance* key, const uint8_t* input, int len, uint8_t* output);
KS_API int GAESDecrypt(AESKeyInstance* key, const uint8_t* input, int len, uint8_t* output);
/* At most 255 input bytes; text output needs 2 * (len / 16 + 1) * 16 + 1 bytes. */
KS_API int GAESEncryptHex(AESKeyInstance* key, const uint8_t* input, int len, char* text);
/* Output needs text_len / 2 + 1 bytes (the plain text and a NUL). */
KS_API int GAESDecryptHex(AESKeyInstance* key, const char* text, int text_len, uint8_t* output);

KS_EXTERN_C_END

#ifdef __cplusplus
inline int g_sem_post(TGSemaphore* s, int release_count) {
    return g_sem_post_count(s, release_count);
}
inline int GAESMakeKey(AESKeyInstance& key, int isDecrypt, int keyLen, const char* keyText) {
    return GAESMakeKey(&key, isDecrypt, keyLen, keyText);
}
inline int GAESEncrypt(AESKeyInstance& key, const uint8_t* in, int len, uint8_t* out) {
    return GAESEncrypt(&key, in, len, out);
}
inline int GAESDecrypt(AESKeyInstance& key, const uint8_t* in, int len, uint8_t* out) {
    return GAESDecrypt(&key, in, len, out);
}
inline int GAESEncryptHex(AESKeyInstance& key, const uint8_t* in, int len, char* text) {
    return GAESEncryptHex(&key, in, len, text);
}
inline int GAESDecryptHex(AESKeyInstance& key, const char* text, int len, uint8_t* out) {
    return GAESDecryptHex(&key, text, len, out);
}
/* uuid_hash modulo base; 0 for base 0. Lets a G_UUID key a CGHash. */
inline int operator%(const g_uuid_t& u, int base) {
    return base == 0 ? 0 : (int)(uuid_hash(&u) % base);
}
inline bool operator==(const g_uuid_t& a, const g_uuid_t& b) {
    return g_uuid_compare(&a, &b) == 0;
}
#endif

#endif
