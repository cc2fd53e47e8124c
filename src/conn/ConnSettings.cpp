// Process-wide settings: environment and command line at start-up,
// conn_configure options, setters and getters, the descriptor limit and the
// trace functions.
#include "conn/ConnSettings.h"

#include <atomic>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include "kestova/gformat.h"
#include "kestova/kvlist.h"

// Holds the connection library's process-wide settings as plain globals and decides which source
// may change them. conn_set_environment reads the environment and command line first and keeps a
// copy of the debug levels; conn_configure then applies an option list, falling back on that copy
// for levels the list leaves out. Registered monitors are told of each configuration, and a
// listener of each new DNS server list. Setters and getters work on the same globals without a
// lock; only the timer-pass settings are atomic. conn_reset_settings puts the defaults back.
int conn_trace_flags = 0x1000;

int conn_debug_open = 0;
int conn_debug_select = 0;
int conn_debug_timers = 0;
int conn_debug_write = 0;
int conn_debug_security = 0;
int conn_debug_api = 0;

int conn_reuse_addr = 1;
// -1 means not set yet: ConnGetRebindDelay then answers 10, and conn_configure still accepts the
// option.
int conn_rebind_delay = -1;
// Serves both as the bound for valid descriptors and as the soft limit that conn_adjust_rlimit
// asks the system for.
int conn_max_files = 32768;
int conn_max_pending_writes = 16;
int conn_max_timeout = 60;
// Any value but 0 lets ConnLib::GetAddrInfo use the asynchronous resolver; with 0 it resolves
// synchronously.
int conn_gdns_enabled = 0;
int conn_param_close_at_exception = 1;
int conn_param_max_loop_wait = -1;
int conn_param_bkgnd_timers_tout = 0;

// Read by the loop's thread at every timer pass, set by conn_configure from
// whichever thread configures the library (a log server's options, say).
std::atomic<int> conn_timers_warning_timeout{300};
// In milliseconds, like the warning time-out; read_time_option stores only values above 0 here.
std::atomic<int> conn_timers_maximum_timeout{1000};
std::atomic<bool> conn_timers_break_loop{false};
std::atomic<bool> conn_timers_extended_processing{false};

