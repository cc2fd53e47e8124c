// The application start-up frame: the command line of a management-layer
// application parsed into the one start-up record, and the state hook.
#include "mgmt/tamber/TamberInternal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Turns a command line into a start-up record plus a result code that tells g_startup whether to
// run the application or print the version. parse_cmd_line_ex identifies each word through
// decode_cmd_line_parameter, asks TakesValue whether the next word belongs to it, and writes into
// the record its caller passes. g_startup passes the one static record here, obtained from
// get_startup_info, after storing its arguments in namespace gntservice.
constinit TGStartupInfo StartupInfo{};

struct Option {
    const char* word;
    TGCmdLineParameter code;
};

const Option kOptions[] = {
    {"-host", CMDLP_HOST},         {"-port", CMDLP_PORT},          {"-app", CMDLP_APP},
    {"-version", CMDLP_VERSION},   {"-V", CMDLP_VERSION},          {"-v", CMDLP_VERSION},
    {"-h", CMDLP_HELP},            {"-help", CMDLP_HELP},          {"-service", CMDLP_NTSERVICE},
    {"-sstart", CMDLP_NTSERVICESTART}, {"-sstop", CMDLP_NTSERVICESTOP}, {"-lmspath", CMDLP_LMSPATH},
};

bool TakesValue(TGCmdLineParameter p) {
    return p == CMDLP_HOST || p == CMDLP_PORT || p == CMDLP_APP || p == CMDLP_NTSERVICE || p == CMDLP_LMSPATH;
}

// Each text keeps at most 254 characters and its terminator.
void Keep(char (&field)[255], const char* value) {
    snprintf(field, sizeof field, "%s", value);
}

} // namespace

namespace gntservice {
int iArgc = 0;
char** pArgv = nullptr;
int NTSvcStartupTimeout = 10000;
int NTSvcShutdownTimeout = 10000;
} // namespace gntservice

TGCmdLineParameter decode_cmd_line_parameter(const char* szParam) {
    if (!szParam)
        return CMDLP_UNKNOWN;
    for (const Option& o : kOptions)
        if (strcmp(szParam, o.word) == 0)
            return o.code;
    return CMDLP_UNKNOWN;
}

// The record stays as it was when argc is 1. Otherwise the flags and szLMSPath are reset, while
// host, port, application and service name keep their old contents, so read those only when the
// matching flag is 1.
TGCmdLineParseResult parse_cmd_line_ex(int argc, char** argv, TGStartupInfo* pStartupInfo) {
    if (!argv || !pStartupInfo)
        return CMDLPR_ERROR;
    if (argc == 1)
        return CMDLPR_START;
    TGStartupInfo& s = *pStartupInfo;
    s.iExistsCSHost = s.iExistsCSPort = s.iExistsCSApp = 0;
    s.iIsService = 0;
    // Stands as the result while parsing runs, so the early return for a missing value leaves
    // CMDLPR_ERROR in the record too.
    s.ParseResult = CMDLPR_ERROR;
    s.szLMSPath[0] = '\0';
    s.argc = argc;
    s.argv = argv;
    bool start = false, stop = false;
    for (int i = 1; i < argc; ++i) {
        TGCmdLineParameter code = decode_cmd_line_parameter(argv[i]);
        if (code == CMDLP_UNKNOWN)
            continue;
        const char* value = nullptr;
        if (TakesValue(code)) {
            // An option word cannot serve as a value: "-host -port 80" fails at -host, because
            // -port decodes as an option.
            if (i + 1 >= argc || !argv[i + 1] || decode_cmd_line_parameter(argv[i + 1]) != CMDLP_UNKNOWN)
                return CMDLPR_ERROR;
            value = argv[++i];
        }
        switch (code) {
        case CMDLP_HOST:
            Keep(s.szConfigServerHost, value);
            s.iExistsCSHost = 1;
            break;
        case CMDLP_PORT:
            s.iConfigServerPort = static_cast<int32_t>(strtol(value, nullptr, 10));
            s.iExistsCSPort = 1;
            break;
        case CMDLP_APP:
            Keep(s.szConfigServerAppName, value);
            s.iExistsCSApp = 1;
            break;
        case CMDLP_VERSION:
        case CMDLP_HELP:
            s.ParseResult = CMDLPR_VERSION;
            return CMDLPR_VERSION;
        case CMDLP_NTSERVICE:
            Keep(s.szNTServiceName, value);
            s.iIsService = 1;
            break;
        case CMDLP_NTSERVICESTART:
            start = true;
            break;
        case CMDLP_NTSERVICESTOP:
            stop = true;
            break;
        case CMDLP_LMSPATH:
            Keep(s.szLMSPath, value);
            break;
        default:
            break;
        }
    }
    TGCmdLineParseResult r = CMDLPR_START;
    // -sstart and -sstop count only together with -service: one of them gives self-start or
    // self-stop, both give an error, and without -service the result stays CMDLPR_START.
    if (s.iIsService)
        r = start && stop ? CMDLPR_ERROR : start ? CMDLPR_NTSSELFSTART : stop ? CMDLPR_NTSSELFSTOP : CMDLPR_NTSERIVICE;
    s.ParseResult = r;
    return r;
}

TGStartupInfo* get_startup_info(void) {
    return &StartupInfo;
}

void service_synchronize_state(int) {}
