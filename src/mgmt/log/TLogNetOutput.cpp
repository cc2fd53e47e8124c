// The network output and its factory. Records are packed on the logging
// thread and queued with their ID and application DBID in front of the
// packed bytes, so that sending never unpacks them; timers and the message
// client's deliveries run on the connection library's loop thread and reach
// the output only through its log server's handle, under the log's lock.
#include "mgmt/log/TLogNetOutput.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "kestova/conn_api.h"
#include "mgmt/log/LogPackedRecord.h"
#include "mgmt/log/TLogServer.h"
#include "mgmt/mc/TMCManager.h"

namespace {

constexpr int kQueueRing = 1000;
constexpr int kSpoolFileRecords = 1000;
constexpr int kSendMs = 10;
// A tick tops the output up again as often as the server's taking makes
// room, for at most this many records.
constexpr int kTickRecords = 10000;
constexpr time_t kLossReportSeconds = 60;
constexpr int kReconnectMs = 1000;
// The sends a record gets before it is dropped.
constexpr int kHeldTries = 3;

// In front of every queued record: its ID and its application DBID.
struct QueuedKey {
    int32_t id;
    uint32_t appDBID;
};
constexpr int kKeySize = static_cast<int>(sizeof(QueuedKey));

std::atomic<uint64_t> nextSerial{1};

// Writes the connection's queued output on this thread, without waiting.
void writeNow(int fd) {
    conn_scan_socket_msec(fd, 0, 0x42);
}

// The bytes the simple framing puts on the wire for a message of n bytes:
// a length, or past one packet the extension header and a length a packet.
uint32_t framedSize(int n) {
    const uint32_t u = n > 0 ? static_cast<uint32_t>(n) : 0;
    if (u <= 16380)
        return u + 4;
    return u + 32 + 4 * ((u + 16379) / 16380);
}

// What the connection's socket holds that the peer has not acknowledged
// (unsent false), or has not even been sent (unsent true). The library asks
// the socket under the connection's lock: a close meanwhile cannot free the
// connection or give its number to another socket under the question. Where
// the unsent bytes cannot be asked for (an emulator, an old kernel), every
// byte not acknowledged counts as unsent: the tighter bound.
int socketHolds(int fd, bool unsent) {
    int32_t counts[2] = {0, -1};
    if (fd < 0 || ConnIoCtl(reinterpret_cast<CONN_HANDLE*>(static_cast<intptr_t>(fd)),
                            CONN_IOCTL_SOCKET_QUEUES, counts, sizeof counts) != 0)
        return 0;
    int n = unsent && counts[1] >= 0 ? counts[1] : counts[0];
    return n < 0 ? 0 : n;
}

// The output an open on this thread is connecting, so that an event the
// message client hands over before the open returns goes straight to it:
// the open runs under the log's lock, and resolving the log's handle there
// would take the handle table's lock under it.
thread_local TLogNetOutput* connecting = nullptr;

TLogNetOutput* findOutput(TLogServer* s, uint64_t serial) {
    for (TLogOutput* o = s->FirstOutput(); o; o = s->NextOutput(o))
        if (auto* n = dynamic_cast<TLogNetOutput*>(o))
            if (serial == 0 || n->serial == serial)
                return n;
    return nullptr;
}

// What the message client delivers to: owned by the connection's proxy and
// destroyed with it, it outlives the output safely and finds the output
// again through the log's handle each time.
class TLogNetLink : public TMCBaseConsumer {
public:
    TLogNetLink(TLogServerHandle* h, uint64_t serial) : handle_(h), serial_(serial) {}
    int get_signature() override { return 1; }
    int handle_message(TMCMessage* msg) override {
        if (!msg)
            return 0;
        // A close is always the output's own doing and needs nothing of it;
        // it may come while the log itself is being destroyed.
        if (msg->msgType == MCMSG_DISCONNECTED) {
            mcFreeMessage(msg);
            return 0;
        }
        if (connecting && connecting->serial == serial_)
            return connecting->handle_message(msg);
        TLogServerRef s(handle_);
        TLogNetOutput* o = s ? findOutput(s.get(), serial_) : nullptr;
        if (!o) {
            mcFreeMessage(msg);
            return 0;
        }
        return o->handle_message(msg);
    }

private:
    TLogServerHandle* handle_;
    uint64_t serial_;
};

class TLogNetOutputFactory : public TLogOutputFactory {
public:
    const char* GetName() override { return "network"; }
    int CreateOutput(TLogServer* server, const TLogOutputDef* def, TLogOutput** res) override {
        auto* o = new (std::nothrow) TLogNetOutput(server, def);
        if (!o)
            return LOG_ERR_MEMORY;
        if (o->Open() != LOG_OK) {
            o->Release(0);
            return LOG_ERR_NETWORK;
        }
        *res = o;
        return LOG_OK;
    }
};

bool defined(TKVList* entry) {
    if (!entry)
        return false;
    const char* host = TKVListGetStringValue(entry, "host", nullptr);
    int port = TKVListGetIntValue(entry, "port", nullptr);
    return TKVListGetIntValue(entry, "dbid", nullptr) != 0 || (host && *host && port != 0);
}

// The log server's timer callbacks find the server, then its network output.
TLogNetOutput* timerOutput(CONN_EVENT* e, TLogServerRef& s) {
    if (!s) {
        std::fprintf(stderr, "Wrong output info\n");
        return nullptr;
    }
    (void)e;
    return findOutput(s.get(), 0);
}

TLogServerHandle* cookieServer(const CONN_EVENT* e) {
    return static_cast<TLogServerHandle*>(e->cookie);
}

} // namespace

