// Pieces shared by the simulator's sources and nobody else.
#pragma once

#include "csim/world.h"

#include <sys/eventfd.h>
#include <utility>
#include <unistd.h>

namespace csim {

// Where one instance receives the notices published by the instances that
// share its World; pushing wakes the instance's event thread.
struct World::Inbox {
    std::mutex mu;
    std::deque<Notice> notices;
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);

    ~Inbox() {
        if (fd >= 0)
            ::close(fd);
    }
    void push(const Notice& n) {
        {
            std::lock_guard<std::mutex> g(mu);
            notices.push_back(n);
        }
        wake();
    }
    void wake() const {
        uint64_t one = 1;
        ssize_t r = ::write(fd, &one, sizeof one);
        (void)r;
    }
    std::deque<Notice> take() {
        uint64_t v;
        ssize_t r = ::read(fd, &v, sizeof v);
        (void)r;
        std::lock_guard<std::mutex> g(mu);
        return std::exchange(notices, {});
    }
};

} // namespace csim
