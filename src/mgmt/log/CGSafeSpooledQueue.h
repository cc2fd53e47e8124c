// A first-in, first-out queue of byte records that never refuses one for
// lack of room: 999 in a memory ring, the overflow in heap lists and in
// numbered spool files (".qsp") read back in order. Built on a bounded ring,
// CGSafeQueue, as far as the spooled queue uses it.
#ifndef KESTOVA_MGMT_LOG_CGSAFESPOOLEDQUEUE_H
#define KESTOVA_MGMT_LOG_CGSAFESPOOLEDQUEUE_H

#include <stdint.h>
#include <stdio.h>

#include <deque>
#include <string>
#include <vector>

#include "kestova/gservice.h"
#include "service/base/GListT.h"
#include "service/base/GMutex.h"

struct TGSSQueuePackedData {
    int32_t DataLength = 0;
    char* pData = nullptr;
    bool operator==(const TGSSQueuePackedData& o) const {
        return DataLength == o.DataLength && pData == o.pData;
    }
};

// The bounded ring: capacity + 1 nodes in a circle.
class CGSafeQueue {
public:
    CGSafeQueue() = default;
    virtual ~CGSafeQueue();
    CGSafeQueue(const CGSafeQueue&) = delete;
    CGSafeQueue& operator=(const CGSafeQueue&) = delete;

    int create(int capacity);
    virtual int destroy();
    virtual int get_count() { return m_NumNodes; }
    virtual void destroy_data(TGSSQueuePackedData*) {}
    virtual int put(const TGSSQueuePackedData& data);
    virtual int get(TGSSQueuePackedData* data);

protected:
    struct Node {
        TGSSQueuePackedData data;
        Node* next = nullptr;
    };
    Node* m_pFirstNode = nullptr;
    Node* m_pPut = nullptr;
    Node* m_pGet = nullptr;
    int m_iSize = 0;
    int m_NumNodes = 0;
    TGSemaphore m_smphNotFull{};
    TGSemaphore m_smphNotEmpty{};
    CGMutex m_PutLock;
    CGMutex m_GetLock;
};

class CGSafeSpooledQueue : public CGSafeQueue {
public:
    // Flag 2: the queue owns the records' data and frees what it drops.
    enum { kOwnsData = 2 };
    // Records held in memory past a failed spill, at most; then the oldest go.
    static constexpr int kMaxHeld = 10000;
    // Record lengths a spool file can carry back.
    static constexpr int32_t kMaxRecord = 102399;

    explicit CGSafeSpooledQueue(int spoolBuffersSize);
    ~CGSafeSpooledQueue() override;

    int create(int capacity, const char* baseName, int flags);
    int destroy() override;
    int get_count() override;
    void destroy_data(TGSSQueuePackedData* data) override;
    // Takes the record's data over: 0; -1 (the data stays the caller's) for
    // a record without data or longer than a spool file carries.
    int put(const TGSSQueuePackedData& data) override;
    // The oldest record, now the caller's; blocks while the ring is empty,
    // which it never is while get_count is above 0.
    int get(TGSSQueuePackedData* data) override;
    virtual int load_next_record(TGSSQueuePackedData* data, FILE* fp, int unused);
    virtual int store_record(TGSSQueuePackedData* data, FILE* fp);
    virtual int get_all(CGList<TGSSQueuePackedData>* list);
    virtual int is_created() { return m_iIsCreated; }

    // Told, outside the queue's lock, when records are first lost because
    // nothing could be spilled: the file, the error, the records lost so far.
    typedef void (*TLossReport)(void* cookie, const char* file, int err, unsigned long lost);
    void set_loss_report(TLossReport report, void* cookie);

    // What the queue holds where, for tests and diagnostics.
    unsigned long spooled_count();
    int put_buffer_count();
    unsigned long store_file_num();
    unsigned long lost_count();
    std::string spool_file_name(unsigned long number);

    // Records the queue gave up, with what happened to them: the file that
    // could not be written or read back and how ("the spool file '...' was
    // cut: ..."), as one text for the end of a loss line. Losses of the same
    // cause in a row are one entry.
    struct Loss {
        unsigned long count;
        std::string cause;
    };
    // Moves out the losses since the last call, oldest first, and returns
    // lost_count() as it stood then: the counts taken add up to what it
    // gained since the last call.
    unsigned long take_losses(std::vector<Loss>& out);

private:
    // Writes the put buffer in files of m_iSpoolBuffersSize records; what
    // cannot be written stays in memory.
    void spill(std::string& failedFile, int& failedErr);
    // Brings the oldest spooled record into the ring, dropping (and counting
    // off) what cannot be delivered.
    void refill();
    void drop_oldest_held();
    // Every record given up passes here: counted, and kept with its cause.
    void lose(unsigned long count, std::string cause);
    // The cause of losses after a spill that failed.
    std::string spill_failure();

    char m_szSpoolFileNamePrefix[2049] = {};
    unsigned long m_ulSpooledCount = 0;
    CGMutex m_OpLock;
    TGSemaphore m_smphData{};
    int m_iFlags = 0;
    int m_iIsCreated = 0;
    int m_iSpoolBuffersSize;
    CGList<TGSSQueuePackedData>* m_pPutBuffer = nullptr;
    CGList<TGSSQueuePackedData>* m_pGetBuffer = nullptr;
    unsigned long m_ulStoreFileNum = 0;
    unsigned long m_ulLoadFileNum = 0;

    struct SpoolFile {
        unsigned long number;
        unsigned long records;
        int failedOpens;
    };
    std::deque<SpoolFile> m_files; // written and not read back, oldest first
    int m_iSinceSpill = 0;
    unsigned long m_ulLost = 0;
    bool m_bLossReported = false;
    // The last spill that failed, for the report of a loss.
    std::string m_lastFailedFile;
    int m_lastFailedErr = 0;
    std::vector<Loss> m_losses; // not yet taken
    TLossReport m_report = nullptr;
    void* m_reportCookie = nullptr;
};

// The queue of packed log records (start-up spool, network output).
typedef CGSafeSpooledQueue TGLMStartupSpool;

// The causes a Loss carries, as the end of a loss line: the file's name
// first, then the records read back and the file's records, or an error code.
extern const char kSpoolLossCut[];
extern const char kSpoolLossDamaged[];
extern const char kSpoolLossUnreadable[];
extern const char kSpoolLossNoMemoryToRead[];
extern const char kSpoolLossMissing[];
extern const char kSpoolLossUnopenable[];
extern const char kSpoolLossUnwritable[];
extern const char kSpoolLossNoMemory[];

#endif
