// File and format outputs: segment files, their switches, the text kept
// while the disk is full, expiry, and the two factories.
#include "mgmt/log/TLogFileOutput.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "mgmt/log/ExpireManager.h"
#include "mgmt/log/LogFileNames.h"
#include "mgmt/log/TLogServer.h"

namespace {

constexpr time_t kRetrySeconds = 30;

bool diskFull(int err) {
    return err == ENOSPC || err == EDQUOT;
}

// Writes everything, over short writes and interruptions; the bytes written
// (errno tells why when fewer).
size_t writeAll(int fd, const char* p, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t w = write(fd, p + done, n - done);
        if (w > 0)
            done += static_cast<size_t>(w);
        else if (w < 0 && errno == EINTR)
            continue;
        else {
            if (w == 0)
                errno = ENOSPC;
            break;
        }
    }
    return done;
}

} // namespace

const char kLogLostLinesText[] = "%d lines of log text were lost while the file could not be written\n";

TLogFileOutput::TLogFileOutput(TLogServer* server_, const TLogOutputDef* def, int delete_on_close_)
    : TLogMemoryOutput(server_, def, kLogFileRegion, def ? def->name : nullptr, 0),
      delete_on_close(delete_on_close_) {
    SetSegmentSize(kLogFileWindow);
    flush_time = logtime();
    if (!server)
        return;
    startup_log = server->GetStartupLog();
    if (!delete_on_close) {
        int files = -1, days = -1;
        if (server->doExpire && server->expirationUnit > 0)
            files = server->expirationSize;
        else if (server->doExpire)
            days = server->expirationSize;
        ExpireManager::Link(files, days, server->shareExpire, server, &expireManager);
    }
}

TLogFileOutput::~TLogFileOutput() {
    if (h >= 0)
        Close();
    if (!delete_on_close && expireManager)
        expireManager->Unlink();
}

int TLogFileOutput::Configure(const TLogOutputDef* def) {
    if (server) {
        doSegmentation = server->doSegmentation;
        segmentUnit = server->segmentUnit;
        segmentSize = server->segmentSize;
    }
    return TLogMemoryOutput::Configure(def);
}

int TLogFileOutput::Open() {
    segmentNumber++;
    bytes_written = 0;
    // The whole name must fit: a cut one would be another file's.
    char made[sizeof file_name];
    int fd = logCreateSegmentFile(made, sizeof made, name, ".log", O_WRONLY, 0644);
    if (fd < 0) {
        int err = errno;
        if (err == ENOSPC || err == EMFILE || err == EDQUOT)
            failure_time = logtime();
        if (server)
            server->logOutputError(this, 2016, "log", made[0] ? made : name, err);
        // Out of space or quota: the output stays without a file and tries
        // again later; its text is kept meanwhile.
        return diskFull(err) ? 0 : LOG_ERR_OPEN_FILE;
    }
    h = fd;
    std::memcpy(file_name, made, sizeof file_name);
    if (startup_log)
        startupFile = file_name;
    if (server && CheckNetworkDrive(file_name, h))
        server->logLogMessage(4118, file_name);
    RemoveExpiredFiles();
    open_time = logtime();
    if (server)
        server->OutSegmentHeader(this, GetSegmentNumber(), GetFileName());
    // Older text still kept goes after the new header: the header leaves the
    // window for the front of the kept text.
    if (!kept_.empty()) {
        kept_head_ = static_cast<size_t>(Pending());
        kept_.insert(0, buffer, kept_head_);
        buffer = ptr;
    }
    state = LOG_OUT_OPENED;
    if (!delete_on_close && expireManager && !(startup_log && startupFile == file_name))
        expireManager->RegisterNewFile(file_name);
    return 0;
}

void TLogFileOutput::Keep(const char* text, size_t n) {
    kept_.append(text, n);
    if (kept_.size() <= kLogKeptTextMax)
        return;
    // The oldest whole lines go, after the header of the segment.
    size_t from = kept_head_, excess = kept_.size() - kLogKeptTextMax;
    size_t nl = kept_.find('\n', from + excess - 1);
    size_t drop = (nl == std::string::npos ? kept_.size() : nl + 1) - from;
    int lines = nl == std::string::npos ? 1 : 0;
    for (size_t i = from; i < from + drop; i++)
        lines += kept_[i] == '\n';
    lost_lines_ += lines;
    kept_.erase(from, drop);
}

