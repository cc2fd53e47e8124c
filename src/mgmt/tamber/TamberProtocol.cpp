// The agent protocol: sending, the request builders (one table row each),
// the decoder of received messages and the error-code texts.
#include "mgmt/tamber/TamberInternal.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <initializer_list>

#include "kestova/conn_api.h"
#include "kestova/kvlist.h"

namespace {

// Turns requests into messages written to a socket, and received messages into an REvent. A
// request function puts its arguments in a braced list; Make walks that request's table row, picks
// each argument by index and adds it as an attribute, and sendMessage packs, writes and deletes
// the message. Receiving runs the other way: TamberDecodeFrame unpacks the bytes and
// TamberDecodeEvent looks each attribute id up in kAttrSlots to find the member it fills. The
// event's strings stay inside the message, so the message must outlive them; lists and custom data
// belong to the event until free_REvent_Fields.
constexpr int kXKVFormat = XKVL_FMT_XKVLIST;

// ---- Sending ------------------------------------------------------------------

bool WantsUpgrade(XKVList* params) {
    // An upgrade is asked for only by a "transport" sub-list whose "upgrade" string is "1". A null
    // list, a missing key or another text such as "yes" gives false, and the message is then
    // written as plain data.
    if (!params)
        return false;
    int found = 0;
    XKVList* transport = XKVListGetListValue(params, "transport", &found);
    if (found != 1 || !transport)
        return false;
    const char* upgrade = XKVListGetStringValue(transport, "upgrade", &found);
    return found == 1 && upgrade && strcasecmp(upgrade, "1") == 0;
}

// ---- Builders ---------------------------------------------------------------------

// One argument of a builder, in the order the builder takes them.
struct Val {
    // A constructor sets just the member for its own type and the rest keep these defaults. A row
    // that reads an argument with the wrong Kind therefore sees 0 or null: an Int field pointed at
    // a text sends 0, a Text field pointed at a number sends nothing.
    int i = 0;
    const char* s = nullptr;
    const void* p = nullptr;
    int n = 0;
    TKVList* kv = nullptr;
    XKVList* xkv = nullptr;
    Val(int v) : i(v) {}
    // Application ids are unsigned while integer attributes are added as int. The cast keeps the
    // 32 bits, so 4294967295 goes out as -1.
    Val(unsigned v) : i(static_cast<int>(v)) {}
    Val(const char* v) : s(v) {}
    // Data and its size make one argument, not two, so callers write Val(data, size) in the list
    // and the next argument's index goes up by one only. The pointers in a Val are borrowed and
    // must stay valid until Make returns.
    Val(const void* data, int size) : p(data), n(size) {}
    Val(TKVList* v) : kv(v) {}
    Val(XKVList* v) : xkv(v) {}
};

// End has to stay the first enumerator. Rows with fewer than 16 fields are filled up with zeroes,
// and the zero kind is what stops the loop in Make.
enum Kind : uint8_t {
    End,   // after the last attribute
    Int,   // 'i', always
    Text,  // 's', when the text is not null
    Data,  // 'b', when the data is not null and its size not 0
    List,  // 'b', a TKVList in its packed form, when given
    XList, // 'b', an XKVList in its packed form, when given and packable
};

// One attribute of a request: its id, its kind and the builder argument it
// takes. A row lists them in the order they are added; the last added
// travels first.
struct Field {
    uint8_t attr;
    Kind kind;
    uint8_t arg;
};

// kRegisterApplication uses all 16 places and so has no End entry; Make stops there by the array
// bound. A longer row needs both this size and the 16 in Make raised together.
struct Row {
    TamberMessageType type;
    Field fields[16];
};

// The attribute lists of the requests, as they are added.
const Row kRegisterApplication{
    RequestRegisterApplication,
    {{Attr_Password, Text, 0},       {Attr_AppName, Text, 1},          {Attr_AppID, Int, 2},
     {Attr_PID, Int, 3},             {Attr_AppType, Int, 4},           {Attr_AutoRestart, Int, 5},
     {Attr_CheckTimeInterval, Int, 6}, {Attr_StartupTimeout, Int, 7},  {Attr_ShutdownTimeout, Int, 8},
     {Attr_RunMode, Int, 9},         {Attr_AppLiveStatus, Int, 10},    {Attr_CmdLine, Text, 11},
     {Attr_CmdParams, Text, 12},     {Attr_Version, Text, 13},         {Attr_Workdir, Text, 14},
     {Attr_AppParams, List, 15}}};
// Rows refer to arguments by position, so a change in the order of a builder's braced list must be
// matched by the third number of each field here. The compiler does not notice a mismatch.
const Row kRegisterVosticRequester{
    RequestRegisterVosticRequester,
    {{Attr_Password, Text, 0}, {Attr_AppName, Text, 1}, {Attr_MultiLanguages, Int, 2}}};
// The adding order differs from the argument order, which is why the numbers jump: the type at
// index 2 is added second, and the name at index 1 only eighth. Sorting the fields by index would
// change the order of attributes in the message.
const Row kStartApplication{
    RequestStartApplication,
    {{Attr_AppID, Int, 0},          {Attr_AppType, Int, 2},          {Attr_AutoRestart, Int, 9},
     {Attr_CheckTimeInterval, Int, 12}, {Attr_StartupTimeout, Int, 10}, {Attr_ShutdownTimeout, Int, 11},
     {Attr_RunMode, Int, 13},       {Attr_AppName, Text, 1},         {Attr_CmdLine, Text, 4},
     {Attr_CmdParams, Text, 5},     {Attr_Version, Text, 3},         {Attr_Workdir, Text, 6},
     {Attr_StartScript, Text, 7},   {Attr_StopScript, Text, 8},      {Attr_ReferenceID, Int, 14}}};
const Row kStopApplication{RequestStopApplication, {{Attr_PID, Int, 0}, {Attr_ReferenceID, Int, 1}}};
// The method name has no attribute of its own and travels as Attr_StopScript. A receiver finds it
// in the event's sStopScript.
const Row kGetHostInfo{RequestGetHostInfo, {{Attr_ReferenceID, Int, 1}, {Attr_StopScript, Text, 0}}};
const Row kChangeAppRunMode{RequestChangeAppRunMode,
                            {{Attr_PID, Int, 0}, {Attr_RunMode, Int, 1}, {Attr_ReferenceID, Int, 2}}};
// Three attributes carry something other than their names suggest: the mode goes in
// Attr_AutoRestart, the configuration host in Attr_CmdLine and its port in Attr_CmdParams.
const Row kChangeCfgInfo{RequestChangeCfgInfo,
                         {{Attr_PID, Int, 0},
                          {Attr_AppID, Int, 2},
                          {Attr_AutoRestart, Int, 1},
                          {Attr_AppName, Text, 3},
                          {Attr_CmdLine, Text, 4},
                          {Attr_CmdParams, Text, 5},
                          {Attr_ReferenceID, Int, 6}}};
// The reference id is argument 0 but is added last, after the memory size.
const Row kIamLive{RequestIamLive, {{Attr_curMemorySize, Int, 1}, {Attr_ReferenceID, Int, 0}}};
const Row kIamExit{RequestIamExit, {{Attr_PID, Int, 0}, {Attr_AppID, Int, 1}}};
const Row kExecuteOSCommand{RequestExecuteOSCommand,
                            {{Attr_CmdLine, Text, 0},
                             {Attr_CmdParams, Text, 1},
                             {Attr_Workdir, Text, 2},
                             {Attr_ReferenceID, Int, 3}}};
// The reference id is taken and never sent.
const Row kChangeConfservParams{RequestChangeConfservParams,
                                {{Attr_ConfservHost, Text, 0}, {Attr_ConfservPort, Text, 1}}};
const Row kAppStatus{
    RequestAppStatus,
    {{Attr_PID, Int, 0},           {Attr_AppID, Int, 1},            {Attr_AppType, Int, 3},
     {Attr_AutoRestart, Int, 8},   {Attr_CheckTimeInterval, Int, 11}, {Attr_StartupTimeout, Int, 9},
     {Attr_ShutdownTimeout, Int, 10}, {Attr_RunMode, Int, 12},       {Attr_AppName, Text, 2},
     {Attr_CmdLine, Text, 5},      {Attr_CmdParams, Text, 6},       {Attr_Version, Text, 4},
     {Attr_Workdir, Text, 7},      {Attr_ReferenceID, Int, 13}}};
const Row kExecuteXRequest{RequestExecuteXRequest, {{Attr_XKVData, XList, 0}, {Attr_ReferenceID, Int, 1}}};
// Chosen by MSG_RRequestExecuteXRequest for a null request. The row has no fields, so the message
// carries only its type, and the reference id is left out too.
const Row kExecuteXRequestEmpty{RequestExecuteXRequest, {}};
const Row kAppStartupInfoChanged{
    RequestAppStartupInfoChanged,
    {{Attr_PID, Int, 0},            {Attr_AppID, Int, 1},           {Attr_AutoRestart, Int, 8},
     {Attr_StartupTimeout, Int, 9}, {Attr_ShutdownTimeout, Int, 10}, {Attr_AppName, Text, 2},
     {Attr_CmdLine, Text, 3},       {Attr_CmdParams, Text, 4},      {Attr_Workdir, Text, 5},
     {Attr_StartScript, Text, 6},   {Attr_StopScript, Text, 7},     {Attr_ConfservHost, Text, 11},
     {Attr_ConfservPort, Text, 12}, {Attr_ReferenceID, Int, 13}}};
const Row kRemoveThirdParty{RequestRemoveThirdParty,
                            {{Attr_PID, Int, 0},
                             {Attr_AppID, Int, 1},
                             {Attr_AppName, Text, 2},
                             {Attr_ConfservHost, Text, 3},
                             {Attr_ConfservPort, Text, 4},
                             {Attr_ReferenceID, Int, 5}}};
const Row kAppLiveStatusChanged{RequestAppLiveStatusChanged,
                                {{Attr_AppID, Int, 0},
                                 {Attr_PID, Int, 1},
                                 {Attr_AppLiveStatus, Int, 3},
                                 {Attr_RunMode, Int, 4},
                                 {Attr_AppType, Int, 2},
                                 {Attr_AppName, Text, 5},
                                 {Attr_ConfservHost, Text, 6},
                                 {Attr_ConfservPort, Text, 7},
                                 {Attr_ReferenceID, Int, 8}}};
const Row kSuspendApp{RequestSuspendApplication, {{Attr_PID, Int, 0}, {Attr_ReferenceID, Int, 1}}};
// The data is argument 1 and the reference id argument 2, yet the id is added first. With null
// data or a size of 0 or less, the message still goes out, without Attr_CustomData.
const Row kAppCustomCommand{RequestAppCustomCommand,
                            {{Attr_PID, Int, 0}, {Attr_ReferenceID, Int, 2}, {Attr_CustomData, Data, 1}}};
const Row kAppCustomInfo{RequestAppCustomInfo,
                         {{Attr_PID, Int, 0}, {Attr_ReferenceID, Int, 2}, {Attr_CustomData, Data, 1}}};
const Row kAppHangupConf{RequestAppHangupConf,
                         {{Attr_PID, Int, 0}, {Attr_ReferenceID, Int, 2}, {Attr_XKVData, XList, 1}}};
// The signature text travels as Attr_CmdLine and the timeout as Attr_TimeSecs.
const Row kNTPControlConf{RequestNTPControlConf,
                          {{Attr_ReferenceID, Int, 2}, {Attr_TimeSecs, Int, 1}, {Attr_CmdLine, Text, 0}}};

// Measures the list, packs it into a temporary buffer of that size and adds the bytes. A list that
// cannot be measured or packed, or a failed allocation, leaves the attribute out without telling
// the caller, so the message is still sent.
void AddPackedXKVList(message_t* msg, int attr, XKVList* list) {
    int size = XKVListPackedSize(list, kXKVFormat);
    if (size <= 0)
        return;
    auto* buf = static_cast<unsigned char*>(malloc(static_cast<size_t>(size)));
    if (!buf)
        return;
    int len = XKVListPackToBuffer(list, kXKVFormat, buf, size);
    if (len > 0)
        msg_add_binary_attrib(msg, attr, buf, len);
    free(buf);
}

// Builds the message for one row, or returns null when the message itself cannot be created. The
// caller owns the result. Absent optional arguments are skipped rather than treated as errors.
message_t* Make(const Row& row, std::initializer_list<Val> args) {
    message_t* msg = msg_create(row.type);
    if (!msg)
        return nullptr;
    const Val* a = args.begin();
    // Two stops are needed: End for a short row and the bound for a full one.
    for (const Field* f = row.fields; f < row.fields + 16 && f->kind != End; ++f) {
        // The index is not checked against the length of the list. Each arg number in the row must
        // be smaller than the number of arguments passed; a row using index 15 needs 16 of them.
        const Val& v = a[f->arg];
        switch (f->kind) {
        case Int:
            // Integers have no absent state. A 0 is added like any other value, while a null text
            // is dropped.
            msg_add_int_attrib(msg, f->attr, v.i);
            break;
        case Text:
            // Only null leaves the attribute out. An empty string is added, so a receiver can tell
            // "empty" from "not given".
            if (v.s)
                msg_add_string_attrib(msg, f->attr, v.s);
            break;
        case Data:
            if (v.p && v.n > 0)
                msg_add_binary_attrib(msg, f->attr, v.p, v.n);
            break;
        case List:
            if (v.kv)
                msg_add_kvlist(msg, f->attr, v.kv);
            break;
        case XList:
            if (v.xkv)
                AddPackedXKVList(msg, f->attr, v.xkv);
            break;
        case End:
            break;
        }
    }
    return msg;
}

// Returns 0 when the message was written and -1 when it could not be built or sent. The message is
// deleted on both outcomes of sendMessage, so nothing is left for the caller to free.
int Send(int fd, const Row& row, std::initializer_list<Val> args) {
    message_t* msg = Make(row, args);
    if (!msg)
        return -1;
    return sendMessage(fd, msg);
}

// ---- Decoding ---------------------------------------------------------------------

enum Slot : uint8_t { None, Word, Str, KV, XKV, Custom };

// Offset is the byte position of the target member inside REvent, and slot says which C type is
// stored there. For Slot None the offset is not used.
struct AttrSlot {
    Slot slot;
    uint16_t offset;
};

// These macros fix the slot kind next to the member name, but nothing checks the two against each
// other. W on a pointer member would compile and then overwrite part of the pointer with a 32-bit
// number. The table they fill is indexed by attribute id, so its entries must follow the order of
// the ids; an id left without an entry at the end is zero-filled, becomes None and is ignored.
#define W(m) {Word, static_cast<uint16_t>(offsetof(REvent, m))}
#define S(m) {Str, static_cast<uint16_t>(offsetof(REvent, m))}
#define K(m) {KV, static_cast<uint16_t>(offsetof(REvent, m))}

// Attribute id -> the event member it fills and the wire type it must have.
const AttrSlot kAttrSlots[Attr_IDMAX] = {
    W(nReferenceID),       W(nAppLiveStatus),    W(nErrorCode),         {None, 0},
    W(nAppID),             W(nType),             W(nPID),               W(bAutoRestart),
    W(nRunMode),           W(nCheckTimeInterval), W(nStartupTimeout),   W(nShutdownTimeout),
    S(sAppName),           S(sCmdLine),          S(sCmdParams),         S(sVersion),
    S(sWorkdir),           W(nCPUTime),          W(nPcntCPU),           W(curMemorySize),
    W(minMemSize),         W(maxMemSize),        K(kvErrorParams),      K(kvAppParams),
    K(kvHostParams),       W(nSeconds),          W(nMSeconds),          W(nOS_Error_no),
    S(sOS_Error_string),   {XKV, static_cast<uint16_t>(offsetof(REvent, xkvData))},
    S(sConfigServerHost),  S(sConfigServerPort), S(sStartScript),       S(sStopScript),
    {Custom, static_cast<uint16_t>(offsetof(REvent, pCustomData))},
    S(sHangupReason),      W(nHeartbeatPeriod),  W(nHeartbeatPort),     S(sVosticAppName),
    S(sVosticHostName),    W(nVosticSocket),     {None, 0},             {None, 0},
    {None, 0}};

#undef W
#undef S
#undef K

// Word slots are written through an int32_t reference, whatever the declared type of the member.
// An enum of another size would be filled only in part or overrun.
static_assert(sizeof(TAppLiveStatus) == sizeof(int32_t), "a live status fills a 32-bit member");

// Wording for the trace line about a mismatched type only. The list kinds and custom data all read
// as "binary", although TypeFits takes two wire types for them.
const char* ExpectedName(Slot s) {
    switch (s) {
    case Word:
        return "integer";
    case Str:
        return "string";
    default:
        return "binary";
    }
}

// Decides whether the wire type may be stored in the slot. Without this check an integer sent
// under a string's id would be read from the wrong union member and used as a pointer.
bool TypeFits(Slot s, msg_attr_type_t t) {
    switch (s) {
    case Word:
        return t == attr_int;
    case Str:
        return t == attr_string;
    case KV:
    case XKV:
    case Custom:
        return t == attr_bstring || t == attr_binary;
    default:
        return false;
    }
}

// T must be the type that the slot kind stands for: int32_t for Word, const char* for Str,
// TKVList* for KV. The offset comes from kAttrSlots and is used unchecked.
template <class T> T& Member(REvent* e, uint16_t offset) {
    return *reinterpret_cast<T*>(reinterpret_cast<char*>(e) + offset);
}

// Returns a list that the event then owns, or null. The event is needed only for its message
// number in the trace, so Event must be set before this is called. A zero-length value skips the
// scan and is passed on as XKVListFromBuffer returned it.
XKVList* UnpackXKV(const attrib_t* a, const REvent* e) {
    int len = msg_get_binary_length(a);
    XKVList* list = XKVListFromBuffer(msg_get_binary_value(a), len, kXKVFormat);
    // Read now, so a malformed list is refused here rather than handed on
    // as one that answers nothing.
    if (list && len > 0 && XKVListInitScanLoop(list) != 1) {
        TamberTrace("TamberLayer: attribute %d of message %d is not a readable list; ignored\n", Attr_XKVData,
                    e->Event);
        // The list was created here and has not been stored in the event yet, so it must be
        // released before null is returned.
        XKVListFree(list);
        return nullptr;
    }
    return list;
}

} // namespace

