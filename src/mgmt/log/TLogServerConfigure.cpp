// Output selection: the priority lists of the "log" section become outputs
// and masks; whole configurations and option changes; suffixed output lists.
#include <strings.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "kestova/conn.h"
#include "mgmt/log/LogOptions.h"
#include "mgmt/log/TLogServer.h"

namespace {

// Limit on distinct output names in one configuration. Once 20 are taken, a further new name is
// passed over without a message, while names already in the list still gain priorities.
constexpr int kMaxOutputs = 20;
constexpr size_t kMaxOutputName = 254;

// Must be created with value-initialization, as Configure does: count, the masks and the reserved1
// marks all have to start at zero.
struct TLogOutputList {
    int count;
    TLogOutputDef defs[kMaxOutputs];
};

bool isPredefined(const char* name) {
    for (const char* p : {"syslog", "stdout", "stderr", "network", "memory"})
        if (strcasecmp(p, name) == 0)
            return true;
    return false;
}

// Predefined names in any case; file names exactly.
TLogOutputDef* FindLogOutput(TLogOutputList* list, const char* name) {
    // So "STDOUT" finds an entry named "stdout", but "App.log" and "app.log" are two outputs.
    bool predefined = isPredefined(name);
    for (int i = 0; i < list->count; i++) {
        const char* n = list->defs[i].name;
        if (predefined ? strcasecmp(n, name) == 0 : std::strcmp(n, name) == 0)
            return &list->defs[i];
    }
    return nullptr;
}

// Adds without looking for an equal key, so callers that want to replace a value delete the old
// pair first. A pair without a key is ignored and creates no list.
void appendCopy(TKVList** list, const TKVPair* p) {
    if (!p->key)
        return;
    if (!*list && !(*list = TKVListCreate()))
        return;
    if (p->type == KVTypeList) {
        if (p->_value._list_value)
            TKVListAddList(*list, p->key, p->_value._list_value);
        return;
    }
    // The length of a Unicode pair is halved, so 10 is passed on as 5; other types pass theirs
    // unchanged.
    int len = p->type == KVTypeUnicode ? p->length / 2 : p->length;
    // An integer travels in the pointer argument itself, not as an address.
    const void* val = p->type == KVTypeInt
                          ? reinterpret_cast<const void*>(static_cast<intptr_t>(p->_value._int_value))
                          : p->_value._p;
    add_kv_pair_to_kv_list(*list, p->key, p->type, val, len);
}

bool isSection(const TKVPair* p) {
    return p->type == KVTypeList;
}

} // namespace

// ---- Option changes ---------------------------------------------------------

void CfgUpdateAddKVList(TKVList** list, TKVList* delta) {
    // Sections merge and plain pairs are appended: a stored log{a=1} with a delta log{b=2} becomes
    // log{a=1, b=2}.
    if (!list || !delta)
        return;
    for (TKVPair* p = delta->list; p; p = p->kv_next) {
        TKVPair* into = nullptr;
        if (isSection(p) && *list)
            for (TKVPair* q = (*list)->list; q && !into; q = q->kv_next)
                if (isSection(q) && q->key && p->key && std::strcmp(q->key, p->key) == 0)
                    into = q;
        // The recursion gets the address of the pair's own list field, so a section stored with a
        // null list can have one created in place.
        if (into)
            CfgUpdateAddKVList(&into->_value._list_value, p->_value._list_value);
        else
            appendCopy(list, p);
    }
}

void CfgUpdateDelKVList(TKVList** list, TKVList* delta) {
    if (!list || !*list || !delta)
        return;
    // A delta that is present but empty removes everything and nulls the caller's pointer; a null
    // delta changes nothing.
    if (!delta->list) {
        TKVListFree(*list);
        *list = nullptr;
        return;
    }
    for (TKVPair* p = delta->list; p && *list; p = p->kv_next) {
        if (!p->key)
            continue;
        // A section with content deletes only the keys it names inside the stored section, which
        // stays even if that empties it. A section without content falls to the other branch and
        // is deleted by its key, like a plain option.
        if (isSection(p) && p->_value._list_value && p->_value._list_value->list) {
            for (TKVPair* q = (*list)->list; q; q = q->kv_next)
                if (isSection(q) && q->key && std::strcmp(q->key, p->key) == 0 && q->_value._list_value)
                    CfgUpdateDelKVList(&q->_value._list_value, p->_value._list_value);
        } else {
            TKVListDeletePair(*list, p->key);
        }
    }
}

