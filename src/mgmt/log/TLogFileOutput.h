// The file output: a log's records in a series of segment files cut by size,
// by hours or at the end of start-up, old ones expired; and the format
// output, a file output that marks its own texts.
#ifndef KESTOVA_MGMT_LOG_TLOGFILEOUTPUT_H
#define KESTOVA_MGMT_LOG_TLOGFILEOUTPUT_H

#include <string>

#include "mgmt/log/TLogMemoryOutput.h"

class ExpireManager;

constexpr int kLogFileRegion = 131072;
constexpr int kLogFileWindow = 32768;
// Text kept for a file while its disk is full, at most, per output.
constexpr size_t kLogKeptTextMax = 4u << 20;
// The line a file gets when kept text had to be dropped: the count of lines.
extern const char kLogLostLinesText[];

class TLogFileOutput : public TLogMemoryOutput {
public:
    TLogFileOutput(TLogServer* server, const TLogOutputDef* def, int delete_on_close);
    ~TLogFileOutput() override;

    int Configure(const TLogOutputDef* def) override;
    int Flush() override;
    void AutoFlush() override;
    int Close() override;
    void CheckSegment() override;
    void FinishStartup() override;
    const char* GetFileName() override { return file_name; }
    int GetSegmentNumber() override { return segmentNumber; }

    // A new segment: 0, or 16 when the file cannot be made for any reason
    // but a full disk or quota (then the output stays, without a file).
    int Open();
    int CreateNewSegment();
    int GetSegmentHours();
    int RemoveExpiredFiles();
    // Bytes waiting for the file while the disk is full, and the lines dropped
    // past the bound since the last complete write.
    size_t KeptBytes() const { return kept_.size(); }
    int LostLines() const { return lost_lines_; }

    int delete_on_close;
    int h = -1;
    time_t open_time = 0;
    time_t failure_time = 0;
    time_t flush_time = 0;
    int bytes_written = 0;
    char file_name[256] = {};
    std::string startupFile;
    int segmentNumber = 0;
    int doSegmentation = 0, segmentUnit = 0, segmentSize = 0;
    int startup_log = 0;
    ExpireManager* expireManager = nullptr;

private:
    // Appends to the kept text, dropping the oldest lines past the bound.
    void Keep(const char* text, size_t n);
    // Writes the kept text, in segments of the configured size: 0, or the
    // error that stopped it.
    int WriteKept();
    // The size at which a segment ends (the start-up segment's, else the
    // segment option's in bytes); 0 when segments are not cut by size.
    long long SegmentLimit() const;
    // A write failure of the current file: what is kept, and 2019 once.
    void WriteFailed(int err, const char* unwritten, size_t n);

    std::string kept_;
    // The new segment's header at the front of kept_: it stays first.
    size_t kept_head_ = 0;
    int lost_lines_ = 0;
    // Set while kept text moves on to a new segment: the closing segment's
    // flush writes its window only.
    bool switching_ = false;
};

class TLogFormatOutput : public TLogFileOutput {
public:
    TLogFormatOutput(TLogServer* server, const TLogOutputDef* def) : TLogFileOutput(server, def, 0) {}
    int OutMessage(TLogMessage& record) override;
    int Close() override;
    using TLogFileOutput::vprintf;
    // A text of the format output's own, after a '|'; the data is not read.
    virtual int vprintf(const char* text, void* data);

    int print_count = 0;
    int message_count = 0;
};

TLogOutputFactory* logNewFileFactory();
TLogOutputFactory* logNewFormatFactory();

#endif