// ---- Sending ----------------------------------------------------------------------------

int sendMessage_without_msgdelete(int fd, message_t* request, XKVList* upgrade_params, int upgrade_type) {
    // Packs and writes the message but leaves it to the caller, who may send it again or delete
    // it. Each failure gives -1, including a packed length of 0 or less.
    if (fd < 0 || !request)
        return -1;
    int size = msg_get_packed_size(request);
    time_t now = time(nullptr);
    char when[32] = "";
    // The added byte keeps the request above zero when the packed size is 0. malloc(0) may return
    // null, which would be traced as being out of memory. msg_pack is still told the real size.
    auto* buf = static_cast<unsigned char*>(malloc(static_cast<size_t>(size) + 1));
    if (!buf) {
        // ctime_r needs at least 26 bytes and its text ends in a newline, which is why the format
        // has none. If it fails, an empty text is printed.
        TamberTrace("ERROR: Out of memory ...  %s\n", ctime_r(&now, when) ? when : "");
        return -1;
    }
    int len = msg_pack(request, buf, size);
    int rc = -1;
    if (len > 0) {
        if (WantsUpgrade(upgrade_params)) {
            TamberTrace("Sending TLS upgrade message to socket %d \n", fd);
            // The packed message is handed to the upgrade call instead of being written
            // separately, so this branch has no conn_write of its own. Any non-zero result of
            // either call becomes -1.
            rc = conn_upgrade_security(fd, upgrade_params, upgrade_type, buf, len) == 0 ? 0 : -1;
        } else {
            rc = conn_write(fd, buf, len) == 0 ? 0 : -1;
        }
    }
    if (rc != 0)
        TamberTrace("ERROR: TamberLIB: Can't send to socket %d len=%d %s\n", fd, len,
                    ctime_r(&now, when) ? when : "");
    free(buf);
    return rc;
}

