// A driver thread waiting in ksGetReply for an answer that does not come
// leaves the other driver threads free to collect the answers that came.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "kestova/kestova.h"
#include "settings/Locks.h"
#include "zerrin/SocketList.h"
#include "zsim/simulator.h"

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// The library's log text so far (every file of the working directory).
std::string logText() {
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator("."))
        if (e.path().extension() == ".log") {
            std::ifstream in(e.path());
            std::stringstream s;
            s << in.rdbuf();
            all += s.str();
        }
    return all;
}

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds bound) {
    for (auto end = Steady::now() + bound; !cond();) {
        if (Steady::now() >= end)
            return false;
        ksWatch(10);
    }
    return true;
}

} // namespace

TEST(ReplyWait, AnotherThreadCollectsItsAnswerWhileOneWaits) {
    char dir[] = "replywait_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    ASSERT_EQ(chdir(dir), 0);
    {
        std::ofstream ini("kestova.ini");
        ini << "log_file_name=wait\nlog_print_level=debug\n";
        // KESTOVA_ROAD=library: the same run over the connection library.
        if (const char* road = getenv("KESTOVA_ROAD"); road && std::string(road) == "library")
            ini << "using_common_lib=true\n";
    }
    zsim::Simulator sim;
    zsim::ListenerId l = sim.addListener();
    zsim::LoginAnswer login;
    login.options = {{"log_file_name", "wait"}, {"log_print_level", "debug"}};
    sim.setLogin(login);
    sim.setCallEvents("NewCall", {"Established"});
    // The key "slow" is never answered; every other read is.
    sim.addRule("UDataGet", zsim::Rule::custom([](zsim::Simulator& s, const zsim::Received& r) {
                    if (r.msg.attr("Keys") != "slow")
                        s.push(r.conn, zsim::msg::udataResp(r.msg.callId, "Success",
                                                            {{r.msg.attr("Keys"), "v"}}, r.msg.requestId()));
                }));
    sim.start();
    ASSERT_EQ(ksInitiate("wait"), 1);
    ASSERT_EQ(ksConnectionOpen("127.0.0.1", static_cast<SOCKET_PORT>(sim.port(l)), 20000), 1);
    const ULONG timeoutMs = 5000;
    ksSetTimeout(timeoutMs);
    char buf[128];
    for (ksPORT p : {1u, 2u}) {
        std::string id = "w" + std::to_string(p);
        ASSERT_EQ(ksGetReply(ksSRqNoteCallStart(0, p, id.c_str(), "1", "2", ""), buf, sizeof buf), 1);
    }
    ASSERT_TRUE(waitFor([] { return ksGetCallStatus(1) == 7 && ksGetCallStatus(2) == 7; }, 10s));

    ksRQ slow = ksSRqUDataGetKD(0, 1, "slow");
    ASSERT_NE(slow, 0u);
    std::atomic<bool> slowDone{false};
    ksRET slowRc = 0;
    std::thread waiter([&] {
        char b[128];
        slowRc = ksGetReply(slow, b, sizeof b);
        slowDone = true;
    });
    // The waiter is inside its wait once the library has logged it.
    char idText[16];
    snprintf(idText, sizeof idText, "%08x", slow);
    const std::string waitingLine = std::string("for request id=") + idText;
    bool waiting = false;
    for (auto end = Steady::now() + 10s; !waiting && Steady::now() < end;)
        waiting = logText().find(waitingLine) != std::string::npos;
    ASSERT_TRUE(waiting) << "the waiter never logged its wait";
    const char* road = getenv("KESTOVA_ROAD");
    if (!road || std::string(road) != "library") {
        // On the raw road the lone waiter waits on the socket itself (the
        // receive thread leaves it the socket), and the answer the next
        // request waits for is read by it.
        bool watched = false;
        for (auto end = Steady::now() + 10s; !watched && Steady::now() < end;) {
            {
                std::lock_guard<LibraryMutex> g(csThread);
                watched = sktList.isWatched();
            }
            if (!watched)
                std::this_thread::sleep_for(1ms);
        }
        EXPECT_TRUE(watched) << "the lone waiter did not wait on the socket";
    }

    ksRQ fast = ksSRqUDataGetKD(0, 2, "lang");
    ASSERT_NE(fast, 0u);
    EXPECT_EQ(ksGetReply(fast, buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "v");
    EXPECT_FALSE(slowDone.load()) << "the answered request was held back until the other wait ended";
    waiter.join();
    EXPECT_EQ(slowRc, -11) << "the unanswered request did not end in its time-out";

    if (!HasFailure()) {
        ASSERT_EQ(chdir(".."), 0);
        std::filesystem::remove_all(dir);
    }
}
