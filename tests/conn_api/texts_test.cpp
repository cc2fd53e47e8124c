// The operator-facing lines of the instance, interfaces and framings, word for word.
#include "api_testing.h"

#include "conn/ConnADDPProtocol.h"
#include "conn/conn_testing.h"

#include <thread>

using namespace api_testing;

namespace {
// The text need only occur somewhere in what the action prints.
struct Line {
    const char* what;
    std::function<void()> make;
    std::string text;
};
// Takes the place of the layer under the protocol: it drops the output and gives its handle as 33,
// the number seen in the expected lines.
struct Below : ConnPort {
    int Send(CBUFFER*, int, void*, const CONN_ADDRESS*) override { return 0; }
    int GetPortHandle() override { return 33; }
};
} // namespace

TEST(ApiTexts, Lines) {
    ASSERT_EQ(0, ConnStartup(0, 0, nullptr));
    // Each use gets a new protocol bound above a port, both on the stack. The links between them
    // are cut before they are destroyed, so neither destructor can follow a pointer to the other.
    auto addp = [](const std::function<void(ConnADDPProtocol&)>& f) {
        ConnADDPProtocol p(nullptr);
        Below b;
        p.Bind(&b);
        f(p);
        p.next = nullptr;
        b.prev = nullptr;
    };
    // The order of the rows matters. The statistics expect zero counters, so they come before the
    // connection and timer rows, and cleanup comes last because it ends the instance the others
    // use.
    const std::vector<Line> lines = {
        {"no instance", [] { std::thread([] { ConnShutDown(); }).join(); },
         "Common: error -instance is not initialized\n"},
        {"statistics", [] { ConnIoCtl(CONN_NO_HANDLE, 3018, nullptr, 0); },
         "Timers created \t0\nTimers deleted \t0\nInvalid timers \t0\nConn created   \t0\nConn accepted  "
         "\t0\n"
         "Conn connected \t0\nConn exceptions\t0\nConn closed    \t0\nConn deleted   \t0\nConn balance   "
         "\t0\n"
         "Errors         \t0\n"},
        {"timer not found", [] { conn_delete_timer(0x123); },
         "ERROR: conn_delete_timer(123), timer not found\n"},
        {"no remote",
         [] {
             CONN_CREATE info{};
             CONN_HANDLE* h = nullptr;
             ConnConnectEx(&info, ConnDefaultEventProc, nullptr, nullptr, &h);
         },
         "Remote address is not specified\n"},
        {"addp config",
         [&] {
             // The time-outs are given in seconds and reported in milliseconds: "10" becomes
             // 10000. No trace setting is given, hence the null and the "off".
             addp([](ConnADDPProtocol& p) {
                 XKVList* l = XKVListCreate();
                 XKVListAddString(l, "protocol", "addp");
                 XKVListAddString(l, "addp-timeout", "10");
                 XKVListAddString(l, "addp-remote-timeout", "20");
                 p.Configure(l);
                 XKVListFree(l);
             });
         },
         "addp-trace (null)\n(addp_xconfig) local 10000 msec, remote 20000 msec, trace off\n"},
        {"addp close",
         [&] {
             addp([](ConnADDPProtocol& p) {
                 // With these two flags set, the timer takes the peer as timed out; the 500 and
                 // the 9 reappear in the message.
                 p.timeout = 500;
                 p.rem_info = 9;
                 p.flags = ConnADDPProtocol::kPolling | ConnADDPProtocol::kPollOut;
                 p.OnTimer();
             });
         },
         "ADDP: closing 33 - timed out (500 msec), remote socket [9]\n"},
        {"addp dump",
         [&] {
             addp([](ConnADDPProtocol& p) {
                 p.flags = ConnADDPProtocol::kLocalTrace;
                 // One number carries both settings: the 0x800000 bit prints as "trace" and the
                 // rest as the time-out, 20000.
                 p.SendMsg('I', 0x800000 | 20000);
             });
         },
         "-AI[t/o:20000,trace]->-33 @"},
        {"addp xoff dump",
         [&] {
             addp([](ConnADDPProtocol& p) {
                 p.flags = ConnADDPProtocol::kLocalTrace;
                 p.XOff(7);
             });
         },
         "-AXoff[7 sec]->-33 @"},
        {"cleanup", [] { ConnCleanup(); },
         std::string("ConnCleanup: ") + commonlib_get_version_info() + "\n"},
    };
    for (const Line& l : lines) {
        // A new capture for each row keeps the output of earlier rows out of this check.
        conn_testing::PrintCapture cap;
        l.make();
        EXPECT_NE(std::string::npos, cap.Text().find(l.text)) << l.what << ": " << cap.Text();
    }
}