TLogNetOutput::TLogNetOutput(TLogServer* server_, const TLogOutputDef* def)
    : TLogOutput(server_, def), serial(nextSerial.fetch_add(1)) {
    char base[256];
    server->CreateSpoolPrefix(base, sizeof base, "lognet");
    auto* q = new (std::nothrow) TGLMStartupSpool(kSpoolFileRecords);
    if (q && q->create(kQueueRing, base, 3) != 0) {
        delete q;
        q = nullptr;
    }
    pNetQueue = q;
}

TLogNetOutput::~TLogNetOutput() {
    // Also a connection still under way: its proxy would outlive the output.
    Close();
    DropQueue();
    if (cluster)
        TKVListFree(cluster);
}

void TLogNetOutput::Closing() {
    // The log closes: what the server does not take now is lost, and said so
    // while the log still writes.
    Close();
    DropQueue();
}

void TLogNetOutput::ReportLoss(unsigned long count, const char* why) {
    if (!count)
        return;
    lostReported_ += count;
    server->logLogMessage(kLogNetLostRecords, static_cast<int>(count), "network", why);
}

void TLogNetOutput::DropQueue() {
    TGLMStartupSpool* q = pNetQueue;
    if (!q && !held.pData)
        return;
    // Detached first: the line below is a record too. The files go unread.
    pNetQueue = nullptr;
    unsigned long dropped = held.pData ? 1 : 0;
    std::free(held.pData);
    held = TGSSQueuePackedData();
    std::vector<CGSafeSpooledQueue::Loss> losses;
    if (q) {
        dropped += static_cast<unsigned long>(q->get_count());
        queueLossReported_ = q->take_losses(losses);
        q->destroy();
        delete q;
    }
    for (const CGSafeSpooledQueue::Loss& l : losses)
        ReportLoss(l.count, l.cause.c_str());
    ReportLoss(dropped, "the log closed before the message server took them");
}

