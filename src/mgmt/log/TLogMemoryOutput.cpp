// Memory regions (heap between markers, or a mapped file), the memory output
// and its three modes, the console outputs and their factories.
#include "mgmt/log/TLogMemoryOutput.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include <strings.h>

#include "mgmt/log/LogFileNames.h"
#include "mgmt/log/TLogPrintf.h"
#include "mgmt/log/TLogServer.h"

// Text passes through OutLine or the printf engine into a window between buffer and eof, with ptr
// as the write position. When room runs out, Reset calls the virtual Flush, which decides what
// becomes of the window: the plain memory output moves on and overwrites old text, while the
// console output first hands the pending bytes to its stream. The region underneath comes from
// TLogMemoryBuffer, which falls back to the heap when a file cannot be mapped. The factories check
// that a region exists before they hand an output out.
const char kLogStartMarker[16] = "$$$LOG_START$$$";
const char kLogEndMarker[16] = "$$$$LOG_END$$$$";

// ---- The region --------------------------------------------------------------

namespace {

// The memory file each base name last left on disk in this process: a memory
// output made again under that name replaces it, so that reconfigurations
// leave one file of the name, the newest, and not one more each time.
std::mutex leftLock;
// Made on first use and never deleted, so a region freed during static destruction can still be
// recorded. It is read and changed under leftLock.
std::map<std::string, std::string>* leftFiles = nullptr;

std::string leftKey(const char* mapfile) {
    return logNormalisePath(mapfile ? mapfile : "");
}

void forgetLeftFile(const char* mapfile, bool remove) {
    std::lock_guard<std::mutex> g(leftLock);
    if (!leftFiles)
        return;
    auto it = leftFiles->find(leftKey(mapfile));
    if (it == leftFiles->end())
        return;
    if (remove)
        unlink(it->second.c_str());
    leftFiles->erase(it);
}

// If the map cannot be allocated, the name goes unrecorded and the next memory output of that base
// name will not remove the file.
void noteLeftFile(const char* mapfile, const char* name) {
    std::lock_guard<std::mutex> g(leftLock);
    if (!leftFiles)
        leftFiles = new (std::nothrow) std::map<std::string, std::string>;
    if (leftFiles)
        (*leftFiles)[leftKey(mapfile)] = name;
}

} // namespace

TLogMemoryBuffer::~TLogMemoryBuffer() {
    if (buffer)
        Free();
}

// The block is 32 bytes longer than the region, 16 for each marker (15 characters and the NUL).
// With size 8192 the region starts at block offset 16 and the end marker at 8208.
char* TLogMemoryBuffer::AllocHeap() {
    char* block = static_cast<char*>(std::calloc(1, static_cast<size_t>(size) + 32));
    if (!block)
        return buffer = nullptr;
    std::memcpy(block, kLogStartMarker, 16);
    std::memcpy(block + 16 + size, kLogEndMarker, 16);
    is_mapped = 0;
    return buffer = block + 16;
}

// The file is made new (never an existing file or a link), given its blocks
// before it is mapped (a sparse map on a full disk dies of SIGBUS on first
// touch), and mapped shared. Any failure leaves no file behind.
bool TLogMemoryBuffer::MapFile(const char* mapfile) {
    const char* ext = type == 0 ? ".snapshot.log" : ".memory.log";
    int fd = logCreateSegmentFile(name, sizeof name, mapfile, ext, O_RDWR | O_NONBLOCK, 0644);
    if (fd < 0)
        return false;
    // Failures past this point must go through here: buffer is still null, so Free would neither
    // close the descriptor nor remove the file.
    auto drop = [&]() {
        close(fd);
        unlink(name);
        return false;
    };
    // The flag outlives the failed mapping. Alloc goes on to the heap, and the output's
    // constructor passes the flag to the server.
    if (CheckNetworkDrive(name, fd)) {
        mmap_configuration_error = 1;
        return drop();
    }
    if (posix_fallocate(fd, 0, size) != 0)
        return drop();
    void* map = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED)
        return drop();
    handle = fd;
    buffer = static_cast<char*>(map);
    is_mapped = 1;
    if (type == 1) {
        base = mapfile;
        // The previous file is removed only now that the new mapping stands, so a failed attempt
        // leaves it on disk.
        forgetLeftFile(mapfile, true);
    }
    return true;
}

