// The resolver's diagnostics through the print hook, chosen by the verbose
// level, and the texts of its result codes and of DNS response codes.
#ifndef KESTOVA_CONN_DNS_GDNS_LOG_H
#define KESTOVA_CONN_DNS_GDNS_LOG_H

#include <stddef.h>

namespace kestova::dns {

int& gdns_verbose_level();

// Level 1 and above: error lines; 2: trace lines; 3: debug lines and dumps.
void gdns_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void gdns_trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void gdns_debug(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Printed whatever the level (start-up and configuration lines).
void gdns_print(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void gdns_dump(const char* title, const void* data, size_t size);

// Texts of the interface's result codes and of DNS response codes; the
// formatted forms are written into `buf`.
const char* gdns_strerror(int code, char* buf, size_t size);
const char* gdns_dnsstrerror(int rcode, char* buf, size_t size);

} // namespace kestova::dns

#endif
