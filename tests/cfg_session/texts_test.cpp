// The session layer's trace lines, exact, as one session, a loss, answers
// refused at the door and a write refused produce them.
#include "session_testing.h"

#include <poll.h>

#include "cfg/client/cfg_requests.h"

using namespace sessiontest;


// Drives sessions against a simulator object with verbose mode CVT_ALL and a print function that
// collects every line in g_lines, then looks for whole expected strings there. One test follows an
// asynchronous session from connect through a reset to the destruction of its handler; the other
// gives a synchronous session bad answers and then a reset that it meets on its next write. The
// expected strings are built from the live socket number and the simulator's port, so both are
// read before they are needed. Since g_lines is shared, clearing it inside a test starts a new
// window of lines. Each line is looked up on its own, so their order is not checked.
TEST_F(SessionTest, TraceLines) {
    g_lines.clear();
    cfg_lib_manager::instance()->set_verbose_mode(CVT_ALL);
    cfg_lib_manager::instance()->set_print_function(capture);
    csim::Options o = options();
    o.peerDbid = 0;
    csim::Simulator sim(o);
    sim.start();
    cfg_connection_handler* h = make(sim, CFGAsync);
    // Set after the print function is installed, because the setting prints a line of its own that
    // the list below expects.
    h->set_cfglib_connect_tmout(0);
    ASSERT_EQ(CFGNoError, h->connect());
    ASSERT_TRUE(pump([&] { return h->get_status() == CHS_INITIALIZED; }));
    // Taken while the session is up: the expected lines and the search for the closed handler both
    // need this number after the loss.
    int fd = h->get_session_handle();
    sim.drop(csim::DropMode::Reset);
    ASSERT_TRUE(pump([&] { return h->get_status() == CHS_DISCONNECTED; }));
    std::string d = std::to_string(fd);
    std::string port = std::to_string(sim.port());
    // Spacing and the final newline are part of each string. With socket 7 the fourth entry is
    // "[CFGLIB]:Connection 7 : status set to CONNECTED" when counted from the accepted line's
    // neighbour, while the first two entries carry a blank after the colon.
    const std::string lines[] = {
        "[CFGLIB]: Processing mode set to ASYNC\n",
        "[CFGLIB]: Cfglib Connect Timeout set to 0\n",
        "[CFGLIB]:Trying to connect Async to 127.0.0.1/" + port + "...\n",
        "[CFGLIB]:Connection accepted for " + d + "\n",
        "[CFGLIB]:Connection " + d + " : status set to CONNECTED\n",
        "[CFGLIB]:Client registered for " + d + ". Protocol: 379, session number: 1, schema version: \n",
        "[CFGLIB]:Server info received. Primary is 1, backup is 0\n",
        "[CFGLIB]:Schema received. Server version is 8.1.000.00\n",
        "[CFGLIB]:Startup cache is loaded\n",
        "[CFGLIB]:Connection " + d + " : protocol set to DEFAULT\n",
        "[CFGLIB]:Connection " + d + " terminated  \n",
        "[CFGLIB]:The connection to the configuration server 127.0.0.1:" + port + " (socket " + d +
            ") was lost: the connection library ended it (the server closed or reset it, or sent bytes that "
            "are "
            "no message of this protocol)\n",
        "[CFGLIB]:Socket " + d + " disconnected because of exception, [CFGConnReadError]\n",
        "[CFGLIB]:Connection " + d + " : status set to TERMINATED\n",
        "[CFGLIB]:Disconnected at " + d + "\n",
    };
    for (const std::string& l : lines)
        EXPECT_TRUE(has_line(l)) << l;
    // Emptied so that the line checked next can only come from the destruction.
    g_lines.clear();
    manager().destroy_handler(manager().get_closed_handler(fd));
    EXPECT_TRUE(has_line("[CFGLIB]: Destroying handler for " + d + "\n"));
}

TEST_F(SessionTest, TraceLinesOfRefusedAnswersAndWrites) {
    g_lines.clear();
    cfg_lib_manager::instance()->set_verbose_mode(CVT_ALL);
    cfg_lib_manager::instance()->set_print_function(capture);
    csim::Simulator sim(options());
    sim.start();
    cfg_connection_handler* h = make(sim, CFGSync);
    ASSERT_EQ(CFGNoError, h->connect());
    std::string d = std::to_string(h->get_session_handle());
    std::string port = std::to_string(sim.port());
    g_lines.clear();
    // An answer to nothing asked, then one whose request id is damaged.
    ASSERT_TRUE(sim.push(sim.lastConnection(), csim::Reply(20).i(2, 9999).i(10, 2).message()));
    // The answer's request id cannot be read, so it cannot be matched to one request. Every
    // waiting request fails, here the synchronous registration.
    sim.addRule(6, csim::Rule::damaged(csim::Fault::RequestIdLetter).limit(1));
    EXPECT_EQ(CFGObjectPackingError, h->register_object_type(CFGDN, 0, true));
    // This time the request id stays readable, so only its own request fails: send_request still
    // returns CFGNoError and the error arrives through the collector.
    sim.addRule(11, csim::Rule::damaged(csim::Fault::MissingAttr).limit(1));
    auto* count = new msg_getobjectcount();
    cfg_sync_callback collector;
    EXPECT_EQ(CFGNoError, h->send_request(*count, &collector));
    EXPECT_EQ(CFGObjectPackingError, collector.error_code);
    ASSERT_NE(nullptr, collector.events.get_first_node());
    // The id is not chosen by the test, so it is read back from the collected event to build the
    // trace line that names it.
    const std::string counted = std::to_string(collector.events.get_first_node()->Value->cfgRequestID);
    sim.drop(sim.lastConnection(), csim::DropMode::Reset);
    // Waits until the reset has reached the client. Without this the next write could still be
    // accepted and the write error would not appear.
    pollfd p{h->get_session_handle(), POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 2000));
    EXPECT_EQ(CFGConnWriteError, h->register_object_type(CFGDN, 0, true));
    const std::string lines[] = {
        "[CFGLIB]:Message 20 answers request 9999, which socket " + d + " does not wait for; ignored\n",
        "[CFGLIB]:Message 13 on socket " + d +
            " cannot be read: attribute 2 at offset 5 has the unknown type 0x78; its request id is unknown, "
            "so every "
            "request waiting fails\n",
        "[CFGLIB]:Message 18 (request " + counted + ") on socket " + d +
            " cannot be read: attribute 16 IATRCFG_OBJECTCOUNT is missing\n",
        "[CFGLIB]:Connection " + d + " terminated because of write error\n",
        "[CFGLIB]:The connection to the configuration server 127.0.0.1:" + port + " (socket " + d +
            ") was lost: a write to it was refused\n",
        "[CFGLIB]:Socket " + d + " disconnected because of exception, [CFGConnWriteError]\n",
    };
    for (const std::string& l : lines)
        EXPECT_TRUE(has_line(l)) << l << ::testing::PrintToString(g_lines);
    cfg_lib_manager::instance()->set_print_function(nullptr);
    manager().destroy_handler(manager().get_closed_handler(h->get_session_handle()));
}