// Takes over the request: it is deleted after a failed send as well, even when fd was negative.
// Callers must not touch or delete it afterwards.
int sendMessageUpgradeSecurity(int fd, message_t* request, XKVList* upgrade_params, int upgrade_type) {
    int rc = sendMessage_without_msgdelete(fd, request, upgrade_params, upgrade_type);
    msg_delete(request);
    return rc;
}

// With no upgrade parameters WantsUpgrade answers false, so this is always a plain write.
// Ownership is as in sendMessageUpgradeSecurity.
int sendMessage(int fd, message_t* request) {
    return sendMessageUpgradeSecurity(fd, request, nullptr, 0);
}

// ---- Builders ---------------------------------------------------------------------------

TKVList* Fill_kvAppParams(TKVList* kvAppParams, const char* cfgservHost, const char* cfgservPort) {
    // Adds a "confserv" sub-list to the given list and returns that same list, not a new one. A
    // null host or port is left out; with both null an empty sub-list is still inserted.
    if (!kvAppParams)
        return nullptr;
    TKVList* confserv = TKVListCreate();
    if (cfgservHost)
        TKVListAddString(confserv, "host", cfgservHost);
    if (cfgservPort)
        TKVListAddString(confserv, "port", cfgservPort);
    TKVListInsertList(kvAppParams, "confserv", confserv);
    return kvAppParams;
}

