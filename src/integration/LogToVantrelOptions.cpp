// The driver's application options: reading the application object, applying
// an option list to the configuration store and the connection list, and the
// defaults that deleted options fall back to.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "integration/LogToVantrel.h"
#include "kestova/cfgobjects.h"
#include "kestova/cfgrecords.h"
#include "kestova/kvlist.h"
#include "settings/Configuration.h"
#include "settings/Logger.h"
#include "settings/Utilities.h"
#include "settings/XaqOptions.h"
#include "zerrin/SocketList.h"

namespace {

// The caller names that optLog puts on its lines. applyServerList and applyLogAll have none of
// their own: they run as steps of getApplicationProperties and log under kPropsCaller, so a log
// reader sees one sequence.
constexpr const char* kAppCaller = "LogToVantrel::getThisApplication()";
constexpr const char* kPropsCaller = "LogToVantrel::getApplicationProperties()";
constexpr const char* kDelCaller = "LogToVantrel::setDefaultsForDeletedItems()";


// Declared apart from its definition because GCC does not take the format attribute on a function
// definition. Argument 3 is the format and the variable arguments start at 4, which lets the
// compiler check calls whose format it can see; formats picked from the tables at run time depend
// on the tables being right.
void optLog(LogSeverity sev, const char* caller, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

void optLog(LogSeverity sev, const char* caller, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    ltg.vlogLine(sev, caller, fmt, ap);
    va_end(ap);
}

// A value whose key names a password never reaches a log line in the clear.
const char* shown(const char* key, const char* value) {
    // The key decides, not the value, and the match is a substring in any letter case:
    // "DB_Password" and "password2" are both masked. A null key leaves the value as it is.
    if (key) {
        std::string k(key);
        // tolower is undefined for negative arguments other than EOF, so a char above 127 has to
        // pass through unsigned char first.
        for (char& c : k)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        if (k.find("password") != std::string::npos)
            return "********";
    }
    return value;
}

// Covers a null pointer as well as the empty string. Blanks are not trimmed, so a value of a
// single space counts as given.
bool isBlankValue(const char* v) {
    return v == nullptr || *v == '\0';
}

// The sections of the option table, with the lines each writes for a value
// that is applied, refused as blank, or restored on deletion.
enum Sec : uint8_t { ZI, LC, LG, SC, AC };

// Printf formats of one section. changed and reverted take the key and then the value, blank takes
// the key alone; a new entry must keep that number and order of arguments, because the calls pass
// them without looking at the text.
struct SectionForms {
    const char* name;
    const char* changed;
    const char* blank;
    const char* reverted;
};

// Indexed by Sec through forms(), so the entries must stand in the enum's order: ZI is 0 and LC is
// 1. The security entry can leave reverted null because its rows carry Del::Nothing and the
// deletion loop does not visit SC.
const SectionForms kSections[] = {
    {"zerrin_interface", "zerrin_interface %s option changed to %s",
     "zerrin_interface %s option cannot be changed to blank, ignoring this change",
     "zerrin_interface %s option deleted, reverting to default value %s"},
    {"log_content", "log_content %s option changed to %s",
     "log_content %s option cannot be changed to blank, ignoring this change",
     "log_content %s option deleted, reverting to default value %s"},
    {"Log", "Log %s option changed to %s", "Log %s option cannot be changed to blank, ignoring this change",
     "Log %s option deleted, reverting to default value %s"},
    {"security", "security %s option changed to %s",
     "security %s option cannot be changed to blank, ignoring this change", nullptr},
    // The IVR object's section, whose changes the live IVR handler applies.
    {"AgentControl", "AgentControl %s option changed to %s",
     "AgentControl %s option cannot be changed to blank, ignoring this change",
     "AgentControl %s option deleted, reverting to default value %s"},
};

// How a present option is applied.
enum class Apply : uint8_t {
    Ordinary,    // blank refused, else the setter
    HAOnce,      // hot standby: only on the first run
    ClientSide,  // load-sharing client ports and hosts: only while changeable
    ServerList,  // load_sharing_zerrins (or load_sharing_Zerrins): setter, then the connection list
    StartupOnly, // dial_out_dns: refused once logging is handed over
    LogAll,      // the Log option all: the file probe
    NotRead,     // Log levels: never applied
    Security,    // transport security: setter followed by setSecurity
};

// What deleting an option does.
enum class Del : uint8_t {
    Default,        // the default goes to the setter
    Refused,        // "cannot be deleted" (flow)
    KeptStartup,    // dial_out_dns keeps its start-up value
    Nothing,        // hot standby and transport security
    NoDefault,      // the Log option all (flow)
    NoDefaultLevel, // the Log levels (debug)
    ResetStats,     // log_print_statistics_reset
};

using Setter = void (Configuration::*)(const char*);

// The fields depend on each other. Del::Default and Del::ResetStats need a non-null deflt, since
// it goes straight to the setter, and every row needs a setter unless its apply is NotRead,
// because applyOrdinary calls through the pointer without a test.
struct OptionRow {
    Sec section;
    const char* key;
    Setter setter;
    const char* deflt; // restored on deletion
    Apply apply;
    Del del;
    const char* changedLine; // null: the section's changed line
};

// One row per option, in the order the sections apply them: section, key,
// setter, the default a deletion restores, how a value is applied, what a
// deletion does, and a changed line of its own (null: the section's). The
// time_recon_zr default is the engine's getTimeReconZrDefault().
// clang-format off
const OptionRow kOptions[] = {
    {ZI, "zerrin_mode_hotstandby",            &Configuration::setZerrinModeHA,                 nullptr,    Apply::HAOnce,      Del::Nothing,        nullptr},
    {ZI, "load_sharing_zerrins_client_ports", &Configuration::setClientSidePorts,              nullptr,    Apply::ClientSide,  Del::Refused,        nullptr},
    {ZI, "load_sharing_zerrins_client_hosts", &Configuration::setClientSideHosts,              nullptr,    Apply::ClientSide,  Del::Refused,        nullptr},
    {ZI, "load_sharing_zerrins",              &Configuration::setLoadSharingZerrins,           nullptr,    Apply::ServerList,  Del::Refused,        nullptr},
    {ZI, "socket_activity_timer",             &Configuration::setSocketActivityTime,           "20000",    Apply::Ordinary,    Del::Default,        nullptr},
    {ZI, "dial_out_dns",                      &Configuration::setDialOutDNs,                   nullptr,    Apply::StartupOnly, Del::KeptStartup,    nullptr},
    {ZI, "compat65",                          &Configuration::setCompat65,                     "no",       Apply::Ordinary,    Del::Default,        nullptr},
    {ZI, "getreply_with_location",            &Configuration::setVORL,                         "false",    Apply::Ordinary,    Del::Default,        nullptr},
    {ZI, "time_recon_zr",                     &Configuration::setTimeReconZr,                  "2000",     Apply::Ordinary,    Del::Default,        nullptr},
    {ZI, "callinfo_all_returns_uuid",         &Configuration::setCallinfoAllReturnsUuid,       "false",    Apply::Ordinary,    Del::Default,        nullptr},
    {ZI, "callinfo_all_returns_3rdpartydn",   &Configuration::setCallinfoAllReturns3rdPartyDN, "false",    Apply::Ordinary,    Del::Default,        nullptr},
    {LC, "log_print_level",                   &Configuration::setLogPrintLevel,                "xml",      Apply::Ordinary,    Del::Default,        nullptr},
    {LC, "log_print_date",                    &Configuration::setLogPrintDate,                 "yes",      Apply::Ordinary,    Del::Default,        nullptr},
    {LC, "log_print_hb",                      &Configuration::setLogPrintHB,                   "no",       Apply::Ordinary,    Del::Default,        nullptr},
    {LC, "log_print_name",                    &Configuration::setLogPrintName,                 "yes",      Apply::Ordinary,    Del::Default,        nullptr},
    {LC, "log_print_recv",                    &Configuration::setLogPrintReceive,              "yes",      Apply::Ordinary,    Del::Default,        nullptr},
    {LC, "log_print_send",                    &Configuration::setLogPrintSend,                 "yes",      Apply::Ordinary,    Del::Default,        nullptr},
    {LC, "log_print_time",                    &Configuration::setLogPrintTime,                 "yes",      Apply::Ordinary,    Del::Default,        nullptr},
    {LC, "log_print_time_ms",                 &Configuration::setLogPrintTimeMS,               "yes",      Apply::Ordinary,    Del::Default,        nullptr},
    {LC, "log_print_timeouts",                &Configuration::setLogPrintTimeouts,             "no",       Apply::Ordinary,    Del::Default,        nullptr},
    {LC, "log_print_udata",                   &Configuration::setLogPrintUData,                "no",       Apply::Ordinary,    Del::Default,        nullptr},
    {LC, "log_print_agent_login",             &Configuration::setLogPrintAgentLogin,           "no",       Apply::Ordinary,    Del::Default,        nullptr},
    {LC, "log_print_login_requests",          &Configuration::setLogPrintLoginReq,             "yes",      Apply::Ordinary,    Del::Default,        nullptr},
    {LC, "log_print_kswatch",                 &Configuration::setLogPrintKsWatch,              "no",       Apply::Ordinary,    Del::Default,        nullptr},
    {LC, "log_print_statistics",              &Configuration::setLogPrintStatistics,           "false",    Apply::Ordinary,    Del::Default,        nullptr},
    {LC, "log_print_statistics_reset",        &Configuration::setLogPrintStatisticsReset,      "false",    Apply::Ordinary,    Del::ResetStats,     "log_content %s option changed to %s, resetting statistics"},
    {LC, "log_print_driver_selector",         &Configuration::setLogPrintDriverSelector,       "0",        Apply::Ordinary,    Del::Default,        nullptr},
    {LC, "log_print_ud_delimiter",            &Configuration::setLogPrintUserDataDelimiter,    "|",        Apply::Ordinary,    Del::Default,        nullptr},
    {LG, "verbose",                           &Configuration::setVerbose,                      "all",      Apply::Ordinary,    Del::Default,        nullptr},
    {LG, "all",                               &Configuration::setAll,                          nullptr,    Apply::LogAll,      Del::NoDefault,      nullptr},
    {LG, "standard",                          nullptr,                                         nullptr,    Apply::NotRead,     Del::NoDefaultLevel, nullptr},
    {LG, "interaction",                       nullptr,                                         nullptr,    Apply::NotRead,     Del::NoDefaultLevel, nullptr},
    {LG, "trace",                             nullptr,                                         nullptr,    Apply::NotRead,     Del::NoDefaultLevel, nullptr},
    {LG, "debug",                             nullptr,                                         nullptr,    Apply::NotRead,     Del::NoDefaultLevel, nullptr},
    {SC, "certificate",                       &Configuration::setCert,                         nullptr,    Apply::Security,    Del::Nothing,        nullptr},
    {SC, "certificate-key",                   &Configuration::setCertKey,                      nullptr,    Apply::Security,    Del::Nothing,        nullptr},
    {SC, "trusted-ca",                        &Configuration::setTrustedCA,                    nullptr,    Apply::Security,    Del::Nothing,        nullptr},
    // The IVR object's AgentControl, whose deletions the live IVR handler
    // restores: DriverRetryTimeout goes back to "60", not the store's own "30".
    {AC, "DriverReadyWorkMode",               &Configuration::setReadyWorkMode,                "ManualIn", Apply::Ordinary,    Del::Default,        nullptr},
    {AC, "DriverRetryTimeout",                &Configuration::setRetryTimeout,                 "60",       Apply::Ordinary,    Del::Default,        nullptr},
    {AC, "DriverIgnoreReady",                 &Configuration::setIgnoreReady,                  "false",    Apply::Ordinary,    Del::Default,        nullptr},
    {AC, "LegacyMode",                        &Configuration::setLegacyMode,                   "true",     Apply::Ordinary,    Del::Default,        nullptr},
};
// clang-format on

// The fixed texts of this file.
constexpr const char* kSectionLine = "Section <%s>";
// The key lines from here to kUnknownSectionDel take the key first and the section second. They
// report how a pair was sorted into the maps, which is separate from whether its option is then
// applied.
constexpr const char* kKnownApplied =
    "key <%s> is known and is in the known section <%s>, it will be retrievable";
constexpr const char* kUnknownInKnown =
    "key <%s> is not known but is in the known section <%s>, it will not be retrievable";
constexpr const char* kUnknownSection =
    "key <%s> is not known because it is in the unknown section <%s>, it will be retrievable";
constexpr const char* kKnownDeleted =
    "key <%s> is known and is in the known section <%s>, it will be deleted";
constexpr const char* kUnknownInKnownDel =
    "key <%s> is not known but is in the known section <%s>, will not be deleted";
constexpr const char* kUnknownSectionDel =
    "key <%s> is not known and is in the unknown section <%s>, it will be deleted";
constexpr const char* kNotDynamic =
    "zerrin_interface %s option cannot be dynamically changed, ignoring this change";
// Takes two keys: the option that was refused and the option whose value blocks it.
constexpr const char* kNotWhenHA =
    "zerrin_interface %s option cannot be dynamically changed when %s is true, ignoring this change";
constexpr const char* kBadServerList =
    "zerrin_interface %s option cannot be changed to <%s>, ignoring this change";
constexpr const char* kStartupOnlyChanged =
    "zerrin_interface %s option was changed, this option is only used at startup, retaining original value";
constexpr const char* kStartupOnlyDeleted =
    "zerrin_interface %s option was deleted, this option is only used at startup, retaining original value";
constexpr const char* kCannotDelete =
    "zerrin_interface %s option cannot be deleted, this change being ignored";
constexpr const char* kStatsResetDeleted = "log_content %s option changed, resetting statistics";
constexpr const char* kNoDefault = "Log %s option cannot be deleted, there is no default value";
constexpr const char* kLogPathRejected =
    "The log path found in the %s option is invalid, log filename = %s rejected";
// Same message as kLogPathRejected but with a closing newline, because it is handed to stopProcess
// as a finished text and not to the logger as a format.
constexpr const char* kLogPathExit =
    "The log path found in the %s option is invalid, log filename = %s rejected, exiting...\n";
constexpr const char* kNoServerListExit = "The zerrin_interface load_sharing_zerrins option was rejected and "
                                          "there is no earlier value, exiting...\n";
constexpr const char* kAppNotFound = "The application name = %s could not be found by Xaq";
constexpr const char* kDone = "Completed processing configuration options";
constexpr const char* kDoneDeleted = "Completed processing deleted configuration options";

// Relies on Sec being an unscoped enum, whose value converts to the array index directly. There is
// no range check, so a new Sec value needs its kSections entry at the same time.
const SectionForms& forms(Sec s) {
    return kSections[s];
}

bool beginsWith(const char* s, const char* prefix) {
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

// Matches by prefix and letter case, so a section named "log_content_extra" counts as known too,
// while "AgentControl" does not and its keys go the way of an unknown section. "security" is known
// only while options are applied; on deletion its keys take the unknown section's branch.
bool isKnownSection(const char* name, bool forDeletion) {
    if (beginsWith(name, "zerrin_interface") || beginsWith(name, "log_content") || beginsWith(name, "log"))
        return true;
    return !forDeletion && beginsWith(name, "security");
}

// The text of a pair's value for the maps: strings as they are, integers in
// decimal; other kinds have none.
const char* pairText(const TKVPair* p, std::string& scratch) {
    // The result borrows its memory either from the pair or from scratch, so it is valid only
    // while both live and until scratch is reused. An integer pair 42 comes back as "42".
    switch (p->type) {
    case KVTypeString:
        return p->_value._string_value;
    case KVTypeInt:
        scratch = std::to_string(p->_value._int_value);
        return scratch.c_str();
    default:
        return nullptr;
    }
}

// The section of that name ("Log" before "log" for the Log section).
TKVList* section(TKVList* options, Sec s) {
    // The table's name is tried first and "log" only if that finds nothing; when an option list
    // holds both "Log" and "log", the second one is not read for option values.
    TKVList* l = TKVListGetListValue(options, forms(s).name, nullptr);
    if (l == nullptr && s == LG)
        l = TKVListGetListValue(options, "log", nullptr);
    return l;
}

// Null means the key gave no string, an empty string means it was given as blank. Callers keep the
// two apart: null is passed over in silence, blank is refused with a log line.
const char* value(TKVList* sec, const char* key) {
    return TKVListGetStringValue(sec, key, nullptr);
}

// Expects a row with a setter. A blank value leaves the store as it was, so the earlier setting
// stays in force.
void applyOrdinary(const OptionRow& row, const char* v) {
    if (isBlankValue(v)) {
        optLog(flow, kPropsCaller, forms(row.section).blank, row.key);
        return;
    }
    // A row's own changed line wins over the section's, as for log_print_statistics_reset, and
    // must take the same two arguments. The line is written before the setter runs, so it records
    // the request and not the setter's outcome.
    optLog(debug, kPropsCaller, row.changedLine ? row.changedLine : forms(row.section).changed, row.key,
           shown(row.key, v));
    (cfg.*row.setter)(v);
}

// Whether the file named can be written: opened for appending, a missing file
// created exclusively and removed again. A final symbolic link is not followed,
// so the probe can neither write through one nor remove what it points at; a
// named pipe without a reader is refused at once instead of blocking start-up.
bool probeLogFile(const char* name) {
    // Two rounds cover a file that appears between the two opens: round one finds nothing, the
    // exclusive create then fails with EEXIST, and round two opens the file as an existing one. If
    // it has vanished again and the create loses once more, the probe gives up with false instead
    // of looping on.
    for (int attempt = 0; attempt < 2; attempt++) {
        // Without O_CREAT this succeeds only for a file that is already there, which is how the
        // probe knows not to remove it. O_APPEND without O_TRUNC keeps the content of an existing
        // log untouched.
        int fd = open(name, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        // Only a missing file is worth trying to create. Any other error, such as EACCES for a
        // file without write permission or ELOOP for a symbolic link, already answers the
        // question.
        if (errno != ENOENT)
            return false;
        // O_EXCL guarantees that a successful open made the file, and the unlink below relies on
        // that: it must not remove a log that someone else created.
        fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
        if (fd >= 0) {
            close(fd);
            unlink(name);
            return true;
        }
        if (errno != EEXIST)
            return false;
        // Created by someone else meanwhile: probe it as an existing file.
    }
    return false;
}

} // namespace

// Looks up what a deletion restores, for callers that handle a section themselves:
// ("AgentControl", "DriverRetryTimeout") gives "60". Null stands for an unknown option as well as
// for one without a default, such as dial_out_dns. The text is a string literal of the table, so
// the caller must not free it.
const char* LogToVantrel::getDeletedOptionDefault(const char* sectionName, const char* key) {
    if (sectionName == nullptr || key == nullptr)
        return nullptr;
    for (const OptionRow& row : kOptions) {
        const char* name = forms(row.section).name;
        // Accepts both spellings of the Log section, as section() does; for the other sections the
        // name must match exactly, unlike the prefix match of isKnownSection.
        const bool sameSection =
            strcmp(name, sectionName) == 0 || (row.section == LG && strcmp(sectionName, "log") == 0);
        if (sameSection && strcmp(row.key, key) == 0)
            return row.del == Del::Default || row.del == Del::ResetStats ? row.deflt : nullptr;
    }
    return nullptr;
}

// Reads the application object and applies settings from three places in order: the ports, the
// application's own options, then the host's security section. The order matters, because the tls
// value from the ports decides whether getApplicationProperties looks at its security section.
// False means the object was not found and no setting was touched.
bool LogToVantrel::getThisApplication(const char* appName) {
    // The object of the previous call is released before the next one is fetched, so pointers into
    // the old thisAppl must not be kept across this call. After a failed lookup thisAppl is null,
    // which keeps the next call from freeing twice.
    if (thisAppl)
        ConfFreeObject(CFGApplication, thisAppl, 0);
    thisAppl = static_cast<CfgApplication*>(getConfigurationObjectByName(CFGApplication, appName));
    if (thisAppl == nullptr) {
        // A null name is replaced by an empty text because passing null for %s is undefined.
        optLog(severe, kAppCaller, kAppNotFound, appName ? appName : "");
        return false;
    }

    // The first port whose transport parameters speak of tls decides.
    if (LIST* infos = thisAppl->portInfos) {
        // The parameters must begin with "tls" to count. With ports "tls=0" and then "tls=1" the
        // first one ends the search and setTls is not called; with a first port that has no
        // parameters, the second one decides.
        for (NODE* n = infos->pNodeHead; n; n = n->pNodeNext) {
            const auto* pi = static_cast<const CfgPortInfo*>(n->pObject);
            if (pi == nullptr || pi->transportParams == nullptr)
                continue;
            if (beginsWith(pi->transportParams, "tls")) {
                if (beginsWith(pi->transportParams, "tls=1"))
                    cfg.setTls("1");
                break;
            }
        }
    }

    getApplicationProperties(thisAppl->options);

    // Tested only after the application's options are applied, since getApplicationProperties
    // calls cfg.setSecurity for each security option it takes over. The host's section is a
    // fallback for when isSecuritySet still answers false.
    if (Utilities::isTrueTls(cfg.getTls()) && !cfg.isSecuritySet() && thisAppl->serverInfo) {
        if (auto* host = static_cast<CfgHost*>(
                getConfigurationObjectByDBID(CFGHost, static_cast<int>(thisAppl->serverInfo->hostDBID)))) {
            if (TKVList* sec = TKVListGetListValue(host->userProperties, "security", nullptr)) {
                static const struct {
                    const char* key;
                    Setter setter;
                } kHostSecurity[] = {{"tls", &Configuration::setTls},
                                     {"certificate", &Configuration::setCert},
                                     {"certificate-key", &Configuration::setCertKey},
                                     {"trusted-ca", &Configuration::setTrustedCA}};
                for (const auto& k : kHostSecurity) {
                    const char* v = value(sec, k.key);
                    if (v == nullptr)
                        continue;
                    // Same refusal as for the application's own options: a blank host value is
                    // logged and skipped, and the loop goes on with the next key.
                    if (isBlankValue(v)) {
                        optLog(flow, kAppCaller, forms(SC).blank, k.key);
                        continue;
                    }
                    optLog(debug, kAppCaller, forms(SC).changed, k.key, shown(k.key, v));
                    (cfg.*k.setter)(v);
                    if (k.setter == &Configuration::setTls)
                        cfg.setSecurity();
                }
                // Called once after the loop, when the values that were present have reached the
                // configuration store.
                sktList.setSecurity();
            }
            // The host object is fetched for this one section and belongs to this function, so it
            // is released here whether or not a security section was found.
            ConfFreeObject(CFGHost, host, 0);
        }
    }
    return true;
}

// Works in two passes over the same list. The first sorts the pairs into the parameter and user
// maps, the second walks kOptions section by section and hands values to the setters. It runs at
// start-up and again for later changes, and the member flags tell the runs apart. A null list
// changes nothing.
void LogToVantrel::getApplicationProperties(TKVList* options) {
    if (options == nullptr)
        return;

    // Every pair reaches a map: known keys of known sections the parameter
    // map, every key of an unknown section the user map.
    for (TKVPair* s = options->list; s; s = s->kv_next) {
        if (s->type != KVTypeList || s->key == nullptr)
            continue;
        optLog(debug, kPropsCaller, kSectionLine, s->key);
        const bool known = isKnownSection(s->key, false);
        // A list pair without a list is treated as an empty section.
        for (TKVPair* p = s->_value._list_value ? s->_value._list_value->list : nullptr; p; p = p->kv_next) {
            if (p->key == nullptr)
                continue;
            // Declared inside the loop so that each pair starts with an empty buffer, yet it
            // outlives text, which may point into it.
            std::string scratch;
            const char* text = pairText(p, scratch);
            if (known && cfg.isKeyKnown(p->key)) {
                optLog(flow, kPropsCaller, kKnownApplied, p->key, s->key);
                // A pair that is neither string nor integer has no text: its line is logged but
                // nothing is added to the map.
                if (text)
                    cfg.addParm(p->key, text);
            } else if (known) {
                optLog(flow, kPropsCaller, kUnknownInKnown, p->key, s->key);
            } else {
                optLog(flow, kPropsCaller, kUnknownSection, p->key, s->key);
                if (text)
                    cfg.addUserParm(p->key, text);
            }
        }
    }

    if (TKVList* zi = section(options, ZI)) {
        // Worked out before the rows are walked, so it reflects the state before this list. On the
        // first run it is true whatever the mode, which lets a hot standby start-up load its ports
        // and server list. On a later run with the stored mode true it is false, and those options
        // are refused.
        isZerrinChangeable = !isHAModeAlreadySet || !Utilities::isTrue(cfg.getZerrinModeHA());
        // Rows run in table order, so the client-side ports and hosts are in the store before
        // applyServerList has the connection list set itself up. Keep that order when adding rows.
        for (const OptionRow& row : kOptions) {
            if (row.section != ZI)
                continue;
            const char* v = value(zi, row.key);
            switch (row.apply) {
            case Apply::HAOnce:
                if (!isHAModeAlreadySet) {
                    if (v)
                        applyOrdinary(row, v);
                } else if (v) {
                    optLog(flow, kPropsCaller, kNotDynamic, row.key);
                }
                // Set even when the option is absent, so the first zerrin_interface section seen
                // fixes the mode: a zerrin_mode_hotstandby that first appears in a later list is
                // refused.
                isHAModeAlreadySet = true;
                break;
            case Apply::ClientSide:
                if (v == nullptr)
                    break;
                if (isZerrinChangeable)
                    applyOrdinary(row, v);
                else
                    optLog(flow, kPropsCaller, kNotWhenHA, row.key, "zerrin_mode_hotstandby");
                break;
            case Apply::ServerList:
                // Takes the whole section instead of v, because the list may stand under either of
                // two keys and v covers only one of them.
                applyServerList(zi);
                break;
            case Apply::StartupOnly:
                if (v == nullptr)
                    break;
                // Before initialization is complete the value is taken like an ordinary one;
                // afterwards it is only reported and the stored value stays.
                if (bLogToVantrelInitialized)
                    optLog(flow, kPropsCaller, kStartupOnlyChanged, row.key);
                else
                    applyOrdinary(row, v);
                break;
            default:
                if (v)
                    applyOrdinary(row, v);
                break;
            }
        }
    }

    if (TKVList* lc = section(options, LC)) {
        for (const OptionRow& row : kOptions)
            if (row.section == LC)
                if (const char* v = value(lc, row.key))
                    applyOrdinary(row, v);
    }

    if (TKVList* lg = section(options, LG)) {
        for (const OptionRow& row : kOptions) {
            // The NotRead rows have no setter, so letting one through to applyOrdinary would call
            // a null member pointer.
            if (row.section != LG || row.apply == Apply::NotRead)
                continue;
            const char* v = value(lg, row.key);
            if (v == nullptr)
                continue;
            if (row.apply == Apply::LogAll)
                applyLogAll(v);
            else
                applyOrdinary(row, v);
        }
        // bLogFileValid is a member and keeps its value between runs: a later list that holds only
        // verbose still reconfigures logging if an earlier log file was accepted. A file refused
        // just above has cleared it, and logging is then left alone.
        if (bLogFileValid)
            configureLogging();
    }

    // With tls off the section's values are not handed to the setters, although the first pass has
    // still sorted its keys into the parameter map.
    if (Utilities::isTrueTls(cfg.getTls())) {
        if (TKVList* sc = section(options, SC)) {
            for (const OptionRow& row : kOptions) {
                if (row.section != SC)
                    continue;
                const char* v = value(sc, row.key);
                if (v == nullptr)
                    continue;
                if (isBlankValue(v)) {
                    optLog(flow, kPropsCaller, forms(SC).blank, row.key);
                    continue;
                }
                optLog(debug, kPropsCaller, forms(SC).changed, row.key, shown(row.key, v));
                (cfg.*row.setter)(v);
                cfg.setSecurity();
            }
            // Runs once for the section, after the last value is stored, and also when no key in
            // it was usable.
            sktList.setSecurity();
        }
    }

    // Comes after the sections so that the logger is set up from the complete set of options and
    // not from a half-applied one.
    if (bLogFileValid)
        logr.setConfig(false);
    optLog(debug, kPropsCaller, kDone);
}

// The server list: "load_sharing_zerrins" as given, else "load_sharing_Zerrins"
// when it reads as a list of host:port items.
void LogToVantrel::applyServerList(TKVList* zi) {
    static const char* const kKey = "load_sharing_zerrins";
    const char* exact = value(zi, kKey);
    const char* other = value(zi, "load_sharing_Zerrins");
    if (exact == nullptr && other == nullptr)
        return;
    // Refuses before anything is stored, so neither the configuration store nor the connection
    // list changes while hot standby is in force.
    if (!isZerrinChangeable) {
        // Each key present gets its own line, both under the one name of the table.
        if (exact)
            optLog(flow, kPropsCaller, kNotWhenHA, kKey, "zerrin_mode_hotstandby");
        if (other)
            optLog(flow, kPropsCaller, kNotWhenHA, "load_sharing_Zerrins", "zerrin_mode_hotstandby");
        return;
    }
    // The table's own spelling wins without a look at the other, even when both are present. Only
    // the alternative key has to pass the colon test: "hostA:3000" is taken and "hostA" is
    // refused.
    const char* list = exact;
    if (list == nullptr) {
        // other cannot be null here, because the case of both keys missing has already returned.
        // The blank test also keeps strchr from searching an empty text.
        if (isBlankValue(other) || strchr(other, ':') == nullptr) {
            optLog(flow, kPropsCaller, kBadServerList, kKey, other);
            return;
        }
        list = other;
    }
    // The list must be in the store before sktList.setConfig is called, since that call gets no
    // argument and its answer decides whether the list stands. The changed line therefore comes
    // only after it has been accepted.
    cfg.setLoadSharingZerrins(list);
    if (sktList.setConfig()) {
        optLog(debug, kPropsCaller, forms(ZI).changed, kKey, list);
        sktList.display();
        return;
    }
    // The store's empty default counts as no list: without an earlier list
    // there is no Zerrin to work with.
    if (!cfg.getFormerLoadSharingZerrin() || isBlankValue(cfg.getLoadSharingZerrins()))
        stopProcess(kNoServerListExit, true, severe);
}

// Tells outputs that name a file from those that do not. Only a file is probed, and only a file
// changes bLogFileValid; other outputs go straight to the store. A blank value changes nothing.
void LogToVantrel::applyLogAll(const char* v) {
    if (isBlankValue(v)) {
        optLog(flow, kPropsCaller, forms(LG).blank, "all");
        return;
    }
    // file is obtained from outputs, so outputs is kept alive to the end of the function, past the
    // last use of file.
    XaqOptions outputs(v);
    const char* file = outputs.getFileName();
    if (!outputs.isFile() || file == nullptr) {
        cfg.setAll(v);
        return;
    }
    // The file is probed before setAll, so a path that cannot be written does not replace the
    // value already in the store.
    if (probeLogFile(file)) {
        optLog(debug, kPropsCaller, forms(LG).changed, "all", v);
        cfg.setAll(v);
        bLogFileValid = true;
        return;
    }
    // At start-up there is no earlier log file to fall back on, so the process is stopped. Once
    // initialized, the bad path is only logged and the earlier value of all stays in the store.
    if (!bLogToVantrelInitialized) {
        // The buffer is ample: the two %s take 4 characters of the format and "all" puts back 3,
        // so the text is one shorter than format plus file name, and the 8 extra leave 9 bytes,
        // one of them for the terminator. The resize then cuts the string to the length snprintf
        // returned.
        std::string line(strlen(kLogPathExit) + strlen(file) + 8, '\0');
        line.resize(static_cast<size_t>(snprintf(line.data(), line.size(), kLogPathExit, "all", file)));
        stopProcess(line.c_str(), false, severe);
    }
    optLog(flow, kPropsCaller, kLogPathRejected, "all", file);
    // Makes getApplicationProperties skip configureLogging and logr.setConfig, in this run and in
    // later ones, until a file passes the probe.
    bLogFileValid = false;
}

// Counterpart of getApplicationProperties for a list holding the deleted options, not the
// remaining ones. It removes the keys from the maps first and then lets each row's del decide what
// happens to the stored setting. Values in the list are not read.
void LogToVantrel::setDefaultsForDeletedItems(TKVList* options) {
    if (options == nullptr)
        return;

    for (TKVPair* s = options->list; s; s = s->kv_next) {
        if (s->type != KVTypeList || s->key == nullptr)
            continue;
        optLog(debug, kDelCaller, kSectionLine, s->key);
        const bool known = isKnownSection(s->key, true);
        for (TKVPair* p = s->_value._list_value ? s->_value._list_value->list : nullptr; p; p = p->kv_next) {
            if (p->key == nullptr)
                continue;
            // The same three branches as when options are applied, but a known section's key that
            // cfg does not know is only logged, as it was not put into a map then either.
            if (known && cfg.isKeyKnown(p->key)) {
                optLog(flow, kDelCaller, kKnownDeleted, p->key, s->key);
                cfg.delParm(p->key);
            } else if (known) {
                optLog(flow, kDelCaller, kUnknownInKnownDel, p->key, s->key);
            } else {
                optLog(flow, kDelCaller, kUnknownSectionDel, p->key, s->key);
                cfg.delUserParm(p->key);
            }
        }
    }

    // A deleted option is a pair of its section; only its presence counts.
    auto has = [](TKVList* sec, const char* key) { return TKVListGetPair(sec, key, nullptr) != nullptr; };
    // Security is left out because its rows do nothing on deletion. AgentControl is left out too:
    // its defaults are handed out by getDeletedOptionDefault instead.
    for (Sec s : {ZI, LC, LG}) {
        TKVList* sec = section(options, s);
        if (sec == nullptr)
            continue;
        for (const OptionRow& row : kOptions) {
            if (row.section != s)
                continue;
            // The server list may have been given under either key, so deleting either one brings
            // up the refusal, which names the table's key.
            const bool present = row.apply == Apply::ServerList
                                     ? has(sec, row.key) || has(sec, "load_sharing_Zerrins")
                                     : has(sec, row.key);
            if (!present)
                continue;
            switch (row.del) {
            case Del::Default:
                // The default goes through the same setter as a configured value: deleting
                // socket_activity_timer calls setSocketActivityTime with "20000". No blank test is
                // needed, since the Default rows all carry a non-empty text.
                optLog(debug, kDelCaller, forms(s).reverted, row.key, row.deflt);
                (cfg.*row.setter)(row.deflt);
                break;
            case Del::Refused:
                optLog(flow, kDelCaller, kCannotDelete, row.key);
                break;
            case Del::KeptStartup:
                optLog(flow, kDelCaller, kStartupOnlyDeleted, row.key);
                break;
            case Del::NoDefault:
                optLog(flow, kDelCaller, kNoDefault, row.key);
                break;
            case Del::NoDefaultLevel:
                optLog(debug, kDelCaller, kNoDefault, row.key);
                break;
            case Del::ResetStats:
                // Only the log line differs from an ordinary default: the setter still receives
                // the row's "false".
                optLog(debug, kDelCaller, kStatsResetDeleted, row.key);
                (cfg.*row.setter)(row.deflt);
                break;
            case Del::Nothing:
                break;
            }
        }
    }

    // Unlike in getApplicationProperties this does not depend on bLogFileValid, so the logger
    // takes up restored log options even if the last log file was refused.
    logr.setConfig(false);
    optLog(debug, kDelCaller, kDoneDeleted);
}