void TLogNetOutput::ReportQueueLoss(bool now) {
    if (!pNetQueue)
        return;
    unsigned long lost = pNetQueue->lost_count();
    bool settled = lost == queueLossSeen_;
    queueLossSeen_ = lost;
    if (lost <= queueLossReported_)
        return;
    // Once the losses stop; while they go on, once a minute.
    time_t t = logtime();
    if (!queueLossSince_)
        queueLossSince_ = t;
    if (!now && !settled && t - queueLossSince_ < kLossReportSeconds)
        return;
    queueLossSince_ = 0;
    // Each loss under its own cause: the file and what happened to it.
    std::vector<CGSafeSpooledQueue::Loss> losses;
    queueLossReported_ = pNetQueue->take_losses(losses);
    for (const CGSafeSpooledQueue::Loss& l : losses)
        ReportLoss(l.count, l.cause.c_str());
}

int TLogNetOutput::Outstanding() {
    const int fd = static_cast<int>(m_Handle);
    int queued = conn_output_queue_length(fd);
    return (queued > 0 ? queued : 0) + socketHolds(fd, false);
}

int TLogNetOutput::Waiting() {
    const int fd = static_cast<int>(m_Handle);
    int queued = conn_output_queue_length(fd);
    return (queued > 0 ? queued : 0) + socketHolds(fd, true);
}

void TLogNetOutput::Settle() {
    uint64_t out = static_cast<uint64_t>(Outstanding());
    uint64_t delivered = handed_ > out ? handed_ - out : 0;
    while (!inflight_.empty() && settled_ + inflight_.front() <= delivered) {
        settled_ += inflight_.front();
        inflight_.pop_front();
    }
}

void TLogNetOutput::LoseInFlight(const char* why) {
    unsigned long n = static_cast<unsigned long>(inflight_.size());
    inflight_.clear();
    handed_ = settled_ = 0;
    ReportLoss(n, why);
}

void TLogNetOutput::Release(int) {
    delete this;
}

int TLogNetOutput::ServerCount() const {
    if (!cluster)
        return 0;
    if (defined(TKVListGetListValue(cluster, "backup", nullptr)))
        return 2;
    return defined(TKVListGetListValue(cluster, "primary", nullptr)) ? 1 : 0;
}

void TLogNetOutput::RefreshCluster() {
    TKVList* current = server->GetCluster();
    if (!logCompareCluster(cluster, current))
        return;
    if (cluster)
        TKVListFree(cluster);
    cluster = current ? TKVListDup(current) : nullptr;
}

void TLogNetOutput::SelectServer(bool keep) {
    if (!keep) {
        int n = ServerCount();
        m_ServerIndex = n > 1 ? (m_ServerIndex + 1) % n : 0;
    }
    TKVList* entry =
        cluster ? TKVListGetListValue(cluster, m_ServerIndex == 1 ? "backup" : "primary", nullptr) : nullptr;
    const char* host = entry ? TKVListGetStringValue(entry, "host", nullptr) : nullptr;
    const char* name = entry ? TKVListGetStringValue(entry, "name", nullptr) : nullptr;
    serverHost = host ? host : "";
    serverName = name ? name : "";
    serverPort = entry ? TKVListGetIntValue(entry, "port", nullptr) : 0;
}

void TLogNetOutput::LogEvent(int id, int reason) {
    if (id == 4500 || id == 4502) {
        if (reconnectAttempt >= ServerCount())
            return;
        if (id == 4502)
            reconnectAttempt++;
    } else {
        reconnectAttempt = 0;
    }
    const char* host = serverHost.c_str();
    const char* name = serverName.c_str();
    if (id == 4502) {
        char text[16];
        std::snprintf(text, sizeof text, "%d", reason);
        server->logLogMessage(id, "Message server", name, host, serverPort, text);
    } else {
        server->logLogMessage(id, "Message server", name, host, serverPort);
    }
}

void TLogNetOutput::ArmTimer(CONN_HTIMER** timer, const char* which, int ms) {
    if (*timer) {
        logLibVerbose("delete timer %s\n", which);
        ConnDeleteTimer(timer);
        *timer = nullptr;
    }
    logCreateServerTimer(server, "logNetOutput", ms,
                         timer == &out_timer_id ? logNetOutputUnqueueCallback : logNetOutputReconnectCallback,
                         timer);
}

