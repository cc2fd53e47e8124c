/* Kestova management clients: the Tamber agent client. The protocol (message
   and attribute ids, the decoded event, the request builders), hang-up
   detection (thread monitoring and UDP heartbeats), the application side
   (registration, run modes, live status), the requester side, the
   code-to-text tables and the application start-up frame. Plain C. */
#ifndef KESTOVA_TAMBER_H
#define KESTOVA_TAMBER_H

#include <stdint.h>

#include "kestova/export.h"
#include "kestova/kvlist.h"
#include "kestova/message.h"

/* Fixes the ids and codes that a management client and its agent exchange, and declares the calls
   for both ends of that link. An outgoing request is an attribute message: a builder creates it,
   sends it over the given handle and deletes it, and its result covers the hand-over alone. An
   incoming message is flattened by msg_to_REvent into one REvent, which goes to the connection's
   dispatch function, and free_REvent_Fields then releases what the event owns. The TamberLayer_
   calls take no handle, so the run mode, live status and callbacks they work on belong to the
   process, while the builders name their connection in each call. */
KS_EXTERN_C_BEGIN

/* ---- Protocol ------------------------------------------------------------ */

typedef enum {
    /* Requests, agent events and the two local events share one number space, and the number
       travels as the message id, so renumbering an entry breaks the peer. 0 is a real id: a zeroed
       event reads as RequestRegisterApplication, not as empty. */
    RequestRegisterApplication = 0,
    RequestRegisterVosticRequester = 1,
    RequestStartApplication = 2,
    RequestStopApplication = 3,
    RequestGetHostInfo = 4,
    RequestChangeAppRunMode = 5,
    RequestChangeCfgInfo = 6,
    RequestClientConnected = 7,
    RequestClientDisconnected = 8,
    RequestIamLive = 9,
    RequestIamExit = 10,
    REventRegistered = 11,
    REventChangeAppRunMode = 12,
    REventServerConnected = 13,    /* local: the agent connection came up */
    REventServerDisconnected = 14, /* local: the agent connection was lost */
    REventAppLiveStatusChanged = 15,
    REventApplicationStarted = 16,
    REventApplicationStopped = 17,
    REventApplicationRunning = 18,
    REventHostInfo = 19,
    REventCheckLife = 20,
    REventError = 21,
    RequestExecuteOSCommand = 22,
    RequestChangeConfservParams = 23,
    RequestAppStatus = 24,
    REventXResponse = 25,
    RequestExecuteXRequest = 26,
    RequestAppStartupInfoChanged = 27,
    RequestRemoveThirdParty = 28,
    RequestConnectServerInfo = 29,
    RequestAppLiveStatusChanged = 30,
    RequestSuspendApplication = 31,
    REventSuspendApplication = 32,
    RequestAppCustomCommand = 33,
    REventAppCustomCommand = 34,
    RequestAppCustomInfo = 35,
    REventAppCustomInfo = 36,
    RequestAppHangupConf = 37,
    REventAppHangupDetection = 38,
    REventAppAliveDetection = 39,
    REventInitHeartbeats = 40,
    REventHostUnderControl = 41,
    REventNoControllingVostic = 42,
    RequestVosticConnectionStatus = 43,
    RequestProcessInfo = 44,
    RequestNTPControlConf = 45,
    REventDaemonStateChanged = 46,
    /* One past the last id. The ids run without gaps from 0 to 46, so a range check is id <
       RMessageIDMAX and a table indexed by id needs 47 entries; an appended id would take 47 and
       move this to 48. */
    RMessageIDMAX = 47
} TamberMessageType;

/* These ids travel in the packed message, so their numbers are part of the protocol. Most have a
   matching field in REvent, but Attr_Password, Attr_IamNotVostic, Attr_GiveMeThreadsInfo and
   Attr_MultiLanguages have none and must be read from the message itself. Id 0 is in use, so it
   cannot stand for "no attribute". */