int MSG_RRequestRegisterApplication(int serv_handle, int appl_PID, unsigned appl_ID, int appl_type,
                                    const char* appl_cmdline, const char* appl_cmdparams, const char* appl_version,
                                    const char* appl_workdir, int bAutoRestart, int nCheckTimeInterval,
                                    int nStartupTimeout, int nShutdownTimeout, int nRunMode, int nAppLiveStatus,
                                    const char* cfgservHost, const char* cfgservPort) {
    // The password and name come from the registry entry of this handle, so the handle has to be
    // registered first for them to be sent. Without an entry the name is left out. The local entry
    // must live until Make returns, because the arguments point into its strings.
    TamberServerEntry reg = TamberRegistryGet(serv_handle);
    TKVList* appParams = nullptr;
    // Both host and port must be non-empty. With a host but no port, no application parameters are
    // sent at all.
    if (cfgservHost && *cfgservHost && cfgservPort && *cfgservPort)
        appParams = Fill_kvAppParams(TKVListCreate(), cfgservHost, cfgservPort);
    message_t* msg =
        Make(kRegisterApplication,
             {reg.hasPassword ? reg.password.c_str() : nullptr, reg.found ? reg.name.c_str() : nullptr, appl_ID,
              appl_PID, appl_type, bAutoRestart, nCheckTimeInterval, nStartupTimeout, nShutdownTimeout, nRunMode,
              nAppLiveStatus, appl_cmdline, appl_cmdparams, appl_version, appl_workdir, appParams});
    // Make has already stored the list in packed form, so it can be released before sending. This
    // also runs when Make returned null.
    TKVListFree(appParams);
    return msg ? sendMessage(serv_handle, msg) : -1;
}

