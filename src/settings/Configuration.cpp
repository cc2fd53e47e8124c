// The configuration store: the table of settings, the setters that normalise,
// the maps and the known-key table.
#include "settings/Configuration.h"

#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "settings/Locks.h"
#include "settings/Logger.h"
#include "settings/NodeList.h"
#include "settings/SettingsSeams.h"
#include "settings/Utilities.h"
#include "settings/Versions.h"
#include "settings/XaqOptions.h"

namespace {

// How set treats a value before storing it: KText is kept as given, KBool is normalised, KDtd is
// checked against the accepted versions, KSelector is also handed to the engine, and KLoadSharing
// first saves the list it replaces.
enum Kind { KText, KBool, KDtd, KSelector, KLoadSharing };

// One row tells set how to handle one setting. A row without a key can be reached by its id only,
// since setByKey passes over it and set has no name to record it under.
struct SettingDef {
    const char* key; // null for the settings without a key
    Kind kind;
    bool emptyStored; // false: an empty text leaves the setting as it was
    bool recorded;    // the setter records the stored value in the parameter map
};

// One row per Configuration::SettingId, in the same order.
const SettingDef kDefs[Configuration::S_COUNT] = {
    {"log_print_level", KText, false, true},
    {"verbose", KText, false, true},
    {nullptr, KBool, false, false}, // the logger's debug switch
    {"log_file_name", KText, true, false},
    {"log_file_size", KText, false, false},
    {"log_file_backup_amount", KText, false, false},
    {"log_print_date", KBool, false, true},
    {"log_print_time", KBool, false, true},
    {"log_print_time_ms", KBool, false, true},
    {"log_print_name", KBool, false, true},
    {"log_print_hb", KBool, false, false},
    {"log_print_recv", KBool, false, true},
    {"log_print_send", KBool, false, true},
    {"log_print_timeouts", KBool, false, true},
    {"log_print_udata", KBool, false, true},
    {"log_print_login_requests", KBool, false, true},
    {"log_print_kswatch", KBool, false, true},
    {"log_print_agent_login", KBool, true, false},
    {"log_print_driver_selector", KSelector, false, true},
    {"log_print_ud_delimiter", KText, true, true},
    {"log_print_statistics", KBool, true, true},
    {nullptr, KText, false, false}, // the logging library's output list
    {"time_recon_zr", KText, false, true},
    {"socket_activity_timer", KText, false, true},
    {"socket_receive_timer", KText, false, true},
    {"reply_wait_timer", KText, false, true},
    {"tambertimer", KText, true, true},
    {"DriverRetryTimeout", KText, true, false},
    {"load_sharing_zerrins", KLoadSharing, true, true},
    {"load_sharing_zerrins_client_ports", KText, true, true},
    // A host list like the ports beside it, so it is kept as text.
    {"load_sharing_zerrins_client_hosts", KText, true, true},
    {"zerrin_mode_hotstandby", KBool, true, true},
    {"using_common_lib", KBool, true, true},
    {"dtd_version", KDtd, false, true},
    {"compat65", KBool, true, true},
    {"LegacyMode", KBool, true, false},
    {"callinfo_all_returns_uuid", KBool, true, true},
    {"callinfo_all_returns_3rdpartydn", KBool, true, true},
    {"getreply_with_location", KBool, true, true},
    {"dial_out_dns", KText, true, true},
    {"cfg-server-response", KBool, true, true},
    {"DriverReadyWorkMode", KText, true, false},
    {"DriverIgnoreReady", KBool, true, false},
    {"tls", KText, true, true},
    {"certificate", KText, true, true},
    {"certificate-key", KText, true, true},
    {"trusted-ca", KText, true, true},
    {nullptr, KText, false, false}, // IVR name
    {nullptr, KText, false, false}, // escaped IVR name
    {nullptr, KText, false, false}, // driver version
    {nullptr, KText, false, false}, // library version
    {nullptr, KText, false, false}, // Zerrin server version
    {nullptr, KText, false, false}, // Zerrin server host
    {nullptr, KText, false, false}, // Zerrin server port
    {nullptr, KText, false, false}, // configuration server host
    {nullptr, KText, false, false}, // configuration server port
    {nullptr, KText, false, false}, // configuration server transport port
    {nullptr, KText, false, false}, // backup configuration server host
    {nullptr, KText, false, false}, // backup configuration server port
    {nullptr, KText, false, false}, // application name
};

// Copied into mKnownKeyList for isKeyKnown and displayKnownKeyTable. setByKey does not consult it,
// so a key added here alone still sets nothing; desc, for one, has no row in kDefs.
const char* const kKnownKeys[] = {"tambertimer",
                                  "certificate",
                                  "certificate-key",
                                  "compat65",
                                  "dial_out_dns",
                                  "dtd_version",
                                  "DriverIgnoreReady",
                                  "zerrin_mode_hotstandby",
                                  "callinfo_all_returns_uuid",
                                  "callinfo_all_returns_3rdpartydn",
                                  "LegacyMode",
                                  "load_sharing_zerrins",
                                  "load_sharing_zerrins_client_ports",
                                  "load_sharing_zerrins_client_hosts",
                                  "log_print_date",
                                  "log_print_agent_login",
                                  "log_print_driver_selector",
                                  "log_print_level",
                                  "log_print_hb",
                                  "log_print_login_requests",
                                  "log_print_kswatch",
                                  "log_print_name",
                                  "log_print_recv",
                                  "log_print_send",
                                  "log_print_statistics",
                                  "log_print_statistics_reset",
                                  "log_print_time",
                                  "log_print_time_ms",
                                  "log_print_timeouts",
                                  "log_print_udata",
                                  "cfg-server-response",
                                  "log_print_statistics",
                                  "log_print_ud_delimiter",
                                  "trusted-ca",
                                  "desc",
                                  "using_common_lib",
                                  "DriverReadyWorkMode",
                                  "reply_wait_timer",
                                  "DriverRetryTimeout",
                                  "getreply_with_location",
                                  "socket_activity_timer",
                                  "socket_receive_timer",
                                  "time_recon_zr",
                                  "tls",
                                  "verbose"};

} // namespace

// Decides whether addParm and addUserParm mask a value in the log. The test looks for a word
// anywhere in the lower-cased key, so "certificate-key" and "DB_Password" both match. A null key
// is taken as empty and matches nothing.
bool Configuration::isSecretKey(const char* key) {
    std::string k(key ? key : "");
    // The cast to unsigned char is needed because tolower is undefined for negative char values
    // other than EOF.
    for (char& c : k)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    for (const char* w : {"password", "passwd", "pwd", "secret", "key"})
        if (k.find(w) != std::string::npos)
            return true;
    return false;
}

