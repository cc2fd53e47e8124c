// The library's own address helpers (the exported ones, the IPv6 text
// helpers and the socket-address forms by reference among them, are in
// kestova/conn.h).
#pragma once

#include <netinet/in.h>

#include "kestova/conn.h"

// Strict dotted IPv4 (four decimal parts); "255.255.255.255" is an address.
bool conn_ipv4_aton(const char* text, in_addr* out);

// Builds a kind-1 record from a numeric host text and port (IPv6 with the
// switch on); 1007 when the text is not numeric.
int conn_numeric_sockaddr(const char* host, int port, CONN_ADDRESS* out);
// The wildcard socket address with a port (IPv6 with the switch on).
void conn_wildcard_sockaddr(int port, CONN_ADDRESS* out);
