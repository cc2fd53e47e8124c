// Whether a socket of another owner could take a loopback port now. A
// simulator's stopped listener keeps its port: were it free, a process
// running beside the test could take it and be reached in its place.
#ifndef KESTOVA_TESTS_SUPPORT_PORT_PROBE_H
#define KESTOVA_TESTS_SUPPORT_PORT_PROBE_H

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace kstest {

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

} // namespace kstest

#endif