namespace {

constexpr int kMaxMonitors = 32;

// The debug levels as start-up left them. conn_configure starts from these and not from the
// current levels, so a level raised by one configuration does not leak into the next.
struct StartupCopies {
    int open, select, timers, write, security, api;
};

constinit StartupCopies g_startup = {0, 0, 0, 0, 0, 0};
constinit bool g_ipv6_enabled = false;
// Filled from the front; the entries below g_nMonitors are the valid ones and are never null.
constinit conn_configure_proc_t g_monitors[kMaxMonitors] = {};
constinit int g_nMonitors = 0;
// Owned here: a strdup copy, released when a new list replaces it or the settings are reset. Null
// until a list is configured.
constinit char* g_dnsServers = nullptr;
using ErrorCounter = void (*)();
constinit ErrorCounter g_errorCounter = nullptr;
// Set by the first conn_adjust_rlimit call, which makes every later call a no-op.
constinit bool g_rlimitAdjusted = false;
using DnsListener = void (*)(const char*);
constinit DnsListener g_dnsListener = nullptr;

// A number of the environment; `def` when the variable is unset or not a number.
int env_number(const char* name, int def) {
    // Parsing stops at the first character that is no digit, so "12x" gives 12, while "x12" and an
    // empty value give the default.
    const char* v = getenv(name);
    if (!v)
        return def;
    char* end = nullptr;
    long n = strtol(v, &end, 10);
    return end == v ? def : (int)n;
}

// The variable's presence alone turns the level on: "0" or an empty value gives 1, and a value
// starting with '+', 'T' or 't' gives 2. When it is unset the level stays as it was.
void read_open_level() {
    if (const char* v = getenv("QORM_CONN_DEBUG_OPEN"))
        conn_debug_open = (v[0] == '+' || v[0] == 'T' || v[0] == 't') ? 2 : 1;
}

// Adds one instead of setting 1, so a level already at 2 becomes 3. The security level is left to
// the callers, which treat it differently.
void raise_all_levels() {
    conn_debug_select++;
    conn_debug_timers++;
    conn_debug_write++;
    conn_debug_open++;
    conn_debug_api++;
}

// Sets or clears the given bit and keeps the others: bit 4 switched on turns 0x1000 into 0x1004.
void set_bit(unsigned bit, bool on) {
    unsigned f = (unsigned)conn_trace_flags;
    unsigned g = on ? (f | bit) : (f & ~bit);
    // Unchanged flags are not written again (the loop thread reads them).
    if (g != f)
        conn_trace_flags = (int)g;
}

// A string of the list converted as a decimal number.
bool decimal(const char* s, int& out) {
    // `out` is written only on success, so a caller's earlier value survives a null string or one
    // with no leading number.
    if (!s)
        return false;
    char* end = nullptr;
    long n = strtol(s, &end, 10);
    if (end == s)
        return false;
    out = (int)n;
    return true;
}

void print_time_option(const char* name, int value) {
    conn_printf("common: ConnTimerQueue option '%s' is set to the value '%d' milliseconds\n", name, value);
}

void print_switch_option(const char* name, bool value) {
    conn_printf("common: ConnTimerQueue option '%s' is set to the value '%s'\n", name,
                value ? "true" : "false");
}

// The current setting is passed as the default, so an absent option or one that is not a number
// keeps it. Zero is refused as well as negative values. The value in force is printed either way.
void read_time_option(TKVList* options, const char* name, int& setting) {
    int v = conn_get_option(options, "common", name, setting);
    if (v <= 0)
        conn_printf("common: '%s' option ignored, as its new value '%d' is negative.\n", name, v);
    else
        setting = v;
    print_time_option(name, setting);
}

// Any number but 0 means true; an option that is absent or not a number keeps the current value,
// which goes in as 1 or 0.
void read_switch_option(TKVList* options, const char* name, bool& setting) {
    setting = conn_get_option(options, "common", name, setting ? 1 : 0) != 0;
    print_switch_option(name, setting);
}

// Works on a local copy through the int overload and stores once at the end, so the loop's thread
// sees the old value or the accepted one, never a refused one.
void read_time_option(TKVList* options, const char* name, std::atomic<int>& setting) {
    int v = setting.load();
    read_time_option(options, name, v);
    setting.store(v);
}

// The local bool selects the plain overload, so this is no recursion; the atomic is written once,
// with the final value.
void read_switch_option(TKVList* options, const char* name, std::atomic<bool>& setting) {
    bool v = setting.load();
    read_switch_option(options, name, v);
    setting.store(v);
}

} // namespace

// True when at least one of the bits is set, not only when all are; 0 gives false.
bool conn_trace_on(unsigned bits) {
    return ((unsigned)conn_trace_flags & bits) != 0;
}

// Keeps one counter; a second call replaces the first, and null turns counting off.
void ConnSetErrorCounter(void (*counter)()) {
    g_errorCounter = counter;
}

// Counts the error before printing it, whatever the trace flags say. The text is cut at 1023
// characters and no newline is added, so the format has to bring its own.
void conn_error_trace(const char* file, int line, const char* fmt, ...) {
    if (g_errorCounter)
        g_errorCounter();
    // Keeps only the part after the last slash: "src/conn/ConnLib.cpp" prints as "ConnLib.cpp". A
    // null file prints as an empty name.
    const char* base = file ? strrchr(file, '/') : nullptr;
    base = base ? base + 1 : (file ? file : "");
    char msg[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    conn_printf("error: %s:%d %s", base, line, msg);
}

int conn_printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = comlib_vprintf(0, fmt, ap);
    va_end(ap);
    return n;
}

// Does not look at conn_trace_flags; a caller that wants filtering tests conn_trace_on first.
int conn_trace(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = comlib_vprintf(0, fmt, ap);
    va_end(ap);
    return n;
}

// The title line with the size is printed even when there are no bytes to dump.
void conn_dump(const char* title, const void* data, int size) {
    conn_printf("%s %d\n", title ? title : "", size);
    if (data && size > 0)
        comlib_dump(data, size);
}

// The command line wins over the environment. Either source can be left out by passing null for
// its name.
const char* conn_getenv(int argc, char** argv, const char* name, const char* option) {
    if (option && argv) {
        const char* v = conn_cfg_get_arg_option(argc, argv, option, nullptr);
        if (v)
            return v;
    }
    return name ? getenv(name) : nullptr;
}

