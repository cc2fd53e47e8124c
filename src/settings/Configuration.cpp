// The configuration store: the table of settings, the setters that normalise,
// the maps and the known-key table.
#include "settings/Configuration.h"

#include <cctype>
#include <cstring>
#include <mutex>
#include <string_view>

#include "settings/Locks.h"
#include "settings/Logger.h"
#include "settings/SettingsSeams.h"
#include "settings/Utilities.h"
#include "settings/Versions.h"
#include "settings/XaqOptions.h"

namespace {

enum Kind { KText, KBool, KDtd, KSelector, KLoadSharing };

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

// A user option whose key names a password, secret or key is never logged in the clear.
bool isSecretKey(const char* key) {
    std::string k(key ? key : "");
    for (char& c : k)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    for (const char* w : {"password", "passwd", "pwd", "secret", "key"})
        if (k.find(w) != std::string::npos)
            return true;
    return false;
}

} // namespace

Configuration::Configuration() {
    fillKnownKeyTable();
}

Configuration::~Configuration() {
    clean();
}

void Configuration::fillKnownKeyTable() {
    mKnownKeyList.assign(std::begin(kKnownKeys), std::end(kKnownKeys));
}

const char* Configuration::keyOf(SettingId id) {
    return (id >= 0 && id < S_COUNT) ? kDefs[id].key : nullptr;
}

const char* Configuration::get(SettingId id) const {
    if (id < 0 || id >= S_COUNT || !settings[id].bSet)
        return nullptr;
    return settings[id].text.c_str();
}

void Configuration::store(SettingId id, const char* value) {
    settings[id].text.assign(value);
    settings[id].bSet = true;
}

void Configuration::unset(SettingId id) {
    std::string().swap(settings[id].text);
    settings[id].bSet = false;
}

void Configuration::set(SettingId id, const char* value) {
    if (!value || id < 0 || id >= S_COUNT)
        return;
    const SettingDef& d = kDefs[id];
    if (d.kind == KSelector && !*value) {
        // The mask goes back to 0; the stored text stays and is recorded again.
        apiEngineSeam().setBitXaq("0");
        if (settings[id].bSet)
            addParm(d.key, settings[id].text.c_str());
        return;
    }
    if (!*value && !d.emptyStored)
        return;
    switch (d.kind) {
    case KBool:
        value = Utilities::getTrueFalseToLower(value);
        break;
    case KDtd:
        if (strncmp(value, "2.0", 3) != 0 && strncmp(value, "3.0", 3) != 0 && strncmp(value, "4.0", 3) != 0)
            return;
        break;
    case KSelector:
        apiEngineSeam().setBitXaq(value);
        break;
    case KLoadSharing:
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

bool Configuration::setByKey(const char* key, const char* value) {
    if (!key)
        return false;
    for (int i = 0; i < S_COUNT; ++i)
        if (kDefs[i].key && strcmp(kDefs[i].key, key) == 0) {
            if (i == S_LOG_FILE_NAME)
                setLogFileName(value);
            else
                set(static_cast<SettingId>(i), value);
            return true;
        }
    if (strcmp(key, "log_print_statistics_reset") == 0) {
        setLogPrintStatisticsReset(value);
        return true;
    }
    return false;
}

void Configuration::setLogFileName(const char* v) {
    if (!v)
        return;
    set(S_LOG_FILE_NAME, v);
    XaqOptions opts(v);
    sLocalLogDir.clear();
    if (const char* f = opts.getFileName()) {
        std::string_view name(f);
        size_t slash = name.rfind('/');
        if (slash != std::string_view::npos)
            sLocalLogDir.assign(name.substr(0, slash + 1));
    }
}

void Configuration::setPushedLogFileName(const char* value) {
    if (!value)
        return;
    // A server may name only a bare file, which goes beside the local log.
    std::string result;
    std::string_view all(value);
    size_t pos = 0;
    bool first = true;
    while (!all.empty() && pos <= all.size()) {
        size_t end = all.find(',', pos);
        if (end == std::string_view::npos)
            end = all.size();
        std::string item(all.substr(pos, end - pos));
        std::string lead;
        size_t b = item.find_first_not_of(' ');
        if (b == std::string::npos)
            b = item.size();
        lead = item.substr(0, b);
        std::string body = item.substr(b);
        XaqOptions one(body.c_str());
        if (one.isFile()) {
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

void Configuration::setLogPrintStatisticsReset(const char*) {
    if (isFirstTimeReset) {
        isFirstTimeReset = false;
        return;
    }
    tablesSeam().resetStatistics();
}

bool Configuration::getFormerLoadSharingZerrin() {
    if (!pLoadSharingZerrinsFormer.bSet)
        return false;
    settings[S_LOAD_SHARING_ZERRINS] = pLoadSharingZerrinsFormer;
    pLoadSharingZerrinsFormer = Setting{};
    addParm(kDefs[S_LOAD_SHARING_ZERRINS].key, settings[S_LOAD_SHARING_ZERRINS].text.c_str());
    return true;
}

void Configuration::setIVRName(const char* v) {
    if (!v || !*v)
        return;
    store(S_IVR_NAME, v);
    store(S_IVR_NAME_ESC, util.setEscapeChars(v, false));
}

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
    if (!last.empty())
        store(S_ZERRIN_VERSION, std::string(last).c_str());
}

void Configuration::setZerrinPort(unsigned long port) {
    store(S_ZERRIN_PRIMARY_PORT, std::to_string(port).c_str());
}

void Configuration::setCfgMgrPort(unsigned long port) {
    store(S_CFG_MGR_PORT, std::to_string(port).c_str());
}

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

void Configuration::addParm(const char* key, const char* value) {
    if (!key || !value)
        return;
    mCfgList[key] = value;
    logr.logfLocked(ksNO_PORT, 0, "Configuration::addParm()", debug,
                    "Added new configuration parameter, key = <%s>, value = <%s>", key, value);
}

void Configuration::addUserParm(const char* key, const char* value) {
    if (!key || !value)
        return;
    mCfgUserList[key] = value;
    logr.logfLocked(ksNO_PORT, 0, "Configuration::addUserParm()", debug,
                    "Added new user configuration parameter, key = <%s>, value = <%s>", key,
                    isSecretKey(key) ? "********" : value);
}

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

void Configuration::displayKnownKeyTable() {
    std::lock_guard<std::mutex> lock(csLogger);
    const char* caller = "Configuration::displayKnownKeyTable()";
    logr.logf(ksNO_PORT, 0, caller, debug, "Displaying Known key list table of size %d",
              static_cast<int>(mKnownKeyList.size()));
    for (const std::string& k : mKnownKeyList)
        logr.logf(ksNO_PORT, 0, caller, debug, "Known key <%s>", k.c_str());
}

void Configuration::clean() {
    for (Setting& s : settings) {
        std::string().swap(s.text);
        s.bSet = false;
    }
    pLoadSharingZerrinsFormer = Setting{};
    std::string().swap(pMsgBuffer);
    std::string().swap(pLogHeader);
}
