// The memory region of text outputs (heap between markers, or a mapped file),
// the memory output in its three modes (a caller's fixed buffer, a ring over
// the whole region, a window moving through it) and the console outputs.
#ifndef KESTOVA_MGMT_LOG_TLOGMEMORYOUTPUT_H
#define KESTOVA_MGMT_LOG_TLOGMEMORYOUTPUT_H

#include <stdio.h>
#include <time.h>

#include <string>

#include "mgmt/log/TLogOutput.h"

extern const char kLogStartMarker[16]; // "$$$LOG_START$$$"
extern const char kLogEndMarker[16];   // "$$$$LOG_END$$$$"

class TLogMemoryBuffer {
public:
    TLogMemoryBuffer() = default;
    ~TLogMemoryBuffer();
    TLogMemoryBuffer(const TLogMemoryBuffer&) = delete;
    TLogMemoryBuffer& operator=(const TLogMemoryBuffer&) = delete;

    // type: 0 snapshot file, 1 memory file, -1 no file. Returns the region or null.
    char* Alloc(const char* mapfile, int size, int type);
    void Free();

    int handle = -1;
    int size = 0;
    int is_mapped = 0;
    char* buffer = nullptr;
    char name[256] = {};
    int type = -1;
    int mmap_configuration_error = 0;

private:
    std::string base; // a memory file's base name, as given
    char* AllocHeap();
    bool MapFile(const char* mapfile);
};

class TLogMemoryOutput : public TLogOutput {
public:
    TLogMemoryOutput(TLogServer* server, const TLogOutputDef* def, int size, const char* mapfile, int type);
    // Fixed-buffer mode over the caller's buffer.
    TLogMemoryOutput(TLogServer* server, char* buffer, int size);
    ~TLogMemoryOutput() override;

    int OutMessage(TLogMessage& record) override;
    int Close() override;
    int Flush() override;
    int vprintf(const char* format, va_list* args) override;
    int Write(const void* data, unsigned size) override;
    void CheckSegment() override;
    virtual const char* GetFileName();
    virtual int GetSegmentNumber();

    void SetSegmentSize(int n);
    int Reset();
    int printmaker(int unused, ...);
    int ptime(time_t sec, int usec, int flags, int precision);
    bool HasRegion() const { return real_buffer != nullptr; }
    // Characters from the window start to the write position.
    int Pending() const { return static_cast<int>(ptr - buffer); }
    // Points a window output at another fixed area, emptied.
    void Window(char* fixed, int size);

    TLogMemoryBuffer snapshot;
    int marker = 0;
    char* static_storage = nullptr;
    char* real_buffer = nullptr;
    int real_size = 0;
    char* buffer = nullptr;
    char* eof = nullptr;
    char* ptr = nullptr;
    int size = 0;

    // The printf engine's time cache.
    time_t time_cache;
    int flags_cache = -1;
    int time_cache_usec = -1;
    int time_cache_precision = -1;
    int time_cache_convert = -1;
    struct tm tm_cache = {};
    char time_stamp[128] = {};
    int time_stamp_length = 0;

protected:
    int OutLine(TLogMessage& record);
    void OutData(TLogMessage& record);

private:
    bool in_reset_ = false;
};

class TLogConsoleOutput : public TLogMemoryOutput {
public:
    TLogConsoleOutput(TLogServer* server, const TLogOutputDef* def);
    ~TLogConsoleOutput() override;
    int Configure(const TLogOutputDef* def) override;
    int OutMessage(TLogMessage& record) override;
    int Flush() override;
    void AutoFlush() override;
    int Write2(const void* data, unsigned size) override;
    int vprintf(const char* format, va_list* args) override;

    FILE* fp;
};

constexpr int kLogConsoleRing = 8192;

TLogOutputFactory* logNewMemoryFactory();
TLogOutputFactory* logNewConsoleFactory(const char* name);

#endif
