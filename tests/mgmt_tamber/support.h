// Helpers of the agent-client tests: the connection library with its main
// loop on a thread of its own, the client's trace lines, a wall clock that
// can run faster than real time, hex, and raw connections to the simulator.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestova/conn_api.h"
#include "kestova/tamber.h"
#include "mgmt/tamber/TamberInternal.h"
#include "tsim/agent.h"

using namespace std::chrono_literals;

// Bounds of every wait; generous, since the 32-bit tests run under emulation.
constexpr auto kWait = std::chrono::milliseconds(10000);

// Every line the client traces, kept in order.
class TraceLines {
public:
    static void Install();
    static std::vector<std::string> All();
    static void Clear();
    // Lines that contain `part`.
    static int Count(const std::string& part);
    // Waits (bounded) until a line containing `part` was traced.
    static bool WaitFor(const std::string& part, std::chrono::milliseconds bound = kWait);
};

// The main loop runs from the first test's set-up to the program's end.
// The wall clock of the connection library can be sped up (the 3 s pause
// of the reconnection then passes in a fraction of it); the factor only
// changes the pace, so the clock never jumps.
class Loop {
public:
    static void Start();
    static void SetSpeed(int factor);
    // Fake milliseconds of the connection library's wall clock.
    static int64_t NowMs();
    // Runs fn on the main-loop thread and waits for it.
    static void Run(std::function<void()> fn);
};

// Until cond() holds, polling every few milliseconds, within the bound.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds bound = kWait);

std::string Hex(const std::string& bytes);
// Bytes from hex digits; blanks and line breaks are ignored.
std::string Bytes(const std::string& hex);

// A plain connection of the connection library to the simulator, without
// an input handler: what is written on it is what a builder made.
class RawLink {
public:
    explicit RawLink(uint16_t port);
    ~RawLink();
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    conn_queue queue_{};
};

// A packed message of the library, as bytes.
std::string Packed(message_t* msg);
