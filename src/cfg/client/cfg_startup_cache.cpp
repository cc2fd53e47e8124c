// The startup cache's callback: what a session learns from its own
// application, the configuration servers' applications and their hosts.
#include "cfg/client/cfg_startup_cache.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "cfg/client/cfg_cache.h"
#include "cfg/client/cfg_connection_handler.h"
#include "cfg/client/cfg_lib_manager.h"
#include "kestova/cfgobjects.h"
#include "kestova/gconf.h"

namespace {

cfg_lib_manager& lib() {
    return *cfg_lib_manager::instance();
}

// The cast is unchecked, so callers may pass only objects that hold an application; a null object
// gives null.
CfgApplication* app_of(cfg_cache_object_int* object) {
    return object ? static_cast<CfgApplication*>(object->get_object_data()) : nullptr;
}

const char* text(const char* t) {
    return t ? t : "";
}

// The name of the application owning a sub-folder.
const char* owner_name(cfg_cache_folder_int& folder) {
    // Null when the folder has no parent object; set_option then drops the call because its
    // section is null.
    CfgApplication* a = app_of(folder.get_parent());
    return a ? a->name : nullptr;
}

// Takes a null list as empty. The link to the next node is read after f returns, so f must not
// free the node it was called for.
template <class F> void for_each_node(LIST* list, F f) {
    for (NODE* n = list ? list->pNodeHead : nullptr; n; n = n->pNodeNext)
        if (n->pObject)
            f(n->pObject);
}

} // namespace

void startup_cache_callback::set_option(const char* section, const char* option, const char* value, bool update) {
    if (!section || !option || !value)
        return;
    // With update false the first writer wins, so the order in which callers store options decides
    // which value stays.
    if (!update && conf_get_option(section, option))
        return;
    conf_set_option(section, option, value);
}

void startup_cache_callback::set_option(const char* section, const char* option, int32_t value, bool update) {
    // Room enough for the longest value, -2147483648, which takes 11 characters and the NUL.
    char t[16];
    snprintf(t, sizeof t, "%d", (int)value);
    set_option(section, option, t, update);
}

void startup_cache_callback::set_options(CfgApplication* application) {
    if (!application || !application->options)
        return;
    // Two levels are walked: pairs whose value is a list are sections, and the string pairs inside
    // them are options. Pairs of other types are skipped at either level.
    for (TKVPair* s = application->options->list; s; s = s->kv_next) {
        const char* section = TKVListKey(s);
        if (!section || TKVListType(s) != KVTypeList)
            continue;
        // The connection settings of another application are not this one's.
        if (strcmp(section, "confserv") == 0 && application->DBID != parent_object.get_this_app_dbid())
            continue;
        TKVList* options = TKVListListValue(s);
        for (TKVPair* o = options ? options->list : nullptr; o; o = o->kv_next)
            if (TKVListKey(o) && TKVListType(o) == KVTypeString && TKVListStringValue(o))
                set_option(section, TKVListKey(o), TKVListStringValue(o), false);
    }
}

// True for the two object types that the folders created in this callback hold.
bool startup_cache_callback::filter_event(CfgEvent& event) {
    return event.cfgObjectType == CFGApplication || event.cfgObjectType == CFGHost;
}