// Has to run before conn_configure, which takes the levels saved at the end of this function as
// its defaults.
int conn_set_environment(int argc, char** argv) {
    read_open_level();
    if (getenv("QORM_CONN_DEBUG_SELECT"))
        conn_debug_select = 1;
    if (getenv("QORM_CONN_DEBUG_TIMERS"))
        conn_debug_timers = 1;
    if (getenv("QORM_CONN_DEBUG_WRITE"))
        conn_debug_write = 1;
    // Unlike the variables around it, this one carries a level; text that is no number gives 0.
    if (getenv("QORM_CONN_DEBUG_SECURITY"))
        conn_debug_security = env_number("QORM_CONN_DEBUG_SECURITY", 0);
    if (getenv("QORM_CONN_DEBUG_API"))
        conn_debug_api = 1;
    // Comes after the single variables, so it adds to what they set: QORM_CONN_DEBUG_OPEN=+
    // together with this one gives open level 3. Security is fixed at 3, whatever its own variable
    // says.
    if (getenv("QORM_CONN_DEBUG_ALL")) {
        raise_all_levels();
        conn_debug_security = 3;
        conn_trace_flags = (int)CONN_TRACE_ALL;
    }
    // Normalised to 0 or 1; text that is no number counts as 1.
    if (getenv("QORM_CONN_REUSEADDR"))
        conn_reuse_addr = env_number("QORM_CONN_REUSEADDR", 1) != 0 ? 1 : 0;

    // The argument overrides the variable, but only with a number above 0: "-conn-max-files 0"
    // leaves the variable's value in force. When neither gives a positive number, the built-in
    // limit stays.
    int maxFiles = env_number("QORM_MAX_FILES", 0);
    const char* opt = argv ? conn_cfg_get_arg_option(argc, argv, "-conn-max-files", nullptr) : nullptr;
    int fromArgs = 0;
    if (opt && decimal(opt, fromArgs) && fromArgs > 0)
        maxFiles = fromArgs;
    if (maxFiles > 0)
        conn_max_files = maxFiles;

    if (env_number("QORM_CONN_IPV6_ON", 0) != 0)
        conn_enable_ipv6();

    // Must follow all the level changes above, or conn_configure would fall back on incomplete
    // values.
    g_startup = {conn_debug_open,  conn_debug_select,   conn_debug_timers,
                 conn_debug_write, conn_debug_security, conn_debug_api};
    return 0;
}

// Raises the current levels but not the start-up copies, so the next conn_configure sets them back
// to its options or to those copies.
void conn_read_debug_flags(void) {
    read_open_level();
    if (getenv("QORM_CONN_DEBUG_SELECT"))
        conn_debug_select++;
    if (getenv("QORM_CONN_DEBUG_TIMERS"))
        conn_debug_timers++;
    if (getenv("QORM_CONN_DEBUG_WRITE"))
        conn_debug_write++;
    conn_update_trace_flags();
}

// Only these three levels have a trace bit that follows them; the other bits of conn_trace_flags
// are left alone.
void conn_update_trace_flags(void) {
    set_bit(CONN_TRACE_OPEN, conn_debug_open != 0);
    set_bit(CONN_TRACE_SELECT, conn_debug_select != 0);
    set_bit(CONN_TRACE_WRITE, conn_debug_write != 0);
}

// Looks up a section that must be a list and in it a key that must be a string holding a decimal
// number. Any step that fails returns `def`, so a caller cannot tell a missing option from a
// malformed one.
int conn_get_option(TKVList* options, const char* section, const char* key, int def) {
    if (!options || !section || !key)
        return def;
    TKVPair* s = TKVListGetPairIC(options, section, nullptr);
    if (!s || TKVListType(s) != KVTypeList)
        return def;
    TKVPair* k = TKVListGetPairIC(TKVListListValue(s), key, nullptr);
    if (!k || TKVListType(k) != KVTypeString)
        return def;
    int v = def;
    return decimal(TKVListStringValue(k), v) ? v : def;
}

int conn_get_log_option(TKVList* options, const char* key, int def) {
    return conn_get_option(options, "log", key, def);
}

// Returns null when the option is missing or not a string, which lets a caller tell an absent
// option from one that is set, as conn_get_option cannot.
static const char* common_string(TKVList* options, const char* key) {
    TKVPair* s = options ? TKVListGetPairIC(options, "common", nullptr) : nullptr;
    if (!s || TKVListType(s) != KVTypeList)
        return nullptr;
    TKVPair* k = TKVListGetPairIC(TKVListListValue(s), key, nullptr);
    return k && TKVListType(k) == KVTypeString ? TKVListStringValue(k) : nullptr;
}