long long TLogFileOutput::SegmentLimit() const {
    if (!doSegmentation)
        return 0;
    if (startup_log >= 2)
        return startup_log;
    return segmentUnit > 0 ? static_cast<long long>(segmentUnit) * segmentSize : 0;
}

int TLogFileOutput::WriteKept() {
    for (;;) {
        // The header, then how many lines were lost, then the lines kept.
        if (kept_head_ > 0) {
            size_t w = writeAll(h, kept_.data(), kept_head_);
            bytes_written += static_cast<int>(w);
            kept_.erase(0, w);
            kept_head_ -= w;
            if (kept_head_ > 0)
                return errno;
        }
        if (lost_lines_ > 0) {
            char line[128];
            int n = std::snprintf(line, sizeof line, kLogLostLinesText, lost_lines_);
            if (writeAll(h, line, static_cast<size_t>(n)) != static_cast<size_t>(n))
                return errno;
            bytes_written += n;
            lost_lines_ = 0;
        }
        // The segment takes lines up to the one that reaches its size, as
        // records written one by one would have; at least one line each.
        size_t take = kept_.size();
        if (long long limit = SegmentLimit()) {
            long long room = limit - bytes_written;
            size_t from = room > 1 ? static_cast<size_t>(room - 1) : 0;
            if (from < kept_.size()) {
                size_t nl = kept_.find('\n', from);
                take = nl == std::string::npos ? kept_.size() : nl + 1;
            }
        }
        size_t w = writeAll(h, kept_.data(), take);
        int err = w == take ? 0 : errno;
        bytes_written += static_cast<int>(w);
        kept_.erase(0, w);
        if (err)
            return err;
        if (kept_.empty()) {
            kept_.shrink_to_fit();
            return 0;
        }
        // More than this segment holds: the rest goes to the next ones.
        switching_ = true;
        RemoveExpiredFiles();
        CreateNewSegment();
        switching_ = false;
        if (h < 0)
            return ENOSPC;
    }
}

void TLogFileOutput::WriteFailed(int err, const char* unwritten, size_t n) {
    if (diskFull(err) && n)
        Keep(unwritten, n);
    if (failure_time == 0 && server)
        server->logOutputError(this, 2019, "log", GetFileName(), err);
    failure_time = logtime();
}

int TLogFileOutput::Flush() {
    size_t n = static_cast<size_t>(Pending());
    if (switching_) {
        // A segment closing while kept text is written out: what the window
        // holds (nothing but a ring marker) goes to the closing file.
        if (h >= 0 && n)
            bytes_written += static_cast<int>(writeAll(h, buffer, n));
        return TLogMemoryOutput::Flush();
    }
    time_t now = logtime();
    bool retry = failure_time == 0 || now - failure_time > kRetrySeconds;
    if (h < 0) {
        Keep(buffer, n);
        TLogMemoryOutput::Flush();
        if (retry)
            Open();
        if (h < 0)
            return 0;
        n = static_cast<size_t>(Pending());
    }
    flush_time = now;
    if (!kept_.empty()) {
        // Older text first, once the pause after a failure is over; the
        // window's text follows it, into as many segments as it takes.
        if (n)
            Keep(buffer, n);
        TLogMemoryOutput::Flush();
        if (!retry && failure_time != 0)
            return 0;
        if (int err = WriteKept())
            WriteFailed(err, nullptr, 0);
        else
            failure_time = 0;
        return 0;
    }
    size_t w = writeAll(h, buffer, n);
    int err = w == n ? 0 : errno;
    bytes_written += static_cast<int>(w);
    if (err == 0)
        failure_time = 0;
    else
        WriteFailed(err, buffer + w, n - w);
    return TLogMemoryOutput::Flush();
}

void TLogFileOutput::AutoFlush() {
    if (logtime() > flush_time + 1)
        Flush();
}