void startup_cache_callback::on_own_application(cfg_cache& cache, cfg_cache_object_int& object) {
    (void)cache;
    CfgApplication* a = app_of(&object);
    if (!a)
        return;
    cfg_connection_handler& s = parent_object;
    // Must come before set_options below, which compares this DBID to decide whether a "confserv"
    // section belongs to the session's own application.
    s.set_this_app_dbid(a->DBID);
    cfg_cluster_atom* p = s.get_cluster().get_atom();
    cfg_cluster_atom* b = p ? s.get_cluster().next_atom(*p) : nullptr;
    lib().print_debug(0, "[CFGLIB]:This application info received. Name '%s'\n", text(a->name));
    // The objects of the sub-folders added here come back through on_add_object under their folder
    // ids: 4 for the host, 1 for the backup, 6 for the servers.
    if (a->serverInfo && a->serverInfo->hostDBID && (!s.get_flag(CHF_CLUSTERREAD) || !s.get_flag(CHF_OPTIONSREAD)))
        object.add_folder(new cfg_cache_folder(4, nullptr, CFGHost, "dbid", (int)a->serverInfo->hostDBID));
    if (!s.get_flag(CHF_OPTIONSREAD)) {
        // The backup is looked up from either side. An application that names one is followed by
        // DBID; a standby without one searches for whoever names it, so DBID 101 gives the filter
        // backup_server_dbid = 101.
        if (a->serverInfo && a->serverInfo->backupServerDBID)
            object.add_folder(
                new cfg_cache_folder(1, nullptr, CFGApplication, "dbid", (int)a->serverInfo->backupServerDBID));
        else if (a->redundancyType == CFGHTWarmStanby || a->redundancyType == CFGHTHotStanby)
            object.add_folder(new cfg_cache_folder(1, nullptr, CFGApplication, "backup_server_dbid", (int)a->DBID));
    }
    if (a->appServerDBIDs && (!s.get_flag(CHF_PROTREAD) || !s.get_flag(CHF_OPTIONSREAD))) {
        cfg_cache_folder_int* servers = nullptr;
        // All servers share one folder: for DBIDs 5, 7 and 9 the folder is created with the filter
        // dbid = 5, then gets one more filter each for 7 and 9.
        for_each_node(a->appServerDBIDs, [&](void* item) {
            auto* c = static_cast<CfgConnInfo*>(item);
            if (!servers) {
                servers = new cfg_cache_folder(6, nullptr, CFGApplication, "dbid", (int)c->appServerDBID);
                // A refused folder still belongs to this code. Resetting the pointer lets the next
                // connection try with a new folder.
                if (!object.add_folder(servers)) {
                    delete servers;
                    servers = nullptr;
                }
            } else {
                servers->new_filter().add_filter("dbid", (int)c->appServerDBID);
            }
            // A connection counts as one to the configuration server when it names either the
            // primary or the backup endpoint.
            bool to_server = (p && c->appServerDBID == p->get_app_dbid()) || (b && c->appServerDBID == b->get_app_dbid());
            // ADDP is taken up only while no protocol is set, so the first matching connection
            // decides. The search ignores case and finds "addp" anywhere in the text.
            if (to_server && c->connProtocol && strcasestr(c->connProtocol, "addp") &&
                s.get_connection().get_protocol() == CNP_UNKNOWN) {
                s.get_connection().set_protocol(CNP_ADDP);
                if (p)
                    p->set_addp_protocol(*c);
                if (b)
                    b->set_addp_protocol(*c);
            }
        });
    }
    if (a->serverInfo && p) {
        set_option(a->name, "port", a->serverInfo->port, false);
        set_option(a->name, "reconnect-timeout", a->serverInfo->timeout, false);
    }
    // Comes after the port and timeout, so an option section named like the application cannot
    // replace the two values just stored.
    set_options(a);
}

