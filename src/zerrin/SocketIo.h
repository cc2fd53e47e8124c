// Small helpers shared by the files of one Zerrin connection.
#ifndef KESTOVA_ZERRIN_SOCKETIO_H
#define KESTOVA_ZERRIN_SOCKETIO_H

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <thread>

namespace zerrin::io {

inline uint32_t addrWord(const sockaddr_in& a) {
    return a.sin_addr.s_addr;
}

inline unsigned long threadId() {
    return static_cast<unsigned long>(std::hash<std::thread::id>{}(std::this_thread::get_id()) & 0x7FFFFFFF);
}

} // namespace zerrin::io

#endif