// Only the key table is filled here; the settings get their defaults from init, which has to run
// before they are read.
Configuration::Configuration() {
    fillKnownKeyTable();
}

Configuration::~Configuration() {
    clean();
}

// assign replaces the whole list, so filling it again adds no duplicates.
void Configuration::fillKnownKeyTable() {
    mKnownKeyList.assign(std::begin(kKnownKeys), std::end(kKnownKeys));
}

const char* Configuration::keyOf(SettingId id) {
    return (id >= 0 && id < S_COUNT) ? kDefs[id].key : nullptr;
}

// Null means the setting is not set, while an empty string means it was set to an empty text;
// display and validate rely on the difference. The pointer leads into the stored text, so it must
// not be kept across a later change of the same setting.
const char* Configuration::get(SettingId id) const {
    if (id < 0 || id >= S_COUNT || !settings[id].bSet)
        return nullptr;
    return settings[id].text.c_str();
}

// The common last step of set and of the setters for names, versions and ports. It neither checks
// nor records anything: value must not be null, and an empty text is stored as it is.
void Configuration::store(SettingId id, const char* value) {
    settings[id].text.assign(value);
    settings[id].bSet = true;
    if (id == S_USING_COMMON_LIB)
        noteRoad(Utilities::isTrue(value));
}

// Keeps the atomic flag in step with the text of S_USING_COMMON_LIB. store and unset both call it,
// so code that writes that setting in another way must call it too. The relaxed store publishes
// the flag alone and orders no other data.
void Configuration::noteRoad(bool commonLib) {
    bUsingCommonLib.store(commonLib, std::memory_order_relaxed);
    // The library lock's waiters watch it before they sleep on the raw road
    // only (why: settings/LibraryMutex.h).
    LibraryMutex::spinWhileWaiting(!commonLib);
}

// Swapping with a temporary gives the text's memory back, where clear would normally keep the
// capacity. An unset S_USING_COMMON_LIB counts as false, so the flag and the lock's waiting mode
// follow.
void Configuration::unset(SettingId id) {
    std::string().swap(settings[id].text);
    settings[id].bSet = false;
    if (id == S_USING_COMMON_LIB)
        noteRoad(false);
}

// Checks the value, normalises it by kind, stores it and then records it in the parameter map.
// Null always means no change. An empty text depends on the row: for log_print_date it changes
// nothing, for tls it is stored.
void Configuration::set(SettingId id, const char* value) {
    if (!value || id < 0 || id >= S_COUNT)
        return;
    const SettingDef& d = kDefs[id];
    // This has to come before the general test for empty texts. The selector's row has emptyStored
    // false, so that test would return with the engine's mask still in place.
    if (d.kind == KSelector && !*value) {
        // The mask goes back to 0; the stored text stays and is recorded again.
        apiEngineSeam().setBitXaq("0");
        if (settings[id].bSet)
            addParm(d.key, settings[id].text.c_str());
        return;
    }
    if (!*value && !d.emptyStored)
        return;
    // A case may point value at another text or return without storing. What is left in value
    // afterwards goes both to the setting and to the parameter map, so the two agree.
    switch (d.kind) {
    case KBool:
        value = Utilities::getTrueFalseToLower(value);
        break;
    case KDtd:
        // Only the first three characters count: "4.0" and "4.0.1" pass, while "5.0" returns here
        // and the version stored before stays in force.
        if (strncmp(value, "2.0", 3) != 0 && strncmp(value, "3.0", 3) != 0 && strncmp(value, "4.0", 3) != 0)
            return;
        break;
    case KSelector:
        apiEngineSeam().setBitXaq(value);
        break;
    case KLoadSharing:
        // Saved before store overwrites it, and one step deep only. After init the current list is
        // the empty default, so the first real list makes that empty text the former one; a second
        // list makes the first one the former.
        if (settings[id].bSet)
            pLoadSharingZerrinsFormer = settings[id];
        break;
    case KText:
        break;
    }
    store(id, value);
    if (d.recorded && d.key)
        addParm(d.key, value);
}

// The result tells whether the key was recognised, not whether the value was taken: "dtd_version"
// with "5.0" returns true and changes nothing. Keys are compared whole and with case.
bool Configuration::setByKey(const char* key, const char* value) {
    if (!key)
        return false;
    for (int i = 0; i < S_COUNT; ++i)
        if (kDefs[i].key && strcmp(kDefs[i].key, key) == 0) {
            // The log file name needs its own setter, because the directory for names sent by a
            // server is derived along with it.
            if (i == S_LOG_FILE_NAME)
                setLogFileName(value);
            else
                set(static_cast<SettingId>(i), value);
            return true;
        }
    // An action and not a stored setting, so it has no row in kDefs and is matched by hand.
    if (strcmp(key, "log_print_statistics_reset") == 0) {
        setLogPrintStatisticsReset(value);
        return true;
    }
    return false;
}

// Stores a locally chosen log file name and remembers its directory in sLocalLogDir, which
// setPushedLogFileName later puts before the names a server sends. A null leaves both as they
// were.
void Configuration::setLogFileName(const char* v) {
    if (!v)
        return;
    set(S_LOG_FILE_NAME, v);
    XaqOptions opts(v);
    // Cleared first, so a value without a file, or a file without a slash, leaves no directory
    // from an earlier name behind. With the file name "/var/log/k.log" the directory becomes
    // "/var/log/", slash included.
    sLocalLogDir.clear();
    if (const char* f = opts.getFileName()) {
        std::string_view name(f);
        size_t slash = name.rfind('/');
        if (slash != std::string_view::npos)
            sLocalLogDir.assign(name.substr(0, slash + 1));
    }
}