// Only builds the message. The caller owns it and must either pass it to a sending function that
// deletes it or delete it itself. An entry whose hasPassword is set sends its password even if
// that is empty.
message_t* createRRequestRegisterVosticRequester(int serv_handle) {
    TamberServerEntry reg = TamberRegistryGet(serv_handle);
    return Make(kRegisterVosticRequester, {reg.hasPassword ? reg.password.c_str() : nullptr,
                                           reg.found ? reg.name.c_str() : nullptr, TamberRequesterMultiLanguages()});
}

int MSG_RRequestRegisterVosticRequester(int serv_handle) {
    message_t* msg = createRRequestRegisterVosticRequester(serv_handle);
    return msg ? sendMessage(serv_handle, msg) : -1;
}

int MSG_RRequestStartApplication(int serv_handle, unsigned appl_ID, const char* appl_name, int appl_type,
                                 const char* appl_version, const char* appl_cmdline, const char* appl_cmdparams,
                                 const char* appl_workdir, const char* appl_startscript, const char* appl_stopscript,
                                 int bAutoRestart, int nStartupTimeout, int nShutdownTimeout, int nCheckTimeInterval,
                                 int nRunMode, int nRefID) {
    return Send(serv_handle, kStartApplication,
                {appl_ID, appl_name, appl_type, appl_version, appl_cmdline, appl_cmdparams, appl_workdir,
                 appl_startscript, appl_stopscript, bAutoRestart, nStartupTimeout, nShutdownTimeout,
                 nCheckTimeInterval, nRunMode, nRefID});
}

