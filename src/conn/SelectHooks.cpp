// select and poll with the caller's hooks and the debug lines of the waits.
#include "conn/SelectHooks.h"

#include "conn/EngineBase.h"
#include "kestova/gformat.h"
#include "kestova/gservice.h"

#include <cerrno>
#include <string>

namespace {
// Wraps select and poll so that each wait runs between a pre-wait and a post-wait hook, with
// optional debug lines. The select path also calls the two hooks stored here, which
// conn_set_select_hooks replaces together; the poll path does not use them. Each debug line is
// printed in two halves, the arguments before the wait and the result after it, and only the
// second half ends the line. Both wrappers hand back the errno of the system call itself, whatever
// the hooks and the printing did to it.
constinit CONN_PRESELECT_HOOK preselect_hook = nullptr;
constinit CONN_POSTSELECT_HOOK postselect_hook = nullptr;

// Text beyond 63 characters is cut off, so formats passed here must stay short.
void Append(std::string& s, const char* fmt, int a, int b = 0) {
    char tmp[64];
    snprintf(tmp, sizeof tmp, fmt, a, b);
    s += tmp;
}

// Four descriptors per hexadecimal digit, the lowest in the digit's top bit;
// a last partial digit only when it is not 0.
void AppendSet(std::string& s, int nfds, const fd_set* set) {
    if (!set) {
        s += "NIL";
        return;
    }
    static const char hex[] = "0123456789ABCDEF";
    // With nfds 6 and descriptors 0, 3 and 5 set, the first digit is 8|1 = 9 and the second is 4,
    // giving "94". Without descriptor 5 the partial second digit is 0 and is dropped, giving "9".
    for (int base = 0; base < nfds; base += 4) {
        int digit = 0;
        for (int k = 0; k < 4 && base + k < nfds; ++k)
            if (base + k < FD_SETSIZE && FD_ISSET(base + k, set))
                digit |= 8 >> k;
        if (base + 4 > nfds && digit == 0)
            break;
        s += hex[digit];
    }
}
} // namespace

void ConnRunPreWaitHook() {
    ConnCallPreWaitHook();
}
void ConnRunPostWaitHook() {
    ConnCallPostWaitHook();
}

void conn_set_select_hooks(CONN_PRESELECT_HOOK pre, CONN_POSTSELECT_HOOK post) {
    preselect_hook = pre;
    postselect_hook = post;
}

int conn_hooked_select_ex(int nfds, fd_set* read, fd_set* write, fd_set* except, struct timeval* timeout,
                          int& error) {
    ConnRunPreWaitHook();
    // The hook may edit the sets and the timeout in place, and the count it returns replaces nfds
    // for the wait, the debug lines and the post-select hook.
    if (preselect_hook)
        nfds = preselect_hook(nfds, read, write, except, timeout);
    if (conn_debug_select) {
        std::string line = "._";
        line += time__stamp();
        Append(line, "_Sel(%d,", nfds);
        AppendSet(line, nfds, read);
        line += ",";
        AppendSet(line, nfds, write);
        line += ",";
        // Microseconds are cut to milliseconds: 1 s and 250000 us print as "t/o=1.250)".
        if (timeout)
            Append(line, "t/o=%d.%03d)", static_cast<int>(timeout->tv_sec),
                   static_cast<int>(timeout->tv_usec / 1000));
        else
            line += "NULL)";
        comlib_printf(0, "%s", line.c_str());
    }
    int rc = select(nfds, read, write, except, timeout);
    // Read at once, since the printing and hooks below may overwrite errno. The caller's error
    // variable is changed only when select failed.
    int saved = errno;
    if (rc < 0)
        error = saved;
    if (conn_debug_select) {
        std::string line;
        if (rc < 0)
            Append(line, "-[%d]->", saved);
        else
            Append(line, "-%d->", rc);
        AppendSet(line, nfds, read);
        line += ",";
        AppendSet(line, nfds, write);
        line += " @";
        line += time__stamp();
        line += "\n";
        comlib_printf(0, "%s", line.c_str());
    }
    // Skipped after a failure, when the contents of the sets are not defined. The post-wait hook
    // below runs in either case, to pair with the pre-wait hook.
    if (rc >= 0 && postselect_hook)
        postselect_hook(nfds, read, write, except);
    ConnRunPostWaitHook();
    errno = saved;
    return rc;
}

int conn_hooked_select(int nfds, fd_set* read, fd_set* write, fd_set* except, struct timeval* timeout) {
    // The separate error value is dropped here; callers read errno, which the inner function
    // restores.
    int error = 0;
    return conn_hooked_select_ex(nfds, read, write, except, timeout, error);
}

void conn_print_fd_set(int nfds, fd_set* set, const char* title) {
    if (!title)
        title = "";
    if (!set) {
        comlib_printf(0, "%s=NULL\n", title);
        return;
    }
    std::string line = title;
    Append(line, ":(N=%d", nfds);
    // FD_ISSET must not be used on numbers from FD_SETSIZE up, whatever nfds says.
    for (int i = 0; i < nfds && i < FD_SETSIZE; ++i)
        if (FD_ISSET(i, set))
            Append(line, ",%d", i);
    line += ")\n";
    comlib_printf(0, "%s", line.c_str());
}

int conn_hooked_poll(struct pollfd* fds, unsigned long n, int timeout) {
    ConnRunPreWaitHook();
    if (conn_debug_select) {
        std::string line = "._";
        line += time__stamp();
        line += "_Poll(";
        for (unsigned long i = 0; i < n; ++i) {
            // poll ignores entries with a negative descriptor, so they are not listed, though N
            // still counts them.
            if (fds[i].fd < 0)
                continue;
            Append(line, "%d:", fds[i].fd);
            line += (fds[i].events & POLLIN) ? "R" : "";
            line += (fds[i].events & POLLOUT) ? "W" : "";
            line += ",";
        }
        Append(line, "N=%d,t/o=%d)", static_cast<int>(n), timeout);
        comlib_printf(0, "%s", line.c_str());
    }
    int rc = poll(fds, static_cast<nfds_t>(n), timeout);
    int saved = errno;
    if (conn_debug_select) {
        std::string line;
        if (rc < 0)
            Append(line, "-[%d]->", saved);
        else
            Append(line, "-%d->", rc);
        // revents is worth listing only when poll reported ready entries; on a timeout or an error
        // the loop does not start.
        for (unsigned long i = 0; rc > 0 && i < n; ++i) {
            if (!fds[i].revents)
                continue;
            Append(line, "%d:", fds[i].fd);
            line += (fds[i].revents & POLLIN) ? "R" : "";
            line += (fds[i].revents & POLLOUT) ? "W" : "";
            // The hexadecimal value also shows conditions that have no letter. On Linux, POLLIN
            // with POLLHUP prints as "R+11".
            Append(line, "+%X,", fds[i].revents);
        }
        line += "@";
        line += time__stamp();
        line += "\n";
        comlib_printf(0, "%s", line.c_str());
    }
    ConnRunPostWaitHook();
    errno = saved;
    return rc;
}
