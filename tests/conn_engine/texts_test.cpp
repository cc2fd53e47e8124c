// The operator-facing lines of the connection engine, checked word for word.
#include "engine_testing.h"

#include "conn/ConnSimpleProtocol.h"
#include "conn/ConnTimeStamp.h"
#include "conn/FDQueue.h"
#include "conn/conn_testing.h"

#include "kestova/gservice.h"

#include <ctime>

using namespace engine_testing;

namespace {
// One row of the table: make provokes a trace line, text must occur somewhere in what was printed,
// and what only labels a failure.
struct Line {
    const char* what;
    std::function<void()> make;
    const char* text;
};
// Overrides GetName alone, so the calls made on it run ConnPort's own versions; the name reappears
// in the broken stack text.
struct Bare : ConnPort {
    const char* GetName() override { return "bare"; }
};
} // namespace

TEST(EngineTexts, TraceLines) {
    TestLib lib(CP_POLL);
    const std::vector<Line> lines = {
        {"invalid notification",
         [] {
             Bare p;
             p.state = PORT_STATE_LISTEN;
             p.Notify(3, nullptr, 0);
         },
         "Invalid notification 3, port state 1\n"},
        {"broken stack",
         [] {
             Bare p;
             CONN_ADDRESS a{};
             p.Listen(a, 0, 0);
         },
         "Listen: Protocol stack built inproperly, break in 'bare' port\n"},
        {"wrong control",
         [] {
             Bare p;
             int v = 0;
             p.Control(999, &v, sizeof v);
         },
         "Control: wrong control command '999' port\n"},
        {"queue channel", [&] { lib.queue->SendEvent(1, nullptr, 0); },
         "Inter thread communication port is not initialized\n"},
        {"provider id", [] { GetProviderNameById(9); }, "Invalid queue provider id 9\n"},
        {"second factory",
         [&] {
             PortFactory* f = nullptr;
             // Find hands back the factory already held under 'udp', so registering that same
             // pointer is the duplicate the expected line reports.
             lib.queue->portFactory.Find("udp", f);
             lib.queue->portFactory.Register(f);
         },
         "Port factory 'udp' alredy registered\n"},
        {"malformed chunk",
         [] {
             ConnSimpleProtocol p(nullptr);
             // The explicit lengths keep the embedded zero bytes, at which a plain C string would
             // end. The length after the mark is 2 but the one inside it is 3 (xyz), hence
             // bodySize = 2 and size = 3 in the expected line.
             std::string ext = std::string("\0\0\0\x1c", 4) + PACKET_EXTENSION_MARK +
                               std::string("\0\0\0\2", 4) + std::string("\0\0\0\3xyz", 7);
             p.HandleInput(ext.data(), static_cast<unsigned>(ext.size()), nullptr, nullptr);
         },
         "conn:sp: detected malformed message.  bodySize = 2, bodyPtr = 0, size = 3\n"},
    };
    int flags = conn_trace_flags;
    conn_trace_flags = 0x1000 | 0x4000 | static_cast<int>(0x90000000u);
    for (const Line& l : lines) {
        // A new capture for each row, so text printed by an earlier row cannot satisfy a later
        // one.
        conn_testing::PrintCapture cap;
        l.make();
        EXPECT_NE(std::string::npos, cap.Text().find(l.text)) << l.what << ": " << cap.Text();
    }
    conn_trace_flags = flags;
}

TEST(EngineTexts, TimeStamp) {
    ConnTimeStamp ts;
    // 12:34:56 in whatever zone the stamp uses.
    time_t now = time(nullptr);
    tm parts{};
    if (_conn_is_utc_time())
        gmtime_r(&now, &parts);
    else
        localtime_r(&now, &parts);
    // Only the clock fields change; the date and the daylight saving flag stay those of now.
    parts.tm_hour = 12;
    parts.tm_min = 34;
    parts.tm_sec = 56;
    time_t at = _conn_is_utc_time() ? timegm(&parts) : mktime(&parts);
    // The fraction is cut to four digits, not rounded: 123456 microseconds give 1234, and 789 give
    // 0007 rather than 0008.
    EXPECT_STREQ("12:34:56.1234", ts.getTimeStamp(static_cast<long>(at), 123456, 'S'));
    EXPECT_STREQ("12:34:56.0007", ts.getTimeStamp(static_cast<long>(at), 789, 'S'));
    EXPECT_STREQ("error format", ConnTimeStamp().getTimeStamp(static_cast<long>(at), 0, 'X'));
}