int MSG_RRequestStopApplication(int serv_handle, int appl_PID, int nRefID) {
    return Send(serv_handle, kStopApplication, {appl_PID, nRefID});
}

int MSG_RRequestGetHostInfo(int serv_handle, const char* gpf_method, int nRefID, XKVList* transportParams) {
    // Built with Make rather than Send because Send has no way to pass transport parameters. Those
    // decide between a security upgrade and a plain write.
    message_t* msg = Make(kGetHostInfo, {gpf_method, nRefID});
    return msg ? sendMessageUpgradeSecurity(serv_handle, msg, transportParams, 0) : -1;
}

int MSG_RRequestChangeAppRunMode(int serv_handle, int appl_PID, int nRunMode, int nRefID) {
    return Send(serv_handle, kChangeAppRunMode, {appl_PID, nRunMode, nRefID});
}

int MSG_RRequestChangeCfgInfo(int serv_handle, int appl_PID, int nMode, unsigned appl_ID, const char* appl_name,
                              const char* xConfservHost, const char* xConfservPort, int nRefID) {
    return Send(serv_handle, kChangeCfgInfo,
                {appl_PID, nMode, appl_ID, appl_name, xConfservHost, xConfservPort, nRefID});
}

int MSG_RRequestIamLive(int serv_handle, int demon_refID, int appmemory) {
    return Send(serv_handle, kIamLive, {demon_refID, appmemory});
}

int MSG_RRequestIamExit(int serv_handle, int nPID, unsigned nDBID) {
    return Send(serv_handle, kIamExit, {nPID, nDBID});
}

int MSG_RRequestExecuteOSCommand(int serv_handle, const char* cmdline, const char* cmdparams, const char* workdir,
                                 int nRefID) {
    // Make and sendMessage are called separately so that a failed allocation gets its own trace
    // line; Send would return the same -1 without it.
    message_t* msg = Make(kExecuteOSCommand, {cmdline, cmdparams, workdir, nRefID});
    if (!msg) {
        TamberTrace("ERROR: Cannot alloc RequestExecuteOSCommand message");
        return -1;
    }
    return sendMessage(serv_handle, msg);
}

int MSG_RRequestChangeConfservParams(int serv_handle, const char* xConfservHost, const char* xConfservPort,
                                     int nRefID) {
    return Send(serv_handle, kChangeConfservParams, {xConfservHost, xConfservPort, nRefID});
}

int MSG_RRequestAppStatus(int serv_handle, int appl_PID, unsigned appl_ID, const char* appl_name, int appl_type,
                          const char* appl_version, const char* appl_cmdline, const char* appl_cmdparams,
                          const char* appl_workdir, int bAutoRestart, int nStartupTimeout, int nShutdownTimeout,
                          int nCheckTimeInterval, int nRunMode, int nRefID) {
    return Send(serv_handle, kAppStatus,
                {appl_PID, appl_ID, appl_name, appl_type, appl_version, appl_cmdline, appl_cmdparams, appl_workdir,
                 bAutoRestart, nStartupTimeout, nShutdownTimeout, nCheckTimeInterval, nRunMode, nRefID});
}

int MSG_RRequestExecuteXRequest(int serv_handle, XKVList* xkvRequest, int nRefID) {
    // The row is chosen by whether a request was given. A list that is present but cannot be
    // packed still uses the full row, so only Attr_XKVData is missing and the reference id is
    // sent.
    return Send(serv_handle, xkvRequest ? kExecuteXRequest : kExecuteXRequestEmpty, {xkvRequest, nRefID});
}

