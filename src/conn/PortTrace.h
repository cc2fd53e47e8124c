// Trace helpers of the connection engine: error lines with their source
// place, failed inner calls, life-cycle lines and per-port categories.
#ifndef KESTOVA_CONN_PORTTRACE_H
#define KESTOVA_CONN_PORTTRACE_H

#include "conn/EngineBase.h"

#include <cstdint>

// An error line: counted, then "error: file:line " and the message.
#define PORT_TRACE_ERROR(...) CONN_ERROR(__VA_ARGS__)

#define PORT_TRACE_NULL_ARG(name) PORT_TRACE_ERROR("Invalid argument '%s' == null\n", name)

// A failed inner call: its text and "= code".
#define PORT_TRACE_CALL(text, rc)                                                                            \
    do {                                                                                                     \
        if (conn_trace_flags & 0x2000)                                                                       \
            conn_printf("%s= %d\n", text, rc);                                                               \
    } while (0)

#define PORT_TRACE_LIFE(...)                                                                                 \
    do {                                                                                                     \
        if (conn_trace_flags & 0x4000)                                                                       \
            conn_printf(__VA_ARGS__);                                                                        \
    } while (0)

// A per-port line: the port's flag word with the category or'ed in must share
// a bit with the global trace word.
#define PORT_TRACE_PORT(flags, mask, ...)                                                                    \
    do {                                                                                                     \
        if ((static_cast<uint32_t>(flags) | static_cast<uint32_t>(mask)) &                                   \
            static_cast<uint32_t>(conn_trace_flags))                                                         \
            conn_printf(__VA_ARGS__);                                                                        \
    } while (0)

#endif
