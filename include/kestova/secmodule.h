/* The binary interface between the connection library and a security module
   loaded at run time: the records both sides share and the slot tables of the
   module, its channels, the callbacks the library gives a channel and the log
   object. Header only and plain C, so a module builds without the library.
   Every table is reached through its first member; the order of the entries
   in a table is its slot order and must not change. */
#ifndef KESTOVA_SECMODULE_H
#define KESTOVA_SECMODULE_H

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _CONN_IID {
    uint32_t d1;
    uint16_t d2;
    uint16_t d3;
    uint8_t d4[8];
} CONN_IID;

/* B96595E2-A136-4208-B998-A801A6536CF3: the security-module interface. */
#define SECMOD_IID_INIT                                                                                      \
    {                                                                                                        \
        0xB96595E2u, 0xA136u, 0x4208u, {                                                                     \
            0xB9, 0x98, 0xA8, 0x01, 0xA6, 0x53, 0x6C, 0xF3                                                   \
        }                                                                                                    \
    }
/* E2649F47-3594-44B5-8A63-66116F57D191: the log object. */
#define SECLOG_IID_INIT                                                                                      \
    {                                                                                                        \
        0xE2649F47u, 0x3594u, 0x44B5u, {                                                                     \
            0x8A, 0x63, 0x66, 0x11, 0x6F, 0x57, 0xD1, 0x91                                                   \
        }                                                                                                    \
    }

#define SECMOD_ENTRY_NAME "QueryInterface"
#define SECMOD_MIN_VERSION 0x200u

/* Policy bits of the configuration. */
enum { CONN_SC_POLICY_MUTUAL = 2, CONN_SC_POLICY_CHECK_NAME = 4 };
/* Kinds of connection of the configuration. */
enum { CONN_SC_TYPE_SERVER = 0, CONN_SC_TYPE_CLIENT = 1, CONN_SC_TYPE_EXTERNAL = 4 };
#define CONN_SC_MAX_ATTRS 10

typedef struct _CONN_CERT_ATTR {
    char* name;
    char* value;
} CONN_CERT_ATTR;

struct ISChannel;

typedef struct _CONN_SC_CONFIG {
    char* certificate;
    char* certificate_key;
    char* trusted_ca;
    char* crl;
    int32_t policy;
    int32_t proto;
    struct ISChannel* parent;
    int32_t type;
    int32_t nAttrs;
    int32_t nClientAuth;
    CONN_CERT_ATTR attr[CONN_SC_MAX_ATTRS];
} CONN_SC_CONFIG;

/* Attribute names the library fills. "verify-peer" "0" is the one explicit
   way to turn peer verification off. */
#define CONN_SC_ATTR_CIPHER "cipher"
#define CONN_SC_ATTR_VERIFY "verify-peer"

typedef struct _CONN_CERT_INFO {
    const char* subject;
    const char* issuer;
    int64_t notBefore; /* seconds since 1970 */
    int64_t notAfter;
    int32_t nExtensions;
    const void* extensions;
} CONN_CERT_INFO;

typedef struct _CONN_SECURE_CONNECTION_INFO {
    const CONN_CERT_INFO* rCertInfo; /* the peer's certificate, or none */
    const CONN_CERT_INFO* lCertInfo; /* the local one, or none */
} CONN_SECURE_CONNECTION_INFO;

typedef struct _SCHANNEL_ERROR_INFO {
    int32_t err;
    int32_t err2;
    int32_t type;
    const char* errstr;
    int64_t date;
    const char* subject;
    const char* issuer;
} SCHANNEL_ERROR_INFO;

/* The callbacks of the library's layer, given to a channel. */
struct ISecuredConnection;
typedef struct ISecuredConnectionVtbl {
    int (*Write)(struct ISecuredConnection* self, const void* data, uint32_t size);
    int (*HandleInput)(struct ISecuredConnection* self, const void* data, uint32_t size, void* cookie);
    int (*OnConnected)(struct ISecuredConnection* self, const CONN_SECURE_CONNECTION_INFO* info);
    int (*OnException)(struct ISecuredConnection* self, const SCHANNEL_ERROR_INFO* error);
} ISecuredConnectionVtbl;
struct ISecuredConnection {
    const ISecuredConnectionVtbl* vtbl;
};

/* One channel of the module: one TLS session. */
typedef struct ISChannelVtbl {
    long (*AddRef)(struct ISChannel* self);                                                    /* 0 */
    long (*Release)(struct ISChannel* self);                                                   /* 1 */
    int (*HandleConnect)(struct ISChannel* self, int socket, const char* host);                /* 2 */
    int (*HandleAccept)(struct ISChannel* self, int socket, const char* host);                 /* 3 */
    int (*Send)(struct ISChannel* self, const void* data, uint32_t size);                      /* 4 */
    int (*HandleInput)(struct ISChannel* self, const void* data, uint32_t size, void* cookie); /* 5 */
    int (*Shutdown)(struct ISChannel* self);                                                   /* 6 */
    int (*GetProtocol)(struct ISChannel* self, char* text, uint32_t size);                     /* 7 */
    int (*Listen)(struct ISChannel* self, int socket, const char* host);                       /* 8 */
} ISChannelVtbl;
struct ISChannel {
    const ISChannelVtbl* vtbl;
};

/* The log object the library gives the module. */
struct IGLog;
typedef struct IGLogVtbl {
    int (*QueryInterface)(struct IGLog* self, const CONN_IID* iid, void** out);
    long (*AddRef)(struct IGLog* self);
    long (*Release)(struct IGLog* self);
    int (*logMessage)(struct IGLog* self, int id, const char* format, ...);
    int (*logMessageV)(struct IGLog* self, int id, const char* format, va_list args);
    int (*printf)(struct IGLog* self, const char* format, ...);
    int (*vprintf)(struct IGLog* self, const char* format, va_list args);
} IGLogVtbl;
struct IGLog {
    const IGLogVtbl* vtbl;
};

/* The module's own interface. */
struct ISecurityModule;
typedef struct ISecurityModuleVtbl {
    int (*QueryInterface)(struct ISecurityModule* self, const CONN_IID* iid, void** out); /* 0 */
    long (*AddRef)(struct ISecurityModule* self);                                         /* 1 */
    long (*Release)(struct ISecurityModule* self);                                        /* 2 */
    int (*CreateChannel)(struct ISecurityModule* self, struct ISecuredConnection* callbacks,
                         const CONN_SC_CONFIG* config, struct ISChannel** channel); /* 3 */
    int (*SetLog)(struct ISecurityModule* self, struct IGLog* log);                 /* 4 */
    int (*SetVerboseLevel)(struct ISecurityModule* self, int level);                /* 5 */
    uint32_t (*GetVersion)(struct ISecurityModule* self);                           /* 6 */
    const char* (*GetDescription)(struct ISecurityModule* self);                    /* 7 */
} ISecurityModuleVtbl;
struct ISecurityModule {
    const ISecurityModuleVtbl* vtbl;
};

/* The module's one entry point, found by the name SECMOD_ENTRY_NAME. */
typedef int (*SECMOD_ENTRY)(const CONN_IID* iid, void** out);

#ifdef __cplusplus
}
#endif

#endif