void TLogNetOutput::CancelTimers() {
    for (CONN_HTIMER** t : {&out_timer_id, &reconnect_timer_id})
        if (*t) {
            ConnDeleteTimer(t);
            *t = nullptr;
        }
}

void TLogNetOutput::Connect() {
    SelectServer(true);
    XKVList* params = server->protocol;
    if (XKVList* t = params ? XKVListGetListValue(params, "transport", nullptr) : nullptr) {
        const char* v =
            XKVListGetStringValue(t, m_ServerIndex == 1 ? "backup-port" : "primary-port", nullptr);
        std::string port = v ? v : "";
        XKVListDeletePair(t, "port");
        XKVListAddString(t, "port", port.c_str());
    }
    MC_HANDLE h = 0;
    if (!serverHost.empty() && serverPort > 0) {
        auto* link = new (std::nothrow) TLogNetLink(server->handle, serial);
        TMCManager* m = link ? TMCManager::instance() : nullptr;
        if (m) {
            opening = true;
            failedWhileOpening = false;
            TLogNetOutput* outer = connecting;
            connecting = this;
            h = m->open_message_server(serverHost.c_str(), serverPort, link, MC_OPENMODE_ASYNC, params);
            connecting = outer;
            opening = false;
            if (h == 0)
                delete link; // refused before a proxy took it
        } else {
            delete link;
        }
    }
    if (static_cast<int>(h) > 0) {
        if (failedWhileOpening)
            return; // already reported, closed and re-armed
        m_Handle = h;
        LogEvent(4500);
        return;
    }
    LogEvent(4502, conn_errno_mt());
    ArmTimer(&reconnect_timer_id, "reconnect_timer_id", kReconnectMs);
}

int TLogNetOutput::Open() {
    RefreshCluster();
    priorityMask &= ~LOG_MASK_DEBUG;
    reconnectAttempt = 0;
    m_ServerIndex = 0;
    if (!pNetQueue)
        return LOG_ERR_MEMORY;
    Connect();
    return LOG_OK;
}

void TLogNetOutput::Reconnect() {
    SelectServer(false);
    Connect();
}

int TLogNetOutput::handle_message(TMCMessage* msg) {
    if (!msg)
        return 0;
    switch (msg->msgType) {
    case MCMSG_REGISTERED:
        OnConnect(msg);
        break;
    case MCMSG_EXCEPTION:
        OnException(msg);
        break;
    case MCMSG_DISCONNECTED:
        OnDisconnect(msg);
        break;
    default:
        mcFreeMessage(msg);
    }
    return 0;
}

void TLogNetOutput::OnConnect(TMCMessage* msg) {
    // An answer on a connection the output has given up.
    if (msg->hmcServer != m_Handle) {
        mcFreeMessage(msg);
        return;
    }
    state = LOG_OUT_OPENED;
    ArmTimer(&out_timer_id, "out_timer_id", kSendMs);
    LogEvent(4503);
    mcFreeMessage(msg);
}

void TLogNetOutput::OnException(TMCMessage* msg) {
    MC_HANDLE h = msg->hmcServer;
    // The error number of the failure, as the message-server client gives it.
    const int reason = msg->msgKey.iKeyValue;
    bool current = h == m_Handle || opening;
    mcFreeMessage(msg);
    if (!current) {
        mcCloseServer(h);
        return;
    }
    LogEvent(state == LOG_OUT_OPENED ? 4504 : 4502, reason);
    if (!inflight_.empty()) {
        std::string why =
            "the connection to Message server '" + serverName + "' failed before they were delivered";
        LoseInFlight(why.c_str());
    }
    state = LOG_OUT_FAULT;
    ArmTimer(&reconnect_timer_id, "reconnect_timer_id", kReconnectMs);
    if (opening)
        failedWhileOpening = true;
    mcCloseServer(h);
    m_Handle = 0;
}