// Rebuilds the comma-separated list item by item, putting the local directory before each file and
// passing other items through. With "/var/log/" as directory, and k.log the only item taken as a
// file, "con, k.log" becomes "con, /var/log/k.log". It stores through set and not setLogFileName,
// so sLocalLogDir keeps following the local setting alone.
void Configuration::setPushedLogFileName(const char* value) {
    if (!value)
        return;
    // A server may name only a bare file, which goes beside the local log.
    std::string result;
    std::string_view all(value);
    size_t pos = 0;
    bool first = true;
    // With pos equal to the size there is one more, empty item, so a trailing comma survives: "a,"
    // gives "a" and "". After the last item pos is one past the size and the loop ends. An empty
    // value skips the loop and is stored as empty.
    while (!all.empty() && pos <= all.size()) {
        size_t end = all.find(',', pos);
        if (end == std::string_view::npos)
            end = all.size();
        std::string item(all.substr(pos, end - pos));
        std::string lead;
        // Leading spaces are split off so that the directory lands directly before the name and
        // not before the spaces. An item of spaces only ends up wholly in lead, with an empty
        // body.
        size_t b = item.find_first_not_of(' ');
        if (b == std::string::npos)
            b = item.size();
        lead = item.substr(0, b);
        std::string body = item.substr(b);
        XaqOptions one(body.c_str());
        if (one.isFile()) {
            // One refused item drops the whole value, and the log file name in force stays. The
            // test covers the item's full text, so two dots in a row are refused anywhere in it,
            // as in "a..b".
            if (body.find('/') != std::string::npos || body.find("..") != std::string::npos) {
                logr.logfLocked(
                    ksNO_PORT, 0, "Configuration::setConfig()", trace,
                    "log_file_name <%s> sent by the Zerrin server is ignored: only a bare file name is "
                    "accepted",
                    value);
                return;
            }
            body = sLocalLogDir + body;
        }
        if (!first)
            result.push_back(',');
        first = false;
        result += lead;
        result += body;
        pos = end + 1;
    }
    set(S_LOG_FILE_NAME, result.c_str());
}

// The first call only clears the flag; the statistics are reset from the second call on. The value
// plays no part, and init does not set the flag again.
void Configuration::setLogPrintStatisticsReset(const char*) {
    if (isFirstTimeReset) {
        isFirstTimeReset = false;
        return;
    }
    tablesSeam().resetStatistics();
}

// Goes back to the load-sharing list that the last set replaced. The saved copy is used up, so a
// second call returns false until another list has been set.
bool Configuration::getFormerLoadSharingZerrin() {
    if (!pLoadSharingZerrinsFormer.bSet)
        return false;
    // Written directly, since set would save the list being left as the former one and two calls
    // would swap the lists back and forth. The parameter map therefore has to be updated by hand
    // below.
    settings[S_LOAD_SHARING_ZERRINS] = pLoadSharingZerrinsFormer;
    pLoadSharingZerrinsFormer = Setting{};
    addParm(kDefs[S_LOAD_SHARING_ZERRINS].key, settings[S_LOAD_SHARING_ZERRINS].text.c_str());
    return true;
}

// The plain and the escaped name are stored together so that they always stem from the same text.
// An empty name is refused and leaves both as they were.
void Configuration::setIVRName(const char* v) {
    if (!v || !*v)
        return;
    store(S_IVR_NAME, v);
    store(S_IVR_NAME_ESC, util.setEscapeChars(v, false));
}

// Keeps the last piece of the banner that has none of the characters in kSplit. Each of those
// characters separates by itself, in any order: "Zerrin Server: 8.1.0" gives the pieces "S", "v"
// and "8.1.0", and the last one is stored.
void Configuration::setZerrinVersion(const char* banner) {
    if (!banner)
        return;
    static const char kSplit[] = " Zerrin:";
    std::string_view b(banner);
    std::string_view last;
    size_t pos = 0;
    while (pos < b.size()) {
        size_t start = b.find_first_not_of(kSplit, pos);
        if (start == std::string_view::npos)
            break;
        size_t end = b.find_first_of(kSplit, start);
        if (end == std::string_view::npos)
            end = b.size();
        last = b.substr(start, end - start);
        pos = end;
    }
    // A banner made of separators only, or an empty one, leaves the version stored before. The
    // copy into a string is needed because a view has no terminating null at its end, and store
    // takes a C string.
    if (!last.empty())
        store(S_ZERRIN_VERSION, std::string(last).c_str());
}

void Configuration::setZerrinPort(unsigned long port) {
    store(S_ZERRIN_PRIMARY_PORT, std::to_string(port).c_str());
}

void Configuration::setCfgMgrPort(unsigned long port) {
    store(S_CFG_MGR_PORT, std::to_string(port).c_str());
}

// Zero means that no client-side port is fixed, so the setting is unset and get returns null. The
// other port setters store "0" as text.
void Configuration::setCfgMgrTransportPort(unsigned long port) {
    if (port == 0)
        unset(S_CFG_MGR_PORT_TR);
    else
        store(S_CFG_MGR_PORT_TR, std::to_string(port).c_str());
}

void Configuration::setCfgMgrBUPort(unsigned long port) {
    store(S_CFG_MGR_BU_PORT, std::to_string(port).c_str());
}

void Configuration::setOriginalTimeout(uint32_t ms) {
    ulOriginalTimeout = ms;
    logr.logfLocked(ksNO_PORT, 0, "Configuration::setOriginalTimeout()", flow,
                    "timeout value = %u configured for Kestova Version %s", ms, kKestovaVersion);
}

// A later value for the same key replaces the earlier one. Only the log line is masked for secret
// keys; the map keeps the real text, which getParm returns.
void Configuration::addParm(const char* key, const char* value) {
    if (!key || !value)
        return;
    mCfgList[key] = value;
    logr.logfLocked(ksNO_PORT, 0, "Configuration::addParm()", debug,
                    "Added new configuration parameter, key = <%s>, value = <%s>", key,
                    isSecretKey(key) ? "********" : value);
}

// The user list is a separate map: the same key may stand in both lists with different values, and
// neither affects the settings table.
void Configuration::addUserParm(const char* key, const char* value) {
    if (!key || !value)
        return;
    mCfgUserList[key] = value;
    logr.logfLocked(ksNO_PORT, 0, "Configuration::addUserParm()", debug,
                    "Added new user configuration parameter, key = <%s>, value = <%s>", key,
                    isSecretKey(key) ? "********" : value);
}

// The pointer leads into the map's own string, so it is good only until the key is given a new
// value or deleted. Null means the key is absent; a key recorded with an empty text gives an empty
// string.
const char* Configuration::getParm(const char* key) const {
    if (!key)
        return nullptr;
    auto it = mCfgList.find(key);
    return it == mCfgList.end() ? nullptr : it->second.c_str();
}

const char* Configuration::getUserParm(const char* key) const {
    if (!key)
        return nullptr;
    auto it = mCfgUserList.find(key);
    return it == mCfgUserList.end() ? nullptr : it->second.c_str();
}

// Removes the record only. The setting of the same name keeps its value, and get still returns it.
void Configuration::delParm(const char* key) {
    if (key)
        mCfgList.erase(key);
}

