/* Kestova configuration-server client: the event record through which every
   answer and notification of a configuration server reaches the application,
   its event types, and the functions that copy and release it. Plain C. */
#ifndef KESTOVA_CFGCLIENT_H
#define KESTOVA_CFGCLIENT_H

#include <stdint.h>

#include "kestova/export.h"
#include "kestova/kvlist.h"

KS_EXTERN_C_BEGIN

typedef uint32_t CfgErrorCode;
/* The error codes (the schema's error table). */
enum _CfgErrorType {
    CFGNoError = 0,
    CFGServerNotFound = 1,
    CFGWrongProtocol = 2,
    CFGUnknownMessage = 3,
    CFGLoginIncorrect = 4,
    CFGNoDBAccess = 5,
    CFGDBError = 6,
    CFGAppSecurityViolation = 7,
    CFGAccessDenied = 8,
    CFGNoPermission = 9,
    CFGObjectNotFound = 10,
    CFGListItemNotFound = 11,
    CFGUniquenessViolation = 12,
    CFGDependentObjects = 13,
    CFGIncompleteObjectData = 14,
    CFGIncorrectReferences = 15,
    CFGUnchangeableInfo = 16,
    CFGValueOutOfRange = 17,
    CFGUnspecifiedModification = 18,
    CFGDBResponseTimedOut = 19,
    CFGWrongAPIParameters = 20,
    CFGConnWriteError = 21,
    CFGConnReadError = 22,
    CFGConfigFileNotRead = 23,
    CFGConfigFileIncorrect = 24,
    CFGObjectPackingError = 25,
    CFGUndefinedError = 26,
    CFGHistoryLogExpired = 27,
    CFGForcedDisconnect = 28,
    CFGReadOnlyOperationalModeActivated = 29,
    CFGSetOperationalModeFailed = 30,
    CFGUnsupportedProperty = 31,
    CFGUnsupportedObject = 32,
    CFGExternalAuthenticationError = 33,
    CFGLocaleItemNotChanged = 34,
    CFGLocaleItemNotFound = 35,
    CFGXMLParseError = 36,
    CFGChangePasswordDenied = 37,
    CFGUnsecureConnectionDenied = 38,
    CFGEmptyPasswordDenied = 39,
    CFGUserMustChangePassword = 40,
    CFGUnsupportedEncoding = 41,
    CFGMaxErrorType = 42
};

/* One counter for the whole process, from 1; -1 means failure. */
typedef int32_t CfgRequestID;

typedef enum _CfgCallMode { CFGSync = 0, CFGAsync = 1 } CfgCallMode;

/* The event types (the schema's enumeration CfgEventType). */
enum _CfgEventType {
    CFGError = 0,
    CFGRegistered = 1,
    CFGUnregistered = 2,
    CFGObjectAdded = 3,
    CFGObjectDeleted = 4,
    CFGObjectInfoChanged = 5,
    CFGObjectInfo = 6,
    CFGObjectCount = 7,
    CFGEndObjectList = 8,
    CFGDBDisconnected = 9,
    CFGDBConnected = 10,
    CFGServerDisconnected = 11,
    CFGClientRegistered = 12,
    CFGUnknownEvent = 13,
    CFGAccessInfo = 14,
    CFGAccessChanged = 15,
    CFGBriefInfo = 16,
    CFGAccountInfo = 17,
    CFGAccountChanged = 18,
    CFGACLBriefInfo = 19,
    CFGEndHistoryLog = 20,
    CFGOperationalModeSet = 21,
    CFGOperationalMode = 22,
    CFGObjectAddedToFolder = 23,
    CFGObjectPermissions = 24,
    CFGExtObjectInfo = 25,
    CFGReadConfigRegistered = 26,
    CFGReadConfigUnregistered = 27,
    CFGReadConfig = 28,
    CFGSchemaInfo = 29,
    CFGFilterResult = 30,
    CFGLocaleInfo = 31,
    CFGReadAccessRegistered = 33,
    CFGReadAccessUnregistered = 34,
    CFGAccessRead = 35,
    CFGConfigServerInfo = 36,
    CFGAuthenticated = 37,
    CFGPasswordChanged = 38,
    CFGLocaleChanged = 39,
    CFGReadLocaleRegistered = 40,
    CFGReadLocaleUnregistered = 41,
    CFGObjectsUpdated = 42,
    CFGSchemaChanged = 43,
    CFGUpdatePackagesInfo = 44,
    CFGLocaleSets = 45,
    CFGClientInfo = 46,
    CFGSchemaFile = 47,
    CFGServerProtocol = 48,
    CFGRouteTableInfo = 49,
    CFGRouteTableUpdated = 50
};
typedef int32_t CfgEventType;

/* What an event owns depends on its type: records (object, delta, brief,
   CfgID, CfgACL, update package, server description), texts and one-word
   records holding an integer; cfgExtraInfo4 is owned whenever set.
   cfgDeltaObjectsList is never filled by this client. */
typedef struct _CfgEvent {
    int32_t cfgServer;
    CfgEventType cfgEventType;
    CfgRequestID cfgRequestID; /* 0 for a notification */
    int32_t cfgObjectType;
    void* cfgObject;
    uint32_t cfgObjectCount;
    CfgErrorCode cfgErrorCode;
    void* cfgExtraInfo;
    void* cfgExtraInfo2;
    uint32_t cfgTimestamp;
    uint32_t cfgEventNumber;
    char* cfgDescription;
    uint32_t cfgExtraInfo3;
    TKVList* cfgExtraInfo4;
    void* cfgExtraInfo5;
    void* cfgDeltaObjectsList;
    int32_t cfgEncoding;
} CfgEvent;

/* A session that keeps received records packed (its skip-unpack flag) gets
   ObjectInfo and UpdatePackagesInfo events with cfgEncoding set to
   CFG_EVENT_PACKED: their cfgObject, cfgExtraInfo and cfgExtraInfo2 (when
   not NULL) then point at a CfgPackedText each, which points into the
   received frame: both are borrowed, valid while the event is dispatched,
   never released with the event, and not carried into a copy (NULL there).
   The text is not terminated: use its length. */
typedef struct _CfgPackedText {
    const char* text;
    uint32_t length;
} CfgPackedText;
#define CFG_EVENT_PACKED 0x7061636B

/* A new independent copy (release with ConfFreeEvent); NULL for NULL. */
KS_API CfgEvent* ConfCopyEvent(CfgEvent* event);
/* Releases what the event owns and the record itself; NULL is ignored. Only
   for records from ConfCopyEvent or the library's own allocation. */
KS_API void ConfFreeEvent(CfgEvent* event);

KS_EXTERN_C_END

#endif
