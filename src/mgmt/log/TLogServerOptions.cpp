// The log server's options: lookup, the "log" section and its setters, the
// "log-extended" section and the priority re-assignment of messages.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <limits>

#include "kestova/conn_api.h"
#include "kestova/gsafe.h"
#include "kestova/gservice.h"
#include "mgmt/log/ExpireManager.h"
#include "mgmt/log/LogConfClient.h"
#include "mgmt/log/LogOptions.h"
#include "mgmt/log/TLogServer.h"

namespace {

// Turns the text of two option sections into the log server's fields. InitOptions keeps a private
// copy of the "log" section, or a built-in list when there is none, and passes option texts to
// setters that parse, store and report them. A refused text is logged as 4104; in many setters the
// earlier value then stays, but segmentation, expiry and the startup file fall back to a fixed
// state. ConfigureExtOptions does the same for the second section and then brings the table of
// re-assigned message levels in line with it. The order matters where one setter reads what
// another stored.
constexpr int kMaxNameOption = 254;

bool isNo(const char* v) {
    return std::strcmp(LogicalAliases(v, ""), "no") == 0;
}
bool isYes(const char* v) {
    return std::strcmp(LogicalAliases(v, ""), "yes") == 0;
}

const char* stringOption(TKVList* list, const char* key, const char* dflt) {
    if (!list || !key)
        return dflt;
    // The comparison takes '-' and '_' as equal, so "time-format" also finds
    // Time_Format.
    TKVPair* p = TKVListGetPairIC(list, key, nullptr);
    // A pair of another type counts as absent, so the caller gets its default instead of a union
    // member misread as a pointer.
    if (!p || p->type != KVTypeString)
        return dflt;
    // The text is not copied. It belongs to the list and goes with it when InitOptions or
    // ConfigureExtOptions frees the old section.
    return p->_value._string_value;
}

// A size: n alone or with "Kb" (at least minKb and at most maxKb kilobytes), or
// n with "Mb" (at most maxMb megabytes). 1: bytes set; 0: a bad number; -1:
// another unit.
int parseSize(const char* v, long minKb, long maxKb, long maxMb, long* bytes) {
    long n = 0;
    // What comes back is the text behind the number; null means there was no number.
    const char* unit = parse_long(v, &n);
    if (!unit || n <= 0)
        return 0;
    // A bare number counts as kilobytes: "512" gives 524288 bytes, just as with the unit.
    if (!*unit || logUnitIs(unit, "Kb")) {
        // The range is checked before the multiplication, which keeps the result within an int for
        // the callers that narrow it: the largest size in use, 2097151 Kb, gives 2147482624 bytes.
        if (n > maxKb || n < minKb)
            return 0;
        *bytes = n * 1024L;
        return 1;
    }
    // The minimum is not tested here, because one megabyte is 1024 Kb and already above the
    // minimums the callers pass (100 and 128).
    if (logUnitIs(unit, "Mb")) {
        if (n > maxMb)
            return 0;
        *bytes = n * 1048576L;
        return 1;
    }
    // Reached only with a positive number and an unknown unit. SetSegment and SetStartupLog tell
    // this case apart from a bad number; SetMemoryStorageSize does not.
    return -1;
}

// Names match in any letter case. Null and unknown names give -1, while "none" is a level like the
// others.
int levelOfReassignment(const char* v) {
    static const struct {
        const char* name;
        int level;
    } kLevels[] = {
        {"alarm", LOG_LEVEL_ALARM}, {"standard", LOG_LEVEL_STANDARD}, {"interaction", LOG_LEVEL_INTERACTION},
        {"trace", LOG_LEVEL_TRACE}, {"debug", LOG_LEVEL_DEBUG},       {"none", LOG_LEVEL_NONE}};
    if (!v)
        return -1;
    for (const auto& l : kLevels)
        if (strcasecmp(l.name, v) == 0)
            return l.level;
    return -1;
}

} // namespace

// ---- Lookup -----------------------------------------------------------------

TKVList* TLogServer::GetLogOptionSection(TKVList* appOptions) {
    // Null options give a null section, which InitOptions answers with the built-in list.
    return appOptions ? TKVListGetListValueU(appOptions, "log", nullptr) : nullptr;
}

