// The bounded ring and the spooled queue with its spool files.
#include "mgmt/log/CGSafeSpooledQueue.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kestova/gsafe.h"
#include "mgmt/log/LogFileNames.h"

// ---- The ring -------------------------------------------------------------------

CGSafeQueue::~CGSafeQueue() {
    if (m_pFirstNode)
        CGSafeQueue::destroy();
}

// Links capacity + 1 nodes into a circle: capacity 3 gives 0, 1, 2, 3 and back to 0. The spare
// node keeps m_pPut from meeting m_pGet when the ring is full, so the two are equal only when it
// is empty. A ring that already exists is refused with -1 and left as it is.
int CGSafeQueue::create(int capacity) {
    if (capacity < 1 || m_pFirstNode)
        return -1;
    Node* nodes = new (std::nothrow) Node[static_cast<size_t>(capacity) + 1];
    if (!nodes)
        return -1;
    for (int i = 0; i < capacity; i++)
        nodes[i].next = &nodes[i + 1];
    nodes[capacity].next = &nodes[0];
    m_pFirstNode = m_pPut = m_pGet = nodes;
    m_iSize = capacity;
    m_NumNodes = 0;
    g_sem_init(&m_smphNotFull, nullptr, capacity, capacity);
    g_sem_init(&m_smphNotEmpty, nullptr, 0, capacity);
    return 0;
}

// Walks exactly m_NumNodes nodes from m_pGet, the oldest, so only filled nodes reach destroy_data.
// Clearing m_pFirstNode makes a second call return 0 and lets create be called again.
int CGSafeQueue::destroy() {
    if (!m_pFirstNode)
        return 0;
    while (m_NumNodes > 0) {
        destroy_data(&m_pGet->data);
        m_pGet = m_pGet->next;
        m_NumNodes--;
    }
    delete[] m_pFirstNode;
    m_pFirstNode = m_pPut = m_pGet = nullptr;
    g_sem_destroy(&m_smphNotFull);
    g_sem_destroy(&m_smphNotEmpty);
    return 0;
}

// Blocks while capacity records are waiting; each get frees one place. The pointer in data is
// stored as it is, without copying the bytes behind it.
int CGSafeQueue::put(const TGSSQueuePackedData& data) {
    if (!m_pFirstNode)
        return -1;
    g_sem_wait(&m_smphNotFull);
    {
        CGLock<CGMutex> g(m_PutLock);
        m_pPut->data = data;
        m_pPut = m_pPut->next;
        m_NumNodes++;
    }
    // Posted only after the node is filled, so a reader that wakes finds the record in place.
    g_sem_post(&m_smphNotEmpty);
    return 0;
}

int CGSafeQueue::get(TGSSQueuePackedData* data) {
    if (!data)
        return -1;
    // A wait that fails hands its code to the caller, with *data and the ring unchanged.
    int r = g_sem_wait(&m_smphNotEmpty);
    if (r != 0)
        return r;
    {
        CGLock<CGMutex> g(m_GetLock);
        *data = m_pGet->data;
        m_pGet->data = TGSSQueuePackedData();
        m_pGet = m_pGet->next;
        m_NumNodes--;
    }
    g_sem_post(&m_smphNotFull);
    return 0;
}

// ---- The spooled queue --------------------------------------------------------

const char kSpoolLossCut[] = "the spool file '%s' was cut: it ends after %lu of its %lu records";
const char kSpoolLossDamaged[] = "the spool file '%s' holds a damaged record after %lu of its %lu records";
const char kSpoolLossUnreadable[] =
    "the spool file '%s' could not be read after %lu of its %lu records, error code %d";
const char kSpoolLossNoMemoryToRead[] =
    "no memory could be had to read the spool file '%s' back after %lu of its %lu records";
const char kSpoolLossMissing[] = "the spool file '%s' is missing";
const char kSpoolLossUnopenable[] = "the spool file '%s' could not be opened, error code %d";
const char kSpoolLossUnwritable[] = "the spool file '%s' could not be written, error code %d";
// Given to lose as it stands, not through format, so a conversion written here would appear
// literally in the cause.
const char kSpoolLossNoMemory[] = "no memory could be had for them";

