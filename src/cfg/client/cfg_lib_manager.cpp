// The library manager: its one instance, the trace and the new password.
#include "cfg/client/cfg_lib_manager.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <type_traits>

#include "kestova/gservice.h"

namespace {

// Builds the single manager on demand and tears it down again, at once or when the outermost
// library call on the thread ends. Finding the manager costs one atomic read; the lock is taken
// only to build or to destroy it. The trace switches are atomics, while the new password and its
// mark share a mutex of their own.
std::atomic<cfg_lib_manager*> g_manager{nullptr};
std::mutex g_manager_lock;

} // namespace

cfg_lib_manager* cfg_lib_manager::instance() {
    cfg_lib_manager* m = g_manager.load(std::memory_order_acquire);
    if (m)
        return m;
    std::lock_guard<std::mutex> guard(g_manager_lock);
    // A second look under the lock: another thread may have built the manager since the first
    // load.
    m = g_manager.load(std::memory_order_relaxed);
    if (!m) {
        m = new cfg_lib_manager();
        g_manager.store(m, std::memory_order_release);
    }
    return m;
}

void cfg_lib_manager::destroy_instance() {
    std::lock_guard<std::mutex> guard(g_manager_lock);
    // The sessions go first, while the manager is still the instance their
    // trace reaches.
    if (cfg_lib_manager* m = g_manager.load(std::memory_order_acquire))
        m->connection_manager.destroy_all();
    // The pointer is null before the destructor runs, and the next instance() builds a new
    // manager.
    delete g_manager.exchange(nullptr, std::memory_order_acq_rel);
}

thread_local int cfg_lib_call::depth = 0;
thread_local bool cfg_lib_call::cleanup_pending = false;

cfg_lib_call::~cfg_lib_call() {
    // Inner calls only lower the depth. The mark is cleared before the destruction, so that a
    // library call ending during it does not start another.
    if (--depth == 0 && cleanup_pending) {
        cleanup_pending = false;
        cfg_lib_manager::destroy_instance();
    }
}

void cfg_lib_manager::cleanup() {
    if (cfg_lib_call::depth > 0) {
        cfg_lib_call::cleanup_pending = true;
        return;
    }
    destroy_instance();
}

cfg_lib_manager::cfg_lib_manager()
    : schema_manager(cfglib_schema::instance()), locale_manager(cfg_locale_manager::instance()) {
    if (getenv("QORM_CFG_DEBUG"))
        verbose_mode = CVT_ALL;
}

cfg_lib_manager::~cfg_lib_manager() {
    new_password.wipe();
    // The list belongs to the process, so locales left in it would show up in the next manager.
    while (locale_manager.locale_count() > 0)
        locale_manager.remove_locale(0);
}

void cfg_lib_manager::print_debug(int level, const char* format, ...) {
    if (get_verbose_mode() == CVT_NONE || !format)
        return;
    va_list ap;
    va_start(ap, format);
    // Read once, so that a change by another thread cannot fall between the test and the call.
    if (cfg_print_function_t f = print_function.load(std::memory_order_relaxed)) {
        if constexpr (std::is_pointer_v<va_list>)
            f(level, const_cast<char*>(format), reinterpret_cast<char*>(ap));
        else
            f(level, const_cast<char*>(format), reinterpret_cast<char*>(&ap));
    } else {
        printf("%s ", time__str());
        vprintf(format, ap);
    }
    va_end(ap);
}

void cfg_lib_manager::set_new_password(const char* text) {
    std::lock_guard<std::mutex> guard(password_lock);
    new_password = text;
    new_password_specified = true;
}

bool cfg_lib_manager::get_new_password_specified() const {
    std::lock_guard<std::mutex> guard(password_lock);
    return new_password_specified;
}

cfg_password cfg_lib_manager::get_new_password(bool clear) {
    std::lock_guard<std::mutex> guard(password_lock);
    // The copy has its own buffer, so wiping the stored text below does not touch it.
    cfg_password copy = new_password;
    if (clear) {
        new_password_specified = false;
        new_password.wipe();
    }
    return copy;
}

void cfg_lib_manager::clear_new_password() {
    std::lock_guard<std::mutex> guard(password_lock);
    new_password_specified = false;
}
