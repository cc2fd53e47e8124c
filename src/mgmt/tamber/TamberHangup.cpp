// Hang-up detection heartbeats: the switching table, the heartbeat thread
// and its sender, and the "#default" entry of the main-loop thread with its
// "$defHtbt" timer.
#include "mgmt/tamber/HeartbeatSender.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <thread>

#include "kestova/conn_api.h"

namespace {

// The parameters of the running heartbeats. The main-loop thread (or the
// caller of close) writes the period; the heartbeat thread reads it once a
// second and ends when it becomes 0.
struct THeartbeatThreadData {
    uint32_t appPID = 0;
    int udpPort = 0;
    char thisHostName[384] = "localhost";
    std::atomic<uint32_t> heartBeatPeriod{0};
    // Set when the process ends: the connection library's per-thread state
    // is then left alone, since the library may already be gone.
    std::atomic<bool> unloading{false};
};

// Switching heartbeats on, off or to another port is serialised by this one;
// it is held across thread starts and joins and timer calls, and nothing
// that the main loop runs from a timer takes it.
constinit std::mutex s_UpdateLock;
// Guards the current parameters, the thread and the "$defHtbt" timer handle;
// held only for short reads and writes, never across a library call.
constinit std::mutex s_HeartbeatLock;
constinit THeartbeatThreadData* s_CurrentHeartbeatData = nullptr;
constinit std::thread* s_HeartbeatThread = nullptr;
constinit CONN_HTIMER* s_DefHtbtTimer = nullptr;
constinit uint64_t s_DefaultThread = 0;
constinit bool s_DefaultRegistered = false;

// The heartbeat thread's one-second wait, which a stop ends at once.
pthread_mutex_t s_WaitLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t s_WaitCv = PTHREAD_COND_INITIALIZER;

class SystemClock final : public TamberHeartbeatClock {
public:
    int64_t NowSeconds() override {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    void Wait(int ms, bool (*stop)(void*), void* arg) override {
        timespec until{};
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_sec += ms / 1000;
        until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000L;
        }
        pthread_mutex_lock(&s_WaitLock);
        while (!stop(arg))
            if (pthread_cond_clockwait(&s_WaitCv, &s_WaitLock, CLOCK_MONOTONIC, &until) != 0)
                break;
        pthread_mutex_unlock(&s_WaitLock);
    }
};

constinit SystemClock s_SystemClock;
constinit std::atomic<TamberHeartbeatClock*> s_Clock{nullptr};

TamberHeartbeatClock& Clock() {
    TamberHeartbeatClock* c = s_Clock.load();
    return c ? *c : s_SystemClock;
}

bool PeriodIsZero(void* arg) {
    return static_cast<THeartbeatThreadData*>(arg)->heartBeatPeriod.load() == 0;
}

// Each arming of "$defHtbt" and each stop starts a new generation; a timer
// that fires carries the generation it was armed in and does nothing once
// it is past (it may fire before its handle is stored, so the handle
// cannot tell).
constinit uint32_t s_DefHtbtGen = 0;

void* GenCookie(uint32_t gen) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(gen));
}

int DefaultHeartbeatTimer(CONN_EVENT* event);

// Arms the timer unless one is pending or heartbeats are off.
void ArmDefaultTimer(uint32_t period) {
    uint32_t gen;
    {
        std::lock_guard<std::mutex> g(s_HeartbeatLock);
        if (s_DefHtbtTimer || !s_CurrentHeartbeatData || s_CurrentHeartbeatData->heartBeatPeriod.load() == 0)
            return;
        gen = ++s_DefHtbtGen;
    }
    CONN_CREATE info{};
    info.name = const_cast<char*>("$defHtbt");
    info.cookie = GenCookie(gen);
    CONN_HTIMER* t = nullptr;
    if (ConnCreateTimer(&info, DefaultHeartbeatTimer, DefaultHeartbeatIntervalMs(period), &t) != 0 || !t)
        return;
    {
        std::lock_guard<std::mutex> g(s_HeartbeatLock);
        if (gen == s_DefHtbtGen) {
            s_DefHtbtTimer = t;
            return;
        }
    }
    ConnDeleteTimer(&t); // stopped meanwhile, or fired already (then it is dead)
}