enum {
    Attr_ReferenceID = 0,
    Attr_AppLiveStatus = 1,
    Attr_ErrorCode = 2,
    Attr_Password = 3,
    Attr_AppID = 4,
    Attr_AppType = 5,
    Attr_PID = 6,
    Attr_AutoRestart = 7,
    Attr_RunMode = 8,
    Attr_CheckTimeInterval = 9,
    Attr_StartupTimeout = 10,
    Attr_ShutdownTimeout = 11,
    Attr_AppName = 12,
    Attr_CmdLine = 13,
    Attr_CmdParams = 14,
    Attr_Version = 15,
    Attr_Workdir = 16,
    Attr_CPUTime = 17,
    Attr_PcntCPU = 18,
    Attr_curMemorySize = 19,
    Attr_minMemSize = 20,
    Attr_maxMemSize = 21,
    Attr_ErrorParams = 22,
    Attr_AppParams = 23,
    Attr_HostParams = 24,
    Attr_TimeSecs = 25,
    Attr_TimeMSecs = 26,
    Attr_OS_Error_no = 27,
    Attr_OS_Error_string = 28,
    Attr_XKVData = 29,
    Attr_ConfservHost = 30,
    Attr_ConfservPort = 31,
    Attr_StartScript = 32,
    Attr_StopScript = 33,
    Attr_CustomData = 34,
    Attr_HangupReason = 35,
    Attr_HeartbeatPeriod = 36,
    Attr_HeartbeatPort = 37,
    Attr_VosticAppName = 38,
    Attr_VosticHostName = 39,
    Attr_VosticSocket = 40,
    Attr_IamNotVostic = 41,
    Attr_GiveMeThreadsInfo = 42,
    Attr_MultiLanguages = 43,
    /* One past the last attribute id; it must grow with each id appended after 43. */
    Attr_IDMAX = 44
};

/* The fixed value the agent puts in Attr_ReferenceID of REventRegistered. */
#define TAMBER_AGENT_IDENTIFICATION 0x4B53544Du

/* The numbers do not follow the life of an application, so compare for equality, not by order: a
   test for >= Vostic_APP_STATUS_RUNNING (6) would also accept initializing (7), service
   unavailable (8) and suspended (10). */
typedef enum {
    Vostic_APP_STATUS_UNKNOWN = 0,
    Vostic_APP_STATUS_STOPPED = 1,
    Vostic_APP_STATUS_STOP_TRANSITION = 2,
    Vostic_APP_STATUS_STOP_PENDING = 3,
    Vostic_APP_STATUS_START_TRANSITION = 4,
    Vostic_APP_STATUS_START_PENDING = 5,
    Vostic_APP_STATUS_RUNNING = 6,
    Vostic_APP_STATUS_INITIALIZING = 7,
    Vostic_APP_STATUS_SERVICE_UNAVAILABLE = 8,
    Vostic_APP_STATUS_SUSPENDING = 9,
    Vostic_APP_STATUS_SUSPENDED = 10
} TAppLiveStatus;

/* Primary is 0, so a zeroed field cannot be told from a real order to be primary. The backup modes
   are 1, 3 and 4 with exit (2) between them, so "not primary" does not mean "backup". */
typedef enum {
    APP_RUNMODE_PRIMARY = 0,
    APP_RUNMODE_BACKUP = 1,
    APP_RUNMODE_EXIT = 2,
    APP_RUNMODE_BACKUPHOT = 3,
    APP_RUNMODE_BACKUPWARM = 4
} TAppRunMode;

/* Selects how the command callback reads the untyped arguments of Tamber_ApplicationCommandT. */
typedef enum { Tamber_CMD_NOCOMMAND = 0, Tamber_CMD_SUSPEND = 1, Tamber_CMD_CUSTOM = 2 } TApplicationCommand;

/* Same numbering as TMCOpenMode of the message-server client: 0 synchronous, 1 asynchronous. */
typedef enum { _SyncMode = 0, _AsyncMode = 1 } TamberOpenMode;

/* 0 is the one success value. These positive codes are carried inside messages and are separate
   from the 0 or -1 that the functions here return. */
typedef enum {
    Tamber_ERROR_NOERROR = 0,
    Tamber_ERROR_APP_NOT_STARTED = 1,
    Tamber_ERROR_APP_NOT_STOPPED = 2,
    Tamber_ERROR_APP_NOT_READY_TO_WORK = 3,
    Tamber_ERROR_APP_ALLREADY_EXIST = 4,
    Tamber_ERROR_OBJECT_NOT_FOUND = 5,
    Tamber_ERROR_DEAMON_NOT_STARTED = 6,
    Tamber_ERROR_ALLREADY_IN_PROGRESS = 7,
    Tamber_ERROR_OS_ERROR = 8,
    Tamber_ERROR_UNABLE_TO_EXECUTE = 9,
    Tamber_ERROR_INTERNAL_ERROR = 10,
    Tamber_VosticERROR_CLIENTCODE_WRONG = 11,
    Tamber_VosticERROR_NOT_IMPLEMENTED = 12,
    Tamber_VosticERROR_HOTBACKUP_LIMITS = 13,
    Tamber_VosticERROR_APPHOST_CONFLICTS_W_CFG = 14
} TTamber_ErrorCode;