void Configuration::delUserParm(const char* key) {
    if (key)
        mCfgUserList.erase(key);
}

bool Configuration::isKeyKnown(const char* key) const {
    if (!key)
        return false;
    size_t n = strlen(key);
    for (const std::string& k : mKnownKeyList)
        if (strncmp(k.c_str(), key, n) == 0)
            return true;
    return false;
}

// The lock is held over the whole table, so no other holder of csLogger can put a line between the
// rows.
void Configuration::displayKnownKeyTable() {
    std::lock_guard<std::mutex> lock(csLogger);
    const char* caller = "Configuration::displayKnownKeyTable()";
    logr.logf(ksNO_PORT, 0, caller, debug, "Displaying Known key list table of size %d",
              static_cast<int>(mKnownKeyList.size()));
    for (const std::string& k : mKnownKeyList)
        logr.logf(ksNO_PORT, 0, caller, debug, "Known key <%s>", k.c_str());
}

// Frees the texts and both buffers, which ends the use of pointers handed out by get, display and
// getLogHeader. The parameter maps and the known-key list stay.
void Configuration::clean() {
    for (Setting& s : settings) {
        std::string().swap(s.text);
        s.bSet = false;
    }
    pLoadSharingZerrinsFormer = Setting{};
    std::string().swap(pMsgBuffer);
    std::string().swap(pLogHeader);
}

// ---- Sources: defaults, the settings file, login options ----

namespace {

// A setting without an entry here, such as dial_out_dns, stays unset after init until some source
// supplies it, and get returns null for it meanwhile.
struct DefaultValue {
    Configuration::SettingId id;
    const char* value;
};

// The defaults in the order init applies them.
const DefaultValue kDefaults[] = {
    {Configuration::S_LOG_FILE_NAME, "con"},
    {Configuration::S_VERBOSE, "all"},
    {Configuration::S_LOG_PRINT_LEVEL, "xml"},
    {Configuration::S_LOG_DEBUG, "no"},
    {Configuration::S_LOG_FILE_BACKUP_AMOUNT, "off"},
    {Configuration::S_LOG_FILE_SIZE, "off"},
    {Configuration::S_LOG_PRINT_DATE, "yes"},
    {Configuration::S_LOG_PRINT_HB, "no"},
    {Configuration::S_LOG_PRINT_NAME, "yes"},
    {Configuration::S_LOG_PRINT_RECV, "yes"},
    {Configuration::S_LOG_PRINT_SEND, "yes"},
    {Configuration::S_LOG_PRINT_TIME, "yes"},
    {Configuration::S_LOG_PRINT_TIME_MS, "yes"},
    {Configuration::S_LOG_PRINT_TIMEOUTS, "no"},
    {Configuration::S_LOG_PRINT_UDATA, "no"},
    {Configuration::S_LOG_PRINT_LOGIN_REQ, "yes"},
    {Configuration::S_LOG_PRINT_KSWATCH, "no"},
    {Configuration::S_LOG_PRINT_DRIVER_SELECTOR, "0"},
    {Configuration::S_LOG_PRINT_UD_DELIMITER, "|"},
    {Configuration::S_SOCKET_RECEIVE_TIMER, "10"},
    {Configuration::S_REPLY_WAIT_TIMER, "10"},
    {Configuration::S_TIME_RECON_ZR, kTimeReconZrDefault},
    {Configuration::S_SOCKET_ACTIVITY_TIMER, "20000"},
    {Configuration::S_TLS, "0"},
    {Configuration::S_CERTIFICATE, ""},
    {Configuration::S_CERTIFICATE_KEY, ""},
    {Configuration::S_TRUSTED_CA, ""},
    {Configuration::S_LOAD_SHARING_ZERRINS, ""},
    {Configuration::S_ZERRIN_MODE_HA, "false"},
    {Configuration::S_RETRY_TIMEOUT, "30"},
    {Configuration::S_COMPAT65, "no"},
    {Configuration::S_DTD_VERSION, "4.0"},
    {Configuration::S_LEGACY_MODE, "true"},
    {Configuration::S_CALLINFO_ALL_RETURNS_UUID, "false"},
    {Configuration::S_CALLINFO_ALL_RETURNS_3RDPARTYDN, "false"},
    {Configuration::S_READY_WORK_MODE, "ManualIn"},
    {Configuration::S_IGNORE_READY, "false"},
    {Configuration::S_TAMBER_TIMER, "120000"},
    {Configuration::S_LOG_PRINT_AGENT_LOGIN, "no"},
    {Configuration::S_USING_COMMON_LIB, "true"},
    {Configuration::S_LOG_PRINT_STATISTICS, "false"},
    {Configuration::S_CFG_SERVER_RESPONSE, "false"},
};

// Says which source may supply a setting: fromIni the local settings file, fromLogin the options
// received at login. A key without a row, such as verbose, is ignored in both, and a row with one
// flag is ignored in the other source.
struct SourceRow {
    Configuration::SettingId id;
    bool fromIni;
    bool fromLogin;
};

// The keys setConfig applies, in order. LegacyMode marks where the values
// forced in direct mode are applied.
const SourceRow kSources[] = {
    {Configuration::S_LOAD_SHARING_ZERRINS, false, true},
    {Configuration::S_CLIENT_SIDE_PORTS, false, true},
    {Configuration::S_COMPAT65, false, true},
    {Configuration::S_LOG_PRINT_LEVEL, true, true},
    {Configuration::S_LOG_FILE_NAME, true, true},
    {Configuration::S_TAMBER_TIMER, true, false},
    {Configuration::S_LOG_FILE_BACKUP_AMOUNT, false, true},
    {Configuration::S_LOG_FILE_SIZE, false, true},
    {Configuration::S_LOG_PRINT_DATE, false, true},
    {Configuration::S_LOG_PRINT_HB, false, true},
    {Configuration::S_LOG_PRINT_NAME, false, true},
    {Configuration::S_LOG_PRINT_RECV, false, true},
    {Configuration::S_LOG_PRINT_SEND, false, true},
    {Configuration::S_LOG_PRINT_TIME, false, true},
    {Configuration::S_LOG_PRINT_TIME_MS, false, true},
    {Configuration::S_LOG_PRINT_TIMEOUTS, false, true},
    {Configuration::S_LOG_PRINT_UDATA, false, true},
    {Configuration::S_LOG_PRINT_AGENT_LOGIN, false, true},
    {Configuration::S_LOG_PRINT_LOGIN_REQ, false, true},
    {Configuration::S_LOG_PRINT_KSWATCH, false, true},
    {Configuration::S_LOG_PRINT_DRIVER_SELECTOR, false, true},
    {Configuration::S_TIME_RECON_ZR, true, true},
    {Configuration::S_SOCKET_ACTIVITY_TIMER, false, true},
    {Configuration::S_USING_COMMON_LIB, true, false},
    // TLS to the Zerrin servers in direct mode: local settings only (a server
    // cannot decide, in clear, whether the link to it is protected).
    {Configuration::S_TLS, true, false},
    {Configuration::S_CERTIFICATE, true, false},
    {Configuration::S_CERTIFICATE_KEY, true, false},
    {Configuration::S_TRUSTED_CA, true, false},
    // The pair of servers named at login works as a hot-standby pair.
    {Configuration::S_ZERRIN_MODE_HA, true, false},
    {Configuration::S_LOG_PRINT_STATISTICS, false, true},
    {Configuration::S_DTD_VERSION, true, false},
    {Configuration::S_LOG_PRINT_UD_DELIMITER, true, false},
    {Configuration::S_CFG_SERVER_RESPONSE, true, false},
    {Configuration::S_LEGACY_MODE, false, false},
    {Configuration::S_CALLINFO_ALL_RETURNS_UUID, false, true},
};

// Loops because a line may end in both a carriage return and a line feed. Spaces before them are
// kept.
void stripLineEnd(std::string& s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
}

} // namespace