TKVList* TLogServer::GetLogExtOptionSection(TKVList* appOptions) {
    // A null section makes ConfigureExtOptions drop the re-assignments made earlier.
    return appOptions ? TKVListGetListValueU(appOptions, "log-extended", nullptr) : nullptr;
}

// The caller owns the new list. These texts are not the same as the fallbacks in InitOptions:
// without a section buffering is "off", but a section that merely lacks the option gets "yes". If
// the list cannot be created the result is null, and lookups then return their defaults.
TKVList* TLogServer::GetDefaultOptions() {
    TKVList* l = TKVListCreate();
    if (l) {
        TKVListAddString(l, "verbose", "all");
        TKVListAddString(l, "standard", "stderr");
        TKVListAddString(l, "buffering", "off");
    }
    return l;
}

const char* TLogServer::GetOption(const char* key, const char* dflt) {
    return stringOption(options, key, dflt);
}

const char* TLogServer::GetExtOption(const char* key, const char* dflt) {
    return stringOption(options_ext, key, dflt);
}

namespace {
int intOption(TLogServer* s, const char* v, const char* name, int min, int max, int dflt) {
    if (!v)
        return dflt;
    long n = 0;
    // The comparison is made on the long, before the cast, so a huge number cannot wrap into the
    // allowed range. An absent option takes the default silently; a refused one takes it with a
    // message.
    if (!parse_long(v, &n) || n < min || n > max) {
        s->logLogMessage(4104, name, v);
        return dflt;
    }
    return static_cast<int>(n);
}
} // namespace

int TLogServer::GetIntOption(const char* name, int min, int max, int dflt) {
    return intOption(this, GetOption(name, nullptr), name, min, max, dflt);
}

int TLogServer::GetExtIntOption(const char* name, int min, int max, int dflt) {
    return intOption(this, GetExtOption(name, nullptr), name, min, max, dflt);
}

// During the first configuration each value passed here is logged, changed or not; later calls log
// changes only.
void TLogServer::ReportOption(bool changed, const char* name, const char* value) {
    if (changed || initial_configuration)
        logLogMessage(4110, name, value);
}

void TLogServer::SetBoolOption(const char* name, int& variable, int dflt) {
    const char* v = GetOption(name, nullptr);
    int value;
    // An absent option is reported with the default spelled out, so the log shows a readable
    // value.
    if (!v) {
        value = dflt;
        v = dflt ? "yes" : "no";
    } else if (isYes(v) || isNo(v)) {
        value = isYes(v) ? 1 : 0;
    } else {
        // Text that is neither yes nor no leaves the variable as it was; the default is not
        // applied.
        logLogMessage(4104, name, v);
        return;
    }
    bool changed = variable != value;
    variable = value;
    ReportOption(changed, name, v);
}

// ---- The "log" section --------------------------------------------------------

int TLogServer::InitOptions(TKVList* section) {
    // The old copy is freed first, so the section passed in must not be this object's own list.
    if (options)
        TKVListFree(options);
    options = section ? TKVListDup(section) : GetDefaultOptions();
    // Unknown names are reported but stay in the list, and the setters simply never ask for them.
    if (options)
        for (TKVPair* p = options->list; p; p = p->kv_next)
            if (!LogCheckOptionName(p->key))
                logLogMessage(4105, p->key ? p->key : "");
    no_memory_mapping = GetIntOption("no-memory-mapping", 0, 1, 0);
    SetVerbose(GetOption("verbose", "all"));
    // Computed again from the level in force, because SetVerbose returns before touching the mask
    // when it refuses the text.
    priorityMask = LogLevelToPriorityMask(level);
    // The setters that take the option's text as it is.
    static const struct {
        // A null key marks the message file, which has two spellings and cannot be found with one
        // lookup.
        const char* key;
        const char* dflt;
        void (TLogServer::*set)(const char*);
    } kSetters[] = {
        {"buffering", "yes", &TLogServer::SetBuffering},
        {"expire", "no", &TLogServer::SetExpire},
        {"share-expire", "no", &TLogServer::SetShareExpire},
        {"segment", "no", &TLogServer::SetSegment},
        {"spool", "", &TLogServer::SetSpool},
        // after "segment": keep-startup-file depends on segmentation
        {"keep-startup-file", "no", &TLogServer::SetStartupLog},
        {nullptr, nullptr, &TLogServer::SetMessageFile},
        {"time-format", "time", &TLogServer::SetLogTimeFormat},
        {"time-convert", "local", &TLogServer::SetLogTimeConvert},
        {"message-format", "short", &TLogServer::SetLogMessageFormat},
        {"memory-storage-size", "2 Mb", &TLogServer::SetMemoryStorageSize},
    };
    // Rows run from top to bottom. With file_flag set the startup option is not read at all and
    // stays 0. For the message file, "MessageFile" wins over "message-file" when both are given.
    for (const auto& s : kSetters) {
        if (s.set == &TLogServer::SetStartupLog && file_flag)
            startup_log = 0;
        else if (!s.key)
            SetMessageFile(GetOption("MessageFile", GetOption("message-file", "")));
        else
            (this->*s.set)(GetOption(s.key, s.dflt));
    }
    SetBoolOption("compatible-output-priority", compatible_output_priority, 0);
    SetBoolOption("print-attributes", print_attributes, 0);
    SetCheckPointTime(GetOption("check-point", "1"));
    SetMemoryFile(GetOption("memory", ""));
    // Refused values do not change the result; they show up only in the log.
    return LOG_OK;
}