/* A separate code table from TAppLiveStatus although the numbers overlap: 2 is running for a host
   but stop transition for an application. */
typedef enum {
    Vostic_HOST_STATUS_UNKNOWN = 0,
    Vostic_HOST_STATUS_DISCONNECTED = 1,
    Vostic_HOST_STATUS_RUNNING = 2,
    Vostic_HOST_STATUS_UNAVAILABLE = 3,
    Vostic_HOST_STATUS_UNREACHABLE = 4
} TDeamonLiveStatus;

/* Numbered differently from TAppLiveStatus, so a value cannot be passed from one to the other: 3
   is start pending here and stop pending there, and running is 7 here but 6 there. */
typedef enum {
    Vostic_SOL_STATUS_UNKNOWN = 0,
    Vostic_SOL_STATUS_STOPPED = 1,
    Vostic_SOL_STATUS_STOP_PENDING = 2,
    Vostic_SOL_STATUS_START_PENDING = 3,
    Vostic_SOL_STATUS_STOP_TRANSITION = 4,
    Vostic_SOL_STATUS_START_TRANSITION = 5,
    Vostic_SOL_STATUS_RUN_PENDING = 6,
    Vostic_SOL_STATUS_RUNNING = 7,
    Vostic_SOL_STATUS_STARTED = 8
} TSolutionLiveStatus;

/* 0 means no reaction, so a zeroed value asks for nothing. */
typedef enum {
    Reaction_NoReaction = 0,
    Reaction_StartApp = 1,
    Reaction_StopApp = 2,
    Reaction_RestartApp = 3,
    Reaction_StartService = 4,
    Reaction_StopService = 5,
    Reaction_ChangeLogLevel = 6,
    Reaction_SendEmail = 7,
    Reaction_SendSnmpTrap = 8,
    Reaction_SwitchToBackup = 9,
    Reaction_ExecuteOSCommamd = 10,
    Reaction_ChangeAppOption = 11
} TReactionType;

/* One decoded agent message (or local event). Texts point into the message
   and live only during the dispatch call; the lists and the custom-data copy
   belong to the event and are freed by free_REvent_Fields. */
typedef struct REvent {
    /* Holds a TamberMessageType value in a plain 32-bit integer. It tells the consumer which of
       the fields below matter, since one record serves all message types. */
    int32_t Event;
    int32_t Server;
    int32_t nReferenceID;
    TAppLiveStatus nAppLiveStatus;
    int32_t nErrorCode;
    uint32_t nAppID;
    int32_t nPID;
    uint32_t nType;
    /* Unsigned, so a negative number from the wire shows up as a huge one (-1 becomes 4294967295):
       a test for < 0 can never succeed, and the upper bound has to catch it. */
    uint32_t nRunMode;
    uint32_t bAutoRestart;
    uint32_t nCheckTimeInterval;
    uint32_t nStartupTimeout;
    uint32_t nShutdownTimeout;
    const char* sAppName;
    const char* sCmdLine;
    const char* sCmdParams;
    const char* sVersion;
    const char* sWorkdir;
    uint32_t nCPUTime;
    int32_t nPcntCPU;
    uint32_t curMemorySize;
    uint32_t minMemSize;
    uint32_t maxMemSize;
    /* This list, the two after it and xkvData are released by free_REvent_Fields, so a consumer
       that needs their contents later must copy them before the event is freed. */
    TKVList* kvErrorParams;
    TKVList* kvAppParams;
    TKVList* kvHostParams;
    uint32_t nSeconds;
    uint32_t nMSeconds;
    int32_t nOS_Error_no;
    const char* sOS_Error_string;
    XKVList* xkvData;
    const char* sConfigServerHost;
    const char* sConfigServerPort;
    const char* sStartScript;
    const char* sStopScript;
    /* Raw bytes whose length is in nCustomDataSize; they may contain zero bytes and need not end
       in one, so do not treat them as text. */
    void* pCustomData;
    uint32_t nCustomDataSize;
    const char* sHangupReason;
    uint32_t nHeartbeatPeriod;
    /* Signed, unlike the period before it, so here a negative value stays negative and both ends
       of the range 1 to 65535 have to be tested. */
    int32_t nHeartbeatPort;
    const char* sVosticAppName;
    const char* sVosticHostName;
    uint32_t nVosticSocket;
} REvent;