// Brings the whole table back to a known state: everything unset, then the defaults, then the
// settings file on top, so that a value in the file wins over its default.
int Configuration::init() {
    for (int i = 0; i < S_COUNT; ++i)
        unset(static_cast<SettingId>(i));
    // Dropped after the unset loop and before the defaults, so a list from an earlier run cannot
    // be brought back by getFormerLoadSharingZerrin.
    pLoadSharingZerrinsFormer = Setting{};
    bCfgMgrModified = bCfgMgrBUModified = bSecuritySet = false;
    // Has to be cleared before getIniFile: setConfig looks at the level, and at 0 it leaves out
    // the values that are forced in direct mode. The flag for the file's choice of road is cleared
    // below for the same reason, since setConfig fills it.
    iConnectionLevel = 0;
    bIniUsingCommonLib = bDirectModeCommonLib = false;
    // The defaults take the same path as other values, so they are normalised and recorded in the
    // parameter map too. The log file name goes through its own setter, which also replaces the
    // remembered directory.
    for (const DefaultValue& d : kDefaults) {
        if (d.id == S_LOG_FILE_NAME)
            setLogFileName(d.value);
        else
            set(d.id, d.value);
    }
    getIniFile();
    return 0;
}

// Gives "tls" and "1" for "tls=1;note", and "a" and "b" for "==a=;b;c". Returns false for a
// comment, for a line without "=" and for one without a key. Spaces are not trimmed: "tls = 1"
// gives the key "tls " with a trailing space, which matches no setting.
bool Configuration::splitIniLine(const char* line, std::string& key, std::string& value) {
    // Split as a string tokeniser does: the key is the first run without "="
    // (leading "=" skipped), the value the next run without ";" after the "="
    // that ended the key (leading ";" skipped).
    if (!line || line[0] == '#' || !strchr(line, '='))
        return false;
    const char* p = line;
    while (*p == '=')
        ++p;
    if (!*p)
        return false;
    const char* k = p;
    while (*p && *p != '=')
        ++p;
    key.assign(k, static_cast<size_t>(p - k));
    value.clear();
    // Reached when the only "=" stood at the start. "=abc" gives the key "abc" with an empty
    // value, while a lone "=" with its line end strips down to nothing and is refused.
    if (!*p) {
        stripLineEnd(key);
        return !key.empty();
    }
    ++p;
    while (*p == ';')
        ++p;
    const char* v = p;
    while (*p && *p != ';')
        ++p;
    value.assign(v, static_cast<size_t>(p - v));
    // A value without ";" would keep the line end it was read with.
    if (!*p)
        stripLineEnd(value);
    return true;
}

// Puts the settings of an open file into nodeList without applying them; setConfig does that
// afterwards. Returns the number of lines that gave a key, and leaves closing the file to the
// caller.
int Configuration::readIniFile(FILE* f) {
    int settingLines = 0;
    bool seen = false;
    char line[1000];
    std::string key, value;
    // At most 999 characters at a time: the rest of a longer line is read as
    // the next line.
    while (fgets(line, sizeof line, f)) {
        // Comment lines are passed over before seen is set, so a file with nothing but comments is
        // reported as having no default values. A blank line does count as seen, though it gives
        // no setting.
        if (line[0] == '#')
            continue;
        seen = true;
        printf("\t%s\n", line);
        if (splitIniLine(line, key, value)) {
            nodeList.addNode(key.c_str(), "", value.c_str());
            ++settingLines;
        }
    }
    if (!seen)
        printf("Kestova found no default values in the \"kestova.ini\" file\n");
    return settingLines;
}

// Looks for the file in the working directory of the process. Without one it returns before
// setConfig, and the defaults set by init stand.
void Configuration::getIniFile() {
    char dir[1000];
    // On failure, for example a path longer than the buffer, the text is made empty so that the
    // uses below have a valid string.
    if (!getcwd(dir, sizeof dir))
        dir[0] = '\0';
    pCWDir = dir;
    printf("Kestova current working directory is %s\n", dir);
    FILE* f = fopen("kestova.ini", "r");
    if (!f) {
        printf("Kestova did not find the \"kestova.ini\" file, programmed defaults will be used\n");
        return;
    }
    printf("Kestova found the \"kestova.ini\" file, the following defaults will be used\n");
    readIniFile(f);
    printf("Kestova completed processing of the \"kestova.ini\" file\n");
    fclose(f);
    // Applies what readIniFile collected and empties nodeList again, so it must come after the
    // reading.
    setConfig(true);
}

