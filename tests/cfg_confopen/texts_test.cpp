// The trace lines of the session functions, exactly as they are written.
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "csim/simulator.h"
#include "kestova/cfgclient.h"
#include "kestova/conn_api.h"

namespace {

// Global because the print hook is a plain function with no context argument; the test empties it
// before the calls it checks.
std::vector<std::string> g_lines;

// Formats one trace line as the library hands it over, a format and its packed arguments, and
// keeps the text; anything past 511 characters is cut.
int capture(int, char* format, char* arguments) {
    char line[512];
    va_list ap;
#if defined(__i386__)
    // Here va_list is itself a plain pointer, so the argument is the list; in the other branch it
    // points to one and is dereferenced. The copy leaves the caller's list unconsumed by
    // vsnprintf.
    va_copy(ap, reinterpret_cast<va_list>(arguments));
#else
    va_copy(ap, *reinterpret_cast<va_list*>(arguments));
#endif
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    g_lines.push_back(line);
    return 0;
}

bool has_line(const std::string& l) {
    for (auto& x : g_lines)
        if (x == l)
            return true;
    return false;
}

} // namespace

TEST(ConfOpenTexts, TheSessionFunctionsTraceTheirCalls) {
    setenv("QORM_CFG_KEY", "2B7E151628AED2A6ABF7158809CF4F3C", 1);
    ASSERT_EQ(0, conn_startup());
    csim::Simulator sim;
    sim.start();
    std::string port = std::to_string(sim.port());
    ConfSetErrorPrintFunction(capture);
    ConfVerboseOn();
    g_lines.clear();

    XKVList* t = XKVListCreate();
    XKVListAddString(t, "host", "127.0.0.1");
    XKVListAddString(t, "port", port.c_str());
    XKVListAddString(XKVListCreateList(t, "confserv"), "app-name", "app");
    CfgErrorCode code = 0;
    int h = ConfOpenServerX(-1, t, &code);
    // Freed before the assertion, which would return from the test and leak the list.
    XKVListFree(t);
    ASSERT_GE(h, 0) << code;
    ConfSetCallMode(h, CFGAsync);
    int h2 = ConfOpenServerEx((char*)"127.0.0.1", (char*)port.c_str(), 4, (char*)"app", nullptr, (char*)"ann",
                              (char*)"pw", &code);
    ASSERT_GE(h2, 0) << code;
    ConfCloseServer(h2);
    // No session was opened here under this number: the trace line is expected even so, and the
    // outcome is not checked.
    ConfRestoreSession(h2 + 1000, &code);
    ConfRestoreSessionAsync(h2 + 1000, &code);

    const std::string lines[] = {
        "[CFGLIB]:ConfOpenServerX is called for -1 - 127.0.0.1:" + port + "...\n",
        "[CFGLIB]: Processing mode set to ASYNC\n",
        "[CFGLIB]:ConfOpenServerEx is called for 127.0.0.1:" + port + "...\n",
        "[CFGLIB]:ConfCloseServer is called for " + std::to_string(h2) + "\n",
        "[CFGLIB]: ConfRestoreSession is called for " + std::to_string(h2 + 1000) + " \n",
        "[CFGLIB]: ConfRestoreSessionAsync is called for " + std::to_string(h2 + 1000) + " \n",
    };
    // Whole lines are compared, spaces and newline included, but lines in between and their order
    // are not.
    for (const std::string& l : lines)
        EXPECT_TRUE(has_line(l)) << l;

    // Off, nothing more is traced.
    ConfVerboseOff();
    // Closing h2 had to leave a line while tracing was on, so closing h must now leave the count
    // as it was.
    size_t before = g_lines.size();
    ConfCloseServer(h);
    EXPECT_EQ(before, g_lines.size());
    ConfSetErrorPrintFunction(nullptr);
    ConfCleanup();
    conn_cleanup();
}
