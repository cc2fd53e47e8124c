// A Zerrin server that misbehaves while the library is busy, on both roads
// (raw sockets and the connection library): each case runs in a child
// process of its own, as the library opens once per process.
// - The server drops every connection and listens again while eight driver
//   threads send requests: each new connection is logged in right after it
//   was accepted.
// - The server floods keep-alive requests right after its login answer: the
//   connection open still returns within its time-out.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kestova/kestova.h"
#include "zsim/simulator.h"

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

struct Road {
    const char* name;
    bool library;
};

// Runs body in a child process; what it returns (empty: all well) comes back
// here. A child that does not end within the bound is killed.
std::string inChild(const std::function<std::string()>& body, std::chrono::seconds bound) {
    int fds[2];
    if (pipe(fds) != 0)
        return "no pipe";
    pid_t pid = fork();
    if (pid < 0)
        return "no fork";
    if (pid == 0) {
        close(fds[0]);
        std::string out;
        const auto home = std::filesystem::current_path();
        try {
            out = body();
        } catch (const std::exception& e) {
            out = std::string("exception: ") + e.what();
        }
        // The working directory a passed case made is not kept.
        const auto dir = std::filesystem::current_path();
        if (out.empty() && dir != home) {
            std::filesystem::current_path(home);
            std::filesystem::remove_all(dir);
        }
        if (out.empty())
            out = "ok";
        fflush(stdout);
        [[maybe_unused]] ssize_t n = write(fds[1], out.data(), out.size());
        close(fds[1]);
        _exit(0);
    }
    close(fds[1]);
    std::string got;
    const auto end = Steady::now() + bound;
    int status = 0;
    bool ended = false;
    while (!ended && Steady::now() < end) {
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!ended)
            std::this_thread::sleep_for(20ms);
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        close(fds[0]);
        return "the child did not end within its bound";
    }
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        got.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "the child ended with status " + std::to_string(status) + " " + got;
    return got == "ok" ? "" : got;
}

// A working directory of its own and the settings of the road.
void prepare(const Road& road, const char* name, const std::string& more) {
    std::string dir = std::string(name) + "_" + road.name + "_XXXXXX";
    if (!mkdtemp(dir.data()) || chdir(dir.c_str()) != 0)
        throw std::runtime_error("no working directory");
    std::ofstream ini("kestova.ini");
    ini << "log_file_name=" << name << "\n" << more;
    if (road.library)
        ini << "using_common_lib=true\n";
}

long msBetween(Steady::time_point a, Steady::time_point b) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

class RoadFaults : public ::testing::TestWithParam<Road> {};

// One driver thread: calls on its own ports, each request's answer waited
// for, while the server comes and goes.
void drive(int first, std::atomic<bool>& stop) {
    char buf[256];
    for (int n = 0; !stop.load(); ++n) {
        for (int p = first; p < first + 4 && !stop.load(); ++p) {
            const ksPORT port = static_cast<ksPORT>(p);
            std::string id = "d" + std::to_string(p) + "_" + std::to_string(n);
            if (ksRQ rq = ksSRqNoteCallStart(0, port, id.c_str(), "5551000", "5552000", ""); rq != 0)
                ksGetReply(rq, buf, sizeof buf);
            if (ksRQ rq = ksSRqUDataGetKD(0, port, "k"); rq != 0)
                ksGetReply(rq, buf, sizeof buf);
            if (ksRQ rq = ksSRqNoteCallEnd(0, port); rq != 0)
                ksGetReply(rq, buf, sizeof buf);
            if (ksGetLastPortError(port, ksET_NUMBER) == -5)
                ksWatch(1);
        }
    }
}