int MSG_RRequestAppStartupInfoChanged(int serv_handle, int appl_PID, unsigned appl_DBID, const char* appl_name,
                                      const char* appl_cmdline, const char* appl_cmdparams, const char* appl_workdir,
                                      const char* appl_startscript, const char* appl_stopscript, int bAutoRestart,
                                      int nStartupTimeout, int nShutdownTimeout, const char* xConfservHost,
                                      const char* xConfservPort, int nRefID) {
    return Send(serv_handle, kAppStartupInfoChanged,
                {appl_PID, appl_DBID, appl_name, appl_cmdline, appl_cmdparams, appl_workdir, appl_startscript,
                 appl_stopscript, bAutoRestart, nStartupTimeout, nShutdownTimeout, xConfservHost, xConfservPort,
                 nRefID});
}

int MSG_RRequestRemoveThirdParty(int serv_handle, int appl_PID, unsigned appl_DBID, const char* appl_name,
                                 const char* xConfservHost, const char* xConfservPort, int nRefID) {
    return Send(serv_handle, kRemoveThirdParty,
                {appl_PID, appl_DBID, appl_name, xConfservHost, xConfservPort, nRefID});
}

int MSG_RRequestAppLiveStatusChanged(int serv_handle, unsigned appID, int app_PID, int appl_type,
                                     int nAppLiveStatus, int nAppRunMode, const char* xAppName,
                                     const char* xConfservHost, const char* xConfservPort, int nRefID) {
    message_t* msg = Make(kAppLiveStatusChanged, {appID, app_PID, appl_type, nAppLiveStatus, nAppRunMode, xAppName,
                                                  xConfservHost, xConfservPort, nRefID});
    // Null parameters and type 0 make this the same as sendMessage.
    return msg ? sendMessageUpgradeSecurity(serv_handle, msg, nullptr, 0) : -1;
}

int MSG_RRequestSuspendApp(int serv_handle, int appl_PID, int nRefID) {
    return Send(serv_handle, kSuspendApp, {appl_PID, nRefID});
}

int MSG_RRequestAppCustomCommand(int serv_handle, int appl_PID, const void* data, int size, int nRefID) {
    // The explicit Val keeps pointer and size together as argument 1, which leaves the reference
    // id at index 2 as the row expects.
    return Send(serv_handle, kAppCustomCommand, {appl_PID, Val(data, size), nRefID});
}

int MSG_RRequestAppCustomInfo(int serv_handle, int appl_PID, const void* data, int size, int nRefID) {
    return Send(serv_handle, kAppCustomInfo, {appl_PID, Val(data, size), nRefID});
}

int MSG_RRequestAppHangupConf(int serv_handle, int appl_PID, XKVList* params, int nRefID) {
    return Send(serv_handle, kAppHangupConf, {appl_PID, params, nRefID});
}

int MSG_RRequestNTPControlConf(int serv_handle, const char* signature, int timeoutSecs, int nRefID) {
    return Send(serv_handle, kNTPControlConf, {signature, timeoutSecs, nRefID});
}

// ---- Decoding ---------------------------------------------------------------------------

void free_REvent_Fields(REvent* event) {
    // Frees what decoding allocated, but not the strings, which belong to the message. The event
    // must have been decoded or zeroed before, since stale pointers would be freed here.
    if (!event)
        return;
    TKVListFree(event->kvErrorParams);
    TKVListFree(event->kvAppParams);
    TKVListFree(event->kvHostParams);
    XKVListFree(event->xkvData);
    free(event->pCustomData);
    // Clearing the pointers and the size lets the function be called twice on one event without
    // freeing anything twice.
    event->kvErrorParams = event->kvAppParams = event->kvHostParams = nullptr;
    event->xkvData = nullptr;
    event->pCustomData = nullptr;
    event->nCustomDataSize = 0;
}

// For callers that do not need to know which attributes came with a wrong type; those are still
// traced and skipped.
int msg_to_REvent(int client_handle, message_t* msg, REvent* event) {
    return TamberDecodeEvent(client_handle, msg, event, nullptr);
}