/* Receives every decoded event of a connection. */
typedef int (*Tamber_DispatchFunctionT)(REvent* event);

/* Sending: 0 when the message was handed to the connection, else -1; the
   message is deleted in every case except by sendMessage_without_msgdelete. */
KS_API int sendMessage(int fd, message_t* request);
/* The request is gone after the call even when the result is -1, so a caller must neither delete
   it nor retry with the same pointer. */
KS_API int sendMessageUpgradeSecurity(int fd, message_t* request, XKVList* upgrade_params, int upgrade_type);
/* The one sender that leaves the request with the caller, who can send it again after a failure or
   to another connection and must finally call msg_delete. */
KS_API int sendMessage_without_msgdelete(int fd, message_t* request, XKVList* upgrade_params, int upgrade_type);

/* Builders: each makes, sends and deletes one request; 0 or -1. */
KS_API int MSG_RRequestRegisterApplication(int serv_handle, int appl_PID, unsigned appl_ID, int appl_type,
                                           const char* appl_cmdline, const char* appl_cmdparams,
                                           const char* appl_version, const char* appl_workdir, int bAutoRestart,
                                           int nCheckTimeInterval, int nStartupTimeout, int nShutdownTimeout,
                                           int nRunMode, int nAppLiveStatus, const char* cfgservHost,
                                           const char* cfgservPort);
KS_API int MSG_RRequestRegisterVosticRequester(int serv_handle);
/* The three numbers after bAutoRestart are startup timeout, shutdown timeout, check interval,
   whereas MSG_RRequestRegisterApplication puts the check interval first. All are int, so a call
   copied from one to the other compiles and sends the values in the wrong attributes. The version
   also comes before the command line here and after it there. */
KS_API int MSG_RRequestStartApplication(int serv_handle, unsigned appl_ID, const char* appl_name, int appl_type,
                                        const char* appl_version, const char* appl_cmdline,
                                        const char* appl_cmdparams, const char* appl_workdir,
                                        const char* appl_startscript, const char* appl_stopscript,
                                        int bAutoRestart, int nStartupTimeout, int nShutdownTimeout,
                                        int nCheckTimeInterval, int nRunMode, int nRefID);
/* A result of 0 says that the request was handed over, not that the application stopped; the
   outcome can only come later, as an event. */
KS_API int MSG_RRequestStopApplication(int serv_handle, int appl_PID, int nRefID);
KS_API int MSG_RRequestGetHostInfo(int serv_handle, const char* gpf_method, int nRefID, XKVList* transportParams);
KS_API int MSG_RRequestChangeAppRunMode(int serv_handle, int appl_PID, int nRunMode, int nRefID);
KS_API int MSG_RRequestChangeCfgInfo(int serv_handle, int appl_PID, int nMode, unsigned appl_ID,
                                     const char* appl_name, const char* xConfservHost, const char* xConfservPort,
                                     int nRefID);
KS_API int MSG_RRequestIamLive(int serv_handle, int demon_refID, int appmemory);
KS_API int MSG_RRequestIamExit(int serv_handle, int nPID, unsigned nDBID);
KS_API int MSG_RRequestExecuteOSCommand(int serv_handle, const char* cmdline, const char* cmdparams,
                                        const char* workdir, int nRefID);
KS_API int MSG_RRequestChangeConfservParams(int serv_handle, const char* xConfservHost, const char* xConfservPort,
                                            int nRefID);
/* Here the PID precedes the application id, and the timeouts follow the order of
   MSG_RRequestStartApplication, with the check interval last. */
KS_API int MSG_RRequestAppStatus(int serv_handle, int appl_PID, unsigned appl_ID, const char* appl_name,
                                 int appl_type, const char* appl_version, const char* appl_cmdline,
                                 const char* appl_cmdparams, const char* appl_workdir, int bAutoRestart,
                                 int nStartupTimeout, int nShutdownTimeout, int nCheckTimeInterval, int nRunMode,
                                 int nRefID);
