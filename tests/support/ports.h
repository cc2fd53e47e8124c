// Loopback ports of a test's own. A port given back (a listener bound to
// port 0 and stopped, a socket bound and closed) can be taken at once by a
// process running beside the test, which the test would then reach in place
// of what it expects.
#ifndef KESTOVA_TESTS_SUPPORT_PORTS_H
#define KESTOVA_TESTS_SUPPORT_PORTS_H

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace kstest {

// Whether a socket of another owner could take the port now.
inline bool port_free_for_another(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    return taken;
}

// A port where nothing listens, refusing every connect for the rest of the
// process: held by a socket bound to it that never listens.
inline int dead_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 0;
    return ntohs(a.sin_port); // fd stays open: the port stays this process's
}

} // namespace kstest

#endif
