// The client's own lines, exact: what a server message that cannot be read
// prints, through the delivery of the connection library and through the
// synchronous reading of the input queue, and the version text.
#include "mc_testing.h"

using namespace mctest;

TEST(McTexts, LinesOfUnreadableServerMessagesAndTheVersion) {
    Pumped lib;
    Inbox::get().reset();
    msim::Simulator sim;
    msim::ListenerId l = sim.addListener();
    sim.start();
    MC_HANDLE h = mcOpenServerEx(const_cast<char*>("127.0.0.1"), sim.port(l), Inbox::callback,
                                 MC_OPENMODE_ASYNC, nullptr);
    ASSERT_GT(int(h), 0);
    ASSERT_TRUE(Pumped::until([] { return Inbox::get().size() == 1; }));
    auto conn = sim.waitForConnection(1, kWait);
    ASSERT_TRUE(conn);

    struct Case {
        const char* what;
        std::string body;
        const char* line;
    } cases[] = {
        {"not a packed message", std::string("\x01\x00\x00\x00\x07\x00\x00\x00\x01x", 10), "Error unpack\n"},
        {"a key text that is an integer",
         std::string("\x01\x00\x00\x00\x07\x00\x00\x00\x0Ai\x00\x00\x00\x01", 14), "Error convert message\n"},
    };
    for (bool queued : {false, true}) {
        // Without a request handler what arrives waits in the queue for process_input.
        if (queued) {
            ASSERT_EQ(0, conn_set_request_handler(int(h), nullptr));
        }
        for (const Case& c : cases) {
            Prints prints;
            ASSERT_TRUE(sim.pushBody(conn->id, c.body));
            EXPECT_TRUE(Pumped::until([&] {
                if (queued)
                    TMCManager::instance()->process_input();
                return prints.has("Error ");
            })) << c.what;
            // The attribute message's own reader may say why before.
            std::string text = prints.text();
            std::size_t from = text.rfind('\n', text.size() - 2);
            EXPECT_EQ(text.substr(from == std::string::npos ? 0 : from + 1), c.line)
                << c.what << (queued ? ", queued" : "");
        }
    }
    EXPECT_EQ(Inbox::get().size(), 1u);
    EXPECT_STREQ(gmessagelib_get_version_info(), "8.1.300.00");
    mcCloseServer(h);
}
