// The start-up frame's entry points, which hand over to the hosting
// program's hooks (kept apart, so that the rest of the client links without them).
#include "mgmt/tamber/TamberInternal.h"

int g_startup(int iNTSvcStartupTimeout, int iNTSvcShutdownTimeout, int argc, char** argv) {
    using namespace gntservice;
    iArgc = argc;
    pArgv = argv;
    NTSvcStartupTimeout = iNTSvcStartupTimeout;
    NTSvcShutdownTimeout = iNTSvcShutdownTimeout;
    TGStartupInfo* info = get_startup_info();
    switch (parse_cmd_line_ex(argc, argv, info)) {
    case CMDLPR_ERROR:
    case CMDLPR_START:
    case CMDLPR_NTSERIVICE:
        // The hook sees the outcome in ParseResult.
        return g_run_app(argc, argv, info);
    default:
        g_print_version();
        return 0;
    }
}

int g_shutdown(void) {
    return g_shutdown_app();
}
