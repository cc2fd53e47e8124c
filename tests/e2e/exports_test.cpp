// Every function of the connection library's interfaces leaves the shared
// object: the handle and descriptor interfaces, the address and socket
// helpers, the resolver and the process-wide transport factories with C
// names, and the overloaded ones with their C++ names.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "exports.h"

namespace {

// Checks that hand-kept tables of function names are present in the built shared object. The test
// calls ReadExports once, stops if nm did not succeed, then looks up each C name of each Group and
// after that the mangled names in kConnCxxExports. The lookup goes one way: a listed name that is
// missing fails the test, while an export that no table lists passes unnoticed, so a new interface
// function is covered only once its name is added here.
struct Group {
    // Used only in the failure message, to tell which interface a missing name belongs to.
    const char* what;
    // Compared as exact text with what nm prints, after the version suffix from '@' on is cut off.
    // A function that loses its C linkage is exported under a mangled name starting with _Z, so
    // its plain name is no longer found.
    std::vector<const char*> names;
};

} // namespace

// UnRegisterPortFactory is looked up three times: by its plain C name in the last group, and by
// two mangled names, for const char* and PortFactory*, in kConnCxxExports. These are three
// separate symbols, and the test needs all of them.
TEST(Symbols, ConnectionLibraryInterfacesAreExported) {
    // clang-format off
    const std::vector<Group> groups = {
    {"handle interface",
     {
        "ConnCleanup", "ConnCleanupNetwork", "ConnClose", "ConnCloseEx", "ConnConnect", "ConnConnectEx",
        "ConnControl", "ConnCreateConnection", "ConnCreateConnectionTimer", "ConnCreateFile",
        "ConnCreateServer", "ConnCreateThreadQueue", "ConnCreateTimer", "ConnDLLCleanup",
        "ConnDefaultEventProc", "ConnDeleteTimer", "ConnDispatchEvent", "ConnGetAddress", "ConnGetErrorInfo",
        "ConnGetErrorName", "ConnGetInstance", "ConnGetOsErrorName", "ConnGetTKVListPrintFilter",
        "ConnInitNetwork", "ConnIoCtl", "ConnIsValidConnection", "ConnPoll", "ConnPollConnection",
        "ConnProtoByName", "ConnProviderByName", "ConnQueryConnection", "ConnReleaseConnection",
        "ConnSendEvent", "ConnSetLockHook", "ConnSetTKVListPrintFilter", "ConnSetupConnection", "ConnShutDown",
        "ConnSleep", "ConnStartup", "ConnStartupEx", "ConnTest", "ConnUpgradeSecurity", "ConnWrite",
     }},
    {"descriptor interface",
     {
        "ConnGetProtocolNameDebug", "_conn_set_default_protocol", "addp_xconfig", "conn_add_bkgnd_timer",
        "conn_add_data_to_queue", "conn_add_mt_timer", "conn_add_request_to_queue", "conn_add_timer",
        "conn_alive", "conn_async_connect_to_server", "conn_async_connect_to_unix_server",
        "conn_change_request_handler", "conn_check_socket_status", "conn_cleanup", "conn_clear_queue",
        "conn_close", "conn_close_ex", "conn_clr_default_proto_params", "conn_connect", "conn_connect_ex",
        "conn_connect_to", "conn_connect_to_server", "conn_connect_to_unix_server", "conn_connected",
        "conn_create_server", "conn_create_server_ex", "conn_create_udp_connection",
        "conn_create_udp_connection2", "conn_delete_bkgnd_timer", "conn_delete_timer", "conn_do_clearance",
        "conn_do_multi_scan", "conn_errno_mt", "conn_exception_cause_mt", "conn_find_no_lock",
        "conn_flush_socket", "conn_free_queue", "conn_free_request", "conn_get_default_proto_params",
        "conn_get_errno", "conn_get_exception_addr", "conn_get_exception_cause", "conn_get_parent_sock",
        "conn_get_peer_name", "conn_get_proto_by_name", "conn_get_proto_by_ref", "conn_get_protocol_by_name",
        "conn_get_request_from_queue", "conn_get_sock_name", "conn_get_thread_data", "conn_get_tos",
        "conn_gethostbyname", "conn_hostcmp", "conn_ignore_signals", "conn_is_default_protocol",
        "conn_is_default_transport", "conn_is_valid", "conn_main_loop", "conn_move_queue", "conn_multi_scan",
        "conn_multi_scan_stv", "conn_new_server", "conn_output_queue_length", "conn_output_queue_status",
        "conn_process_timers", "conn_protocol_reconfig", "conn_queue_is_empty", "conn_read",
        "conn_register_input_handler", "conn_scan_input", "conn_scan_socket", "conn_scan_socket_msec",
        "conn_scan_socket_stv", "conn_sendto", "conn_set_default_protocol", "conn_set_exception_handler",
        "conn_set_input_handler", "conn_set_nodelay", "conn_set_non_blocking", "conn_set_protocol",
        "conn_set_request_handler", "conn_set_server_default_protocol", "conn_set_tos", "conn_shutdown",
        "conn_startup", "conn_startup_ex", "conn_udp_get_addr", "conn_udp_get_ipv6_addr",
        "conn_unregister_input_handler", "conn_upgrade_security", "conn_write",
        "setup_client_protocol_configure", "setup_protocol_by_fd", "setup_server_protocol_configure",
     }},
    {"addresses and socket helpers",
     {
        "ConnAddressAlloc", "ConnAddressCopy", "ConnAddressFree", "ConnAddressGetHost", "ConnAddressGetPort",
        "ConnAddressGetSockAddr", "ConnAddressGetSockAddrEx", "ConnAddressGetSockAddrLocal", "ConnAddressPrint",
        "ConnAddressToString", "ConnAddressToStringDebug", "ConnGetAddressFamily", "ConnGetSockAddrFamily",
        "ConnInitAddress", "ConnInitHostPortAddress", "ConnInitPipeAddress", "ConnInitPortAddress",
        "ConnInitSocketAddress", "ConnIsValidDestinationPort", "ConnIsValidListenerPort", "ConnPrintIPAddress",
        "ConnSockAddrToStringDebug", "ConnTestSocketIOError", "_ConnAddressGetSockAddrEx",
        "_ConnAddressGetSockAddrLocal", "_ConnGetSockPort", "_ConnScanSocket", "conn_enable_ipv6",
        "conn_get_sockaddr_size", "conn_ipv6_aton", "conn_ipv6_ntop", "conn_is_ipv6_enable",
     }},
    {"asynchronous resolver",
     {
        "gdns_abandon_request", "gdns_cleanup", "gdns_close", "gdns_getaddrinfo", "gdns_gethostbyaddr",
        "gdns_gethostbyaddr_ex", "gdns_gethostbyname", "gdns_gethostbyname_ex", "gdns_getnaptr",
        "gdns_getnaptr_ex", "gdns_getsrv", "gdns_getsrv_ex", "gdns_open", "gdns_open_2",
        "gdns_set_verbose_level", "gdns_sync_call_back",
     }},
    {"process-wide transport factories",
     {
        "RegisterPortFactory", "UnRegisterPortFactory",
     }},
    };
    // clang-format on
    const e2e::Exports exported = e2e::ReadExports(KESTOVA_SO_PATH);
    // This has to be fatal. When nm fails the sets may be empty or incomplete, and the loops below
    // would then report name after name as missing and bury the real cause. KESTOVA_SO_PATH must
    // be a string literal, because it is joined to the text before it.
    ASSERT_TRUE(exported.ok) << "nm failed on " KESTOVA_SO_PATH;
    // Holds only symbols of nm type T, global code. A listed name that is exported as data or as a
    // weak symbol is in exported.names but not here, so it counts as missing.
    const std::set<std::string>& functions = exported.functions;
    // EXPECT_TRUE carries on after a miss, so one run reports every absent name.
    for (const Group& g : groups)
        for (const char* n : g.names)
            EXPECT_TRUE(functions.count(n)) << n << " (" << g.what << ") is not exported with a C name";
    // The mangled name encodes the parameter types: in _Z9_ConnPollP6fd_setiiPi, 9 is the length
    // of _ConnPoll, P6fd_set is fd_set*, each i is an int and Pi is int*. Changing a parameter
    // type therefore changes the symbol and fails here. The message prints the readable signature
    // instead.
    for (const e2e::CxxExport& x : e2e::kConnCxxExports)
        EXPECT_TRUE(functions.count(x.mangled)) << x.signature << " is not exported";
}
