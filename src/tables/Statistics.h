// Counters of what the library sends and receives and what the driver asks of it,
// with the periodic report written into the library's own log. Counters are
// 64-bit; only the socket-read counter is bumped without the library lock.
#ifndef KESTOVA_TABLES_STATISTICS_H
#define KESTOVA_TABLES_STATISTICS_H

#include <atomic>
#include <cstdint>
#include <string>

class Statistics {
public:
    // The counts restart when sent plus received frames reach this.
    static constexpr int64_t kResetValue = 0x7FFFFFD0;

    enum Counter : int {
        NewCallReq,
        EndCallReq,
        CallInfoReq,
        UDataGetReq,
        UDataGetAllReq,
        UDataSetReq,
        UDataDelReq,
        LogMsgReq,
        MakeCallReq,
        AccessNumGetReq,
        AccessNumCancelReq,
        RouteRequestReq,
        TreatStatusReq,
        ConnectedReq,
        OneStepConfReq,
        OneStepXferReq,
        RetrieveCallReq,
        CompleteConfReq,
        InitConfReq,
        CompleteXferReq,
        PeekStatReq,
        CancelCompletedReq,
        DialOutInitReq,
        CallStatusReq,
        DialOutErrorReq,
        FailureReq,
        DialOutRegistryReq,
        AgentLoginReq,
        AgentLogoutReq,
        AgentReadyReq,
        AgentNotReadyReq,
        AgentQueryReq,
        LoginReq,
        KeepAliveReqSentToZR,
        KeepAliveRespSentToZR,
        GetCallStatusReq,
        GetReplies,
        GetReplyTimeout,
        GetReplyExpired,
        SentMessages,
        ReceivedMessages,
        ReadsNoData,
        KeepAliveReqRecFromZR,
        KeepAliveRespRecFromZR,
        YorErrorResp,
        CallStatusResp,
        CallInfoResp,
        UDataResp,
        RouteResponseResp,
        TreatCallResp,
        CallErrorResp,
        LoginResp,
        EndCallResp,
        AccessNumResp,
        CancelResp,
        RegistryResp,
        DialOutResp,
        StatResp,
        MonitorInfoResp,
        FlowControlResp,
        kNumCounters
    };

    Statistics();
    virtual ~Statistics() = default;
    Statistics(const Statistics&) = delete;
    Statistics& operator=(const Statistics&) = delete;

    // Request counters (one per request type, and the ksGetReply outcomes).
    void setNewCallReq();
    void setEndCallReq() { ++aCounts[EndCallReq]; }
    void setCallInfoReq() { ++aCounts[CallInfoReq]; }
    void setUDataGetReq() { ++aCounts[UDataGetReq]; }
    void setUDataGetAllReq() { ++aCounts[UDataGetAllReq]; }
    void setUDataSetReq() { ++aCounts[UDataSetReq]; }
    void setUDataDelReq() { ++aCounts[UDataDelReq]; }
    void setLogMsgReq() { ++aCounts[LogMsgReq]; }
    void setMakeCallReq() { ++aCounts[MakeCallReq]; }
    void setAccessNumGetReq() { ++aCounts[AccessNumGetReq]; }
    void setAccessNumCancelReq() { ++aCounts[AccessNumCancelReq]; }
    void setRouteRequestReq() { ++aCounts[RouteRequestReq]; }
    void setTreatStatusReq() { ++aCounts[TreatStatusReq]; }
    void setConnectedReq() { ++aCounts[ConnectedReq]; }
    void setOneStepConfReq() { ++aCounts[OneStepConfReq]; }
    void setOneStepXferReq() { ++aCounts[OneStepXferReq]; }
    void setRetrieveCallReq() { ++aCounts[RetrieveCallReq]; }
    void setCompleteConfReq() { ++aCounts[CompleteConfReq]; }
    void setInitConfReq() { ++aCounts[InitConfReq]; }
    void setCompleteXferReq() { ++aCounts[CompleteXferReq]; }
    void setPeekStatReq() { ++aCounts[PeekStatReq]; }
    void setCancelCompletedReq() { ++aCounts[CancelCompletedReq]; }
    void setDialOutInitReq() { ++aCounts[DialOutInitReq]; }
    void setCallStatusReq() { ++aCounts[CallStatusReq]; }
    void setDialOutErrorReq() { ++aCounts[DialOutErrorReq]; }
    void setFailureReq() { ++aCounts[FailureReq]; }
    void setDialOutRegistryReq() { ++aCounts[DialOutRegistryReq]; }
    void setAgentLoginReq() { ++aCounts[AgentLoginReq]; }
    void setAgentLogoutReq() { ++aCounts[AgentLogoutReq]; }
    void setAgentReadyReq() { ++aCounts[AgentReadyReq]; }
    void setAgentNotReadyReq() { ++aCounts[AgentNotReadyReq]; }
    void setAgentQueryReq() { ++aCounts[AgentQueryReq]; }
    void setLoginReq() { ++aCounts[LoginReq]; }
    void setKeepAliveReqSentToZR() { ++aCounts[KeepAliveReqSentToZR]; }
    void setKeepAliveRespSentToZR() { ++aCounts[KeepAliveRespSentToZR]; }
    void setGetCallStatusReq() { ++aCounts[GetCallStatusReq]; }
    void setNoGetReplies() { ++aCounts[GetReplies]; }
    void setNoGetReplyTimeout() { ++aCounts[GetReplyTimeout]; }
    void setNoGetReplyExpired() { ++aCounts[GetReplyExpired]; }