// Returns null for a missing section or one that is not a list.
static TKVList* top_list(TKVList* options, const char* key) {
    TKVPair* p = options ? TKVListGetPairIC(options, key, nullptr) : nullptr;
    return p && TKVListType(p) == KVTypeList ? TKVListListValue(p) : nullptr;
}

// The loop thread reads the levels without a lock: a log opened while it
// runs configures again, and only a level that changes is written.
static void set_level(int& level, int value) {
    if (level != value)
        level = value;
}

// Can be called again while the library runs. Most options left out of a later list keep their
// earlier value, but the debug levels return to their start-up values and the trace flags are
// rebuilt.
int conn_configure(const char* application, TKVList* options, TKVList* annex, void* reserved) {
    // 1. Debug levels.
    set_level(conn_debug_open, conn_get_log_option(options, "x-conn-debug-open", g_startup.open));
    set_level(conn_debug_select, conn_get_log_option(options, "x-conn-debug-select", g_startup.select));
    set_level(conn_debug_timers, conn_get_log_option(options, "x-conn-debug-timers", g_startup.timers));
    set_level(conn_debug_write, conn_get_log_option(options, "x-conn-debug-write", g_startup.write));
    set_level(conn_debug_security, conn_get_log_option(options, "x-conn-debug-security", g_startup.security));
    set_level(conn_debug_api, conn_get_log_option(options, "x-conn-debug-api", g_startup.api));
    bool all = conn_get_log_option(options, "x-conn-debug-all", 0) != 0;
    // The levels were just set from the options or start-up copies, so raising them here does not
    // add up over repeated calls: a base of 0 gives 1 each time.
    if (all) {
        raise_all_levels();
        conn_debug_security++;
        conn_trace_flags = (int)CONN_TRACE_ALL;
    } else {
        // Drops the bits an earlier "all" configuration may have left; conn_update_trace_flags
        // then adds those the levels call for.
        set_level(conn_trace_flags, (int)CONN_TRACE_ERROR);
    }
    conn_update_trace_flags();

    // 2. Section "common".
    if (common_string(options, "enable-memory-pool"))
        tmemory_pool_enable(conn_get_option(options, "common", "enable-memory-pool", 0));

    // -1 stands for "not given" here and in the options below, so an explicit -1 is passed over
    // without a message.
    int v = conn_get_option(options, "common", "send-timeout", -1);
    if (v >= 60 && v <= 1799) {
        conn_max_timeout = v;
        conn_printf("common: option send-timeout is set to the value '%d'\n", v);
    } else if (v != -1) {
        conn_printf("common: send-timeout ignored, value '%d' is out of range <%d-%d>\n", v, 60, 1800);
    }

    // The first accepted value stays: once the delay is set, by an earlier configuration or by
    // conn_set_rebind_timeout, the option is no longer read.
    if (conn_rebind_delay == -1) {
        v = conn_get_option(options, "common", "rebind-delay", -1);
        if (v >= 0 && v <= 600) {
            conn_rebind_delay = v;
            conn_printf("common: option rebind-delay is set to the value '%d'\n", v);
        } else if (v != -1) {
            conn_printf("common: rebind-delay ignored, value '%d' is out of range <%d-%d>\n", v, 0, 600);
        }
    }

    v = conn_get_option(options, "common", "pending-writes", -1);
    if (v >= 1 && v <= 1024) {
        conn_max_pending_writes = v;
        conn_printf("common: option pending-writes is set to the value '%d'\n", v);
    } else if (v != -1) {
        conn_printf("common: pending-writes ignored, value '%d' is out of range <%d-%d>\n", v, 1, 1024);
    }

    v = conn_get_option(options, "common", "enable-async-dns", -1);
    if (v != -1) {
        conn_gdns_enabled = v;
        conn_printf("common: option enable-async-dns is set to the value %d\n", v);
    }

    // 3. Print filter of key-value lists.
    TKVListSetPrintFilter(top_list(options, "log-filter"), top_list(options, "log-filter-data"));

    // 4. IPv6.
    v = conn_get_option(options, "common", "enable-ipv6", -1);
    if (v != -1) {
        conn_printf("common: option enable-ipv6 is set to the value '%d'\n", v);
        // 0 does not switch IPv6 off again if the environment or an earlier configuration enabled
        // it.
        if (v != 0)
            conn_enable_ipv6();
    }

    // 5. Monitors.
    conn_configure_notify(application, options, annex, reserved);

    // 6. Summary.
    if (all) {
        conn_printf("Connection library configured\n");
        conn_printf("Log options:\n");
        conn_printf("\tx-conn-debug-open: %d\n", conn_debug_open);
        conn_printf("\tx-conn-debug-select: %d\n", conn_debug_select);
        conn_printf("\tx-conn-debug-timers: %d\n", conn_debug_timers);
        conn_printf("\tx-conn-debug-write: %d\n", conn_debug_write);
        conn_printf("\tx-conn-debug-security: %d\n", conn_debug_security);
        conn_printf("\tx-conn-debug-api: %d\n", conn_debug_api);
        conn_printf("Library options\n");
        conn_printf("\tsend-timeout: %d\n", conn_max_timeout);
        conn_printf("\tenable-async-dns: %d\n", conn_gdns_enabled);
        conn_printf("\trebind-delay: %d\n", conn_rebind_delay);
        conn_printf("\tpending-writes: %d\n", conn_max_pending_writes);
    }

    // 7. Resolver servers.
    const char* dns = common_string(options, "dns-server");
    // An absent or empty option keeps the earlier list. A new one is copied, since this setting
    // must outlast the option list, and pointers handed out by conn_dns_server_list before this
    // point are no longer valid. If the copy fails, the list reads as empty and the listener is
    // not called.
    if (dns && *dns) {
        free(g_dnsServers);
        g_dnsServers = strdup(dns);
        if (g_dnsListener && g_dnsServers)
            g_dnsListener(g_dnsServers);
    }

    // 8. Timer processing.
    read_time_option(options, "conn-timers-warning-processing-timeout", conn_timers_warning_timeout);
    read_time_option(options, "conn-timers-maximum-processing-timeout", conn_timers_maximum_timeout);
    read_switch_option(options, "conn-timers-break-processing-loop", conn_timers_break_loop);
    read_switch_option(options, "conn-timers-enable-extended-processing", conn_timers_extended_processing);
    return 0;
}

