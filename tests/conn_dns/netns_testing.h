// A network namespace the test makes for itself, which the calling thread
// enters (its sockets live there) and leaves again, and a scripted UDP peer.
#ifndef KESTOVA_TESTS_CONN_DNS_NETNS_TESTING_H
#define KESTOVA_TESTS_CONN_DNS_NETNS_TESTING_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dns_testing.h"

namespace dnstest {

// Runs a program and waits for it; its exit code, or -1.
inline int run(const std::vector<std::string>& args, bool quiet = true) {
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        if (quiet) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
        }
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class NetNs {
public:
    // Makes the namespace with its loopback up and enters it; false with the
    // reason when this machine does not allow it (not root, no ip tool).
    bool enter(std::string& why) {
        static int serial = 0;
        name = "kdns" + std::to_string(getpid()) + "_" + std::to_string(serial++);
        if (run({"ip", "netns", "add", name}) != 0) {
            why = "'ip netns add' failed (root and the ip tool are needed)";
            name.clear();
            return false;
        }
        if (run({"ip", "netns", "exec", name, "ip", "link", "set", "lo", "up"}) != 0) {
            why = "cannot bring up the namespace's loopback";
            return false;
        }
        home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (home < 0 || fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
            why = "cannot enter the namespace";
            if (fd >= 0)
                close(fd);
            return false;
        }
        close(fd);
        entered = true;
        return true;
    }
    ~NetNs() {
        if (entered)
            setns(home, CLONE_NEWNET);
        if (home >= 0)
            close(home);
        if (!name.empty())
            run({"ip", "netns", "del", name});
    }
    std::string name;
    int home = -1;
    bool entered = false;
};

// A UDP socket on one loopback address and port 53 of the namespace, which
// reads queries and sends whatever bytes the test scripts.
class Responder {
public:
    bool bind_to(const char* address) {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        inet_pton(AF_INET, address, &a.sin_addr);
        return fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Responder() {
        if (fd >= 0)
            close(fd);
    }
    // The next query, waiting at most `ms`; ok is false when none came.
    Question next(int ms = 1000) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1)
            return {};
        uint8_t buf[1024];
        socklen_t len = sizeof peer;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &len);
        if (n <= 0)
            return {};
        count++;
        return read_question(buf, (size_t)n);
    }
    bool idle() { return !next(0).ok; }
    void send(const Bytes& b) {
        sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    }
    // Sends to the resolver's socket as the last query's peer.
    void send_to(const sockaddr_in& to, const Bytes& b) {
        sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    int fd = -1;
    int count = 0;
    sockaddr_in peer{};
};

} // namespace dnstest

#endif