void TLogServer::SetVerbose(const char* v) {
    int newLevel = GetVerboseLevel(LogicalAliases(v, ""));
    if (newLevel < 0) {
        logLogMessage(4104, "verbose", v ? v : "");
        return;
    }
    int old = level;
    bool toldNone = false;
    // Switching the log off is announced while the old level still holds, since afterwards the
    // message would fall under the new level. The flag keeps the change from being logged a second
    // time below.
    if (newLevel == LOG_LEVEL_NONE && old != LOG_LEVEL_NONE) {
        logLogMessage(4102, TLogLevelStr(old), "none");
        toldNone = true;
    }
    level = newLevel;
    priorityMask = LogLevelToPriorityMask(level);
    if (old == newLevel) {
        if (initial_configuration)
            logLogMessage(4110, "verbose", TLogLevelStr(level));
    } else if (!toldNone) {
        logLogMessage(4102, TLogLevelStr(old), TLogLevelStr(level));
    }
}

void TLogServer::SetBuffering(const char* v) {
    const char* r = LogicalAliases(v, "");
    // Empty text means yes. Whatever does not resolve to "yes" turns buffering off.
    if (!*r)
        r = "yes";
    int value = std::strcmp(r, "yes") == 0 ? 1 : 0;
    bool changed = value != buffering;
    buffering = value;
    ReportOption(changed, "buffering", r);
}

void TLogServer::SetSegment(const char* v) {
    int oldOn = doSegmentation, oldUnit = segmentUnit, oldSize = segmentSize;
    // Compares the members at the moment of the call, so it must run after the new values are
    // stored.
    auto report = [&](const char* text) {
        ReportOption(oldOn != doSegmentation || oldUnit != segmentUnit || oldSize != segmentSize, "segment",
                     text);
    };
    // Only the switch is cleared; unit and size keep their last values.
    if (isNo(v)) {
        doSegmentation = 0;
        report(v);
        return;
    }
    // Off until a text is accepted, so a refused one ends segmentation instead of keeping the
    // former setting.
    doSegmentation = 0;
    long n = 0;
    const char* unit = parse_long(v, &n);
    if (unit && n > 0 && logUnitIs(unit, "Hr")) {
        // The unit tells how to read the size: -1 means hours and 1 means bytes. "2 Hr" is stored
        // as -1 and 2, "10 Mb" as 1 and 10485760.
        segmentUnit = -1;
        segmentSize = static_cast<int>(n);
        doSegmentation = 1;
        report(v);
        return;
    }
    long bytes = 0;
    int r = parseSize(v, 100, 2097151, 2047, &bytes);
    if (r == 1) {
        segmentUnit = 1;
        segmentSize = static_cast<int>(bytes);
        doSegmentation = 1;
        report(v);
        return;
    }
    logLogMessage(4104, "segment", v);
    if (r < 0)
        logLogMessage(4110, "segment", "no");
}

