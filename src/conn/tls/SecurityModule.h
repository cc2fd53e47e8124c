// The security module as the connection library uses it: loading it once per
// process from the configured folder, the channel factory, and the security
// configuration record's helpers.
#ifndef KESTOVA_CONN_TLS_SECURITYMODULE_H
#define KESTOVA_CONN_TLS_SECURITYMODULE_H

#include "kestova/secmodule.h"
#include "kestova/kvlist.h"

// The folder the module files are taken from, as an absolute path. Until one
// is set, QORM_CONN_SECURITY_MODULE_DIR, else the folder of the object that
// holds the connection library. A relative folder is refused (1014).
int ConnSetSecurityModuleFolder(const char* folder);

int ConnLoadSecurityModule();
int ISChannel_Create(ISecuredConnection* callbacks, CONN_SC_CONFIG* config, ISChannel** place);
int ISChannel_SetVerboseLevel(int level);
int ISChannel_Close();

void FreeSecurityConfiguration(CONN_SC_CONFIG* config);
int CopySecurityConfiguration(const CONN_SC_CONFIG* from, CONN_SC_CONFIG* to);
// Fills the record from the transport options of a connection's parameters;
// type is the kind of connection (0 server, 1 client, 4 a caller's descriptor).
int FillSecurityConfiguration(XKVList* params, CONN_SC_CONFIG* config, int type);

// Text of certificate extensions (nothing in the library calls these).
int OID2STR(char* buffer, int size, const unsigned char* bytes, int count);
char* ASN1ExtToString(char* buffer, int size, const unsigned char* bytes, int length);

#endif