namespace {

// Failed opens of one spool file, counted in its failedOpens, after which refill gives its records
// up.
constexpr int kOpenTries = 3;
// Loss entries kept until the owner takes them; past it, one more entry
// takes every further loss.
constexpr size_t kMaxLossEntries = 64;

// How reading one record back ended.
enum class Read { Ok, End, Cut, Damaged, Failed, NoMemory };

// Reads what store_record writes: the byte 0xFF, the length in four bytes with the highest first,
// then the data. A length of 300 is stored as FF 00 00 01 2C. Only Read::Ok changes *data, and its
// pData then points to a malloc buffer that passes to the caller.
Read readRecord(TGSSQueuePackedData* data, FILE* fp) {
    unsigned char head[5];
    size_t got = fread(head, 1, sizeof head, fp);
    // No byte at all means the file ended between two records (End); one to four bytes mean it
    // ended inside a header (Cut).
    if (got != sizeof head)
        return ferror(fp) ? Read::Failed : got == 0 ? Read::End : Read::Cut;
    if (head[0] != 0xFF)
        return Read::Damaged;
    uint32_t n = (uint32_t(head[1]) << 24) | (uint32_t(head[2]) << 16) | (uint32_t(head[3]) << 8) | head[4];
    // Checked before malloc, so that a damaged length cannot ask for up to 4 GB. A length of 0
    // counts as damage because put accepts no empty record.
    if (n < 1 || n > static_cast<uint32_t>(CGSafeSpooledQueue::kMaxRecord))
        return Read::Damaged;
    char* bytes = static_cast<char*>(std::malloc(n));
    if (!bytes)
        return Read::NoMemory;
    if (fread(bytes, 1, n, fp) != n) {
        std::free(bytes);
        return ferror(fp) ? Read::Failed : Read::Cut;
    }
    data->DataLength = static_cast<int32_t>(n);
    data->pData = bytes;
    return Read::Ok;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    // A longer text is cut to 2,399 characters by vsnprintf.
    char text[2400];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    return text;
}

// What a file read back short did to the records it no longer gives.
std::string readLoss(Read why, const std::string& file, unsigned long loaded, unsigned long records,
                     int err) {
    const char* name = file.c_str();
    switch (why) {
    // End is a loss here too: the queue knows how many records it wrote, so a file that stops
    // early between two records is just as short.
    case Read::End:
    case Read::Cut:
        return format(kSpoolLossCut, name, loaded, records);
    case Read::Damaged:
        return format(kSpoolLossDamaged, name, loaded, records);
    case Read::Failed:
        return format(kSpoolLossUnreadable, name, loaded, records, err);
    default:
        return format(kSpoolLossNoMemoryToRead, name, loaded, records);
    }
}

// For writing, O_EXCL makes an existing name fail with EEXIST, which spill relies on to try the
// next number instead of overwriting a file. On failure errno tells the caller why.
FILE* openSpool(const std::string& name, bool write) {
    int fd = write ? open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)
                   : open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    FILE* fp = fdopen(fd, write ? "wb" : "rb");
    if (!fp) {
        // close may change errno, and the callers still need the reason fdopen failed.
        int err = errno;
        close(fd);
        errno = err;
    }
    return fp;
}

} // namespace

// The size is at least 1 because spill loops while the put buffer holds a full batch; with a batch
// of 0 that loop would not end.
CGSafeSpooledQueue::CGSafeSpooledQueue(int spoolBuffersSize)
    : m_iSpoolBuffersSize(spoolBuffersSize > 0 ? spoolBuffersSize : 1) {}

CGSafeSpooledQueue::~CGSafeSpooledQueue() {
    if (m_iIsCreated)
        CGSafeSpooledQueue::destroy();
}