void TLogServer::SetExpire(const char* v) {
    int oldOn = doExpire, oldSize = expirationSize, oldUnit = expirationUnit;
    bool rejected = false;
    if (isNo(v)) {
        doExpire = 0;
    } else {
        long n = 0;
        const char* unit = parse_long(v, &n);
        // Expiry is switched on with 10 files before the text is judged, so a refused text still
        // leaves it on with a size of 10.
        doExpire = 1;
        expirationUnit = 1;
        expirationSize = 10;
        // The unit changes before the number is checked: "7 day" gives 7 days, while "200 day" is
        // refused and ends as 10 days.
        if (unit && logUnitIs(unit, "day")) {
            expirationUnit = -1;
            if (n >= 1 && n <= 100)
                expirationSize = static_cast<int>(n);
            else
                rejected = true;
        } else if (unit && (!*unit || logUnitIs(unit, "file")) && n >= 1 && n <= 1000) {
            // A bare number counts files, so "20" and "20 file" mean the same.
            expirationSize = static_cast<int>(n);
        } else {
            rejected = true;
        }
        if (rejected)
            logLogMessage(4104, "expire", v);
    }
    // The report shows the setting in force, not the text given, so after a refusal it reads for
    // example "10 day".
    char shown[32];
    if (doExpire)
        std::snprintf(shown, sizeof shown, "%d %s", expirationSize, expirationUnit > 0 ? "file" : "day");
    else
        std::snprintf(shown, sizeof shown, "no");
    // Size and unit count as a change only while expiry is on; their leftovers mean nothing when
    // it is off.
    bool changed =
        oldOn != doExpire || (doExpire && (oldSize != expirationSize || oldUnit != expirationUnit));
    if (changed || rejected || initial_configuration)
        logLogMessage(4110, "expire", shown);
    // The first argument carries the number of files, the second the number of days. -1 marks the
    // one not in use, and both are -1 when expiry is off.
    if (!doExpire)
        ExpireManager::UpdateConfig(-1, -1, this);
    else if (expirationUnit > 0)
        ExpireManager::UpdateConfig(expirationSize, -1, this);
    else
        ExpireManager::UpdateConfig(-1, expirationSize, this);
}

void TLogServer::SetShareExpire(const char* v) {
    shareExpire = isNo(v) ? 0 : 1;
}

void TLogServer::SetStartupLog(const char* v) {
    startup_log = 0;
    // Reads doSegmentation, so SetSegment must have run before. Without segmentation the result is
    // 0 whatever the text says.
    if (!doSegmentation || isNo(v) || isYes(v)) {
        // The value 1 stands for a plain yes, and larger values are a size in bytes. They cannot
        // be confused, because the smallest size accepted below is 100 Kb, or 102400.
        if (doSegmentation && isYes(v))
            startup_log = 1;
        logLogMessage(4110, "keep-startup-file", v);
        return;
    }
    long bytes = 0;
    int r = parseSize(v, 100, 2097151, 2047, &bytes);
    if (r == 1) {
        startup_log = static_cast<int>(bytes);
        logLogMessage(4110, "keep-startup-file", v);
        return;
    }
    logLogMessage(4104, "keep-startup-file", v);
    if (r < 0)
        logLogMessage(4110, "keep-startup-file", "no");
}

// The field must hold at least 255 bytes: 254 characters and the terminator. The result is true
// only when a different name was stored, which SetSpool uses to count changes.
bool TLogServer::SetNameOption(const char* option, const char* v, char* field) {
    size_t n = std::strlen(v);
    if (n > kMaxNameOption) {
        // Never cut into another name: the old one stays.
        logLogMessage(4104, option, v);
        return false;
    }
    // Compared before the copy, which overwrites the old name.
    bool changed = std::strcmp(v, field) != 0;
    std::memcpy(field, v, n + 1);
    pack_option_value(field);
    ReportOption(changed, option, field);
    return changed;
}

void TLogServer::SetMessageFile(const char* v) {
    if (!v)
        v = "";
    if (*v) {
        SetNameOption("MessageFile", v, messageFile);
        return;
    }
    bool changed = false;
    // Empty text never clears a name already set; a default is built only while there is none and
    // the application type is known.
    if (!messageFile[0] && appType != 0) {
        const char* type = logConfGetPairName(6, appType);
        // The type name is cut to 250 characters, which with ".lms" and the terminator makes 255
        // bytes, the same limit as in SetNameOption.
        std::snprintf(messageFile, sizeof messageFile, "%.250s.lms", type ? type : "");
        changed = true;
    }
    ReportOption(changed, "MessageFile", messageFile);
}

