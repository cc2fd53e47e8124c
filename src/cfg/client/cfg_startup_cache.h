// The startup cache of a session: the callback that learns the client's own
// application, the servers' applications and hosts from it, and the folder
// kind that notices another application naming the primary as its backup.
#ifndef KESTOVA_CFG_CLIENT_CFG_STARTUP_CACHE_H
#define KESTOVA_CFG_CLIENT_CFG_STARTUP_CACHE_H

#include <stdint.h>

#include "cfg/client/cfg_cache_callback.h"
#include "cfg/client/cfg_cache_folder.h"
#include "kestova/cfgrecords.h"

class cfg_connection_handler;

class startup_cache_callback : public cfg_cache_callback {
public:
    explicit startup_cache_callback(cfg_connection_handler& session) : parent_object(session) {}

    void on_complete(cfg_cache& cache) override;
    void on_error(cfg_cache& cache, CfgEvent& event) override;
    void on_add_object(cfg_cache& cache, cfg_cache_folder_int& parent, cfg_cache_object_int& object) override;
    void on_change_object(cfg_cache& cache, cfg_cache_folder_int& parent, cfg_cache_object_int& object,
                          void* delta) override;
    bool filter_event(CfgEvent& event) override;

    // Into the local configuration store; with update false only when the
    // option is absent. Nothing for a null section, option or value.
    static void set_option(const char* section, const char* option, const char* value, bool update);
    static void set_option(const char* section, const char* option, int32_t value, bool update);
    // The application's option sections (but another application's
    // "confserv"), without overwriting.
    void set_options(CfgApplication* application);

    cfg_connection_handler& get_session() { return parent_object; }
    bool cluster_reloaded = false;

private:
    void on_own_application(cfg_cache& cache, cfg_cache_object_int& object);
    cfg_connection_handler& parent_object;
};

class primary_app_folder : public cfg_cache_folder {
public:
    primary_app_folder(startup_cache_callback& owner, uint32_t id, const char* key, int value)
        : cfg_cache_folder(id, nullptr, CFGApplication, key, value), parent(owner) {}
    void validate_delta(int object_type, void* delta, cfg_cache& cache) override;

private:
    startup_cache_callback& parent;
};

#endif
