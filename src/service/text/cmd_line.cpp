// The command-line helper of the service tools, and the library's version.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "kestova/gsafe.h"

namespace {
// Host and application texts: the caller's 256-byte buffers.
constexpr size_t kCmdTextMax = 255;

// Text beyond 255 characters is cut, and the NUL then lands at index 255, the last byte of the
// caller's buffer.
void copy_text(char* out, const char* in) {
    size_t n = strnlen(in, kCmdTextMax);
    memcpy(out, in, n);
    out[n] = 0;
}
} // namespace

extern "C" {

// Returns 0 with host, port and application filled in, 1 for a version request, 3 for anything
// else. The outputs are cleared first, so after 1 or 3 they hold empty texts and port 0; a null
// output is skipped.
int parse_cmd_line(int argc, char** argv, char* cfg_host, int* cfg_port, char* cfg_app_name) {
    if (cfg_host)
        *cfg_host = 0;
    if (cfg_app_name)
        *cfg_app_name = 0;
    if (cfg_port)
        *cfg_port = 0;
    if (!argv)
        return 3;
    // "-version" matches in any case but "-V" only as a capital, so "-v" gives 3.
    if (argc == 2 && argv[1])
        return strcasecmp(argv[1], "-version") == 0 || strcmp(argv[1], "-V") == 0 ? 1 : 3;
    // The program name plus three flag and value pairs, accepted only in the order host, port,
    // application.
    if (argc != 7)
        return 3;
    for (int i = 1; i < 7; i++)
        if (!argv[i])
            return 3;
    if (strcasecmp(argv[1], "-host") != 0 || strcasecmp(argv[3], "-port") != 0 ||
        strcasecmp(argv[5], "-app") != 0)
        return 3;
    if (cfg_host)
        copy_text(cfg_host, argv[2]);
    if (cfg_port)
        *cfg_port = atoi(argv[4]);
    if (cfg_app_name)
        copy_text(cfg_app_name, argv[6]);
    return 0;
}

// Does not return: the process ends with -1, which a POSIX shell sees as 255.
void print_usage(const char* program) {
    const char* p = program ? program : "";
    printf("USAGE: \n");
    printf("  (1) get version:\n");
    printf("    %s %s\n", p, "-version");
    printf("  (2) normal operation:\n");
    printf("    %s %s <host> %s <port> %s <application>\n", p, "-host", "-port", "-app");
    printf("\n");
    fflush(stdout);
    exit(-1);
}

void print_version(const char* version) {
    printf("Version %s\n", version ? version : "");
    fflush(stdout);
    exit(-1);
}

const char* gservicelib_get_version_info(void) {
    return "8.1.300.04 MT";
}

} // extern "C"