void TLogServer::SetLogTimeFormat(const char* v) {
    int value;
    if (!*v || strcasecmp(v, "time") == 0)
        value = LOG_TF_TIME;
    else if (strcasecmp(v, "locale") == 0)
        value = LOG_TF_LOCALE;
    else if (strcasecmp(v, "iso8601") == 0)
        value = LOG_TF_ISO8601;
    else {
        // Returning here leaves the former format in place. Empty text was already taken as "time"
        // above.
        logLogMessage(4104, "time-format", v);
        return;
    }
    bool changed = value != time_format;
    time_format = value;
    ReportOption(changed, "time-format", v);
}

void TLogServer::SetLogTimeConvert(const char* v) {
    int value;
    if (!*v || strcasecmp(v, "local") == 0)
        value = LOG_TC_LOCAL;
    else if (strcasecmp(v, "utc") == 0)
        value = LOG_TC_UTC;
    else {
        logLogMessage(4104, "time-convert", v);
        return;
    }
    bool changed = value != time_convert;
    time_convert = value;
    time__stamp_UTC(time_convert == LOG_TC_UTC ? 1 : 0);
    // The lowest time_t value equals no current clock time, so nothing cached under the former
    // conversion matches the present second.
    time_cache = std::numeric_limits<time_t>::min();
    ReportOption(changed, "time-convert", v);
}

void TLogServer::SetLogMessageFormat(const char* v) {
    // Empty text selects the full format, although InitOptions asks for "short" when the option is
    // absent.
    int value;
    if (!*v || strcasecmp(v, "full") == 0)
        value = LOG_MF_FULL;
    else if (strcasecmp(v, "short") == 0) {
        // This application type is held to the full format. As "short" is also the fallback of
        // InitOptions, this branch is taken even when the option was not given.
        if (appType == CFGAppManagementServer) {
            message_format = LOG_MF_FULL;
            logLogMessage(9900, "Log options 'message_format' ignored for Vostic\n");
            return;
        }
        value = LOG_MF_SHORT;
    } else {
        logLogMessage(4104, "message-format", v);
        return;
    }
    bool changed = value != message_format;
    message_format = value;
    ReportOption(changed, "message-format", v);
}

void TLogServer::SetMemoryStorageSize(const char* v) {
    if (!*v)
        return;
    long bytes = 0;
    // Accepts 128 to 65536 Kb or 1 to 64 Mb; both upper limits are 67108864 bytes. Any refusal
    // keeps the present size.
    if (parseSize(v, 128, 65536, 64, &bytes) != 1) {
        logLogMessage(4104, "memory-storage-size", v);
        return;
    }
    bool changed = bytes != bufferSize;
    bufferSize = static_cast<int>(bytes);
    ReportOption(changed, "memory-storage-size", v);
}

void TLogServer::SetCheckPointTime(const char* v) {
    if (!*v)
        return;
    long n = 0;
    if (!parse_long(v, &n) || n > 24) {
        logLogMessage(4104, "check-point", v);
        return;
    }
    // An unchanged period leaves the running timer alone, so a reconfiguration does not put off
    // the next check point. The first configuration goes on regardless, because no timer has been
    // made yet.
    if (n == check_point_time && !initial_configuration)
        return;
    check_point_time = static_cast<int>(n);
    logLogMessage(4110, "check-point", v);
    // The old timer must go before its id is overwritten, or nothing could delete it afterwards.
    if (check_point_timer_id)
        ConnDeleteTimer(&check_point_timer_id);
    check_point_timer_id = nullptr;
    // Hours become milliseconds: 1 gives 3600000 and the maximum of 24 gives 86400000, which fits
    // an int. With 0 no timer is created.
    if (n > 0)
        logCreateServerTimer(this, "logCheckPoint", static_cast<int>(n) * 3600000, logCheckPointTimer,
                             &check_point_timer_id);
}

void TLogServer::SetSpool(const char* v) {
    // The counter moves only when a different name is stored, not for an equal or refused one.
    if (SetNameOption("spool", v ? v : "", spool))
        spool_changes++;
}

void TLogServer::SetMemoryFile(const char* v) {
    SetNameOption("memory", v ? v : "", memory_file);
}

