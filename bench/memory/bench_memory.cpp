// Heap bytes the library holds per idle port and per outstanding request.
// Every malloc-family call of the process is counted (operator new ends in
// malloc), so the Zerrin simulator runs in a child process and only the
// library's own blocks are seen here. Prints the figures beside their goals.
#include <malloc.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "kestova/kestova.h"
#include "zsim/simulator.h"

extern "C" {
void* __libc_malloc(size_t);
void __libc_free(void*);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace {

std::atomic<long long> liveBytes{0};
std::atomic<long long> liveBlocks{0};

void* counted(void* p) {
    if (p) {
        liveBytes.fetch_add(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
        liveBlocks.fetch_add(1, std::memory_order_relaxed);
    }
    return p;
}

void uncount(void* p) {
    if (p) {
        liveBytes.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
        liveBlocks.fetch_sub(1, std::memory_order_relaxed);
    }
}

} // namespace

extern "C" {
void* malloc(size_t n) {
    return counted(__libc_malloc(n));
}
void free(void* p) {
    uncount(p);
    __libc_free(p);
}
void* calloc(size_t n, size_t m) {
    return counted(__libc_calloc(n, m));
}
void* realloc(void* p, size_t n) {
    uncount(p);
    void* q = __libc_realloc(p, n);
    if (!q && p && n)
        counted(p); // the old block stays
    return counted(q);
}
void* memalign(size_t a, size_t n) {
    return counted(__libc_memalign(a, n));
}
void* aligned_alloc(size_t a, size_t n) {
    return counted(__libc_memalign(a, n));
}
int posix_memalign(void** out, size_t a, size_t n) {
    void* p = counted(__libc_memalign(a, n));
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}
}

namespace {

constexpr int kPorts = 1024;
constexpr int kPerPort = 4; // outstanding requests per port in the second phase

// The simulator's process: answers logins and the call model, never answers
// UDataGet (so those requests stay outstanding), and runs until its pipe closes.
[[noreturn]] void runSimulator(int portOut, int stopIn) {
    zsim::Simulator sim;
    zsim::ListenerId l = sim.addListener();
    sim.setRecordLimit(16);
    sim.addRule("UDataGet", zsim::Rule::never());
    sim.setCallEvents("NewCall", {"Established"});
    sim.start();
    uint16_t port = sim.port(l);
    if (write(portOut, &port, sizeof port) != sizeof port)
        _exit(2);
    char c;
    while (read(stopIn, &c, 1) > 0) {
    }
    sim.stop();
    _exit(0);
}

void settle() {
    ksWatch(30);
}

// Requests on a call need its status from the server first.
bool waitEstablished(int first, int last) {
    for (int i = 0; i < 2000; ++i) {
        bool all = true;
        for (int p = first; p <= last && all; ++p)
            all = ksGetCallStatus(static_cast<ksPORT>(p)) == 7;
        if (all) {
            settle();
            return true;
        }
        ksWatch(10);
    }
    return false;
}

} // namespace

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int portPipe[2], stopPipe[2];
    if (pipe(portPipe) != 0 || pipe(stopPipe) != 0)
        return 1;
    pid_t sim = fork();
    if (sim == 0) {
        close(portPipe[0]);
        close(stopPipe[1]);
        runSimulator(portPipe[1], stopPipe[0]);
    }
    close(portPipe[1]);
    close(stopPipe[0]);
    uint16_t port = 0;
    if (read(portPipe[0], &port, sizeof port) != sizeof port) {
        fprintf(stderr, "simulator did not start\n");
        return 1;
    }

    char dir[] = "/tmp/kestova_memory_XXXXXX";
    if (!mkdtemp(dir) || chdir(dir) != 0)
        return 1;
    {
        std::ofstream ini("kestova.ini");
        ini << "log_file_name=startup\n";
    }
    // The library prints its start-up lines; the figures go to the real stdout.
    FILE* out = fdopen(dup(1), "w");
    if (!out || !freopen("stdout.txt", "w", stdout))
        return 1;
    int failed = 0;
    char buf[256];
    long long base = 0, ports = 0, warm = 0, outstanding = 0;
    long long blocksBase = 0, blocksPorts = 0, blocksWarm = 0, blocksOut = 0;
    if (ksInitiate("membench") != 1 || ksConnectionOpen("127.0.0.1", port, 20000) != 1) {
        failed = 1;
    } else {
        ksSetTimeout(0); // ksGetReply does not wait: outstanding requests stay
        // One port first, so that lazily sized parts are not charged to the rest.
        ksGetReply(ksSRqNoteCallStart(0, 0, "c0", "5551000", "5552000", ""), buf, sizeof buf);
        waitEstablished(0, 0);
        base = liveBytes.load();
        blocksBase = liveBlocks.load();
        for (int p = 1; p <= kPorts; ++p) {
            std::string id = "c" + std::to_string(p);
            ksRQ rq = ksSRqNoteCallStart(0, static_cast<ksPORT>(p), id.c_str(), "5551000", "5552000", "");
            if (rq == 0 || ksGetReply(rq, buf, sizeof buf) != 1)
                failed = 2;
        }
        if (!waitEstablished(1, kPorts))
            failed = 2;
        ports = liveBytes.load();
        blocksPorts = liveBlocks.load();
        if (ksSRqUDataGetKD(0, 0, "lang") == 0) {
            failed = 3;
            fprintf(out, "UDataGet refused with %ld\n", ksGetLastPortError(0, ksET_NUMBER));
        }
        settle();
        warm = liveBytes.load();
        blocksWarm = liveBlocks.load();
        for (int k = 0; k < kPerPort; ++k)
            for (int p = 1; p <= kPorts; ++p)
                if (ksSRqUDataGetKD(0, static_cast<ksPORT>(p), "lang") == 0)
                    failed = 3;
        settle();
        outstanding = liveBytes.load();
        blocksOut = liveBlocks.load();
    }
    close(stopPipe[1]);
    waitpid(sim, nullptr, 0);

    const int requests = kPorts * kPerPort;
    const double perPort = static_cast<double>(ports - base) / kPorts;
    const double perRequest = static_cast<double>(outstanding - warm) / requests;
    fprintf(out, "heap held by the library (malloc usable sizes, simulator in another process)\n");
    fprintf(out,
            "  per idle port (call open, no request):  %8.1f bytes, %.2f blocks; goal 1024, ratio %.3f\n",
            perPort, static_cast<double>(blocksPorts - blocksBase) / kPorts, perPort / 1024.0);
    fprintf(out, "  per outstanding request:                %8.1f bytes, %.2f blocks; goal 512, ratio %.3f\n",
            perRequest, static_cast<double>(blocksOut - blocksWarm) / requests, perRequest / 512.0);
    fprintf(out, "  (%d ports, %d requests outstanding)\n", kPorts, requests);
    if (failed)
        fprintf(out, "the run failed at step %d; see %s\n", failed, dir);
    else
        std::filesystem::remove_all(dir);
    fclose(out);
    return failed;
}