int DefaultHeartbeatTimer(CONN_EVENT* event) {
    if (!event || event->event != CONN_EVENT_TIMER)
        return 1012;
    uint32_t period = 0;
    {
        std::lock_guard<std::mutex> g(s_HeartbeatLock);
        if (event->cookie != GenCookie(s_DefHtbtGen))
            return 0; // stopped while it fired
        ++s_DefHtbtGen;
        s_DefHtbtTimer = nullptr;
        if (s_CurrentHeartbeatData)
            period = s_CurrentHeartbeatData->heartBeatPeriod.load();
    }
    if (period == 0)
        return 0;
    TamberLayer_ThreadMonitoring_Alive();
    ArmDefaultTimer(period);
    return 0;
}

void HeartbeatSendingThread(THeartbeatThreadData* data) {
    if (ConnStartup(0, 0, nullptr) != 0)
        return;
    {
        HeartbeatSender sender;
        if (!sender.Init(data->appPID, data->heartBeatPeriod.load(), data->thisHostName, data->udpPort)) {
            printf("HeartBeatSender initialization failed\n");
            fflush(stdout);
        } else {
            TamberHeartbeatClock& clock = Clock();
            int64_t start = clock.NowSeconds();
            for (;;) {
                clock.Wait(1000, PeriodIsZero, data);
                uint32_t period = data->heartBeatPeriod.load();
                if (period == 0)
                    break;
                if (period != sender.Period()) {
                    sender.UpdatePeriod(period);
                    start = clock.NowSeconds();
                    continue;
                }
                int64_t now = clock.NowSeconds();
                if (now - start >= sender.getActualHeartbeatPeriod()) {
                    start = now;
                    sender.SendHeartbeatMessage();
                }
            }
        }
    }
    if (!data->unloading.load())
        ConnCleanup();
}

// Both run under s_UpdateLock.
void StartHeartbeats(uint32_t appPID, uint32_t period, int port) {
    // A process that exits with heartbeats running stops and joins the thread
    // before the connection library's own statics go: registered after they
    // were made, this handler runs before they are destroyed.
    static std::once_flag atExit;
    std::call_once(atExit, [] { std::atexit([] { TamberHeartbeatShutdown(); }); });
    auto* data = new THeartbeatThreadData;
    data->appPID = appPID;
    data->udpPort = port;
    data->heartBeatPeriod.store(period);
    {
        std::lock_guard<std::mutex> g(s_HeartbeatLock);
        s_CurrentHeartbeatData = data;
    }
    StartDefaultHeartbeat(period);
    std::thread* t = nullptr;
    try {
        t = new std::thread(HeartbeatSendingThread, data);
    } catch (...) {
        TamberTrace("TamberLayer: Failed to start heartbet send thread\n");
    }
    std::lock_guard<std::mutex> g(s_HeartbeatLock);
    s_HeartbeatThread = t;
}

void StopHeartbeats(bool deleteTimer = true) {
    THeartbeatThreadData* data;
    std::thread* t;
    {
        std::lock_guard<std::mutex> g(s_HeartbeatLock);
        data = s_CurrentHeartbeatData;
        t = s_HeartbeatThread;
        s_CurrentHeartbeatData = nullptr;
        s_HeartbeatThread = nullptr;
    }
    if (data) {
        data->unloading.store(!deleteTimer);
        data->heartBeatPeriod.store(0);
        TamberHeartbeatWake();
    }
    if (t) {
        t->join();
        delete t;
    }
    delete data;
    if (deleteTimer) {
        StopDefaultHeartbeat();
    } else {
        // Unload: the connection library may be gone; its timer goes with it.
        std::lock_guard<std::mutex> g(s_HeartbeatLock);
        s_DefHtbtTimer = nullptr;
        ++s_DefHtbtGen;
        s_DefaultRegistered = false;
    }
}

} // namespace