KS_API int MSG_RRequestExecuteXRequest(int serv_handle, XKVList* xkvRequest, int nRefID);
KS_API int MSG_RRequestAppStartupInfoChanged(int serv_handle, int appl_PID, unsigned appl_DBID,
                                             const char* appl_name, const char* appl_cmdline,
                                             const char* appl_cmdparams, const char* appl_workdir,
                                             const char* appl_startscript, const char* appl_stopscript,
                                             int bAutoRestart, int nStartupTimeout, int nShutdownTimeout,
                                             const char* xConfservHost, const char* xConfservPort, int nRefID);
KS_API int MSG_RRequestRemoveThirdParty(int serv_handle, int appl_PID, unsigned appl_DBID, const char* appl_name,
                                        const char* xConfservHost, const char* xConfservPort, int nRefID);
/* Takes the application id before the PID, the reverse of MSG_RRequestAppStatus and
   MSG_RRequestAppStartupInfoChanged. The two types convert silently, so a swap is not reported as
   an error. */
KS_API int MSG_RRequestAppLiveStatusChanged(int serv_handle, unsigned appID, int app_PID, int appl_type,
                                            int nAppLiveStatus, int nAppRunMode, const char* xAppName,
                                            const char* xConfservHost, const char* xConfservPort, int nRefID);
KS_API int MSG_RRequestSuspendApp(int serv_handle, int appl_PID, int nRefID);
/* The data is counted by size and not ended by a zero byte, so embedded zeros are part of it. */
KS_API int MSG_RRequestAppCustomCommand(int serv_handle, int appl_PID, const void* data, int size, int nRefID);
KS_API int MSG_RRequestAppCustomInfo(int serv_handle, int appl_PID, const void* data, int size, int nRefID);
KS_API int MSG_RRequestAppHangupConf(int serv_handle, int appl_PID, XKVList* params, int nRefID);
KS_API int MSG_RRequestNTPControlConf(int serv_handle, const char* signature, int timeoutSecs, int nRefID);

/* Decoding: 0, or -1 for a null message or event. */
KS_API int msg_to_REvent(int client_handle, message_t* msg, REvent* event);
/* Frees the lists and the custom-data copy, not the texts, which belong to the message. Call it
   once the consumer is done with the event, since the list and data pointers are dead afterwards. */
KS_API void free_REvent_Fields(REvent* event);
KS_API TKVList* Fill_kvAppParams(TKVList* kvAppParams, const char* cfgservHost, const char* cfgservPort);
/* Takes a plain int, so nErrorCode of an event can be passed without a cast. */
KS_API const char* Translate_TamberErrorCode(int errCode);

/* ---- Hang-up detection ----------------------------------------------------- */

/* Travels in the heartbeat datagrams byte for byte (host byte order). */
typedef struct ThreadLiveInfo_T {
    /* Four 4-byte numbers and 64 characters give 80 bytes with no padding. Sender and receiver
       exchange this image directly, so a changed field size or order breaks the datagram, and both
       must use the same byte order: a counter of 1 would otherwise read as 16777216. */
    uint32_t osID;
    uint32_t threadClass;
    uint32_t heartbeatCounter;
    /* The cycle count is (flags >> 4) & 15, so it can hold 0 to 15. For example, 0x31 means active
       with 3 cycles left; a plain comparison with 1 would miss it, so test the single bits. */
    uint32_t flags; /* 1 active, 2 unregistered, bits 4-7 cycles left */
    /* Fixed width because the record travels whole: a longer id cannot be carried in full, and ids
       that differ only beyond this width cannot be told apart. */
    char logicID[64];
} ThreadLiveInfo_T;

/* What a thread supplies about itself when it registers; the id is a pointer here but a fixed
   array in ThreadLiveInfo_T. */
typedef struct ThreadRegistrationParams_T {
    const char* id;
    uint32_t thread_class;
    uint32_t flags;
} ThreadRegistrationParams_T;

/* Each acts on the calling thread's record: 0, or -1. */
KS_API int TamberLayer_ThreadMonitoring_Register(const ThreadRegistrationParams_T* par);
KS_API int TamberLayer_ThreadMonitoring_Register_Int(const ThreadRegistrationParams_T* par);
/* Takes a class alone, so the id and flags given at registration cannot be changed through it. */
KS_API int TamberLayer_ThreadMonitoring_Reconfig(uint32_t thread_class);
/* Must run on the registered thread itself, before it ends, because no argument lets another
   thread name the record. */