void startup_cache_callback::on_add_object(cfg_cache& cache, cfg_cache_folder_int& parent,
                                           cfg_cache_object_int& object) {
    cfg_cache_callback::on_add_object(cache, parent, object);
    cfg_connection_handler& s = parent_object;
    cfg_cluster_atom* p = s.get_cluster().get_atom();
    cfg_cluster_atom* b = p ? s.get_cluster().next_atom(*p) : nullptr;
    // The folder id tells what an object means to the session: 0 is its own application, 3 the
    // primary configuration server's and 2 the backup's. Objects of 0 open folders 1, 4 and 6, one
    // of 2 opens 5, and one of 3 opens 7.
    switch (parent.get_folder_id()) {
    case 0:
        on_own_application(cache, object);
        break;
    case 1: {
        CfgApplication* a = app_of(&object);
        lib().print_debug(0, "[CFGLIB]:Application backup info received. DBID %d, Name '%s'\n",
                          a ? (int)a->DBID : 0, a ? text(a->name) : "");
        if (a)
            set_option(owner_name(parent), "backupserver", a->name, false);
        break;
    }
    case 2: {
        CfgApplication* a = app_of(&object);
        lib().print_debug(0, "[CFGLIB]:Configuration Server backup application info received. Name %s\n",
                          a ? text(a->name) : "");
        if (b) {
            // An empty result means no port is known, and the backup endpoint then keeps the one
            // it has.
            CGSString port = s.get_backup_port(p, &object);
            if (port.GetLength() && !b->set_cfg_port(port.CStr()))
                lib().print_debug(0, "[CFGLIB]:Backup port refused\n");
        }
        // With a host to fetch, the cluster counts as read only when folder 5 delivers it; without
        // one there is nothing to wait for, so the flag is set at once.
        if (a && a->serverInfo && a->serverInfo->hostDBID)
            object.add_folder(new cfg_cache_folder(5, nullptr, CFGHost, "dbid", (int)a->serverInfo->hostDBID));
        else
            s.set_flag(CHF_CLUSTERREAD);
        break;
    }
    case 3: {
        if (!p || p->get_cfg_host().GetLength() == 0)
            break;
        // This host record is built locally from the primary endpoint's configured host name
        // instead of being requested by a filter.
        auto* h = static_cast<CfgHost*>(ConfAllocObject(CFGHost, 0));
        if (!h)
            break;
        h->name = StringCreate(p->get_cfg_host().CStr());
        cfg_cache_object_data* data = cache.add_object_data(CFGHost, h);
        // Releases h whether or not the cache accepted it; from here on only data may be used.
        ConfFreeObject(CFGHost, h, 0);
        if (!data)
            break;
        auto* folder = new cfg_cache_folder(7, nullptr, CFGHost);
        if (!object.add_folder(folder)) {
            delete folder;
            break;
        }
        cfg_cache_object_int* host = create_object(cache, *data, folder);
        if (host && !folder->add_object(host))
            delete host;
        // The folder was filled by hand, so it is marked processed even if the host object could
        // not be added.
        folder->set_processed();
        break;
    }
    case 4: {
        auto* h = static_cast<CfgHost*>(object.get_object_data());
        lib().print_debug(0, "[CFGLIB]:Configuration Server host info received. Name '%s'\n", h ? text(h->name) : "");
        // The owner is the application that opened folder 4 in on_own_application, so its own
        // section receives the host name.
        if (h)
            set_option(owner_name(parent), "hostname", h->name, false);
        break;
    }
    case 5: {
        auto* h = static_cast<CfgHost*>(object.get_object_data());
        if (b && h && h->name && !b->set_cfg_host(h->name))
            lib().print_debug(0, "[CFGLIB]:Backup host name refused\n");
        // Set even when the name is absent or refused, since no further answer about the backup
        // follows.
        s.set_flag(CHF_CLUSTERREAD);
        lib().print_debug(0, "[CFGLIB]:Configuration Server backup host info received. Name '%s'\n",
                          h ? text(h->name) : "");
        break;
    }
    case 6: {
        CfgApplication* a = app_of(&object);
        lib().print_debug(0, "[CFGLIB]:Application server info received. DBID %d, Name '%s'\n", a ? (int)a->DBID : 0,
                          a ? text(a->name) : "");
        set_options(a);
        break;
    }
    default:
        break;
    }
}

void startup_cache_callback::on_complete(cfg_cache&) {
    cfg_connection_handler& s = parent_object;
    // A load started after a change of backup ends here too. It only rebuilds the backup endpoint
    // and must not run the initialisation a second time; clearing the flag makes the next
    // completion an ordinary one.
    if (cluster_reloaded) {
        cluster_reloaded = false;
        s.reload_cluster();
        return;
    }
    lib().print_debug(0, "[CFGLIB]:Startup cache is loaded\n");
    // Both flags are set whatever was found, so a configuration without a backup or host also
    // counts as read.
    s.set_flag(CHF_OPTIONSREAD);
    s.set_flag(CHF_CLUSTERREAD);
    if (s.get_call_mode() == CFGAsync)
        s.set_error_code(s.complete_init());
}

