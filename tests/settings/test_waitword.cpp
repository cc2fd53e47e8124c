// The reply waiter's word: a set before the wait ends it at once, a wait
// without a set ends at its time, and a set from another thread wakes the
// sleeper well before its time, once per arming.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "settings/WaitWord.h"

namespace {

using steady = std::chrono::steady_clock;

TEST(WaitWordTest, ASetBeforeTheWaitEndsItAtOnceAndArmingClearsIt) {
    WaitWord w;
    w.arm();
    w.set();
    EXPECT_TRUE(w.isSet());
    const auto t0 = steady::now();
    EXPECT_TRUE(w.waitFor(10000));
    EXPECT_LT(steady::now() - t0, std::chrono::seconds(5));
    w.arm();
    EXPECT_FALSE(w.isSet());
    const auto t1 = steady::now();
    EXPECT_FALSE(w.waitFor(30));
    EXPECT_GE(steady::now() - t1, std::chrono::milliseconds(30));
}

TEST(WaitWordTest, ASetFromAnotherThreadWakesTheSleeper) {
    for (int round = 0; round < 50; ++round) {
        WaitWord w;
        w.arm();
        std::thread setter([&w, round] {
            if (round % 2)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            w.set();
        });
        const auto t0 = steady::now();
        EXPECT_TRUE(w.waitFor(20000)) << round;
        EXPECT_LT(steady::now() - t0, std::chrono::seconds(10)) << round;
        setter.join();
    }
}

} // namespace