KS_API int TamberLayer_ThreadMonitoring_UnRegister(void);
/* The thread that suspends itself must also call Resume: no other thread can do it on its behalf. */
KS_API int TamberLayer_ThreadMonitoring_Suspend(void);
KS_API int TamberLayer_ThreadMonitoring_Resume(void);
/* To be called from the monitored thread's own loop; a call from a helper thread would vouch for
   the helper, not for the thread doing the work. */
KS_API int TamberLayer_ThreadMonitoring_Alive(void);

/* ---- Application side ---------------------------------------------------------- */

typedef struct Tamber_ApplicationCommandT {
    /* Decides what the untyped pointers and numbers below mean, so check it before reading any of
       them. */
    TApplicationCommand command;
    void* arg_ptr1;
    void* arg_ptr2;
    int32_t arg_int1;
    int32_t arg_int2;
    int32_t arg_int3;
    int32_t arg_int4;
} Tamber_ApplicationCommandT;

/* The argument is a TAppRunMode value. The range TamberLayer_Dispatch accepts, 0 to 4, includes
   APP_RUNMODE_EXIT (2), so a handler must not treat every value other than primary as a backup
   mode. */
typedef int (*TamberLayer_RunModeCallbackPtrT)(int newRunMode);
/* Returns nothing, so a handler cannot refuse a command or report its failure through the return
   value. */
typedef void (*TamberLayer_AppCommandCallbackPtrT)(Tamber_ApplicationCommandT* command);
/* The event's texts end with the dispatch call, so a handler must copy any host or application
   name it wants to keep. */
typedef void (*TamberLayer_VosticConnectionStatusChangedCallbackPtrT)(const REvent* event);
/* The status is a message id, not a live status: REventServerConnected (13) and
   REventServerDisconnected (14) are the ids that stand for the agent connection coming up or being
   lost. */
typedef void (*TamberLayer_TamberConnectionStatusChangedCallbackPtrT)(TamberMessageType status);
/* refID is the argument that can tie a result to its TamberLayer_ExecuteOSCommand call, so
   commands that overlap need different values. */
typedef void (*TamberLayer_OSCommandExecutedCallbackPtrT)(int refID, TTamber_ErrorCode code, long pid, int osError,
                                                           const char* osErrorText);
typedef void (*TamberLayer_ProcessInfoResponseUserCallbackT)(XKVList* info);

/* Declared at file scope so that the prototypes below name this same type; in C, a struct tag
   first seen inside a parameter list would be a new type local to that prototype. Only pointers
   are used, so the full definition is not needed here. */
struct _CfgApplication;

/* The agent connection handle (0 or more), or -1. The password arguments
   are not used: the agent password is the option "password" of the section
   "tamber" of quodra.conf. */
KS_API int Open_TamberLayerEX(int nPort, unsigned appl_ID, const char* appl_name, const char* appl_passwd,
                              int appl_type, const char* appl_version, const char* cmdline,
                              const char* cmdparams, const char* workdir, int bAutoRestart,
                              unsigned nStartupTimeout, unsigned nShutdownTimeout, int nCheckTimeInterval,
                              int start_runmode, int nAppLiveStatus, TamberLayer_RunModeCallbackPtrT fn_change_runmode,
                              int* p_current_memory, const char* cfgservHost, const char* cfgservPort);
/* Same arguments as Open_TamberLayerEX without the configuration server's host and port. Handle 0
   is a valid connection here, unlike an MC_HANDLE of 0, so test the result with < 0. */
KS_API int Open_TamberLayer(int nPort, unsigned appl_ID, const char* appl_name, const char* appl_passwd,
                            int appl_type, const char* appl_version, const char* cmdline, const char* cmdparams,
                            const char* workdir, int bAutoRestart, unsigned nStartupTimeout,
                            unsigned nShutdownTimeout, int nCheckTimeInterval, int start_runmode,
                            int nAppLiveStatus, TamberLayer_RunModeCallbackPtrT fn_change_runmode,
                            int* p_current_memory);
/* The configuration object takes the place of the separate id, name, type, version, command line
   and timeout arguments; what depends on this run, such as the start mode and live status, is
   still passed separately. */