// Returns -1 only for a null event or message. Attributes with unknown ids or wrong types are
// skipped and the result is still 0. The optional unreadable mask tells a caller which members are
// empty because of a wrong type and not because the peer left them out.
int TamberDecodeEvent(int client_handle, message_t* msg, REvent* event, uint64_t* unreadable) {
    if (unreadable)
        *unreadable = 0;
    if (!event)
        return -1;
    // Clears the event without freeing what it held. An event that is used again needs
    // free_REvent_Fields first, or its old lists and custom data are lost. Zero is also what an
    // absent attribute reads as.
    memset(event, 0, sizeof *event);
    if (!msg)
        return -1;
    event->Event = static_cast<int32_t>(msg->msg_id);
    event->Server = client_handle;
    // Ids that came only with a type their member cannot take: the member
    // reads as absent, although the peer said something there.
    uint64_t refused = 0, taken = 0;
    msg_iter_t it;
    msg_iter_init(msg, &it);
    while (attrib_t* a = msg_iter_next_attrib(&it)) {
        // Must come before the table lookup, because the id comes from the peer and would
        // otherwise index past kAttrSlots.
        if (a->attr_id >= static_cast<uint32_t>(Attr_IDMAX))
            continue;
        const AttrSlot& s = kAttrSlots[a->attr_id];
        if (s.slot == None)
            continue;
        if (!TypeFits(s.slot, a->attr_type)) {
            TamberTrace("TamberLayer: attribute %u of message %d ignored: type %d where %s expected\n", a->attr_id,
                        event->Event, static_cast<int>(a->attr_type), ExpectedName(s.slot));
            refused |= TamberAttrBit(static_cast<int>(a->attr_id));
            continue;
        }
        // Set as soon as the type fits, before the value is unpacked. A list that UnpackXKV then
        // refuses counts as taken and does not appear in unreadable.
        taken |= TamberAttrBit(static_cast<int>(a->attr_id));
        // A repeated id: the later one counts, and what the earlier one owned is freed.
        switch (s.slot) {
        case Word:
            Member<int32_t>(event, s.offset) = a->attr_value._attr_int_value;
            break;
        case Str:
            // Stores the pointer, not a copy. The text is valid only as long as the message, and a
            // repeated id simply replaces the pointer with nothing to free.
            Member<const char*>(event, s.offset) = a->attr_value._attr_string_value;
            break;
        case KV: {
            // A reference to the member itself, so the old list is freed and the new one stored in
            // the same place.
            TKVList*& list = Member<TKVList*>(event, s.offset);
            TKVListFree(list);
            list = msg_get_kvlist_value(a);
            break;
        }
        case XKV:
            XKVListFree(event->xkvData);
            event->xkvData = UnpackXKV(a, event);
            break;
        case Custom: {
            free(event->pCustomData);
            event->pCustomData = nullptr;
            event->nCustomDataSize = 0;
            int len = msg_get_binary_length(a);
            if (len > 0) {
                event->pCustomData = malloc(static_cast<size_t>(len));
                if (event->pCustomData) {
                    memcpy(event->pCustomData, msg_get_binary_value(a), static_cast<size_t>(len));
                    // The size is set only after the copy exists. A failed allocation leaves null
                    // and 0, so a non-zero size always comes with a valid pointer.
                    event->nCustomDataSize = static_cast<uint32_t>(len);
                }
            }
            break;
        }
        default:
            break;
        }
    }
    if (unreadable)
        *unreadable = refused & ~taken;
    return 0;
}

// Unpacks one frame and decodes it. On true the caller owns *msg and must keep it while using the
// event's strings, then delete it and call free_REvent_Fields. On false *msg is null and the event
// is zeroed. Neither msg nor event may be null.
bool TamberDecodeFrame(int fd, const unsigned char* data, int length, message_t** msg, REvent* event,
                       uint64_t* unreadable) {
    if (unreadable)
        *unreadable = 0;
    *msg = data && length > 0 ? msg_unpack(data, length) : nullptr;
    if (!*msg) {
        memset(event, 0, sizeof *event);
        return false;
    }
    // The result can be ignored: the message is known to exist here and the event is required, so
    // the two causes of -1 do not arise.
    TamberDecodeEvent(fd, *msg, event, unreadable);
    return true;
}

// ---- Error texts --------------------------------------------------------------------------

const char* Translate_TamberErrorCode(int errCode) {
    // The position in the array is the error code, so entries cannot be reordered or removed
    // without changing what codes mean. Code 7 gives the "already in progress" text.
    static const char* const texts[] = {
        "Success",
        "Tamber_ERROR_APP_NOT_STARTED",
        "Application was  not stopped within configured timeout",
        "Application not ready for work",
        "Application object allready exist, when VosticServer send request StartApplication to Tamber",
        "Vostic Server is unable to find an object of type",
        "Tamber daemon is not started on host",
        "Requested operation (start/stop) for specified object is already in progress",
        "Operation System error ",
        "Current object status does not allow requested operation",
        "Tamber_ERROR_INTERNAL_ERROR",
        "Vostic is unable to connect client because of  protocol incompatibility",
        "Tamber_VosticERROR_NOT_IMPLEMENTED",
        "Vostic Server is working in BACKUP  backup mode and will be unable to execute any requests from Ulvex",
    };
    // Valid codes run from 0 to 13. A negative code or 14 gets the fallback text, so the result is
    // never null; it is a static string and must not be freed.
    if (errCode >= 0 && errCode < static_cast<int>(sizeof texts / sizeof texts[0]))
        return texts[errCode];
    return "Tamber_UNKNOWN_ERROR";
}