// Moves values from nodeList into the settings, in the order of kSources and not in the order
// received. Each goes through its setter, so empty and refused values are treated as they are
// elsewhere. The caller fills nodeList first; it is empty on return.
void Configuration::setConfig(bool bIniFile) {
    for (const SourceRow& row : kSources) {
        if (row.id == S_LEGACY_MODE) {
            // Because the row for using_common_lib comes earlier in kSources, the value forced
            // here wins over the one in the settings file. At other levels nothing is forced.
            if (iConnectionLevel == 65) {
                setLegacyMode("true");
                // Direct mode keeps the road its open chose.
                setUsingCommonLib(bDirectModeCommonLib ? "true" : "false");
            }
            continue;
        }
        if (!(bIniFile ? row.fromIni : row.fromLogin))
            continue;
        const char* v = nodeList.getNodeValue(keyOf(row.id));
        // An absent name is treated differently by source. From the local file it is a null, which
        // setLogFileName ignores. From a login it is turned into an empty text, which replaces the
        // name stored before.
        if (row.id == S_LOG_FILE_NAME) {
            if (bIniFile)
                setLogFileName(v);
            else
                setPushedLogFileName(v ? v : "");
            continue;
        }
        // The file's choice is kept in a flag of its own, because the setting itself may be
        // overwritten by the forced value in direct mode.
        if (v && bIniFile && row.id == S_USING_COMMON_LIB)
            bIniUsingCommonLib = Utilities::isTrue(v);
        if (v)
            set(row.id, v);
    }
    // Called for more than its text, which is not used here: displayBody also replaces values that
    // are out of range, so the login options are in their final form after this.
    if (!bIniFile)
        display();
    // Keeps the values of this source from being applied again with the next one.
    nodeList.reset();
}

// ---- Display, validation and log header ----

void Configuration::appendLine(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // vsnprintf uses up the argument list, so the second pass for a long line needs a copy taken
    // beforehand.
    va_list again;
    va_copy(again, ap);
    char line[1000];
    // n is the full length without the terminating null, even when the output was cut. 999
    // characters just fit; from 1000 on the line is formatted again. A line of 1500 gets a buffer
    // of 1501, of which 1500 are appended. A negative n is an error and adds nothing.
    int n = vsnprintf(line, sizeof line, fmt, ap);
    if (n >= static_cast<int>(sizeof line)) {
        // A long list (load_sharing_zerrins, say) is shown whole.
        std::string big(static_cast<size_t>(n) + 1, '\0');
        vsnprintf(big.data(), big.size(), fmt, again);
        pMsgBuffer.append(big.data(), static_cast<size_t>(n));
    } else if (n > 0) {
        pMsgBuffer.append(line, static_cast<size_t>(n));
    }
    va_end(again);
    va_end(ap);
}

namespace {

// Stands in for unset settings, since neither strcmp nor the %s format may be given a null.
const char* orEmpty(const char* s) {
    return s ? s : "";
}

// Tells a number from other text, and n is written only on success. A number too large for the
// type becomes the largest value, so it still passes a check against a minimum.
bool numericValue(const char* s, unsigned long long& n) {
    if (!Utilities::isNumeric(s))
        return false;
    n = strtoull(s, nullptr, 10);
    return true;
}

} // namespace