void CfgUpdateChangeKVList(TKVList** list, TKVList* delta) {
    if (!list || !delta)
        return;
    for (TKVPair* p = delta->list; p; p = p->kv_next) {
        if (!p->key)
            continue;
        // Changes descend only into sections already stored; a changed section with no stored
        // counterpart is dropped, not created.
        if (isSection(p)) {
            if (*list)
                for (TKVPair* q = (*list)->list; q; q = q->kv_next)
                    if (isSection(q) && q->key && std::strcmp(q->key, p->key) == 0)
                        CfgUpdateChangeKVList(&q->_value._list_value, p->_value._list_value);
            continue;
        }
        // The old integer has to be read before the pair is deleted, as the comparison below needs
        // it. A key that was not stored is simply added.
        TKVResult found = KVResultNotFound;
        int old = *list ? TKVListGetIntValue(*list, p->key, &found) : 0;
        if (*list)
            TKVListDeletePair(*list, p->key);
        // A change to the same integer means no value.
        if (p->type == KVTypeInt && found == KVResultSuccessful && old == p->_value._int_value) {
            // With 5 stored, a change to 5 leaves 0, while a change to 7 stores 7.
            if (*list || (*list = TKVListCreate()))
                TKVListAddInt(*list, p->key, 0);
        } else {
            appendCopy(list, p);
        }
    }
}

// ---- Selection ------------------------------------------------------------------

int TLogServer::Configure(TKVList* section) {
    InitOptions(section);
    // A failed load is reported with its status and does not stop the selection of outputs below.
    if (messageFile[0] && logIsMsgFileLoadRequired(msgFormatsData, messageFile) == LOG_OK) {
        appLmsStatus = logLoadMsgFile(msgFormatsData, messageFile, lms_file_version_app_min);
        if (appLmsStatus == LOG_OK) {
            logLogMessage(4106, messageFile);
            ConfigureExtLevelReassignment();
        } else {
            logLogMessage(4107, messageFile, appLmsStatus);
        }
    }
    auto* list = new (std::nothrow) TLogOutputList();
    if (!list)
        return LOG_ERR_MEMORY;
    static const char* const kKeys[] = {"alarm", "standard", "interaction", "trace", "debug", "all"};
    // The order matters when names exceed the limit: outputs under "alarm" claim entries first,
    // those under "all" last.
    for (const char* key : kKeys) {
        const char* v = GetOption(key, nullptr);
        char** items = nullptr;
        int n = 0;
        if (!v || !*v || parse_options_list(v, &n, &items) < 1)
            continue;
        int mask =
            compatible_output_priority ? GetVerboseMask(key) : LogLevelToPriorityMask(GetVerboseLevel(key));
        for (int i = 0; i < n; i++) {
            const char* item = items[i];
            if (!*item)
                continue;
            if (std::strlen(item) > kMaxOutputName) {
                logLogMessage(4104, key, item);
                continue;
            }
            // An output named under several keys keeps one definition with the masks combined:
            // standard "stdout, app.log" and trace "app.log" give two outputs, and app.log takes
            // both priorities.
            TLogOutputDef* def = FindLogOutput(list, item);
            if (!def && list->count < kMaxOutputs) {
                def = &list->defs[list->count++];
                std::strcpy(def->name, item);
            }
            if (def)
                def->priorityMask |= mask;
        }
        free_options(items);
    }
    // Closing waits until the walk is over, because NextOutput continues from the current output.
    std::vector<TLogOutput*> unused;
    for (TLogOutput* o = FirstOutput(); o; o = NextOutput(o)) {
        if (TLogOutputDef* def = FindLogOutput(list, o->name)) {
            // Marks the definition as served by an output already open, so the last loop opens
            // only the new ones.
            def->reserved1 = 1;
            o->Configure(def);
        } else {
            unused.push_back(o);
        }
    }
    for (TLogOutput* o : unused)
        CloseOutput(o);
    for (int i = 0; i < list->count; i++)
        if (!list->defs[i].reserved1)
            OpenOutput(&list->defs[i]);
    delete list;
    // The masks come from the outputs now in the list, not from the definitions. With level mask
    // 0111 and outputs 0001 and 1100, priorityMask is 0101.
    int levelMask = LogLevelToPriorityMask(level), all = 0, network = 0;
    for (TLogOutput* o = FirstOutput(); o; o = NextOutput(o)) {
        all |= o->priorityMask;
        if (strcasecmp(o->name, "network") == 0)
            network = levelMask & o->priorityMask;
    }
    priorityMask = levelMask & all;
    // Without print_attributes only the network output counts, and the mask is 0 if there is none.
    interactionPriorityMask = print_attributes ? priorityMask : network;
    // Only the value 1 acts here; 0 or an absent option leaves the state as it is.
    if (GetIntOption("state", 0, 1, -1) > 0)
        state = LOG_STATE_SUSPENDED;
    if (mmap_configuration_error) {
        mmap_configuration_error = 0;
        logLogMessage(4119);
    }
    if (file_flag)
        startup_log = 0;
    return LOG_OK;
}