KS_API int Open_TamberLayerCfgEX(int nTamberPort, const struct _CfgApplication* pCfgApp, int nCheckTimeInterval,
                                 int start_runmode, int nAppLiveStatus,
                                 TamberLayer_RunModeCallbackPtrT fn_change_runmode, int* p_current_memory,
                                 const char* cfgservHost, const char* cfgservPort);
KS_API int Open_TamberLayerCfg(int nTamberPort, const struct _CfgApplication* pCfgApp, int nCheckTimeInterval,
                               int start_runmode, int nAppLiveStatus,
                               TamberLayer_RunModeCallbackPtrT fn_change_runmode, int* p_current_memory);
/* Needs no handle because the application side keeps its own connection; handles from elsewhere
   are closed with Close_TamberDemon. */
KS_API int Close_TamberLayer(void);
KS_API int Close_TamberDemon(int socket);

KS_API int TamberLayer_AppLiveStatusChanged(int nAppLiveStatus);
KS_API void TamberLayer_AutoRestartChanged(int nMode);
/* The port is text here, as in the cfgservPort arguments, while TamberLayer_ChangePort takes its
   port as a number. */
KS_API void TamberLayer_ConfigServerChanged(const char* hostname, const char* port);
KS_API void TamberLayer_ChangePort(const char* hostname, int nPort);
/* Gives no result, so a caller that must know whether the data was handed over needs
   MSG_RRequestAppCustomInfo, which returns 0 or -1. */
KS_API void TamberLayer_SendCustom(const void* data, int size, int reference);
KS_API int TamberLayer_RequestVosticConnectionStatus(void);
/* The working directory comes first here but third in MSG_RRequestExecuteOSCommand; all three are
   strings, so a mix-up compiles. */
KS_API int TamberLayer_ExecuteOSCommand(const char* workDir, const char* commandLine, const char* cmdParams,
                                        int refID);
/* The int result cannot carry the process data. That goes to the function set with
   TamberLayer_SetProcessInfoResponseUserCallback, which should be set beforehand, as the answer
   may arrive on the main-loop thread before the caller's next statement runs. */
KS_API int TamberLayer_RequestProcessInfo(unsigned dbid, int pid, int giveMeThreadInfo);
KS_API void TamberLayer_SetRunMode(int newRunMode);
/* The mode in force, which is also what the agent is told when it asks for a mode outside the
   accepted range. */
KS_API int TamberLayer_GetRunMode(void);
KS_API int TamberLayer_GetLiveStatus(void);
KS_API int TamberLayer_GetSocket(void);
KS_API const char* TamberLayer_GetVersion(void);
KS_API const char* tamberlib_get_version_info(void);
/* Set the callbacks before opening the connection: dispatch runs on the main-loop thread, so an
   event can arrive as soon as the connection is up. */
KS_API void TamberLayer_SetAppCommandCallback(TamberLayer_AppCommandCallbackPtrT fn);
KS_API void TamberLayer_SetVosticConnectionStatusChangedCallback(
    TamberLayer_VosticConnectionStatusChangedCallbackPtrT fn);
KS_API void TamberLayer_SetTamberConnectionStatusChangedCallback(
    TamberLayer_TamberConnectionStatusChangedCallbackPtrT fn);
KS_API void TamberLayer_SetOSCommandExecutedCallback(TamberLayer_OSCommandExecutedCallbackPtrT fn);
KS_API void TamberLayer_SetProcessInfoResponseUserCallback(TamberLayer_ProcessInfoResponseUserCallbackT fn);
/* The application side's dispatch function (run on the main-loop thread).
   The numbers the agent sets in the client are taken only within these
   bounds (and only as integers); anything else is refused with a line, as if
   the agent had not sent it: a heartbeat period of 0 (off) to
   TAMBER_HEARTBEAT_PERIOD_MAX seconds, a heartbeat port of 1 to 65535 (with
   a period above 0), a run mode of APP_RUNMODE_PRIMARY to
   APP_RUNMODE_BACKUPWARM (a refused one is answered with the mode in force)
   and an application DBID of 0 to 2147483647. */
#define TAMBER_HEARTBEAT_PERIOD_MAX 86400
/* Has the shape of Tamber_DispatchFunctionT. By the bounds above, a period of 0 needs no port, a
   period of 10 with port 0 is refused, and so is a period of 86401. An application DBID of
   2147483648 is refused although nAppID could hold it. The integer condition matters because an
   attribute's value is a union: a text read as a number would yield pointer bits. */