// Sets up the ring, the two buffers and m_smphData, or undoes all of it and returns -1. This
// class's put and get work under m_OpLock and wait on m_smphData, not on the ring's own two
// semaphores.
int CGSafeSpooledQueue::create(int capacity, const char* baseName, int flags) {
    if (m_iIsCreated)
        return -1;
    m_iFlags = flags;
    g_generate_spoolfileprefix(m_szSpoolFileNamePrefix, baseName ? baseName : "",
                               sizeof m_szSpoolFileNamePrefix - 1);
    if (CGSafeQueue::create(capacity) != 0)
        return -1;
    m_pPutBuffer = new (std::nothrow) CGList<TGSSQueuePackedData>(m_iSpoolBuffersSize, 1);
    m_pGetBuffer = new (std::nothrow) CGList<TGSSQueuePackedData>(m_iSpoolBuffersSize, 1);
    if (!m_pPutBuffer || !m_pGetBuffer || g_sem_init(&m_smphData, nullptr, 0, 1) != 0) {
        delete m_pPutBuffer;
        delete m_pGetBuffer;
        m_pPutBuffer = m_pGetBuffer = nullptr;
        CGSafeQueue::destroy();
        return -1;
    }
    m_iIsCreated = 1;
    return 0;
}

// With kOwnsData set the queue frees the records it drops, so their pData must come from malloc.
// Without the flag the memory is left alone.
void CGSafeSpooledQueue::destroy_data(TGSSQueuePackedData* data) {
    if (data && (m_iFlags & kOwnsData)) {
        std::free(data->pData);
        data->pData = nullptr;
    }
}

std::string CGSafeSpooledQueue::spool_file_name(unsigned long number) {
    char name[sizeof m_szSpoolFileNamePrefix + 32];
    g_generate_spoolfilename(name, sizeof name, m_szSpoolFileNamePrefix, static_cast<long>(number));
    return name;
}

// Both values change under the lock that put reads them under, so a report is not paired with
// another's cookie. put calls the report after releasing the lock, so the previous one may still
// run shortly after this returns.
void CGSafeSpooledQueue::set_loss_report(TLossReport report, void* cookie) {
    CGLock<CGMutex> g(m_OpLock);
    m_report = report;
    m_reportCookie = cookie;
}

// m_ulSpooledCount covers everything outside the ring: the put buffer, the spool files and the get
// buffer.
int CGSafeSpooledQueue::get_count() {
    CGLock<CGMutex> g(m_OpLock);
    return static_cast<int>(m_ulSpooledCount) + m_NumNodes;
}

unsigned long CGSafeSpooledQueue::spooled_count() {
    CGLock<CGMutex> g(m_OpLock);
    return m_ulSpooledCount;
}

int CGSafeSpooledQueue::put_buffer_count() {
    CGLock<CGMutex> g(m_OpLock);
    return m_pPutBuffer ? m_pPutBuffer->count() : 0;
}

unsigned long CGSafeSpooledQueue::store_file_num() {
    CGLock<CGMutex> g(m_OpLock);
    return m_ulStoreFileNum;
}

unsigned long CGSafeSpooledQueue::lost_count() {
    CGLock<CGMutex> g(m_OpLock);
    return m_ulLost;
}

// The entries are moved out, so each is handed over once, while the returned total keeps growing
// and is not reset.
unsigned long CGSafeSpooledQueue::take_losses(std::vector<Loss>& out) {
    CGLock<CGMutex> g(m_OpLock);
    out.clear();
    out.swap(m_losses);
    return m_ulLost;
}

// Expects m_OpLock to be held. Successive losses with the same cause share one entry. Once 64
// entries exist, a loss with another cause is added to the 64th, whose own text gives way to the
// general one, so the counts still add up.
void CGSafeSpooledQueue::lose(unsigned long count, std::string cause) {
    if (count == 0)
        return;
    m_ulLost += count;
    if (!m_losses.empty() && (m_losses.back().cause == cause || m_losses.size() >= kMaxLossEntries)) {
        m_losses.back().count += count;
        if (m_losses.size() >= kMaxLossEntries && m_losses.back().cause != cause)
            m_losses.back().cause =
                "spool files could not be written or read back (more causes than are listed)";
        return;
    }
    m_losses.push_back({count, std::move(cause)});
}

std::string CGSafeSpooledQueue::spill_failure() {
    const std::string file = m_lastFailedFile.empty() ? spool_file_name(m_ulStoreFileNum) : m_lastFailedFile;
    return format(kSpoolLossUnwritable, file.c_str(), m_lastFailedErr);
}