// ---- Switching ----------------------------------------------------------------------

int DefaultHeartbeatIntervalMs(uint32_t period) {
    if (period <= 3)
        return 1000;
    int64_t ms = static_cast<int64_t>(period / 3) * 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

void HeartbeatUpdateParameters(uint32_t appPID, uint32_t period, int port) {
    HeartbeatUpdateParametersIf(nullptr, appPID, period, port);
}

void HeartbeatUpdateParametersIf(bool (*allowed)(), uint32_t appPID, uint32_t period, int port) {
    std::lock_guard<std::mutex> u(s_UpdateLock);
    // Checked under the switching lock: a close that stops the heartbeats
    // after this check waits for this change and undoes it.
    if (allowed && !allowed())
        return;
    int currentPort = 0;
    bool current;
    {
        std::lock_guard<std::mutex> g(s_HeartbeatLock);
        current = s_CurrentHeartbeatData != nullptr;
        if (current)
            currentPort = s_CurrentHeartbeatData->udpPort;
    }
    if (!current) {
        if (period == 0)
            return;
        TamberTrace("Heartbeat sending thread will be started\n");
        StartHeartbeats(appPID, period, port);
    } else if (period == 0) {
        TamberTrace("Heartbeat sending thread will be stopped\n");
        StopHeartbeats();
    } else if (port != currentPort) {
        TamberTrace("Heartbeat sending thread will be re-started due to port change\n");
        StopHeartbeats();
        StartHeartbeats(appPID, period, port);
    } else {
        std::lock_guard<std::mutex> g(s_HeartbeatLock);
        s_CurrentHeartbeatData->heartBeatPeriod.store(period);
    }
}

int StartDefaultHeartbeat(uint32_t period) {
    ArmDefaultTimer(period);
    ThreadRegistrationParams_T par{"#default", 0, 0};
    int rc = TamberLayer_ThreadMonitoring_Register_Int(&par);
    std::lock_guard<std::mutex> g(s_HeartbeatLock);
    s_DefaultThread = getOSThreadID();
    s_DefaultRegistered = true;
    return rc;
}

void StopDefaultHeartbeat() {
    CONN_HTIMER* t;
    uint64_t thread;
    bool registered;
    {
        std::lock_guard<std::mutex> g(s_HeartbeatLock);
        t = s_DefHtbtTimer;
        s_DefHtbtTimer = nullptr;
        ++s_DefHtbtGen;
        thread = s_DefaultThread;
        registered = s_DefaultRegistered;
        s_DefaultRegistered = false;
    }
    // The entry belongs to the thread that started the heartbeats (the main
    // loop's), whichever thread stops them.
    if (registered)
        ThreadTableUnRegisterThread(thread);
    if (t)
        ConnDeleteTimer(&t);
}

void TamberHeartbeatShutdown() {
    std::lock_guard<std::mutex> u(s_UpdateLock);
    bool on;
    {
        std::lock_guard<std::mutex> g(s_HeartbeatLock);
        on = s_CurrentHeartbeatData != nullptr;
    }
    if (on)
        StopHeartbeats(false);
}

bool TamberHeartbeatThreadRunning() {
    std::lock_guard<std::mutex> g(s_HeartbeatLock);
    return s_HeartbeatThread != nullptr;
}

void TamberSetHeartbeatClock(TamberHeartbeatClock* clock) {
    s_Clock.store(clock);
}

void TamberHeartbeatWake() {
    pthread_mutex_lock(&s_WaitLock);
    pthread_cond_broadcast(&s_WaitCv);
    pthread_mutex_unlock(&s_WaitLock);
}

// ---- Sender -------------------------------------------------------------------------

HeartbeatSender::~HeartbeatSender() {
    if (m_fd >= 0)
        close(m_fd);
}

int HeartbeatSender::CreateSocket(const CONN_ADDRESS* local) {
    CONN_ADDRESS sa{};
    if (ConnAddressGetSockAddr(local, &sa) != 0)
        return -1;
    int fd = socket(sa.addr.saddr.sa_family, SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;
    if (ConnVerifyFileDescriptor(fd) != 0 ||
        bind(fd, reinterpret_cast<const sockaddr*>(&sa.addr.saddr), static_cast<socklen_t>(sa.ca_size)) != 0 ||
        conn_set_non_blocking(fd, 1) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool HeartbeatSender::Init(uint32_t appPID, uint32_t heartbeat_period, const char* hostName, int udpPort) {
    CONN_ADDRESS local{};
    ConnInitPortAddress(&local, 0);
    m_fd = CreateSocket(&local);
    if (m_fd < 0) {
        printf("Failed to create socket for HeartBeatSender\n");
        fflush(stdout);
        return false;
    }
    CONN_ADDRESS dest{};
    if (ConnInitHostPortAddress(&dest, hostName, udpPort) != 0 || ConnAddressGetSockAddr(&dest, &m_TamberUPDAddress) != 0)
        return false;
    m_appPID = appPID;
    m_HeartbeatPeriod = heartbeat_period;
    return true;
}

int HeartbeatSender::getActualHeartbeatPeriod() const {
    return m_HeartbeatPeriod < 4 ? 1 : static_cast<int>(m_HeartbeatPeriod / 3);
}

namespace {

unsigned char* Put32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
    return p + 4;
}

unsigned char* PutInt(unsigned char* p, uint32_t id, uint32_t value) {
    p = Put32(p, id);
    *p++ = 'i';
    return Put32(p, value);
}

} // namespace

int HeartbeatSender::SendHeartbeatMessage() {
    // The bytes the common packer makes of the message {0: process id, 1: 0,
    // 2: 0, 3: n, 4: the n records}: its attributes go out last added first.
    // The records are copied once, from the table into their place.
    try {
        if (m_grams.empty())
            m_grams.resize(kHeartbeatMessagesPerCycle * kHeartbeatDatagramMax);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    int counts[kHeartbeatMessagesPerCycle];
    int made = ThreadTableGather(m_grams.data() + kHeartbeatHead, kHeartbeatDatagramMax,
                                 kHeartbeatMessagesPerCycle, counts);
    int sent = 0;
    for (int i = 0; i < made; ++i) {
        unsigned char* gram = m_grams.data() + static_cast<std::size_t>(i) * kHeartbeatDatagramMax;
        auto n = static_cast<uint32_t>(counts[i]);
        uint32_t bytes = n * static_cast<uint32_t>(sizeof(ThreadLiveInfo_T));
        unsigned char* p = gram;
        *p++ = 5;
        p = Put32(p, 0);
        p = Put32(p, 4);
        *p++ = 'b';
        // The short form's length counts its own two bytes.
        *p++ = static_cast<unsigned char>((bytes + 2) >> 8);
        *p++ = static_cast<unsigned char>(bytes + 2);
        p += bytes;
        p = PutInt(p, 3, n);
        p = PutInt(p, 2, 0);
        p = PutInt(p, 1, 0);
        p = PutInt(p, 0, m_appPID);
        if (htbt_send_msg(m_fd, gram, static_cast<int>(p - gram), &m_TamberUPDAddress) == 0)
            ++sent;
        else
            printf("Error sending heartbeat message. Error(%d)\n", errno);
    }
    return sent;
}

// ---- Sending ------------------------------------------------------------------------------

int htbt_send_msg(int fd, const unsigned char* data, int size, const CONN_ADDRESS* addr) {
    ssize_t n = sendto(fd, data, static_cast<size_t>(size), 0, reinterpret_cast<const sockaddr*>(&addr->addr.saddr),
                       static_cast<socklen_t>(addr->ca_size));
    return n == size ? 0 : -1;
}
