// The one object of the configuration-server client: the message registry,
// the connection manager, the schema and the locales, the debug trace and
// the one-shot new password.
#ifndef KESTOVA_CFG_CLIENT_CFG_LIB_MANAGER_H
#define KESTOVA_CFG_CLIENT_CFG_LIB_MANAGER_H

#include <atomic>
#include <mutex>

#include "cfg/client/cfg_connection_manager.h"
#include "cfg/client/cfg_message_manager.h"
#include "cfg/client/cfg_password.h"
#include "cfg/schema/cfg_locale.h"
#include "cfg/schema/cfglib_schema.h"

typedef enum __cfg_verbose_t { CVT_NONE = 0, CVT_CONNECTION = 1, CVT_ALL = 2 } cfg_verbose_t;

// Receives a trace line instead of standard output: the level, the format
// and its arguments. On 32-bit x86 `arguments` is the va_list itself; on
// targets whose va_list is not a pointer it is the address of one.
typedef int (*cfg_print_function_t)(int level, char* format, char* arguments);

class cfg_lib_manager {
public:
    // Built at the first call (one thread builds, others wait for it), the
    // same until destroy_instance, then built anew.
    static cfg_lib_manager* instance();
    static void destroy_instance();
    // The application's clean-up: at once, or, when asked from inside a call
    // that runs the application's event function (see cfg_lib_call), once
    // the outermost such call on this thread has returned.
    static void cleanup();

    cfg_message_manager& get_message_manager() { return message_manager; }
    cfg_connection_manager& get_connection_manager() { return connection_manager; }
    const cfglib_schema& get_schema_manager() const { return schema_manager; }
    cfg_locale_manager& get_locale_manager() { return locale_manager; }

    cfg_verbose_t get_verbose_mode() const { return verbose_mode.load(std::memory_order_relaxed); }
    void set_verbose_mode(cfg_verbose_t mode) { verbose_mode.store(mode, std::memory_order_relaxed); }
    void set_print_function(cfg_print_function_t f) { print_function.store(f, std::memory_order_relaxed); }
    // The client's debug trace: nothing with the trace off; else to the
    // print function, or to standard output after the time text and a blank.
    void print_debug(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // The new password the next opened session sends, once.
    void set_new_password(const char* text);
    bool get_new_password_specified() const;
    // With `clear`, the password is taken: the mark is cleared and the
    // stored text wiped.
    cfg_password get_new_password(bool clear);
    void clear_new_password();

private:
    cfg_lib_manager();
    ~cfg_lib_manager();
    cfg_lib_manager(const cfg_lib_manager&) = delete;
    cfg_lib_manager& operator=(const cfg_lib_manager&) = delete;

    cfg_message_manager message_manager;
    cfg_connection_manager connection_manager;
    // The built-in schema and the locale list are the process's own (the
    // packers read them too); the schema never changes, and the locales
    // received go with the manager.
    const cfglib_schema& schema_manager;
    cfg_locale_manager& locale_manager;
    std::atomic<cfg_verbose_t> verbose_mode{CVT_NONE};
    std::atomic<cfg_print_function_t> print_function{nullptr};
    mutable std::mutex password_lock;
    bool new_password_specified = false;
    cfg_password new_password;
};

// Held by every call of the library that may run the application's event
// function (an input callback, a synchronous request, an open or restore):
// sessions and the manager stay while one runs on this thread, and a
// clean-up asked for meanwhile runs when the outermost one ends.
class cfg_lib_call {
public:
    cfg_lib_call() { ++depth; }
    ~cfg_lib_call();
    cfg_lib_call(const cfg_lib_call&) = delete;
    cfg_lib_call& operator=(const cfg_lib_call&) = delete;

private:
    friend class cfg_lib_manager;
    static thread_local int depth;
    static thread_local bool cleanup_pending;
};

#endif