void TLogNetOutput::OnDisconnect(TMCMessage* msg) {
    mcFreeMessage(msg);
}

int TLogNetOutput::OutMessage(TLogMessage& record) {
    unsigned char storage[kLogPackBuffer];
    GCMessage writer(0, storage, sizeof storage);
    int n = logPackLogMessage2(&record, writer);
    if (n <= 0)
        return LOG_ERR_INTERNAL;
    char* copy = static_cast<char*>(std::malloc(static_cast<size_t>(n) + kKeySize));
    if (!copy)
        return LOG_ERR_MEMORY;
    QueuedKey key{record.ID, static_cast<uint32_t>(record.appDBID)};
    std::memcpy(copy, &key, kKeySize);
    std::memcpy(copy + kKeySize, writer.get_buffer(), static_cast<size_t>(n));
    TGSSQueuePackedData d;
    d.DataLength = n + kKeySize;
    d.pData = copy;
    if (!pNetQueue || pNetQueue->put(d) != 0) {
        std::free(copy);
        return LOG_ERR_MEMORY;
    }
    return LOG_OK;
}

int TLogNetOutput::SendOne(TMCMessage* msg, bool first) {
    TGSSQueuePackedData d;
    for (;;) {
        if (held.pData) {
            d = held;
            held = TGSSQueuePackedData();
        } else {
            if (!pNetQueue || pNetQueue->get_count() <= 0 || pNetQueue->get(&d) != 0)
                return 0;
            if (!d.pData)
                continue;
        }
        if (d.DataLength > kKeySize)
            break;
        std::free(d.pData);
        dropped++;
    }
    QueuedKey key;
    std::memcpy(&key, d.pData, kKeySize);
    msg->msgKey.iKeyValue = static_cast<int>(key.appDBID);
    msg->msgKey.ulKeyValue = static_cast<uint32_t>(key.id);
    if (!first)
        mcGenerateMessageGUID(&msg->msgGUID);
    msg->pvData = d.pData + kKeySize;
    msg->lDataLength = d.DataLength - kKeySize;
    int n = mcSendMessage(m_Handle, msg);
    msg->pvData = nullptr;
    msg->lDataLength = 0;
    if (n < 0) {
        // Goes first next time; the connection's failure follows. A record
        // that no connection takes would stop the queue for good.
        if (++heldFailures >= kHeldTries) {
            std::free(d.pData);
            dropped++;
            heldFailures = 0;
        } else {
            held = d;
        }
        return -1;
    }
    heldFailures = 0;
    std::free(d.pData);
    uint32_t framed = framedSize(n);
    inflight_.push_back(framed);
    handed_ += framed;
    return static_cast<int>(framed);
}

int TLogNetOutput::unqueue_data(int) {
    if (state != LOG_OUT_OPENED || (!pNetQueue && !held.pData))
        return 0;
    TMCMessage* msg = nullptr;
    int sent = 0;
    for (;;) {
        Settle();
        // Topped up to the bounds: what waits to go out (the connection's
        // queue and the socket's unsent bytes), and what is handed and not
        // delivered (those and what the peer has not acknowledged).
        int outstanding = Outstanding();
        int room = std::min(kLogNetInFlightBytes - Waiting(), kLogNetOnTheWireBytes - outstanding);
        if (room <= 0 || sent >= kTickRecords)
            break;
        if (!msg) {
            msg = mcAllocMessage();
            if (!msg)
                break;
            msg->msgType = MCMSG_LOG_RECORD;
            msg->msgPriority = MCMSG_PRIORITY_NORMAL;
            msg->msgOrigin = static_cast<TMCMessageOrigin>(server->appDBID);
            msg->msgKey.iFlags = MCKEY_INT | MCKEY_ULONG;
        }
        int round = 0;
        for (int handed = 0; handed < room && sent < kTickRecords;) {
            int n = SendOne(msg, sent == 0);
            if (n <= 0)
                break;
            handed += n;
            sent++;
            round++;
        }
        if (round == 0)
            break;
        // Written now: what the socket takes makes the next round's room.
        writeNow(static_cast<int>(m_Handle));
    }
    if (msg)
        mcFreeMessage(msg);
    if (dropped > droppedReported_) {
        ReportLoss(dropped - droppedReported_, "no connection would take them");
        droppedReported_ = dropped;
    }
    return sent;
}