// Never null. The pointer is into storage that the next "dns-server" option or a reset frees, so a
// caller that keeps the list must copy it.
const char* conn_dns_server_list() {
    return g_dnsServers ? g_dnsServers : "";
}

// A list configured earlier is not passed on at this point; a listener installed late has to read
// conn_dns_server_list itself.
void ConnSetDnsServerListener(void (*listener)(const char* servers)) {
    g_dnsListener = listener;
}

// Returns -1 for null or when all 32 places are taken. Duplicates are not looked for: a procedure
// registered twice is called twice.
int conn_register_configre_proc(conn_configure_proc_t proc) {
    if (!proc || g_nMonitors >= kMaxMonitors)
        return -1;
    g_monitors[g_nMonitors++] = proc;
    return 0;
}

// Runs from the last registered to the first: A, B, C are called as C, B, A. A monitor that
// registers another during the pass does not get it called until the next one. In conn_configure
// this happens before the DNS servers and timer options are read, so monitors still see the
// earlier values of those.
void conn_configure_notify(const char* application, TKVList* options, TKVList* annex, void* reserved) {
    for (int i = g_nMonitors - 1; i >= 0; i--)
        g_monitors[i](application, options, annex, reserved);
}

// Accepts 0 to 600 and overwrites any earlier delay, unlike the option. Once set here, the delay
// also keeps conn_configure from reading "rebind-delay".
void conn_set_rebind_timeout(unsigned long seconds) {
    if (seconds > 600) {
        conn_printf("common: rebind-delay ignored, value '%lu' is out of range <%d-%d>\n", seconds, 0, 600);
        return;
    }
    conn_rebind_delay = (int)seconds;
    conn_printf("common: option rebind-delay is set to the value '%lu'\n", seconds);
}

// A value out of range is dropped without a message, and the earlier time-out stays.
void conn_set_max_timeout(int seconds) {
    // A negative time-out would make every output overdue at once.
    if (seconds >= 0 && seconds <= 86399)
        conn_max_timeout = seconds;
}

// Stores the value unchecked; an unknown parameter changes nothing and returns -1.
int conn_set_global_param(int parameter, int value) {
    switch (parameter) {
    case CONN_PARAM_CLOSE_AT_EXCEPTION:
        conn_param_close_at_exception = value;
        return 0;
    case CONN_PARAM_MAX_LOOP_WAIT:
        conn_param_max_loop_wait = value;
        return 0;
    case CONN_PARAM_BKGND_TIMERS_TOUT:
        conn_param_bkgnd_timers_tout = value;
        return 0;
    default:
        return -1;
    }
}

