// C++ forms of the address operations (the C ones are in kestova/conn.h):
// socket addresses by reference, the IPv6 text helpers, the local port.
#pragma once

#include <netinet/in.h>

#include "kestova/conn.h"

// "[%s]:%u"; "invalid" (cut to size) when the address cannot be formatted.
int conn_ipv6_ntop(const sockaddr_in6* sa, char* buf, int size);
// True for numeric IPv6 text (dotted IPv4 becomes IPv4-mapped; brackets allowed).
bool conn_ipv6_aton(const char* text, in6_addr* out);
// Strict dotted IPv4 (four decimal parts); "255.255.255.255" is an address.
bool conn_ipv4_aton(const char* text, in_addr* out);

int _ConnAddressGetSockAddrLocal(const CONN_ADDRESS* a, CONN_SOCKADDR& sa, int& size);
int _ConnAddressGetSockAddrEx(const CONN_ADDRESS* a, CONN_SOCKADDR& sa, int& size, ADDR_RESOLUTION_MODE mode);
int _ConnGetSockPort(int fd, int& port);

// Builds a kind-1 record from a numeric host text and port (IPv6 with the
// switch on); 1007 when the text is not numeric.
int conn_numeric_sockaddr(const char* host, int port, CONN_ADDRESS* out);
// The wildcard socket address with a port (IPv6 with the switch on).
void conn_wildcard_sockaddr(int port, CONN_ADDRESS* out);