char* TLogMemoryBuffer::Alloc(const char* mapfile, int size_, int type_) {
    size = size_ < 0 ? 0 : size_;
    type = type_;
    name[0] = 0;
    // An empty mapping is an error for mmap, so size 0 goes to the heap, where the block holds
    // just the two markers.
    if (type != -1 && mapfile && *mapfile && size > 0 && MapFile(mapfile))
        return buffer;
    // MapFile may have left the name of a file it has already removed.
    name[0] = 0;
    return AllocHeap();
}

// A snapshot file goes with its region; a memory file stays on disk and is recorded for its
// successor to replace. Clearing buffer makes a second call do nothing.
void TLogMemoryBuffer::Free() {
    if (!buffer)
        return;
    if (is_mapped) {
        munmap(buffer, static_cast<size_t>(size));
        close(handle);
        handle = -1;
        if (type == 0)
            unlink(name);
        else
            noteLeftFile(base.c_str(), name);
        is_mapped = 0;
    } else {
        // The allocation begins at the start marker, 16 bytes before the region.
        std::free(buffer - 16);
    }
    buffer = nullptr;
}

// ---- The memory output -------------------------------------------------------

TLogMemoryOutput::TLogMemoryOutput(TLogServer* server_, const TLogOutputDef* def, int size_,
                                   const char* mapfile, int type)
    : TLogOutput(server_, def), time_cache(std::numeric_limits<time_t>::min()) {
    if (server && server->no_memory_mapping == 1)
        type = -1;
    real_buffer = snapshot.Alloc(mapfile, size_, type);
    if (snapshot.mmap_configuration_error && server)
        server->mmap_configuration_error = 1;
    real_size = real_buffer ? size_ : 0;
    buffer = ptr = real_buffer;
    size = real_size;
    eof = buffer + size;
}

TLogMemoryOutput::TLogMemoryOutput(TLogServer* server_, char* fixed, int size_)
    : TLogOutput(server_, nullptr), static_storage(fixed), real_buffer(fixed), real_size(size_),
      buffer(fixed), eof(fixed + size_), ptr(fixed), size(size_),
      time_cache(std::numeric_limits<time_t>::min()) {}

void TLogMemoryOutput::Window(char* fixed, int size_) {
    static_storage = real_buffer = buffer = ptr = fixed;
    real_size = size = size_;
    eof = fixed + size_;
}

TLogMemoryOutput::~TLogMemoryOutput() {
    if (!static_storage)
        snapshot.Free();
}

// A size that is not positive or exceeds the region selects the whole region, which is ring mode.
// If the resized window would pass the region's end, it restarts at the front and drops whatever
// was pending.
void TLogMemoryOutput::SetSegmentSize(int n) {
    if (n <= 0 || n > real_size)
        n = real_size;
    size = n;
    eof = buffer + n;
    if (eof > real_buffer + real_size) {
        buffer = ptr = real_buffer;
        eof = buffer + n;
    }
}

// Nothing is written out here; the window only moves, and old text stays until overwritten. With a
// region of 100 and a window of 30, ptr at 60 gives the window 60 to 90, but ptr at 70 would reach
// 100, so the window returns to 0. A fixed buffer cannot move and reports 1.
int TLogMemoryOutput::Flush() {
    if (static_storage)
        return 1;
    char* start;
    if (size >= real_size)
        start = real_buffer;
    else
        start = (ptr + size >= real_buffer + real_size) ? real_buffer : ptr;
    buffer = ptr = start;
    eof = start + size;
    return 0;
}

int TLogMemoryOutput::Reset() {
    Flush();
    if (static_storage)
        return 1;
    // The header and marker below are written through this same output and can fill the window, so
    // a nested call stops here instead of starting another header.
    if (in_reset_)
        return 0;
    in_reset_ = true;
    bool atStart = buffer == real_buffer;
    if (size < real_size) {
        if (atStart && snapshot.is_mapped && server)
            server->OutSegmentHeader(this, GetSegmentNumber(), GetFileName());
        printmaker(0, marker);
        // The numbers run from 0 to 99 and then restart at 1, so 0 marks just the first window
        // change.
        marker = marker + 1 > 99 ? 1 : marker + 1;
        // The window now starts after the header and marker, so Pending counts only what follows
        // them; eof stays where it was.
        buffer = ptr;
    } else if (atStart && snapshot.is_mapped && server) {
        server->OutSegmentHeader(this, GetSegmentNumber(), GetFileName());
    }
    in_reset_ = false;
    return 0;
}