    // Frames; each returns the new count.
    int64_t setSentMessages();
    // The same with the monotonic clock's reading in milliseconds given (one
    // reading for the frames of a batch).
    int64_t setSentMessages(int64_t nowMs);
    int64_t setReceivedMessages();
    // Safe to call without the library lock (the connection library's thread).
    void setSocketRead() { noSocketRead.fetch_add(1, std::memory_order_relaxed); }
    void setNumReadNoData() { ++aCounts[ReadsNoData]; }
    void setKeepAliveReqRecFromZR() { ++aCounts[KeepAliveReqRecFromZR]; }
    void setKeepAliveRespRecFromZR() { ++aCounts[KeepAliveRespRecFromZR]; }
    void setYorError() { ++aCounts[YorErrorResp]; }
    // Counts a received XML message by the beginning of its type name.
    void setMessageCount(const char* type);

    // Writes the report when due (log_print_statistics on, a NewCall counted, a
    // second elapsed since the clock started).
    void display();
    // Zeroes the counts, keeps the maxima, and notes the reset in later reports.
    void reset();
    void initialize(bool bReset);
    // "days = %d, hours = %d, minutes = %d, seconds = %d" for later - earlier seconds.
    const char* getTimeDiff(int64_t later, int64_t earlier);
    void setStarted() { bStarted = true; }
    bool isStarted() const { return bStarted; }

    // Timing hooks around the library lock; they do nothing.
    void startActiveTimePreCsecEnter(const char*) {}
    void startActiveTimePostCsecEnter(const char*) {}
    void stopActiveTimePreCsecLeave(const char*) {}
    void stopActiveTimePostCsecLeave(const char*) {}

    int64_t get(Counter c) const { return aCounts[c]; }
    int64_t getSocketRead() const { return noSocketRead.load(std::memory_order_relaxed); }
    int64_t getTotalMsgsReceived() const { return noTotalMsgsReceived; }
    int64_t getSendReceiveDeltaMs() const { return totSRDeltaMs; }
    // The report as display() would log it (empty when not due); for tests.
    std::string buildReport();

private:
    // Tests move counters next to their limits.
    friend struct TablesTestAccess;
    int64_t aCounts[kNumCounters] = {};
    std::atomic<int64_t> noSocketRead{0};
    int64_t noTotalMsgsReceived = 0;
    int64_t noMessagesPerCall = 0;
    int64_t totSRDeltaMs = 0;
    int64_t noMaxMessagesPerCall = 0;
    int64_t noMaxActiveCalls = 0;
    int64_t noMaxCallsPerSecond = 0;
    int64_t noMaxMessagesPerSecond = 0;
    int64_t noMaxOutstandingRequestIDs = 0;
    // Monotonic milliseconds of the last frame sent; -1 when no send is pending.
    int64_t llSentMs = -1;
    // Monotonic seconds of the clock start and of the last report.
    int64_t start = 0;
    int64_t now = 0;
    int64_t elapsedTime = 0;
    std::string elapsedTimeBuffer;
    std::string startTimeMessage;
    std::string lastResetMessage;
    bool bStarted = false;
    bool isResetOccurred = false;
};

extern Statistics stats;

#endif
