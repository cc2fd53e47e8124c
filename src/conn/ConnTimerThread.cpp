// The clock thread: samples the wall clock every 10 ms so that the library's
// clocks keep moving; it touches no timer and posts nothing.
#include "conn/ConnTimerThread.h"

#include <errno.h>
#include <time.h>

#include "conn/ConnClock.h"
#include "conn/ConnResult.h"

namespace {
// Start is the code that reads this, so setting it while a thread runs does not end that thread.
constinit bool g_timerThreadDisabled = false;
constexpr int kSampleMs = 10;
} // namespace

void ConnDisableTimerThread(void) {
    g_timerThreadDisabled = true;
}
bool ConnTimerThreadDisabled() {
    return g_timerThreadDisabled;
}

ConnTimerThread::ConnTimerThread() {
    pthread_mutex_init(&lock, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Run builds its deadline from CLOCK_MONOTONIC, so the condition must measure by the same
    // clock; the default is the realtime clock, which has another origin and can be set.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&wake, &attr);
    pthread_condattr_destroy(&attr);
}

ConnTimerThread::~ConnTimerThread() {
    // Joins the thread first, because Run uses both the mutex and the condition until its last
    // unlock.
    Stop();
    pthread_cond_destroy(&wake);
    pthread_mutex_destroy(&lock);
}

void* ConnTimerThread::ThreadStarter(void* self) {
    static_cast<ConnTimerThread*>(self)->Run();
    return nullptr;
}

int ConnTimerThread::Start() {
    if (g_timerThreadDisabled || started)
        return 0;
    pthread_mutex_lock(&lock);
    // An earlier run leaves 2 here; without the reset a restarted thread would skip its loop.
    status = 0;
    pthread_mutex_unlock(&lock);
    // Joinable, so Stop can wait for it before the instance goes away.
    if (pthread_create(&threadHandler, nullptr, ThreadStarter, this) != 0)
        return CONN_ERR_INIT;
    started = true;
    return 0;
}

void ConnTimerThread::Run() {
    prevTime = g_ctime64(nullptr);
    pthread_mutex_lock(&lock);
    while (status == 0) {
        pthread_mutex_unlock(&lock);
        ctime64_t now = g_ctime64(nullptr);
        pthread_mutex_lock(&lock);
        seq++;
        prevTime = now;
        // Sleeps 10 ms unless Stop wakes it earlier.
        timespec until;
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_nsec += kSampleMs * 1000000L;
        // Carries into the seconds, as tv_nsec must stay below one billion: 995000000 + 10000000
        // gives 1005000000, so one second more and 5000000 ns.
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec++;
            until.tv_nsec -= 1000000000L;
        }
        // A wakeup without cause goes back to waiting for the same absolute deadline, so it
        // neither shortens nor stretches the sample.
        while (status == 0 && pthread_cond_timedwait(&wake, &lock, &until) != ETIMEDOUT) {
        }
    }
    status = 2;
    pthread_mutex_unlock(&lock);
}

int ConnTimerThread::Stop() {
    if (!started)
        return 0;
    pthread_mutex_lock(&lock);
    // Moves only from 0 to 1, so that a 2 already set by Run is kept.
    if (status == 0)
        status = 1;
    pthread_cond_signal(&wake);
    pthread_mutex_unlock(&lock);
    pthread_join(threadHandler, nullptr);
    started = false;
    return 0;
}

bool ConnTimerThread::Running() const {
    return started;
}

int64_t ConnTimerThread::Samples() const {
    pthread_mutex_lock(const_cast<pthread_mutex_t*>(&lock));
    int64_t n = seq;
    pthread_mutex_unlock(const_cast<pthread_mutex_t*>(&lock));
    return n;
}

int ConnTimerThread::ReturnMessage(TIMER_MSG*) {
    pthread_mutex_lock(&lock);
    timerSpinLock--;
    pthread_mutex_unlock(&lock);
    return 0;
}