int conn_get_max_timeout(void) {
    return conn_max_timeout;
}
int conn_get_reuse_addr(void) {
    return conn_reuse_addr;
}
// Resolves the "not set" mark into 10 for callers, while the variable itself stays -1 so that a
// later configuration can still set it.
int ConnGetRebindDelay(void) {
    return conn_rebind_delay == -1 ? 10 : conn_rebind_delay;
}
int ConnGetMaxFiles(void) {
    return conn_max_files;
}
int conn_get_max_pending_writes(void) {
    return conn_max_pending_writes;
}
int conn_get_max_bgtimer_timeout(void) {
    return conn_param_bkgnd_timers_tout;
}
int conn_is_ipv6_enable(void) {
    return g_ipv6_enabled ? 1 : 0;
}
// There is no matching call to disable it; only conn_reset_settings clears the flag.
int conn_enable_ipv6(void) {
    g_ipv6_enabled = true;
    return 1;
}
int GetSecurityVerboseLevel(void) {
    return conn_debug_security;
}
int conn_get_capabilites(void) {
    return 1;
}

// Checks the range only, not whether the descriptor is open. With the default limit 32767 passes
// and 32768 gives CONN_ERR_HANDLE.
int ConnVerifyFileDescriptor(int descriptor) {
    return descriptor < 0 || descriptor >= conn_max_files ? CONN_ERR_HANDLE : 0;
}

// Raises the soft descriptor limit to conn_max_files as far as the hard limit allows. Returns 0 in
// every case, so a failure shows only in the printed line, which is built up over several calls.
int conn_adjust_rlimit(void) {
    if (g_rlimitAdjusted)
        return 0;
    // Set before the system is asked, so a failed attempt is not repeated.
    g_rlimitAdjusted = true;
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return 0;
    conn_printf("(conn_adjust_rlimit) max=%d, current=%d", (int)rl.rlim_max, (int)rl.rlim_cur);
    // A soft limit that is already high enough is never lowered. The test for RLIM_INFINITY leaves
    // the unlimited case to the next branch, which changes nothing either.
    if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur >= (rlim_t)conn_max_files) {
        conn_printf(", FD_SETSIZE=%d\n", conn_max_files);
        return 0;
    }
    if (rl.rlim_cur == RLIM_INFINITY) {
        conn_printf(", FD_SETSIZE=%d\n", conn_max_files);
        return 0;
    }
    // With conn_max_files at 32768, a hard limit of 4096 gives a soft limit of 4096, and a hard
    // limit of 65536 gives 32768. The hard limit itself is passed back unchanged.
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < (rlim_t)conn_max_files) {
        rl.rlim_cur = rl.rlim_max;
        conn_printf(" -> %d(max) ", (int)rl.rlim_cur);
    } else {
        rl.rlim_cur = (rlim_t)conn_max_files;
        conn_printf(" -> %d(FD_SETSIZE) ", (int)rl.rlim_cur);
    }
    if (setrlimit(RLIMIT_NOFILE, &rl) == 0)
        conn_printf("ok\n");
    else
        conn_printf("error %d\n", errno);
    return 0;
}

// Also forgets the monitors and the DNS listener, which have to be registered again. The error
// counter and the mark of conn_adjust_rlimit are kept, so the descriptor limit is not adjusted a
// second time.
void conn_reset_settings() {
    conn_trace_flags = 0x1000;
    conn_debug_open = conn_debug_select = conn_debug_timers = conn_debug_write = 0;
    conn_debug_security = conn_debug_api = 0;
    g_startup = {0, 0, 0, 0, 0, 0};
    conn_reuse_addr = 1;
    conn_rebind_delay = -1;
    conn_max_files = 32768;
    conn_max_pending_writes = 16;
    conn_max_timeout = 60;
    conn_gdns_enabled = 0;
    conn_param_close_at_exception = 1;
    conn_param_max_loop_wait = -1;
    conn_param_bkgnd_timers_tout = 0;
    conn_timers_warning_timeout = 300;
    conn_timers_maximum_timeout = 1000;
    conn_timers_break_loop = false;
    conn_timers_extended_processing = false;
    g_ipv6_enabled = false;
    g_nMonitors = 0;
    free(g_dnsServers);
    // Cleared after the free, so that conn_dns_server_list answers an empty string and a later
    // free of the old list is harmless.
    g_dnsServers = nullptr;
    g_dnsListener = nullptr;
}
