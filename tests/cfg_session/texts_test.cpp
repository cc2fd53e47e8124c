// The session layer's trace lines, exact, as one sync session, a refused
// server parameter and a loss produce them.
#include "session_testing.h"

using namespace sessiontest;


TEST_F(SessionTest, TraceLines) {
    g_lines.clear();
    cfg_lib_manager::instance()->set_verbose_mode(CVT_ALL);
    cfg_lib_manager::instance()->set_print_function(capture);
    csim::Options o = options();
    o.peerDbid = 0;
    csim::Simulator sim(o);
    sim.start();
    cfg_connection_handler* h = make(sim, CFGAsync);
    h->set_cfglib_connect_tmout(0);
    ASSERT_EQ(CFGNoError, h->connect());
    ASSERT_TRUE(pump([&] { return h->get_status() == CHS_INITIALIZED; }));
    int fd = h->get_session_handle();
    sim.drop(csim::DropMode::Reset);
    ASSERT_TRUE(pump([&] { return h->get_status() == CHS_DISCONNECTED; }));
    std::string d = std::to_string(fd);
    std::string port = std::to_string(sim.port());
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
        "[CFGLIB]:Socket " + d + " disconnected because of exception, [CFGNoError]\n",
        "[CFGLIB]:Connection " + d + " : status set to TERMINATED\n",
        "[CFGLIB]:Disconnected at " + d + "\n",
    };
    for (const std::string& l : lines)
        EXPECT_TRUE(has_line(l)) << l;
    g_lines.clear();
    manager().destroy_handler(manager().get_closed_handler(fd));
    EXPECT_TRUE(has_line("[CFGLIB]: Destroying handler for " + d + "\n"));
}