KS_API int TamberLayer_Dispatch(REvent* event);

/* ---- Requester side, code-to-text tables, printing ----------------------------- */

/* conn_params: the connection parameters plus "connect-timeout" (seconds,
   default 60) and "max-req-per-loop" (default 20; 0 or less: no limit). */
KS_API int Requester_OpenTamber(XKVList* conn_params, Tamber_DispatchFunctionT dispatch_function,
                                const char* client_name, const char* cfgservHost, const char* cfgservPort,
                                int multiLanguages);
/* Takes the arguments of Requester_OpenTamber except multiLanguages. */
KS_API int NonVosticRequester_OpenTamber(XKVList* conn_params, Tamber_DispatchFunctionT dispatch_function,
                                         const char* client_name, const char* cfgservHost,
                                         const char* cfgservPort);
KS_API int TestSyncConnect_to_TamberDemon(int server_port);

/* Each translator knows one code table and takes a plain int, so the compiler cannot catch a code
   from the wrong one: 2 is running here but stop transition in Translate_AppLiveStatus. */
KS_API const char* Translate_DeamonLiveStatus(int status);
KS_API const char* Translate_AppLiveStatus(int status);
KS_API const char* Translate_ServiceStatus(int status);
KS_API const char* Translate_AppRunMode(int mode);
KS_API const char* Translate_ReactionType(int reaction);

KS_API void Tamber_MessagePrint(message_t* msg);
KS_API void Tamber_MessageHeaderPrint(message_t* msg);
/* The table carries no length of its own, so it must have at least as many names as the count
   passed; for this protocol that is RMessageIDMAX, 47 names for ids 0 to 46. */
KS_API void Common_MessagePrint(message_t* msg, int nRMessageIDMAX, const char* const* names);
KS_API void MySleepMS(int mls);

/* ---- Application start-up frame ---------------------------------------------------- */

typedef enum {
    CMDLP_UNKNOWN = 0,
    CMDLP_HOST = 1,
    CMDLP_PORT = 2,
    CMDLP_APP = 3,
    CMDLP_VERSION = 4,
    CMDLP_HELP = 5,
    CMDLP_NTSERVICE = 6,
    CMDLP_NTSERVICESTART = 7,
    CMDLP_NTSERVICESTOP = 8,
    CMDLP_LMSPATH = 9
} TGCmdLineParameter;

/* Error is 0 and a normal start is 1, the reverse of the functions here that return 0 for success,
   so test against the names. */
typedef enum {
    CMDLPR_ERROR = 0,
    CMDLPR_START = 1,
    CMDLPR_VERSION = 2,
    CMDLPR_NTSERIVICE = 3,
    CMDLPR_NTSSELFSTART = 4,
    CMDLPR_NTSSELFSTOP = 5
} TGCmdLineParseResult;

typedef struct TGStartupInfo {
    /* Room for 254 characters and the closing NUL, as in the other text arrays of this record;
       longer input cannot be held whole. */
    char szConfigServerHost[255];
    int32_t iConfigServerPort;
    char szConfigServerAppName[255];
    int32_t iIsService;
    /* Separate flags for host, port and application, because a port of 0 or an empty text does not
       show by itself whether a value was given. */
    int32_t iExistsCSHost;
    int32_t iExistsCSPort;
    int32_t iExistsCSApp;
    char szNTServiceName[255];
    TGCmdLineParseResult ParseResult;
    char szLMSPath[255];
    int32_t argc;
    char** argv;
} TGStartupInfo;

KS_API int g_startup(int iNTSvcStartupTimeout, int iNTSvcShutdownTimeout, int argc, char** argv);
KS_API int g_shutdown(void);
KS_API TGCmdLineParameter decode_cmd_line_parameter(const char* szParam);
/* Compare the result with CMDLPR_START before going on: a version request or a service action is
   also nonzero, yet is not a normal start. */
KS_API TGCmdLineParseResult parse_cmd_line_ex(int argc, char** argv, TGStartupInfo* pStartupInfo);
/* Gives a pointer that is not const, so a write through it changes the record itself and not a
   private copy. */
KS_API TGStartupInfo* get_startup_info(void);
KS_API void service_synchronize_state(int CurrentAppStatus);

KS_EXTERN_C_END

#endif
