/* Kestova: the types of the ks interface, shared by the driver and the library. */
#ifndef KESTOVA_TYPES_H
#define KESTOVA_TYPES_H

#include <stdint.h>

#include "kestova/export.h"

typedef int32_t BOOL;
typedef const char* CPSTR;
typedef char* PSTR;
typedef uint32_t ULONG;
typedef uint16_t SOCKET_PORT;

/* Request id: 0 means no request or failure. */
typedef ULONG ksRQ;
/* IVR port number: ksNO_PORT means no port. */
typedef ULONG ksPORT;
/* Return and error code: 0 and above "OK", negative values are errors. */
typedef int32_t ksRET;

#define ksNO_PORT ((ksPORT)0xFFFFFFFFu)

typedef enum KS_ENUM_INT { ksET_NUMBER = 0, ksET_TEXT = 10 } ksERR_TYPE;

typedef enum KS_ENUM_INT {
    ksCI_ALL = 100,
    ksCI_CONN_ID = 101,
    ksCI_CALL_ID = 102,
    ksCI_DN = 111,
    ksCI_ANI = 112,
    ksCI_DNIS = 113,
    ksCI_THIS_DN = 121,
    ksCI_THIS_TRUNK = 122,
    ksCI_THIS_QUEUE = 123,
    ksCI_OTHER_DN = 131,
    ksCI_OTHER_TRUNK = 132,
    ksCI_OTHER_QUEUE = 133,
    ksCI_LAST_EVENT_NAME = 151,
    ksCI_FIRST_HOME_LOC = 152,
    ksCI_CALL_UUID = 153,
    ksCI_3RD_PARTY_DN = 154,
    ksCI_UNKNOWN = 999
} ksCI_TYPE;

typedef enum KS_ENUM_INT { ksDO_NOT_SUPPORTED = 0, ksDO_NO_TRUNKS = 1, ksDO_MISC = 2 } ksDIALOUTERR;

typedef enum KS_ENUM_INT { ksFAIL_BUSY = 0, ksFAIL_NO_ANSWER = 1, ksFAIL_CONNECT_FAILED = 2 } ksFAILURE;

#endif