int TLogServer::Configure(CfgApplication* app, TKVList* cluster, CfgHost* host) {
    if (!app || !app->name)
        return LOG_ERR_INIT;
    // Must come first, since the section is then looked up in the stored app_options.
    StoreAppOptions(*app);
    TKVList* section = GetLogOptionSection(app_options);
    InitMessageCluster(app, cluster, host);
    int r = Configure(section);
    // Spooled records are released only after the outputs have been selected, and even if that
    // selection returned an error.
    UnSpoolMessages();
    ConfigureExtOptions(GetLogExtOptionSection(app_options));
    initial_configuration = 0;
    return r;
}

int TLogServer::Reconfigure(CfgDeltaApplication* delta) {
    if (!delta)
        return LOG_ERR_PARAM;
    // Additions, deletions and changes are applied in this order, so a key both added and deleted
    // in one delta ends up deleted.
    if (delta->deltaApplication && delta->deltaApplication->options)
        CfgUpdateAddKVList(&app_options, delta->deltaApplication->options);
    if (delta->deletedOptions)
        CfgUpdateDelKVList(&app_options, delta->deletedOptions);
    if (delta->changedOptions)
        CfgUpdateChangeKVList(&app_options, delta->changedOptions);
    conn_configure(nullptr, app_options, nullptr, nullptr);
    // The section is looked up again after the updates, which may have freed or created lists, and
    // is configured whole, not just the changed options.
    int r = Configure(GetLogOptionSection(app_options));
    UnSpoolMessages();
    ConfigureExtOptions(GetLogExtOptionSection(app_options));
    initial_configuration = 0;
    return r;
}

// ---- Suffixed output lists ------------------------------------------------------

int logAppendSuffix(const char* input, const char* suffix, char* output, int* bytes) {
    // On entry *bytes is the room in output, on return the size needed, so a call with 0 and a
    // null output asks for the size.
    if (!input || !suffix || !bytes || *bytes < 0 || (*bytes > 0 && !output))
        return LOG_ERR_PARAM;
    char** items = nullptr;
    int n = 0;
    if (parse_options_list(input, &n, &items) < 1)
        return LOG_ERR_MEMORY;
    const size_t room = static_cast<size_t>(*bytes), slen = std::strlen(suffix);
    size_t total = 0, written = 0;
    bool fits = true;
    for (int i = 0; i < n; i++) {
        const char* item = items[i];
        bool keep = false;
        for (const char* p : {"stdout", "stderr", "network", "memory"})
            keep = keep || strcasecmp(p, item) == 0;
        // The extra byte holds the comma, or the terminator after the last item. "stdout,app.log"
        // with suffix "_1" needs 7 + 10 = 17 bytes; with room for 10, only "stdout" is written and
        // 17 is still returned in *bytes.
        size_t len = std::strlen(item), size = len + 1 + (keep ? 0 : slen);
        // Only the leading items that fit: a list with a gap would name other outputs.
        if (fits && written + size <= room) {
            std::memcpy(output + written, item, len);
            if (!keep)
                std::memcpy(output + written + len, suffix, slen);
            output[written + size - 1] = ',';
            written += size;
        } else {
            fits = false;
        }
        total += size;
    }
    free_options(items);
    if (written > 0)
        output[written - 1] = 0;
    else if (room > 0)
        output[0] = 0;
    *bytes = static_cast<int>(total);
    return total > room ? LOG_ERR_INSUFFICIENT_BUFFER : LOG_OK;
}