void TLogNetOutput::Drain() {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::milliseconds(kLogNetCloseMs);
    auto moved = Clock::now();
    uint64_t lastSettled = settled_, lastHanded = handed_;
    for (;;) {
        unqueue_data(0);
        writeNow(static_cast<int>(m_Handle));
        Settle();
        bool queued = held.pData || (pNetQueue && pNetQueue->get_count() > 0);
        if (!queued && inflight_.empty())
            return;
        auto now = Clock::now();
        if (settled_ != lastSettled || handed_ != lastHanded) {
            lastSettled = settled_;
            lastHanded = handed_;
            moved = now;
        }
        // The connection gone, the server not taking anything, or time up.
        if (conn_output_queue_length(static_cast<int>(m_Handle)) < 0 || now > end ||
            now - moved > std::chrono::milliseconds(kLogNetCloseStallMs))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

int TLogNetOutput::Configure(const TLogOutputDef* def) {
    TLogOutput::Configure(def);
    priorityMask &= ~LOG_MASK_DEBUG;
    if (server->GetCluster()) {
        if (logCompareCluster(cluster, server->GetCluster())) {
            RefreshCluster();
            Close();
            Open();
        }
        return LOG_OK;
    }
    if (cluster)
        TKVListFree(cluster);
    cluster = nullptr;
    server->logLogMessage(9900, "Network output disabled, cluster undefined");
    Close();
    priorityMask = 0;
    return LOG_OK;
}

int TLogNetOutput::Close() {
    CancelTimers();
    // What the server takes before the close goes first; the rest stays
    // queued, never pulled into memory to be dropped there.
    if (state == LOG_OUT_OPENED)
        Drain();
    LoseInFlight("the message server had not taken them when the connection closed");
    ReportQueueLoss(true);
    state = LOG_OUT_CLOSED;
    if (m_Handle != 0) {
        if (static_cast<int>(m_Handle) > 0)
            mcCloseServer(m_Handle);
        m_Handle = 0;
    }
    return LOG_OK;
}

int logNetOutputReconnectCallback(CONN_EVENT* e) {
    if (!e || e->event != CONN_EVENT_TIMER)
        return 1014;
    TLogServerRef s(cookieServer(e));
    TLogNetOutput* o = timerOutput(e, s);
    // A timer cancelled after it had fired finds its slot empty.
    if (!o || !o->reconnect_timer_id)
        return 0;
    o->reconnect_timer_id = nullptr;
    o->ReportQueueLossTick();
    o->Reconnect();
    return 0;
}

int logNetOutputUnqueueCallback(CONN_EVENT* e) {
    if (!e || e->event != CONN_EVENT_TIMER)
        return 1014;
    TLogServerRef s(cookieServer(e));
    TLogNetOutput* o = timerOutput(e, s);
    if (!o || !o->out_timer_id)
        return 0;
    o->out_timer_id = nullptr;
    if (o->state != LOG_OUT_OPENED)
        return 0;
    o->ReportQueueLossTick();
    o->unqueue_data(0);
    if (o->state == LOG_OUT_OPENED)
        logCreateServerTimer(s.get(), "logNetOutput", kSendMs, logNetOutputUnqueueCallback, &o->out_timer_id);
    return 0;
}

void logNetDebug(int, const char*) {}

TLogOutputFactory* logNewNetworkFactory() {
    return new (std::nothrow) TLogNetOutputFactory;
}
