// Process-wide settings of the connection library and its trace conventions
// (the exported setters and getters are in kestova/conn.h).
#pragma once

#include <atomic>

#include "kestova/conn.h"

// Trace bits of conn_trace_flags.
enum : unsigned {
    CONN_TRACE_LOOKUP = 0x1,
    CONN_TRACE_ERROR = 0x1000,
    CONN_TRACE_INNER = 0x2000,
    CONN_TRACE_API = 0x4000,
    CONN_TRACE_OPEN = 0x2000000,
    CONN_TRACE_WRITE = 0x4000000,
    CONN_TRACE_SELECT = 0x8000000,
    CONN_TRACE_PORT = 0x80000000u,
    CONN_TRACE_ALL = 0x80807000u
};

// Debug levels (0 off); read everywhere, written at start-up and by conn_configure.
extern int conn_debug_open;
extern int conn_debug_select;
extern int conn_debug_timers;
extern int conn_debug_write;
extern int conn_debug_security;
extern int conn_debug_api;

extern int conn_reuse_addr;
extern int conn_rebind_delay; // -1 while unset
extern int conn_max_files;
extern int conn_max_pending_writes;
extern int conn_max_timeout;
extern int conn_gdns_enabled;
extern int conn_param_close_at_exception;
extern int conn_param_max_loop_wait;
extern int conn_param_bkgnd_timers_tout;

// Options of the timer queue's processing loop.
extern std::atomic<int> conn_timers_warning_timeout;
extern std::atomic<int> conn_timers_maximum_timeout;
extern std::atomic<bool> conn_timers_break_loop;
extern std::atomic<bool> conn_timers_extended_processing;

// The resolver's server list set by "common" "dns-server" (empty when none).
const char* conn_dns_server_list();
// Called with the new list whenever conn_configure sets one (the resolver installs it).
void ConnSetDnsServerListener(void (*listener)(const char* servers));

// Restores every setting to its value at load (tests).
void conn_reset_settings();

// Counts one error in the current instance's statistics; the instance layer
// installs it (none by default).
void ConnSetErrorCounter(void (*counter)());

bool conn_trace_on(unsigned bits);
// "error: %s:%d " with the base name of file, then the message; counted first.
void conn_error_trace(const char* file, int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

#define CONN_ERROR(...)                                                                                      \
    do {                                                                                                     \
        if (conn_trace_on(CONN_TRACE_ERROR))                                                                 \
            conn_error_trace(__FILE__, __LINE__, __VA_ARGS__);                                               \
    } while (0)

// Argument checks shared by every function of the library.
#define CONN_CHECK_NULL(arg, name)                                                                           \
    do {                                                                                                     \
        if (!(arg)) {                                                                                        \
            CONN_ERROR("Invalid argument '%s' == null\n", name);                                             \
            return CONN_ERR_ARG;                                                                             \
        }                                                                                                    \
    } while (0)

#define CONN_CHECK_VALUE(cond, name)                                                                         \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            CONN_ERROR("Invalid argument '%s' value\n", name);                                               \
            return CONN_ERR_ARG;                                                                             \
        }                                                                                                    \
    } while (0)

// A failed inner call: the call's text, then "= %d\n" (flag 0x2000).
#define CONN_TRACE_FAILED_INNER(text, rc)                                                                    \
    do {                                                                                                     \
        if (conn_trace_on(CONN_TRACE_INNER))                                                                 \
            conn_printf("%s= %d\n", text, rc);                                                               \
    } while (0)

// A failed interface call: the call's text, then "=%d\n" (flag 0x4000).
#define CONN_TRACE_FAILED_API(text, rc)                                                                      \
    do {                                                                                                     \
        if (conn_trace_on(CONN_TRACE_API))                                                                   \
            conn_printf("%s=%d\n", text, rc);                                                                \
    } while (0)