std::string reconnectedLoginsAreAtOnce(const Road& road) {
    // The reply time-out and the connection cycle of the field: every
    // request the server does not answer waits 2 s.
    prepare(road, "relogin", "time_recon_zr=200\nsocket_activity_timer=1000\n");
    zsim::Simulator sim;
    zsim::ListenerId l = sim.addListener();
    zsim::LoginAnswer login;
    login.options = {{"log_file_name", "relogin"}};
    sim.setLogin(login);
    sim.setRecordLimit(4096);
    sim.setCallEvents("NewCall", {"Established"});
    // Reads are not answered: every driver thread waits out its time-out.
    sim.addRule("UDataGet", zsim::Rule::never());
    sim.start();
    if (ksInitiate("relogin") != 1)
        return "ksInitiate failed";
    if (ksConnectionOpen("127.0.0.1", static_cast<SOCKET_PORT>(sim.port(l)), 2000) != 1)
        return "the first open failed";
    ksSetTimeout(2000);

    std::atomic<bool> stop{false};
    std::vector<std::thread> drivers;
    for (int t = 0; t < 8; ++t)
        drivers.emplace_back(drive, 10 + 4 * t, std::ref(stop));
    std::string out;
    constexpr int kReturns = 3;
    for (int round = 1; round <= kReturns && out.empty(); ++round) {
        std::this_thread::sleep_for(1500ms);
        const int before = static_cast<int>(sim.connections().size());
        sim.restart(l);
        auto conn = sim.waitForConnection(before + 1, 10s, l);
        if (!conn) {
            out = "round " + std::to_string(round) + ": the library never connected again";
            break;
        }
        auto req = sim.waitFor(
            [&](const zsim::Received& r) { return r.conn == conn->id && r.type() == "LoginReq"; }, 10s);
        if (!req) {
            out = "round " + std::to_string(round) + ": no login on the new connection within 10 s";
            break;
        }
        const auto accepted = sim.connection(conn->id)->accepted;
        const long delay = msBetween(accepted, req->when);
        printf("%s: round %d, login %ld ms after the accept\n", road.name, round, delay);
        // The fault gave 2 s; a loaded machine under the sanitizers stays
        // well within this.
        if (delay > 500)
            out = "round " + std::to_string(round) + ": the login went out " + std::to_string(delay) +
                  " ms after the accept";
    }
    stop = true;
    for (auto& t : drivers)
        t.join();
    return out;
}

std::string openEndsUnderAKeepAliveFlood(const Road& road) {
    prepare(road, "flood", "");
    zsim::Simulator sim;
    zsim::ListenerId l = sim.addListener();
    zsim::LoginAnswer login;
    login.options = {{"log_file_name", "flood"}};
    sim.setLogin(login);
    sim.setRecordLimit(256);
    // 300 writes of 1,000 keep-alive requests right behind the login answer.
    sim.onLogin([](zsim::Simulator& s, zsim::ConnId c) { s.floodKeepAlives(c, 300, 1000); });
    sim.start();
    if (ksInitiate("flood") != 1)
        return "ksInitiate failed";
    constexpr int kTimeoutMs = 2000;
    const auto start = Steady::now();
    const ksRET rc = ksConnectionOpen("127.0.0.1", static_cast<SOCKET_PORT>(sim.port(l)), kTimeoutMs);
    const long took = msBetween(start, Steady::now());
    printf("%s: the open returned %d after %ld ms\n", road.name, static_cast<int>(rc), took);
    std::string out;
    if (rc != 1)
        out = "the open returned " + std::to_string(rc) + "; ";
    // Its time-out, a wait cycle and a margin for a loaded machine.
    if (took > kTimeoutMs + 1500)
        out +=
            "the open took " + std::to_string(took) + " ms with a time-out of " + std::to_string(kTimeoutMs);
    // The keep-alives are answered meanwhile.
    const auto answered = [&] {
        for (const zsim::Received& r : sim.received())
            if (r.frame.type == zsim::kKeepAliveResponse)
                return true;
        return false;
    };
    for (auto end = Steady::now() + 10s; !answered() && Steady::now() < end;)
        ksWatch(20);
    if (!answered())
        out += " no keep-alive was answered";
    return out;
}

TEST_P(RoadFaults, AReturningServerIsLoggedInAtOnceWhileDriverThreadsWork) {
    const Road road = GetParam();
    EXPECT_EQ(inChild([&] { return reconnectedLoginsAreAtOnce(road); }, 120s), "");
}

TEST_P(RoadFaults, TheOpenKeepsItsTimeOutUnderAKeepAliveFlood) {
    const Road road = GetParam();
    EXPECT_EQ(inChild([&] { return openEndsUnderAKeepAliveFlood(road); }, 120s), "");
}

INSTANTIATE_TEST_SUITE_P(BothRoads, RoadFaults, ::testing::Values(Road{"raw", false}, Road{"library", true}),
                         [](const ::testing::TestParamInfo<Road>& i) { return std::string(i.param.name); });

} // namespace