void startup_cache_callback::on_error(cfg_cache& cache, CfgEvent& event) {
    lib().print_debug(0, "[CFGLIB]: Startup cache load failed. Error %d\n", event.cfgErrorCode);
    cache.clean();
    // Stored before complete_init runs. An event without a code still leaves an error,
    // CFGConnReadError.
    parent_object.set_error_code(event.cfgErrorCode ? event.cfgErrorCode : (CfgErrorCode)CFGConnReadError);
    if (parent_object.get_call_mode() == CFGAsync)
        parent_object.complete_init();
}

void startup_cache_callback::on_change_object(cfg_cache& cache, cfg_cache_folder_int& parent,
                                              cfg_cache_object_int& object, void* delta) {
    // The cast comes before the type test, so d may be dereferenced only after the check below.
    auto* d = static_cast<CfgDeltaApplication*>(delta);
    if (!d || object.get_object_type() != CFGApplication)
        return;
    cfg_connection_handler& s = parent_object;
    cfg_cluster_atom* p = s.get_cluster().get_atom();
    cfg_cluster_atom* b = p ? s.get_cluster().next_atom(*p) : nullptr;
    CfgApplication* da = d->deltaApplication;
    switch (parent.get_folder_id()) {
    case 0: {
        if (!p || !d->changedAppServerDBIDs)
            return;
        bool touches = false;
        for_each_node(d->changedAppServerDBIDs, [&](void* item) {
            touches |= static_cast<CfgConnInfo*>(item)->appServerDBID == p->get_app_dbid();
        });
        if (!touches)
            return;
        lib().print_debug(0, "[CFGLIB]: Protocol parameters changed ...\n");
        // The delta only shows that the connection to the primary changed; the parameters
        // themselves are taken from the cached application.
        CfgApplication* own = app_of(cache.get_folder_object(0));
        CfgConnInfo* found = nullptr;
        if (own)
            for_each_node(own->appServerDBIDs, [&](void* item) {
                auto* c = static_cast<CfgConnInfo*>(item);
                if (!found && c->appServerDBID == p->get_app_dbid())
                    found = c;
            });
        if (!found)
            return;
        p->set_addp_protocol(*found);
        if (b)
            b->set_addp_protocol(*found);
        // Both endpoints have the new parameters by now, and the open connection is switched to
        // the primary's.
        conn_protocol_reconfig(s.get_session_handle(), p->get_params());
        break;
    }
    case 3: {
        // By the scalar rule of the delta engine a cleared field carries its old value: a backup
        // going from 7 to 0 arrives as 7. Nonzero therefore means changed, and the present value
        // is read from the cached primary below.
        if (!da || !da->serverInfo || !da->serverInfo->backupServerDBID)
            return;
        lib().print_debug(0, "[CFGLIB]: Primary server changed ...\n");
        cache.destroy_folder(cache.get_folder(2));
        CfgApplication* primary = app_of(&object);
        if (primary && primary->serverInfo && primary->serverInfo->backupServerDBID) {
            cache.add_folder(
                new cfg_cache_folder(2, nullptr, CFGApplication, "dbid", (int)primary->serverInfo->backupServerDBID));
            // Must be set before load, so that on_complete sees it even if the load finishes
            // within the call.
            cluster_reloaded = true;
            cache.load(s.get_session_handle());
        } else {
            // Folder 2 is gone, so this just removes the backup endpoint.
            s.reload_cluster();
        }
        break;
    }
    case 2: {
        if (!da || !da->serverInfo || !da->serverInfo->backupServerDBID)
            return;
        lib().print_debug(0, "[CFGLIB] : Backup server changed (removed)...\n");
        cache.destroy_folder(cache.get_folder(2));
        s.reload_cluster();
        break;
    }
    default:
        break;
    }
}