int CGSafeSpooledQueue::store_record(TGSSQueuePackedData* data, FILE* fp) {
    if (!data || !fp || data->DataLength < 0)
        return -1;
    uint32_t n = static_cast<uint32_t>(data->DataLength);
    unsigned char head[5] = {0xFF, static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                             static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
    if (fwrite(head, 1, sizeof head, fp) != sizeof head)
        return -1;
    // The condition reads as (n == 0 or everything written) ? 0 : -1. fwrite may only have
    // buffered the bytes, so spill also checks fclose.
    return n == 0 || fwrite(data->pData, 1, n, fp) == n ? 0 : -1;
}

int CGSafeSpooledQueue::load_next_record(TGSSQueuePackedData* data, FILE* fp, int) {
    if (!data || !fp)
        return -1;
    return readRecord(data, fp) == Read::Ok ? 0 : -1;
}

// Writes the oldest records of the put buffer to new files, one full batch per file, with m_OpLock
// held. With a batch of 100 and 250 records, two files are written and 50 records stay in memory.
// On failure the two arguments name the file and the error.
void CGSafeSpooledQueue::spill(std::string& failedFile, int& failedErr) {
    const int batch = m_iSpoolBuffersSize;
    while (m_pPutBuffer->count() >= batch) {
        // A number whose name is taken (by nobody of this queue) is passed over.
        std::string name;
        FILE* fp = nullptr;
        unsigned long number = m_ulStoreFileNum;
        // number is also advanced after the open that succeeds. If m_ulStoreFileNum is 7 and file
        // 7 exists, file 8 is opened and number ends as 9: hence number - 1 below, and 9 as the
        // next number to try.
        for (int i = 0; i < kLogNameTries && !fp; i++, number++) {
            name = spool_file_name(number);
            fp = openSpool(name, true);
            if (!fp && errno != EEXIST)
                break;
        }
        if (!fp) {
            failedFile = m_lastFailedFile = name;
            failedErr = m_lastFailedErr = errno;
            return;
        }
        bool ok = true;
        auto* node = m_pPutBuffer->get_first_node();
        for (int i = 0; i < batch && ok; i++, node = m_pPutBuffer->get_next_node(node))
            ok = store_record(&node->Value, fp) == 0;
        int err = ok ? 0 : errno;
        // Buffered data may reach the disk only here, so a full disk can show up first in fclose.
        // The records are erased from memory only after it succeeds.
        if (fclose(fp) != 0 && ok) {
            ok = false;
            err = errno;
        }
        if (!ok) {
            // The records stay in memory for the next spill.
            unlink(name.c_str());
            failedFile = m_lastFailedFile = name;
            failedErr = m_lastFailedErr = err ? err : EIO;
            return;
        }
        for (int i = 0; i < batch; i++) {
            auto* first = m_pPutBuffer->get_first_node();
            destroy_data(&first->Value);
            m_pPutBuffer->erase(first);
        }
        m_files.push_back({number - 1, static_cast<unsigned long>(batch), 0});
        m_ulStoreFileNum = number;
        // A spill that worked arms the report again, so the next loss is announced.
        m_bLossReported = false;
    }
}

// Drops the oldest record of the put buffer, not of the whole queue: those in the files and the
// get buffer are older and stay.
void CGSafeSpooledQueue::drop_oldest_held() {
    auto* first = m_pPutBuffer->get_first_node();
    destroy_data(&first->Value);
    m_pPutBuffer->erase(first);
    m_ulSpooledCount--;
    // Held only because the spills failed.
    lose(1, spill_failure());
}

// A return of 0 means the queue has taken the record over, even if it had to be dropped for lack
// of memory; -1 leaves it with the caller. The length limits match those of readRecord, which
// would take such a record for damage.
int CGSafeSpooledQueue::put(const TGSSQueuePackedData& data) {
    if (!data.pData || data.DataLength < 1 || data.DataLength > kMaxRecord)
        return -1;
    std::string failedFile;
    int failedErr = 0;
    TLossReport report = nullptr;
    void* cookie = nullptr;
    unsigned long lost = 0;
    {
        CGLock<CGMutex> g(m_OpLock);
        if (!m_iIsCreated)
            return -1;
        // Into the ring only while nothing waits outside it: the order holds.
        if (m_NumNodes < m_iSize - 1 && m_ulSpooledCount == 0) {
            // One node is kept free: with m_iSize 10 the ring takes nine records and the tenth
            // goes to the put buffer. Later ones follow it there until refill has emptied
            // everything outside the ring.
            m_pPut->data = data;
            m_pPut = m_pPut->next;
            // Posted only when the ring goes from empty to filled; get and get_all post again
            // themselves if they leave records behind.
            if (m_NumNodes++ == 0)
                g_sem_post(&m_smphData);
            return 0;
        }
        // After a failed spill the buffer stays over its limit. m_iSinceSpill then holds back the
        // next try until another batch of records has arrived, instead of touching the disk on
        // every put.
        if (m_pPutBuffer->count() >= m_iSpoolBuffersSize && m_iSinceSpill >= m_iSpoolBuffersSize) {
            m_iSinceSpill = 0;
            spill(failedFile, failedErr);
        }
        unsigned long lostBefore = m_ulLost;
        if (m_pPutBuffer->count() >= kMaxHeld)
            drop_oldest_held();
        // data is const, while destroy_data needs a record it can change.
        TGSSQueuePackedData copy = data;
        if (!m_pPutBuffer->push_back(data)) {
            destroy_data(&copy);
            lose(1, kSpoolLossNoMemory);
        } else {
            m_ulSpooledCount++;
            m_iSinceSpill++;
        }
        // Only the first loss since the last successful spill is reported. The values are copied
        // out so that the callback runs without m_OpLock and may call the queue.
        if (m_ulLost > lostBefore && !m_bLossReported && m_report) {
            m_bLossReported = true;
            report = m_report;
            cookie = m_reportCookie;
            lost = m_ulLost;
            if (failedFile.empty()) {
                failedFile = m_lastFailedFile.empty() ? spool_file_name(m_ulStoreFileNum) : m_lastFailedFile;
                failedErr = m_lastFailedErr;
            }
        }
    }
    if (report)
        report(cookie, failedFile.c_str(), failedErr, lost);
    return 0;
}

// Moves one record into the ring, taking the oldest source first: get buffer, then spool files,
// then put buffer. The latter two are first loaded into the get buffer, and the next turn of the
// loop delivers from there. Needs m_OpLock and a free ring node.
void CGSafeSpooledQueue::refill() {
    while (m_ulSpooledCount > 0) {
        if (auto* first = m_pGetBuffer->get_first_node()) {
            m_pPut->data = first->Value;
            m_pPut = m_pPut->next;
            m_NumNodes++;
            m_pGetBuffer->erase(first);
            m_ulSpooledCount--;
            return;
        }
        if (!m_files.empty()) {
            SpoolFile& f = m_files.front();
            std::string name = spool_file_name(f.number);
            FILE* fp = openSpool(name, false);
            if (!fp) {
                const int err = errno;
                // Tried again by the next get; but the ring must not run dry
                // while records are counted: past three tries the file's
                // records are given up.
                if (++f.failedOpens < kOpenTries && m_NumNodes > 0)
                    return;
                // With the ring empty the remaining tries are made at once in this loop, since no
                // later get would be woken to make them.
                if (f.failedOpens < kOpenTries)
                    continue;
                unlink(name.c_str());
                m_ulSpooledCount -= f.records;
                lose(f.records, err == ENOENT ? format(kSpoolLossMissing, name.c_str())
                                              : format(kSpoolLossUnopenable, name.c_str(), err));
                m_ulLoadFileNum = f.number + 1;
                m_files.pop_front();
                continue;
            }
            unsigned long loaded = 0;
            TGSSQueuePackedData r;
            Read why = Read::Ok;
            while (loaded < f.records && (why = readRecord(&r, fp)) == Read::Ok) {
                if (!m_pGetBuffer->push_back(r)) {
                    destroy_data(&r);
                    why = Read::NoMemory;
                    break;
                }
                loaded++;
            }
            const int err = why == Read::Failed ? (errno ? errno : EIO) : 0;
            fclose(fp);
            unlink(name.c_str());
            // What a short or damaged file no longer holds leaves the count at once.
            m_ulSpooledCount -= f.records - loaded;
            // If a file of 100 records is damaged after 60, 40 are entered as lost and the 60 are
            // still delivered from the get buffer.
            if (loaded < f.records)
                lose(f.records - loaded, readLoss(why, name, loaded, f.records, err));
            m_ulLoadFileNum = f.number + 1;
            m_files.pop_front();
            continue;
        }
        if (m_pPutBuffer->count() == 0) {
            m_ulSpooledCount = 0; // nothing is held anywhere
            return;
        }
        // Goes from memory to memory without a file. Each record is erased only after its push
        // succeeded, and m_ulSpooledCount stays the same because both buffers lie outside the
        // ring.
        while (auto* first = m_pPutBuffer->get_first_node()) {
            if (!m_pGetBuffer->push_back(first->Value))
                break;
            m_pPutBuffer->erase(first);
        }
        // Not one record could be moved; going round again would loop without end. The records
        // stay in the put buffer.
        if (m_pGetBuffer->count() == 0)
            return;
    }
}

int CGSafeSpooledQueue::get(TGSSQueuePackedData* data) {
    if (!data)
        return -1;
    int r = g_sem_wait(&m_smphData);
    if (r != 0)
        return r;
    CGLock<CGMutex> g(m_OpLock);
    if (m_NumNodes == 0)
        return -1; // destroyed while waiting
    *data = m_pGet->data;
    m_pGet->data = TGSSQueuePackedData();
    m_pGet = m_pGet->next;
    m_NumNodes--;
    refill();
    // Passes the wake-up on: put does not post while the ring holds records, so without this the
    // next reader would wait beside a filled ring.
    if (m_NumNodes > 0)
        g_sem_post(&m_smphData);
    return 0;
}

// Waits for at least one record, then empties the ring into list. Spooled records are not returned
// by this call; they refill the ring for the next one.
int CGSafeSpooledQueue::get_all(CGList<TGSSQueuePackedData>* list) {
    if (!list)
        return -1;
    list->clear();
    int r = g_sem_wait(&m_smphData);
    if (r != 0)
        return r;
    CGLock<CGMutex> g(m_OpLock);
    while (m_NumNodes > 0) {
        // A record that could not be appended stays in the ring, and the post at the end lets a
        // later call fetch it.
        if (!list->push_back(m_pGet->data))
            break;
        m_pGet->data = TGSSQueuePackedData();
        m_pGet = m_pGet->next;
        m_NumNodes--;
    }
    while (m_ulSpooledCount > 0 && m_NumNodes < m_iSize - 1) {
        int before = m_NumNodes;
        refill();
        // refill added nothing, so another turn would not either.
        if (m_NumNodes == before)
            break;
    }
    if (m_NumNodes > 0)
        g_sem_post(&m_smphData);
    return 0;
}

// Discards everything still queued, in memory and on disk, without counting it as lost; m_ulLost
// keeps its total. Clearing m_iIsCreated under the lock makes later puts return -1.
int CGSafeSpooledQueue::destroy() {
    {
        CGLock<CGMutex> g(m_OpLock);
        if (!m_iIsCreated)
            return 0;
        m_iIsCreated = 0;
        for (auto* list : {m_pPutBuffer, m_pGetBuffer}) {
            for (auto* n = list->get_first_node(); n; n = list->get_next_node(n))
                destroy_data(&n->Value);
            delete list;
        }
        m_pPutBuffer = m_pGetBuffer = nullptr;
        // Only the files this queue wrote.
        for (const SpoolFile& f : m_files)
            unlink(spool_file_name(f.number).c_str());
        m_files.clear();
        m_losses.clear();
        m_ulSpooledCount = m_ulStoreFileNum = m_ulLoadFileNum = 0;
        g_sem_destroy(&m_smphData);
    }
    // Frees the records left in the ring and its nodes, after m_OpLock has been released.
    return CGSafeQueue::destroy();
}