// Text may be split across windows: 10 bytes with room for 4 are written as 4, then 6 after a
// Reset. A return of 1 means the rest was dropped, though the bytes already copied remain.
int TLogMemoryOutput::Write(const void* data, unsigned n) {
    if (!data)
        return 0;
    const char* p = static_cast<const char*>(data);
    while (n) {
        size_t room = static_cast<size_t>(eof - ptr);
        if (room == 0) {
            // A header or marker that does not fit its own window is dropped.
            if (in_reset_ || Reset() || eof == ptr)
                return 1;
            continue;
        }
        size_t k = n < room ? n : room;
        std::memcpy(ptr, p, k);
        ptr += k;
        p += k;
        n -= static_cast<unsigned>(k);
    }
    return 0;
}

int TLogMemoryOutput::vprintf(const char* format, va_list* args) {
    return TLogPrintf()._doprnt(format, args, this);
}

// The named parameter exists only to give va_start its anchor. The engine is called directly, so
// an overriding vprintf, such as the console's flushing one, is bypassed.
int TLogMemoryOutput::printmaker(int unused, ...) {
    va_list ap;
    va_start(ap, unused);
    int r = TLogPrintf()._doprnt("\nLS:%d\n", &ap, this);
    va_end(ap);
    return r;
}

// A line is kept whole, unlike text passed to Write. The need must be strictly less than the room:
// a 20-character header and 43-character text need 64 bytes, and room for exactly 64 still causes
// a Reset. A line that does not fit even then is dropped with 1.
int TLogMemoryOutput::OutLine(TLogMessage& r) {
    size_t hl = std::strlen(r.header), tl = std::strlen(r.text);
    size_t need = hl + tl + 1;
    if (need >= static_cast<size_t>(eof - ptr))
        Reset();
    if (need >= static_cast<size_t>(eof - ptr))
        return 1;
    std::memcpy(ptr, r.header, hl);
    std::memcpy(ptr + hl, r.text, tl);
    ptr[hl + tl] = '\n';
    ptr += need;
    return 0;
}

void TLogMemoryOutput::OutData(TLogMessage& r) {
    if (!r.data)
        return;
    switch (r.dataFmt) {
    case LOG_DATA_FMT_HEX: {
        const auto* d = static_cast<const unsigned char*>(r.data);
        for (int off = 0; off < r.datalen; off += 16) {
            int n = r.datalen - off < 16 ? r.datalen - off : 16;
            printf("%04X: %16.D ", off, d + off, n);
            // A short last row is padded by three columns for each missing byte, so 10 bytes get
            // 18 spaces and the character column stays aligned.
            if (n < 16)
                printf("%*s", (16 - n) * 3, "");
            char chars[17];
            for (int i = 0; i < n; i++)
                chars[i] = (d[off + i] >= 32 && d[off + i] <= 126) ? static_cast<char>(d[off + i]) : '.';
            chars[n] = 0;
            printf("%s\n", chars);
        }
        break;
    }
    case LOG_DATA_FMT_ATTRIBUTES: {
        LOG_ATTRIBUTES2* parsed = nullptr;
        if (server && server->print_attributes &&
            logParseAttributes(r.data, static_cast<size_t>(r.datalen), &parsed) == LOG_OK) {
            for (int i = 0; i < parsed->count; i++)
                printf(" %s:%s\n", parsed->attr[i].name, parsed->attr[i].value);
            logDeleteAttributes2(parsed);
        }
        break;
    }
    case LOG_DATA_FMT_TEVENT:
    case LOG_DATA_FMT_TMESSAGE:
        break;
    default:
        // The data need not end with a NUL: its length bounds it.
        printf("%.*s\n", r.datalen < 0 ? 0 : r.datalen, static_cast<const char*>(r.data));
        break;
    }
}

// The segment check comes after both line and data, so a subclass that cuts segments there does so
// between records. A dropped line does not stop its data.
int TLogMemoryOutput::OutMessage(TLogMessage& r) {
    OutLine(r);
    OutData(r);
    CheckSegment();
    return 0;
}

int TLogMemoryOutput::Close() {
    Flush();
    return 0;
}

void TLogMemoryOutput::CheckSegment() {}

