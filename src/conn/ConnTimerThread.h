// The clock thread of a library instance: samples the wall clock every 10 ms
// and posts nothing.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "kestova/conn.h"

// The clock message; the thread never sends one (kept for the instance's event 12).
struct TIMER_MSG {
    int64_t timerTime;
    int64_t delta;
    int64_t changed;
    int64_t delayed;
    int64_t seq;
    void* data;
};

class ConnTimerThread {
public:
    ConnTimerThread();
    ~ConnTimerThread();
    ConnTimerThread(const ConnTimerThread&) = delete;
    ConnTimerThread& operator=(const ConnTimerThread&) = delete;

    // 0, also when ConnDisableTimerThread was called (no thread then); 1000 when it cannot start.
    int Start();
    // Asks the thread to end and joins it; 0.
    int Stop();
    bool Running() const;
    int64_t Samples() const;
    int ReturnMessage(TIMER_MSG* msg);

private:
    static void* ThreadStarter(void* self);
    void Run();

    ctime64_t prevTime = 0;
    int64_t seq = 0;
    int status = 0; // 0 running, 1 stop asked, 2 stopped
    bool started = false;
    pthread_t threadHandler{};
    pthread_mutex_t lock;
    pthread_cond_t wake;
    long timerSpinLock = -1;
};

// Whether ConnDisableTimerThread was called.
bool ConnTimerThreadDisabled();