void primary_app_folder::validate_delta(int object_type, void* delta, cfg_cache& cache) {
    cfg_cache_folder::validate_delta(object_type, delta, cache);
    auto* d = static_cast<CfgDeltaApplication*>(delta);
    if (get_folder_id() != 3 || object_type != CFGApplication || !d || !d->deltaApplication)
        return;
    CfgApplication* changed = d->deltaApplication;
    CfgApplication* primary = app_of(get_first_object());
    // Only a change that names the primary as backup matters: with primary 99, a delta of
    // application 120 carrying backupServerDBID 99 makes 120 the new content of folder 2.
    if (!primary || !changed->serverInfo || changed->serverInfo->backupServerDBID != primary->DBID)
        return;
    lib().print_debug(0, "[CFGLIB]: Backup server changed ... ...\n");
    cache.destroy_folder(cache.get_folder(2));
    cache.add_folder(new cfg_cache_folder(2, nullptr, CFGApplication, "dbid", (int)changed->DBID));
    parent.cluster_reloaded = true;
    cache.load(parent.get_session().get_session_handle());
}

// ---- the session's rebuilding of its backup endpoint ----

int cfg_connection_handler::reload_cluster() {
    cfg_cache_object_int* backup_app = startup_cache.get_folder_object(2);
    cfg_cache_folder_int* hosts = backup_app ? backup_app->get_folder(5) : nullptr;
    cfg_cache_object_int* host = hosts ? hosts->get_first_object() : nullptr;
    cfg_cluster_atom* p = conn_cluster.get_atom();
    if (!p)
        return 0;
    // The old backup goes before the new one is known to be complete, so without a cached backup
    // application or host the cluster is left with the primary alone. Each path returns 0.
    if (cfg_cluster_atom* b = conn_cluster.next_atom(*p))
        conn_cluster.remove_atom(b);
    p = conn_cluster.get_atom();
    if (!backup_app || !host || !p)
        return 0;
    auto* h = static_cast<CfgHost*>(host->get_object_data());
    cfg_cluster_atom* b = conn_cluster.dup_atom(backup_app->get_object_dbid(), *p);
    if (h && h->name)
        b->set_cfg_host(h->name);
    CGSString port = get_backup_port(p, backup_app);
    b->set_cfg_port(port.CStr());
    lib().print_debug(0, "[CFGLIB]:New backup Configuration Server established. DBID : [%d], at %s:%s\n",
                      (int)backup_app->get_object_dbid(), b->get_cfg_host().CStr(), b->get_cfg_port().CStr());
    return 0;
}

CGSString cfg_connection_handler::get_backup_port(cfg_cluster_atom* primary, cfg_cache_object_int* backup_app) {
    CfgApplication* backup = app_of(backup_app);
    CfgApplication* main_app = app_of(startup_cache.get_folder_object(3));
    if (!backup || !main_app)
        return CGSString("");
    // Ports are paired by id, not by number. If the primary lists "main" at 2020 and "alt" at 2021
    // and the session uses 2021, the backup's port with id "alt" is returned, say 3021.
    if (primary && main_app->portInfos && main_app->portInfos->nObjectsCount > 1) {
        CGSString own_port = primary->get_cfg_port();
        const char* id = nullptr;
        for_each_node(main_app->portInfos, [&](void* item) {
            auto* pi = static_cast<CfgPortInfo*>(item);
            if (!id && pi->port && strcmp(pi->port, own_port.CStr()) == 0)
                id = pi->id;
        });
        const char* port = nullptr;
        if (id)
            for_each_node(backup->portInfos, [&](void* item) {
                auto* pi = static_cast<CfgPortInfo*>(item);
                if (!port && pi->id && strcmp(pi->id, id) == 0)
                    port = pi->port;
            });
        if (port)
            return CGSString(port);
    }
    // Reached with a single primary port or no matching id: the backup's main port, or an empty
    // string if it has none.
    return CGSString(backup->serverInfo && backup->serverInfo->port ? backup->serverInfo->port : "");
}