const char* TLogMemoryOutput::GetFileName() {
    return "memory";
}

int TLogMemoryOutput::GetSegmentNumber() {
    return 0;
}

// ---- Console outputs -----------------------------------------------------------

TLogConsoleOutput::TLogConsoleOutput(TLogServer* server_, const TLogOutputDef* def)
    : TLogMemoryOutput(server_, def, kLogConsoleRing, nullptr, -1) {
    // Any name but "stdout", in whatever case, selects stderr, as does a missing definition.
    fp = def && strcasecmp(def->name, "stdout") == 0 ? stdout : stderr;
}

TLogConsoleOutput::~TLogConsoleOutput() {
    if (fp == stderr) {
        std::fflush(stderr);
        std::setvbuf(stderr, nullptr, _IONBF, 0);
    }
}

// The stream is flushed before its buffering changes, so text already in it is not caught by the
// switch. When fully buffered, text may wait in the stream until AutoFlush.
int TLogConsoleOutput::Configure(const TLogOutputDef* def) {
    std::fflush(fp);
    if (server && server->buffering)
        std::setvbuf(fp, nullptr, _IOFBF, 65536);
    else
        std::setvbuf(fp, nullptr, _IONBF, 0);
    return TLogMemoryOutput::Configure(def);
}

int TLogConsoleOutput::OutMessage(TLogMessage& r) {
    size_t line = std::strlen(r.header) + std::strlen(r.text) + 1;
    // This is the same bound OutLine applies to an empty ring: with 8192 bytes, a line of 8191
    // including its newline still goes through the ring, and one of 8192 does not.
    if (line >= static_cast<size_t>(size)) {
        // Longer than the ring: straight to the stream, after what is pending.
        Flush();
        std::fputs(r.header, fp);
        std::fputs(r.text, fp);
        std::fputc('\n', fp);
        OutData(r);
        CheckSegment();
    } else {
        TLogMemoryOutput::OutMessage(r);
    }
    Flush();
    return 0;
}

// The pending bytes must reach the stream before the base class rewinds the window, or they would
// be overwritten. The stream's own buffer is left to AutoFlush.
int TLogConsoleOutput::Flush() {
    if (ptr > buffer)
        std::fwrite(buffer, 1, static_cast<size_t>(ptr - buffer), fp);
    return TLogMemoryOutput::Flush();
}

void TLogConsoleOutput::AutoFlush() {
    std::fflush(fp);
}

int TLogConsoleOutput::Write2(const void* data, unsigned n) {
    int r = Write(data, n);
    Flush();
    return r;
}

int TLogConsoleOutput::vprintf(const char* format, va_list* args) {
    int r = TLogMemoryOutput::vprintf(format, args);
    Flush();
    return r;
}

// ---- Factories -------------------------------------------------------------------

namespace {

class MemoryFactory : public TLogOutputFactory {
public:
    const char* GetName() override { return "memory"; }
    int CreateOutput(TLogServer* server, const TLogOutputDef* def, TLogOutput** result) override {
        auto* o =
            new (std::nothrow) TLogMemoryOutput(server, def, server->GetBufferSize(), server->memory_file, 1);
        // An output without a region has no room for text, so it is discarded here and the result
        // stays unset.
        if (!o || !o->HasRegion()) {
            delete o;
            return LOG_ERR_MEMORY;
        }
        server->OutSegmentHeader(o, 0, "memory");
        *result = o;
        return LOG_OK;
    }
};

class ConsoleFactory : public TLogOutputFactory {
public:
    // The pointer is kept, not copied, so the name must outlive the factory.
    explicit ConsoleFactory(const char* name) : name_(name) {}
    const char* GetName() override { return name_; }
    int CreateOutput(TLogServer* server, const TLogOutputDef* def, TLogOutput** result) override {
        auto* o = new (std::nothrow) TLogConsoleOutput(server, def);
        if (!o || !o->HasRegion()) {
            delete o;
            return LOG_ERR_MEMORY;
        }
        *result = o;
        return LOG_OK;
    }

private:
    const char* name_;
};

} // namespace

TLogOutputFactory* logNewMemoryFactory() {
    return new (std::nothrow) MemoryFactory;
}

TLogOutputFactory* logNewConsoleFactory(const char* name) {
    return new (std::nothrow) ConsoleFactory(name);
}