// Writes the settings into pMsgBuffer and, on the way, replaces unusable values through their
// setters. A replaced value is shown as it was, with a note, and later reads see the new one.
// Which lines appear, and which of the checks run, depends on the connection level.
void Configuration::displayBody() {
    const bool l65 = iConnectionLevel == 65;
    const bool l70 = iConnectionLevel == 70;
    auto v = [this](SettingId id) { return orEmpty(get(id)); };
    // After a switch of configuration server a port of "0" is shown as four blanks. Without a
    // switch the "0" itself is shown.
    auto portShown = [&](SettingId id, bool modified) {
        const char* p = v(id);
        return (modified && strcmp(p, "0") == 0) ? "    " : p;
    };
    unsigned long long n = 0;

    pMsgBuffer.assign("Configuration definitions:\n");
    appendLine("\tIVR Name.......................... = %s\n", v(S_IVR_NAME));
    if (l70) {
        const char* sw = " \tCfgSrv Switched ";
        appendLine("\tActive Cfg Mgr Host............... = %s%s\n", v(S_CFG_MGR_HOST),
                   bCfgMgrModified ? sw : "");
        appendLine("\tActive Cfg Mgr Port............... = %s%s\n",
                   portShown(S_CFG_MGR_PORT, bCfgMgrModified), bCfgMgrModified ? sw : "");
        appendLine("\tActive Cfg Mgr client side port... = %s%s\n",
                   portShown(S_CFG_MGR_PORT_TR, bCfgMgrModified), bCfgMgrModified ? sw : "");
        appendLine("\tOther Cfg Mgr host................ = %s%s\n", v(S_CFG_MGR_BU_HOST),
                   bCfgMgrBUModified ? sw : "");
        appendLine("\tOther Cfg Mgr port................ = %s%s\n",
                   portShown(S_CFG_MGR_BU_PORT, bCfgMgrBUModified), bCfgMgrBUModified ? sw : "");
        appendLine("\tApp Name.......................... = %s\n", v(S_APP_NAME));
    }
    if (l65) {
        appendLine("\tZerrin Host Name................ = %s\n", v(S_ZERRIN_PRIMARY_HOST));
        appendLine("\tZerrin Port..................... = %s\n", v(S_ZERRIN_PRIMARY_PORT));
        if (get(S_ZERRIN_VERSION))
            appendLine("\tZerrin Version.................. = %s\n", v(S_ZERRIN_VERSION));
    }
    if (l70 && get(S_DIAL_OUT_DNS))
        appendLine("\tdial_out_dns...................... = %s\n", v(S_DIAL_OUT_DNS));
    // Some settings are shown only when they depart from the usual: compat65 and
    // getreply_with_location when true, using_common_lib when it is set and not true.
    if (Utilities::isTrue(get(S_COMPAT65)))
        appendLine("\tcompat65.......................... = %s\n", v(S_COMPAT65));
    if (Utilities::isTrue(get(S_VORL)))
        appendLine("\tgetreply_with_location............ = %s\n", v(S_VORL));
    if (get(S_USING_COMMON_LIB) && !Utilities::isTrue(get(S_USING_COMMON_LIB)))
        appendLine("\tusingCommonLib.................... = %s\n", v(S_USING_COMMON_LIB));
    appendLine("\tload_sharing_zerrins............. = %s\n", v(S_LOAD_SHARING_ZERRINS));
    if (l70) {
        appendLine("\tload_sharing_zerrins_client_ports = %s\n", v(S_CLIENT_SIDE_PORTS));
        appendLine("\tload_sharing_zerrins_client_hosts = %s\n", v(S_CLIENT_SIDE_HOSTS));
    }
    appendLine("\tzerrin_mode_hotstandby........... = %s\n", v(S_ZERRIN_MODE_HA));
    appendLine("\tcallinfo_all_returns_uuid......... = %s\n", v(S_CALLINFO_ALL_RETURNS_UUID));
    appendLine("\tcallinfo_all_returns_3rdpartydn... = %s\n", v(S_CALLINFO_ALL_RETURNS_3RDPARTYDN));
    appendLine("\tDTD version....................... = %s\n", v(S_DTD_VERSION));
    appendLine("\tlog_print_date.................... = %s\n", v(S_LOG_PRINT_DATE));
    appendLine("\tlog_print_hb...................... = %s\n", v(S_LOG_PRINT_HB));
    appendLine("\tlog_print_name.................... = %s\n", v(S_LOG_PRINT_NAME));
    appendLine("\tlog_print_recv.................... = %s\n", v(S_LOG_PRINT_RECV));
    appendLine("\tlog_print_send.................... = %s\n", v(S_LOG_PRINT_SEND));
    appendLine("\tlog_print_time.................... = %s\n", v(S_LOG_PRINT_TIME));
    appendLine("\tlog_print_time_ms................. = %s\n", v(S_LOG_PRINT_TIME_MS));
    appendLine("\tlog_print_timeouts................ = %s\n", v(S_LOG_PRINT_TIMEOUTS));
    appendLine("\tlog_print_udata................... = %s\n", v(S_LOG_PRINT_UDATA));
    appendLine("\tlog_print_agent_login............. = %s\n", v(S_LOG_PRINT_AGENT_LOGIN));
    appendLine("\tlog_print_login_requests.......... = %s\n", v(S_LOG_PRINT_LOGIN_REQ));
    // An unset selector reads as "" here, which also differs from "0", so the null test below is
    // needed; it is then shown as an empty value. A text such as "abc" is replaced by "0", while a
    // number is left alone.
    if (strcmp(v(S_LOG_PRINT_DRIVER_SELECTOR), "0") != 0) {
        const char* sel = get(S_LOG_PRINT_DRIVER_SELECTOR);
        if (sel && !Utilities::isNumeric(sel)) {
            std::string old(sel);
            appendLine("\tlog_print_driver_selector......... = %s, OVERRIDDEN - set to default = %s\n",
                       old.c_str(), "0");
            setLogPrintDriverSelector("0");
        } else {
            appendLine("\tlog_print_driver_selector......... = %s\n", v(S_LOG_PRINT_DRIVER_SELECTOR));
        }
    }
    if (strcmp(v(S_LOG_PRINT_UD_DELIMITER), "|") != 0)
        appendLine("\tlog_print_ud_delimiter............ = %s\n", v(S_LOG_PRINT_UD_DELIMITER));
    if (l65)
        appendLine("\tlog_file_name..................... = %s\n", v(S_LOG_FILE_NAME));
    appendLine("\tlog_print_level................... = %s\n", v(S_LOG_PRINT_LEVEL));
    if (Utilities::isTrue(get(S_LOG_PRINT_STATISTICS)))
        appendLine("\tlog_print_statistics.............. = %s\n", v(S_LOG_PRINT_STATISTICS));
    if (l70) {
        appendLine("\tverbose........................... = %s\n", v(S_VERBOSE));
        appendLine("\tall............................... = %s\n", v(S_ALL));
    }

    // Repairs: the old value is copied first, since the setter may reuse it.
    std::string old;
    if (const char* t = get(S_TIME_RECON_ZR)) {
        old = t;
        // The value is tested twice to tell a number that is too small from a text that is no
        // number. "1000" stays, "500" is raised to the minimum of 1000, and "abc" gets the
        // default.
        if (numericValue(t, n) && n >= 1000) {
            appendLine("\ttime_recon_zr..................... = %s\n", t);
        } else if (numericValue(t, n)) {
            appendLine("\ttime_recon_zr..................... = %s, OVERRIDDEN - set to minimum of 1000\n",
                       old.c_str());
            setTimeReconZr("1000");
        } else {
            appendLine("\ttime_recon_zr..................... = %s, OVERRIDDEN - set to default = %s\n",
                       old.c_str(), kTimeReconZrDefault);
            setTimeReconZr(kTimeReconZrDefault);
        }
    } else {
        appendLine("\ttime_recon_zr..................... = %s\n", "");
    }
    if (const char* t = get(S_SOCKET_ACTIVITY_TIMER)) {
        old = t;
        // Only 1 to 999 is raised to 1000. Zero is outside that range and stays as it is, unlike
        // in time_recon_zr, where it is raised too.
        if (numericValue(t, n) && n >= 1 && n <= 999) {
            appendLine("\tsocket_activity_timer............. = %s, OVERRIDDEN - set to minimum of 1000\n",
                       old.c_str());
            setSocketActivityTime("1000");
        } else if (numericValue(t, n)) {
            appendLine("\tsocket_activity_timer............. = %s\n", t);
        } else {
            appendLine("\tsocket_activity_timer............. = %s, OVERRIDDEN - set to default = %s\n",
                       old.c_str(), "20000");
            setSocketActivityTime("20000");
        }
    } else {
        appendLine("\tsocket_activity_timer............. = %s\n", "");
    }
    if (l70) {
        if (const char* t = get(S_TLS)) {
            old = t;
            // Only 0 and 1 are accepted; "2" and "yes" both become "0". This check runs at level
            // 70 only.
            if (numericValue(t, n) && n <= 1) {
                appendLine("\ttls............................... = %s\n", t);
            } else if (numericValue(t, n)) {
                appendLine("\ttls............................... = %s, OVERRIDDEN - set to default\n",
                           old.c_str());
                setTls("0");
            } else {
                appendLine("\ttls............................... = %s, OVERRIDDEN - set to default = %s\n",
                           old.c_str(), "0");
                setTls("0");
            }
        } else {
            appendLine("\ttls............................... = %s\n", "");
        }
        // Reads the setting again and does not use t, so it sees a value replaced just above. The
        // certificate settings are shown only while TLS is on.
        if (strcmp(v(S_TLS), "1") == 0) {
            appendLine("\tcertificate....................... = %s\n", v(S_CERTIFICATE));
            appendLine("\tcertificate-key................... = %s\n", v(S_CERTIFICATE_KEY));
            appendLine("\ttrusted-ca........................ = %s\n", v(S_TRUSTED_CA));
        }
    }
    appendLine("\tLegacyMode........................ = %s\n", v(S_LEGACY_MODE));
    // The driver settings are looked at only when LegacyMode is not true. With the default of
    // "true" they are neither shown nor checked, so an unusable value can still be stored then.
    if (!Utilities::isTrue(get(S_LEGACY_MODE))) {
        appendLine("\tDriverIgnoreReady................. = %s\n", v(S_IGNORE_READY));
        if (const char* t = get(S_READY_WORK_MODE)) {
            // Exactly these three spellings are accepted, case included; "manualin" is replaced by
            // "ManualIn".
            if (strcmp(t, "ManualIn") == 0 || strcmp(t, "AutoIn") == 0 || strcmp(t, "Unknown") == 0) {
                appendLine("\tDriverReadyWorkMode............... = %s\n", t);
            } else {
                old = t;
                appendLine("\tDriverReadyWorkMode............... = %s, OVERRIDDEN - set to default = %s\n",
                           old.c_str(), "ManualIn");
                setReadyWorkMode("ManualIn");
            }
        } else {
            appendLine("\tDriverReadyWorkMode............... = %s\n", "");
        }
        if (const char* t = get(S_RETRY_TIMEOUT)) {
            old = t;
            // Zero is a number but too small, so it becomes "1", while a text such as "abc"
            // becomes "60".
            if (numericValue(t, n) && n > 0) {
                appendLine("\tDriverRetryTimeout................ = %s\n", t);
            } else if (numericValue(t, n)) {
                appendLine(
                    "\tDriverRetryTimeout................ = %s, OVERRIDDEN - set to minimum of 1 second\n",
                    old.c_str());
                setRetryTimeout("1");
            } else {
                appendLine("\tDriverRetryTimeout................ = %s, OVERRIDDEN - set to default = %s\n",
                           old.c_str(), "60");
                setRetryTimeout("60");
            }
        } else {
            appendLine("\tDriverRetryTimeout................ = %s\n", "");
        }
    }
    if (l65) {
        if (const char* t = get(S_LOG_FILE_SIZE)) {
            old = t;
            // Sizes from 1 to 99999 are raised to 100000. Zero, 100000 and above, and "off" stay
            // as they are, and other texts become "off".
            if (numericValue(t, n) && n >= 1 && n <= 99999) {
                appendLine(
                    "\tlog_file_size..................... = %s, OVERRIDDEN - set to default = 100000\n",
                    old.c_str());
                setLogFileSize("100000");
            } else if (numericValue(t, n) || strcmp(t, "off") == 0) {
                appendLine("\tlog_file_size..................... = %s\n", t);
            } else {
                appendLine("\tlog_file_size..................... = %s, OVERRIDDEN - set to default = %s\n",
                           old.c_str(), "off");
                setLogFileSize("off");
            }
        } else {
            appendLine("\tlog_file_size..................... = %s\n", "");
        }
        if (const char* t = get(S_LOG_FILE_BACKUP_AMOUNT)) {
            // Any number is accepted here without a range, and so is "off".
            if (Utilities::isNumeric(t) || strcmp(t, "off") == 0) {
                appendLine("\tlog_file_backup_amount............ = %s\n", t);
            } else {
                old = t;
                appendLine("\tlog_file_backup_amount............ = %s, OVERRIDDEN - set to dafault = %s\n",
                           old.c_str(), "off");
                setLogFileBackupAmount("off");
            }
        } else {
            appendLine("\tlog_file_backup_amount............ = %s\n", "");
        }
    }
}