int TLogFileOutput::Close() {
    int r = LOG_ERR_CLOSE;
    if (h >= 0) {
        Reset();
        r = close(h) == 0 ? 0 : LOG_ERR_CLOSE;
        if (delete_on_close)
            unlink(file_name);
        h = -1;
    } else {
        Keep(buffer, static_cast<size_t>(Pending()));
        TLogMemoryOutput::Flush();
    }
    state = LOG_OUT_CLOSED;
    file_name[0] = 0;
    bytes_written = 0;
    startup_log = 0;
    return r;
}

int TLogFileOutput::CreateNewSegment() {
    Close();
    return Open();
}

int TLogFileOutput::GetSegmentHours() {
    if (state != LOG_OUT_OPENED || open_time <= 0)
        return -1;
    return static_cast<int>((logtime() - open_time) / 3600);
}

void TLogFileOutput::CheckSegment() {
    // Without a file the next try waits for its pause after the failure.
    if (!doSegmentation || h < 0)
        return;
    bool switchNow;
    if (startup_log >= 2)
        switchNow = bytes_written + Pending() >= startup_log;
    else if (segmentUnit > 0)
        switchNow = static_cast<long long>(bytes_written) + Pending() >=
                    static_cast<long long>(segmentUnit) * segmentSize;
    else
        switchNow = segmentUnit < 0 && GetSegmentHours() >= segmentSize;
    if (switchNow) {
        RemoveExpiredFiles();
        CreateNewSegment();
    }
}

void TLogFileOutput::FinishStartup() {
    if (!startup_log)
        return;
    RemoveExpiredFiles();
    CreateNewSegment();
}

int TLogFileOutput::RemoveExpiredFiles() {
    if (!server || !server->doExpire || !expireManager)
        return 0;
    int files = -1, days = -1;
    if (server->expirationUnit > 0)
        files = server->expirationSize;
    else
        days = server->expirationSize;
    const char* slash = std::strrchr(name, '/');
    std::string dir = slash ? std::string(name, static_cast<size_t>(slash - name + 1)) : std::string(".");
    const char* base = slash ? slash + 1 : name;
    expireManager->RemoveExpiredFiles(dir.c_str(), base, files, days,
                                      startupFile.empty() ? nullptr : startupFile.c_str());
    return 0;
}

// ---- The format output ------------------------------------------------------------

int TLogFormatOutput::OutMessage(TLogMessage& record) {
    message_count++;
    return TLogFileOutput::OutMessage(record);
}

int TLogFormatOutput::Close() {
    print_count = 0;
    return TLogFileOutput::Close();
}

int TLogFormatOutput::vprintf(const char* text, void*) {
    print_count++;
    return printf("|%s", text ? text : "");
}

// ---- Factories --------------------------------------------------------------------

namespace {

template <class Output> int createAndOpen(TLogServer* server, const TLogOutputDef* def, TLogOutput** result) {
    Output* o = new (std::nothrow) Output(server, def);
    if (!o || !o->HasRegion()) {
        delete o;
        return LOG_ERR_MEMORY;
    }
    if (o->Open() != 0) {
        o->Release(0);
        return LOG_ERR_OPEN_FILE;
    }
    *result = o;
    return LOG_OK;
}

struct FileOutput : TLogFileOutput {
    FileOutput(TLogServer* s, const TLogOutputDef* d) : TLogFileOutput(s, d, 0) {}
};

class FileFactory : public TLogOutputFactory {
public:
    const char* GetName() override { return "*"; }
    int CreateOutput(TLogServer* server, const TLogOutputDef* def, TLogOutput** result) override {
        return createAndOpen<FileOutput>(server, def, result);
    }
};

class FormatFactory : public TLogOutputFactory {
public:
    const char* GetName() override { return "format"; }
    int CreateOutput(TLogServer* server, const TLogOutputDef* def, TLogOutput** result) override {
        return createAndOpen<TLogFormatOutput>(server, def, result);
    }
};

} // namespace

TLogOutputFactory* logNewFileFactory() {
    return new (std::nothrow) FileFactory;
}

TLogOutputFactory* logNewFormatFactory() {
    return new (std::nothrow) FormatFactory;
}
