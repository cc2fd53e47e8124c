/* Kestova configuration-server client: the event record through which every
   answer and notification of a configuration server reaches the application,
   its event types, and the functions that copy and release it. Plain C. */
#ifndef KESTOVA_CFGCLIENT_H
#define KESTOVA_CFGCLIENT_H

#include <stdint.h>
#include <time.h>

#include "kestova/cfgrecords.h"
#include "kestova/export.h"
#include "kestova/glist.h"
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

typedef enum _CfgCallMode KS_ENUM_INT { CFGSync = 0, CFGAsync = 1 } CfgCallMode;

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
   The text is not terminated: use its length. An answer to a synchronous
   request (or to an object cache's own request) is never kept packed: its
   records are handed back as records the caller owns. */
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

/* ---- Look-ups: names, values, property ids, versions, error codes ---- */

/* Names from the built-in schema, valid until ConfCleanup; an unknown id
   gives the fixed text "Unknown object", "Unknown attribute", "Unknown
   message", "Unknown message attribute", "Unknown error" or "Unknown". */
KS_API const char* ConfGetObjectName(int object_type);
/* The argument is an attribute id, not a packed property id. */
KS_API const char* ConfGetPropertyName(int property_id);
KS_API const char* ConfGetMessageName(int message_id);
KS_API const char* ConfGetMsgAttributeName(int message_attr_id);
KS_API const char* ConfGetErrorName(int error_id);
KS_API const char* ConfGetErrorDesc(int error_id);
KS_API const char* ConfGetPairName(int enum_id, int pair_id);
/* The first value of that exact (case-sensitive) name; -1 when none. */
KS_API int ConfGetPairValue(int enum_id, char* pair_name);
/* The last of the object types 1, 2, 3 ... the schema has without a gap. */
KS_API int ConfGetMaxObjectType(void);
/* Table numbers of ConfGetSchemaItem; 2, 3, 4 and 7 also select the record
   class of the property functions. */
enum _CfgSchemaItem {
    CFGSchemaSyntax = 0,
    CFGSchemaAttribute = 1,
    CFGSchemaClass = 2,
    CFGSchemaDelta = 3,
    CFGSchemaStructure = 4,
    CFGSchemaMessageAttribute = 5,
    CFGSchemaMessage = 6,
    CFGSchemaBrief = 7,
    CFGSchemaEnumerator = 8,
    CFGSchemaError = 9,
    CFGSchemaFilter = 10
};
/* The schema's own record (read only), or NULL. */
KS_API void* ConfGetSchemaItem(unsigned long item_id, unsigned long elem_id);

/* Walks: set *enum_iterator to NULL before the first call. ConfEnumObjectProps
   returns 1 per property (its attribute id in *object_property) and -1 at
   the end (iterator NULL, property 0) or for an unknown class; ConfEnumPairs
   returns each value's name (its id in *pair_id), NULL at the end (iterator
   NULL); a further call then starts again. */
KS_API int ConfEnumObjectProps(int object_type, int* object_property, void** enum_iterator);
KS_API const char* ConfEnumPairs(int enum_id, int* pair_id, void** enum_iterator);

/* Locale texts: locale 0 is the first locale, and a single locale answers
   for any id. */
typedef struct _CfgEnumIterator {
    unsigned long enumID;
    char* enumName; /* owned by the locale */
    unsigned long enumFlag;
    void* enumNode; /* the position; not for the caller to interpret */
} CfgEnumIterator;
KS_API const char* ConfGetLocalePairName(int enum_id, int pair_id);
KS_API const char* ConfGetLocalePairNameEx(int locale_id, int enum_id, int pair_id);
KS_API unsigned long ConfGetLocalePairFlag(int locale_id, int enum_id, int pair_id);
/* 1 with the pair filled, -1 without locale, enumeration or further value.
   A position that the locale no longer holds ends the walk (-1). */
KS_API int ConfGetFirstLocalePair(int locale_id, int enum_id, CfgEnumIterator* pair);
KS_API int ConfGetNextLocalePair(int locale_id, int enum_id, CfgEnumIterator* pair);

/* Property id: (class id + 20000) << 16 | property number. */
KS_API unsigned long ConfGetPropertyID(int object_type, int attr_id);
KS_API int ConfGetPropertyAttrID(unsigned long property_id, int* object_type);
/* Of the attribute with this id: its syntax style bits and reference. */
KS_API unsigned long ConfGetPropertyStyle(unsigned long property_id);
KS_API unsigned long ConfGetPropertyRef(unsigned long property_id);

/* The server of an open session; the records belong to the session. */
KS_API CfgServerVersion* ConfGetServerVersion(int server);
KS_API CfgServerHostID* ConfGetServerHostID(int server);
/* Empty without a session or version. */
KS_API const char* ConfGetServerSchemaVersion(int server);
/* 1, -1 or 0 by major, minor, build number and build index; 0 for NULL. */
KS_API int ConfCompareVersions(CfgServerVersion* version_1, CfgServerVersion* version_2);

/* Packed error code: bits 0-7 error type, 8-15 object type, 16-31 property. */
KS_API CfgErrorCode ConfMakeErrorCode(int error_type, int object_type, int object_property);
KS_API int ConfGetErrorInfo(CfgErrorCode error_code, int* error_type, int* object_type, int* object_property);
KS_API int ConfGetErrorInfoEx(CfgErrorCode error_code, int* error_type, unsigned long* property_id);
/* The server's last error text (empty when the last open or request got
   none), or the client's own reason when it refused an answer it could not
   read (code 25) or a password it could not encipher for want of the
   cipher key. The text is the calling thread's copy, valid until that
   thread calls again; other threads do not change it. */
KS_API const char* ConfGetLastErrorMessage(void);

/* Values of an int, so that any number the other side uses passes through. */
enum _CfgMediaType {
    CFGMediaVoice = 100,
    CFGMediaVoIP = 101,
    CFGMediaEMail = 102,
    CFGMediaVMail = 103,
    CFGMediaSMail = 104,
    CFGMediaChat = 105,
    CFGMediaVideo = 106,
    CFGMediaCobrowsing = 107,
    CFGMediaWhiteboard = 108,
    CFGMediaAppSharing = 109,
    CFGMediaWebForm = 110,
    CFGMediaWorkItem = 111,
    CFGMediaCallback = 112,
    CFGMediaFax = 113,
    CFGMediaIMChat = 114,
    CFGMediaBusinessEvent = 115,
    CFGMediaAlert = 116,
    CFGMediaSMS = 117,
    CFGMediaDefault = 118,
    CFGMediaSMSSession = 119,
    CFGMediaMMS = 120,
    CFGMediaMMSSession = 121,
    CFGMediaCustom0 = 1000
};
typedef int32_t CfgMediaType;
/* The CTI library numbers the media from 0 and its first custom one 100. */
KS_API CfgMediaType ConfGetCfgMediaType(int media_type);
KS_API int ConfGetQuodralibMediaType(CfgMediaType media_type);

/* "8.1.300.06", in one static buffer. */
KS_API const char* confservlib_get_version_info(void);

/* ---- Property access by attribute id ---------------------------------- */

/* schema_id: 2 object, 3 delta, 4 structure, 7 brief record. The address of
   the property inside the record, or NULL; the Ex forms also search
   embedded structures and referenced sub-records. */
KS_API void* ConfGetClassProperty(unsigned long schema_id, int type_id, int property_id, void* object);
KS_API void* ConfGetClassPropertyEx(unsigned long schema_id, int type_id, int property_id, void* object);
/* 1 with the address in *property (when not NULL), else -1. */
KS_API int ConfGetObjectProperty(int object_type, int property_id, void* object, void** property);
KS_API int ConfGetDeltaProperty(int object_type, int property_id, void* object, void** property);
KS_API int ConfGetStructProperty(int struct_type, int property_id, void* object, void** property);
/* The value stored there: -1, 0 or NULL when the property is not found. */
KS_API int ConfGetIntProperty(unsigned long schema_id, int type_id, int property_id, void* object);
KS_API unsigned long ConfGetLongProperty(unsigned long schema_id, int type_id, int property_id, void* object);
KS_API char* ConfGetStringProperty(unsigned long schema_id, int type_id, int property_id, void* object);
KS_API void* ConfGetVoidProperty(unsigned long schema_id, int type_id, int property_id, void* object);
/* Setting, 1 or -1. `property` points at the 32-bit value (integers, DBIDs,
   enumerations), is the text itself (copied; NULL leaves the field), points
   at a structure to copy deeply (embedded structures), or is taken over
   (lists, key-value lists, sub-records). Whatever the field held is
   released: a caller neither releases nor uses the replaced value. */
KS_API int ConfSetClassProperty(unsigned long schema_id, int type_id, int property_id, void* object,
                                void* property);
KS_API int ConfSetClassPropertyEx(unsigned long schema_id, int type_id, int property_id, void* object,
                                  void* property);
KS_API int ConfSetObjectProperty(int object_type, int property_id, void* object, void* property);
KS_API int ConfSetDeltaProperty(int object_type, int property_id, void* object, void* property);
KS_API int ConfSetStructProperty(int struct_type, int property_id, void* object, void* property);

/* Eight characters, bit 128 first: "1" set in the positive mask, "0" set in
   the negative one (which wins), "?" in neither. No NUL is written. */
KS_API void ConfCreateStringAccessMask(unsigned long positive_mask, unsigned long negative_mask,
                                       char* string_mask);

/* ---- Connection parameters and server ports --------------------------- */

/* New trees (XKVListFree), or NULL. */
KS_API XKVList* ConfCreateDefaultConnParams(void* host, void* port);
KS_API XKVList* ConfConvertConnParams(void* client_data, void* server_data, void* host_data);
KS_API XKVList* ConfReconfigConnParams(void* connection_info);
/* New CfgPortInfo records (ConfFreeServerPortInfo), or NULL. */
KS_API void* ConfGetServerPortInfo(const char* listener_id, void* server_application);
KS_API void* ConfGetFirstServerPortInfo(void* server_application, PNODE* iterator);
KS_API void* ConfGetNextServerPortInfo(void* server_application, PNODE* iterator);
KS_API void* ConfGetPrimaryServerPortInfo(void* server_application);
KS_API void ConfFreeServerPortInfo(void* port_info);
/* 0, or 14, 15, 17, 20; what was written stays in `result`. */
KS_API CfgErrorCode ConfPrepareClient(void* this_application, void* this_host, void* conn_info,
                                      void* server_application, void* server_host, int flags, int* mask,
                                      XKVList* result);
KS_API CfgErrorCode ConfPrepareServer(void* this_application, void* this_host, void* port_info, int backlog,
                                      int flags, int* mask, XKVList* result);
KS_API CfgErrorCode ConfPrepareBacksync(void* this_application, void* this_host, void* server_application,
                                        void* server_host, int flags, int* mask, XKVList* result);

/* ---- Daylight-saving rules -------------------------------------------- */

/* A time that is not negative comes back unchanged. A negative one is a
   packed rule: the time of the day it names in `year` (0: the rule's own),
   without a zone offset; 0 for an invalid rule or a time past 2038-01-19
   03:14:07, with the reason (at most 25 bytes with its NUL) in error_msg
   when not NULL. */
KS_API time_t ConfCalculateTimeZone(time_t input_time, int year, char* error_msg);

/* ---- Sessions ----------------------------------------------------------- */

/* The session handle is the connection library's handle of the session's
   current socket; -1 means failure. A function with an error_code sets it
   to 0 first (when not NULL) and stores the code of a failure there. */
typedef void (*CfgDispatchFunction)(CfgEvent* event);
typedef int (*CfgErrorPrintFunction)(int id, char* format, char* arguments);

/* Opens a new session on the endpoint the tree describes, or reopens the
   closed session previous_server on it ("host", "port", "protocol",
   "cfglib-connect-tmout", section "confserv" with "app-name" and the
   credentials). Missing protocol keys are added to the caller's tree. A
   failed open leaves no session behind. */
KS_API int ConfOpenServerX(int previous_server, XKVList* params, CfgErrorCode* error_code);
KS_API int ConfOpenServerNew(int previous_server, char* host, char* port, int app_type, char* app_name,
                             char* app_password, char* user_name, char* user_password, CfgErrorCode* error_code);
KS_API int ConfOpenServerEx(char* host, char* port, int app_type, char* app_name, char* app_password,
                            char* user_name, char* user_password, CfgErrorCode* error_code);
/* The endpoint of a section of the local configuration file. */
KS_API int ConfOpenServer(char* section_name, int app_type, char* app_name, char* app_password, char* user_name,
                          char* user_password, CfgErrorCode* error_code);
/* The endpoint from command-line options ("-app", "-cfglib-connect-tmout"). */
KS_API int ConfOpenServerArg(int previous_server, int app_type, int argc, char** argv, CfgErrorCode* error_code);
/* Reconnects a closed session and restores it on the server: the new
   handle, or -1 (27 when no closed session has that handle). */
KS_API int ConfRestoreSession(int previous_server, CfgErrorCode* error_code);
KS_API int ConfRestoreSessionAsync(int previous_server, CfgErrorCode* error_code);
/* 1, or -1 when no open session has the handle. Called from the session's
   dispatch function, the session goes once ConfDispatch returns. */
KS_API int ConfCloseServer(int server);
/* Destroys every session and the library's state. */
KS_API void ConfCleanup(void);

/* The host and port of the current endpoint of an open or closed session,
   or of the endpoint after it (the first after the last; -1 with a single
   endpoint). At most CFG_HOST_BUFFER bytes (its NUL included) are written
   to host and CFG_PORT_BUFFER to port; a text that would not fit is not
   written and gives -1. 1, or -1. */
#define CFG_HOST_BUFFER 256
#define CFG_PORT_BUFFER 6
KS_API int ConfGetFirstConnectionInfo(int server, char* host, char* port);
KS_API int ConfGetNextConnectionInfo(int server, char* host, char* port);
KS_API int ConfGetConnectionFlag(int server, unsigned long flag);
KS_API int ConfSetConnectionFlag(int server, unsigned long flag, int is_set);
/* Offered, as specified, to the next ConfOpenServer, ConfOpenServerEx or
   ConfOpenServerNew only. */
KS_API void ConfSetNewPassword(char* new_password);

/* server -1: the mode of the next session opened or reopened. */
KS_API int ConfSetCallMode(int server, CfgCallMode call_mode);
KS_API void ConfSetAsyncConnection(void);
KS_API int ConfSetDispatchFunction(int server, CfgDispatchFunction dispatch_function);
/* Processes the input waiting on the session; fits conn_set_input_handler. */
KS_API void ConfDispatch(int server);
/* Waits up to timeout seconds for input on the session and processes it. */
KS_API int ConfScanServer(int server, int timeout);

KS_API unsigned long ConfGetUnsolicitedEventNumber(void);
KS_API void ConfSetUnsolicitedEventNumber(unsigned long event_number);
KS_API unsigned long ConfGetUnsolicitedEventNumberEx(int server);
KS_API int ConfGetExternalAuthFlag(int server);
/* server -1: the last locale version any session was given, as the calling
   thread's copy (valid until that thread calls again); otherwise the open
   session's own text, valid while the session lives. */
KS_API const char* ConfGetLocaleVersion(int server);
KS_API int ConfGetMultiLanguageMode(int server);
KS_API void ConfGetLastLoginInfo(int server, TKVList* params, CfgErrorCode* error_code);

KS_API void ConfVerboseOn(void);
KS_API void ConfVerboseOff(void);
KS_API void ConfSetErrorPrintFunction(CfgErrorPrintFunction print_function);

/* Kept for callers built against them; they do nothing. */
KS_API void* ConfMakeFilter(int count, ...);
KS_API void* ConfPackToKVList(int object_type, int is_delta, void* object);
KS_API void* ConfUnpackFromKVList(TKVList* list);
KS_API int ConfCompleteSyncResult(void* result, int count);
KS_API void ConfDeclineKPL(void);
KS_API void* ConfMakeRequest(int message_id, int server, CfgErrorCode* error_code, ...);
KS_API int ConfPrintServerMessage(CfgErrorCode error_code);

/* ---- Requests ----------------------------------------------------------- */

/* Asynchronous session: the request id (the answers arrive as events with
   it), or -1. Synchronous session: waits for the answer; 1 (or the value
   named) with the result handed back, or -1 with the code, the caller's
   arguments unchanged. Records handed back are the caller's (ConfFreeObject,
   ConfFreeStruct, ConfFreeBrief). A value returned as the result (the count
   of ConfGetObjectCount, ConfFilterObject's answer, the operational mode,
   the server DBIDs) above INT_MAX is refused with -1 and 17
   (CFGValueOutOfRange), never passed off as a failure or a negative number.
   An answer that cannot be read fails the call with 25
   (CFGObjectPackingError); ConfGetLastErrorMessage tells why. */
KS_API CfgRequestID ConfGetObjectInfo(int server, int object_type, TKVList* filter, CfgErrorCode* error_code,
                                      LIST* objects_list);
KS_API CfgRequestID ConfGetObjectInfoByXPath(int server, int object_type, char* xpath_expr,
                                             CfgErrorCode* error_code, LIST* objects_list);
KS_API CfgRequestID ConfGetBriefInfo(int server, int object_type, TKVList* filter, CfgErrorCode* error_code,
                                     LIST* objects_list);
KS_API CfgRequestID ConfGetObjectCount(int server, int object_type, TKVList* filter, CfgErrorCode* error_code);
KS_API CfgRequestID ConfAddObject(int server, int object_type, void** object, CfgErrorCode* error_code);
KS_API CfgRequestID ConfAddObjectEx(int server, int object_type, unsigned long folder_dbid, void** object,
                                    CfgErrorCode* error_code);
KS_API CfgRequestID ConfAddObjectNew(int server, int object_type, void** object, TKVList* params,
                                     CfgErrorCode* error_code);
KS_API CfgRequestID ConfChangeObjectInfo(int server, int object_type, void* delta_object,
                                         CfgErrorCode* error_code);
KS_API CfgRequestID ConfChangeObjectInfoNew(int server, int object_type, void* delta_object, TKVList* params,
                                            CfgErrorCode* error_code);
KS_API CfgRequestID ConfDeleteObject(int server, int object_type, unsigned long object_dbid,
                                     CfgErrorCode* error_code);
KS_API CfgRequestID ConfDeleteObjectNew(int server, int object_type, unsigned long object_dbid, TKVList* params,
                                        CfgErrorCode* error_code);
KS_API CfgRequestID ConfFilterObject(int server, int object_type, unsigned long object_dbid, TKVList* filter,
                                     CfgErrorCode* error_code, int* result);
KS_API CfgRequestID ConfGetACL(int server, void* object_id, CfgErrorCode* error_code, void** object_acl);
KS_API CfgRequestID ConfGetACLBriefInfo(int server, void* object_id, CfgErrorCode* error_code,
                                        LIST* objects_list);
KS_API CfgRequestID ConfSetACL(int server, void* object_acl, int is_recursive, CfgErrorCode* error_code);
KS_API CfgRequestID ConfGetAccount(int server, void* app_id, CfgErrorCode* error_code, void** account_id);
KS_API CfgRequestID ConfSetAccount(int server, void* app_id, void* account_id, CfgErrorCode* error_code);
KS_API CfgRequestID ConfGetObjectPermissions(int server, void* object_id, void* account_id,
                                             CfgErrorCode* error_code, unsigned long* access_mask);
KS_API CfgRequestID ConfSetOperationalMode(int server, int oper_mode, CfgErrorCode* error_code);
KS_API CfgRequestID ConfGetOperationalMode(int server, CfgErrorCode* error_code);
KS_API CfgRequestID ConfGetConfServerDBID(int server, CfgErrorCode* error_code);
KS_API CfgRequestID ConfGetConfServerBackupDBID(int server, CfgErrorCode* error_code);
KS_API CfgRequestID ConfAuthenticate(int server, char* user_name, char* user_password, CfgErrorCode* error_code);
KS_API CfgRequestID ConfAuthenticateWithKerberos(int server, char* masked_kerberos_ticket,
                                                 CfgErrorCode* error_code);
KS_API CfgRequestID ConfChangePassword(int server, char* user_name, char* user_password, char* new_password,
                                       CfgErrorCode* error_code);
KS_API CfgRequestID ConfGetHistoryLog(int server, unsigned long time_stamp, CfgErrorCode* error_code);
KS_API CfgRequestID ConfGetHistoryLogByNumber(int server, unsigned long event_number, CfgErrorCode* error_code);
KS_API CfgRequestID ConfRegisterObjectType(int server, int object_type, unsigned long tenant_dbid,
                                           CfgErrorCode* error_code);
KS_API CfgRequestID ConfUnregisterObjectType(int server, int object_type, unsigned long tenant_dbid,
                                             CfgErrorCode* error_code);
KS_API CfgRequestID ConfRegisterObjectTypeEx(int server, TKVList* subscription, CfgErrorCode* error_code);
KS_API CfgRequestID ConfUnregisterObjectTypeEx(int server, TKVList* subscription, CfgErrorCode* error_code);
KS_API CfgRequestID ConfRegisterReadConfig(int server, CfgErrorCode* error_code);
KS_API CfgRequestID ConfUnregisterReadConfig(int server, CfgErrorCode* error_code);
KS_API CfgRequestID ConfRegisterReadAccess(int server, CfgErrorCode* error_code);
KS_API CfgRequestID ConfUnregisterReadAccess(int server, CfgErrorCode* error_code);
KS_API CfgRequestID ConfRegisterReadLocale(int server, CfgErrorCode* error_code);
KS_API CfgRequestID ConfUnregisterReadLocale(int server, CfgErrorCode* error_code);
KS_API CfgRequestID ConfGetLocaleInfo(int server, unsigned long locale_id, CfgErrorCode* error_code);
KS_API CfgRequestID ConfGetLocaleSets(int server, CfgErrorCode* error_code);
KS_API CfgRequestID ConfSetLocalePair(int server, int locale_id, int enum_id, int pair_id, char* pair_name,
                                      unsigned long pair_flag, CfgErrorCode* error_code);
KS_API CfgRequestID ConfRemoveLocalePair(int server, int locale_id, int enum_id, int pair_id,
                                         CfgErrorCode* error_code);
KS_API CfgRequestID ConfUpdateObjects(int server, char* xml_data, CfgErrorCode* error_code, char** result);
KS_API CfgRequestID ConfChangeSchema(int server, CfgErrorCode* error_code);
KS_API CfgRequestID ConfGetSchemaFile(int server, char* file_name, CfgErrorCode* error_code);
KS_API CfgRequestID ConfGetUpdatePackages(int server, CfgErrorCode* error_code, LIST* objects_list);
KS_API CfgRequestID ConfGetRouteTable(int server, CfgErrorCode* error_code);
KS_API CfgRequestID ConfUpdateRouteTable(int server, char* route_table, CfgErrorCode* error_code);
/* Not offered: 3 (CFGUnknownMessage) and -1, whatever the session. */
KS_API CfgRequestID ConfGetExtObjectInfo(int server, int object_type, TKVList* filter, CfgErrorCode* error_code,
                                         TKVList** object_data);
KS_API CfgRequestID ConfReadServer(int server, char* app_name, CfgErrorCode* error_code);

KS_EXTERN_C_END

#ifdef __cplusplus
/* The access-mask helpers, exported with C++ linkage: the position 0 to 7
   of a single bit 128 .. 1 (0 for any other value), and `mask_char` written
   at the position of each of the eight low bits set in `mask`. */
KS_API int _MaskIndex(unsigned long mask);
KS_API void _MaskFill(unsigned long mask, char* string_mask, char mask_char);
#endif

#endif