// Returns the text built by displayBody, good until the next display or clean. If that fails part
// way, the lines appended so far are still returned, and the log prefix is reset in both cases.
const char* Configuration::display() {
    try {
        displayBody();
    } catch (...) {
        logr.logfLocked(ksNO_PORT, 0, "Configuration::display()", severe,
                        "Exception caught, no display of configuration possible");
    }
    logr.resetPrefix();
    return pMsgBuffer.c_str();
}

// Reports the first missing item and stops, so one call logs at most one message however many are
// missing. Only an unset item counts as missing; one set to an empty text passes.
bool Configuration::validate(ksPORT ksPort) {
    struct Check {
        SettingId id;
        int event;
        const char* text;
    };
    static const Check kChecks[] = {
        {S_KESTOVA_VERSION, 20020, "Kestova version is unknown"},
        {S_ZERRIN_VERSION, 20030, "Zerrin version is unknown"},
        {S_IVR_NAME, 20040, "IVR name is unknown"},
        {S_ZERRIN_PRIMARY_HOST, 20050, "Zerrin Host name is unknown"},
        {S_ZERRIN_PRIMARY_PORT, 20060, "Zerrin Port is unknown"},
    };
    for (const Check& c : kChecks) {
        if (get(c.id))
            continue;
        std::lock_guard<std::mutex> lock(csLogger);
        // The same finding is logged either by its event number or as plain text, depending on
        // where the logger writes. The lock taken above covers both ways and is released on
        // return.
        if (logr.isLogToVantrel())
            logr.log(trace, c.event);
        else
            logr.log(c.text, ksPort, 0, "Configuration::validate()", trace);
        return false;
    }
    return true;
}

// Builds the text that heads a log: the version lines that are known, then the full display. The
// pointer is good until the next call or clean.
const char* Configuration::getLogHeader() {
    pLogHeader.clear();
    // An unset value drops its whole line, label included; an empty one keeps the label.
    auto add = [this](const char* label, const char* value) {
        if (!value)
            return;
        pLogHeader += label;
        pLogHeader += value;
        pLogHeader += '\n';
    };
    add(bSDK ? "Kestova SDK Version.... = " : "Kestova Lib Version.... = ", get(S_KESTOVA_VERSION));
    add("IVR Driver Version....... = ", get(S_IVR_DRIVER_VERSION));
    add("Zerrin Version....... = ", get(S_ZERRIN_VERSION));
    if (Utilities::isTrue(get(S_USING_COMMON_LIB))) {
        add("Common Library Version... = ", kCommonLibVersion);
        add("CfgServer Library Version = ", kCfgServerLibVersion);
        add("Message Library Version.. = ", kMessageLibVersion);
        add("Service Library Version.. = ", kServiceLibVersion);
        add("Thread Library Version... = ", kThreadLibVersion);
        add("Tamber Library Version...... = ", kTamberLibVersion);
        add("Log Library Version...... = ", kLogLibVersion);
    }
    // display may replace settings while it builds its text, so calling this is not a plain read.
    // Its result is copied, because the pointer leads into pMsgBuffer, which the next display
    // rewrites.
    std::string shown(display());
    pLogHeader += shown;
    pLogHeader += '\n';
    return pLogHeader.c_str();
}