void TLogServer::DumpOptions() {
    if (!options)
        return;
    // Shows the texts as configured, not the values in force, so a text that a setter refused
    // still appears here as written.
    for (TKVPair* p = options->list; p; p = p->kv_next) {
        if (!LogCheckOptionName(p->key))
            logLogMessage(4105, p->key ? p->key : "");
        else
            logLogMessage(4110, p->key, p->type == KVTypeString ? p->_value._string_value : "");
    }
}

// ---- The "log-extended" section ---------------------------------------------

int TLogServer::ConfigureExtOptions(TKVList* section) {
    // An own copy: the stored application options it comes from are replaced
    // by the next configuration while re-assignment still reads it.
    if (options_ext)
        TKVListFree(options_ext);
    options_ext = section ? TKVListDup(section) : nullptr;
    if (options_ext)
        for (TKVPair* p = options_ext->list; p; p = p->kv_next)
            if (!p->key || (strcasecmp(p->key, "level-reassign-disable") != 0 &&
                            CheckReassignLevelOptionName(p->key) < 0))
                logLogMessage(4105, p->key ? p->key : "");
    // Must come before the re-assignment step, which reads the flag set here.
    SetExtReassignmentDisabled(GetExtOption("level-reassign-disable", "no"));
    ConfigureExtLevelReassignment();
    return LOG_OK;
}

void TLogServer::SetExtReassignmentDisabled(const char* v) {
    // Text that is neither yes nor no counts as no here, unlike in SetBoolOption, where the former
    // value stays.
    bool disabled = false;
    if (isYes(v))
        disabled = true;
    else if (!isNo(v))
        logLogMessage(4104, "level-reassign-disable", v);
    bool changed = disabled != m_levelReassignDisabled;
    m_levelReassignDisabled = disabled;
    ReportOption(changed, "level-reassign-disable", disabled ? "yes" : "no");
}

int TLogServer::ConfigureExtLevelReassignment() {
    // Each known entry is marked as old first. The loop over the section clears the mark of those
    // it confirms, and the last loop removes the rest.
    for (auto* n = m_reassignLevelOpts.get_first_node(); n; n = m_reassignLevelOpts.get_next_node(n))
        n->Value.isOld = true;
    // When re-assignment is disabled or there is no section, nothing is confirmed, so the last
    // loop undoes all earlier re-assignments.
    if (!m_levelReassignDisabled && options_ext) {
        for (TKVPair* p = options_ext->list; p; p = p->kv_next) {
            int id = CheckReassignLevelOptionName(p->key);
            if (id < 0)
                continue;
            const char* v = p->type == KVTypeString ? p->_value._string_value : nullptr;
            int lvl = levelOfReassignment(v);
            if (lvl < 0) {
                logLogMessage(3010, p->key, v ? v : "NULL");
                // An entry kept from an earlier configuration stays marked here, so a bad level
                // also undoes the former re-assignment of that message.
                continue;
            }
            bool changed = false;
            // An id named twice in the section is updated by the later pair, which wins.
            if (auto* e = m_reassignLevelOpts.find_node(id)) {
                changed = e->Value.priority != lvl;
                e->Value.priority = lvl;
                e->Value.isOld = false;
            } else {
                TReassignLevelOptEntry entry;
                entry.priority = lvl;
                m_reassignLevelOpts.push_back(id, entry);
                changed = true;
            }
            // Applied even when the level is the same as before; only the report depends on a
            // change.
            logMsgDataPriorityReAssign(msgFormatsData, id, lvl);
            ReportOption(changed, p->key, v);
        }
    }
    for (auto* n = m_reassignLevelOpts.get_first_node(); n;) {
        // Taken before the node may be erased, as the erased node can no longer lead to the next
        // one.
        auto* next = m_reassignLevelOpts.get_next_node(n);
        if (n->Value.isOld) {
            int id = n->Key;
            logMsgDataPriorityReAssignClear(msgFormatsData, id);
            char key[40];
            // The option is no longer in the section, so its name is rebuilt from the id. The
            // longest result takes 27 bytes with its terminator.
            std::snprintf(key, sizeof key, "level-reassign-%d", id);
            m_reassignLevelOpts.erase(n);
            logLogMessage(4111, key, "N/A (no default value)");
        }
        n = next;
    }
    return LOG_OK;
}
