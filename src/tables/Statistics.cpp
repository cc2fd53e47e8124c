// Counters and the periodic statistics report.
#include "tables/Statistics.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "settings/Clock.h"
#include "settings/Configuration.h"
#include "settings/Locks.h"
#include "settings/Logger.h"
#include "settings/Utilities.h"
#include "tables/PortList.h"
#include "tables/RqIDList.h"
#include "tables/TablesSeams.h"

namespace {

// Received XML messages by the beginning of their type name, first match wins
// ("DialOutRegistryResp" before "DialOut").
struct TypeRow {
    // Matched with starts_with, so case counts and anything may follow: "EndCallResp" and
    // "EndCall" both land on the "EndCall" row.
    std::string_view prefix;
    Statistics::Counter counter;
    // Whether a match also adds to noTotalMsgsReceived. It is false for the login, monitor and
    // flow control rows, which are counted on their own but left out of that total.
    bool bTotal;
};
constexpr TypeRow kTypeTable[] = {
    {"CallStatus", Statistics::CallStatusResp, true},
    {"CallInfoResp", Statistics::CallInfoResp, true},
    {"UDataResp", Statistics::UDataResp, true},
    {"RouteResponse", Statistics::RouteResponseResp, true},
    {"TreatCall", Statistics::TreatCallResp, true},
    {"CallError", Statistics::CallErrorResp, true},
    {"LoginResp", Statistics::LoginResp, false},
    {"EndCall", Statistics::EndCallResp, true},
    {"AccessNumResp", Statistics::AccessNumResp, true},
    {"Cancel", Statistics::CancelResp, true},
    {"DialOutRegistryResp", Statistics::RegistryResp, true},
    {"DialOut", Statistics::DialOutResp, true},
    {"StatResp", Statistics::StatResp, true},
    {"MonitorInfo", Statistics::MonitorInfoResp, false},
    {"FlowControl", Statistics::FlowControlResp, false},
};

// One counter line of the sent and received sections.
struct CountLine {
    const char* label;
    Statistics::Counter a;
    int b; // second counter added to the first, or -1
    // Prints the line even when its value is 0; other lines disappear at 0. Only NewCall sets it.
    bool bAlways;
};
constexpr int kNone = -1;
// Row order is print order, and the dots pad the labels so that the equals signs line up. The
// KeepAlive row is the one here that sums two counters, requests and responses sent.
constexpr CountLine kSentLines[] = {
    {"\t   LoginReq..................... = ", Statistics::LoginReq, kNone, false},
    {"\t   NewCall...................... = ", Statistics::NewCallReq, kNone, true},
    {"\t   CallInfoReq.................. = ", Statistics::CallInfoReq, kNone, false},
    {"\t   UDataGet..................... = ", Statistics::UDataGetReq, kNone, false},
    {"\t   UDataGetAll.................. = ", Statistics::UDataGetAllReq, kNone, false},
    {"\t   UDataSet..................... = ", Statistics::UDataSetReq, kNone, false},
    {"\t   RouteRequest................. = ", Statistics::RouteRequestReq, kNone, false},
    {"\t   TreatStatus.................. = ", Statistics::TreatStatusReq, kNone, false},
    {"\t   OneStepXfer.................. = ", Statistics::OneStepXferReq, kNone, false},
    {"\t   EndCall...................... = ", Statistics::EndCallReq, kNone, false},
    {"\t   AgentQuery................... = ", Statistics::AgentQueryReq, kNone, false},
    {"\t   KeepAlive.................... = ", Statistics::KeepAliveRespSentToZR,
     Statistics::KeepAliveReqSentToZR, false},
};
// Some counters filled through kTypeTable, such as CancelResp and StatResp, have no row here, so
// the printed lines need not add up to the received total above them.
constexpr CountLine kReceivedLines[] = {
    {"\t   Socket Reads With No Data.... = ", Statistics::ReadsNoData, kNone, false},
    {"\t   LoginResp.................... = ", Statistics::LoginResp, kNone, false},
    {"\t   FlowControl.................. = ", Statistics::FlowControlResp, kNone, false},
    {"\t   MonitorInfo.................. = ", Statistics::MonitorInfoResp, kNone, false},
    {"\t   CallStatus................... = ", Statistics::CallStatusResp, kNone, false},
    {"\t   CallInfoResp................. = ", Statistics::CallInfoResp, kNone, false},
    {"\t   UDataResp.................... = ", Statistics::UDataResp, kNone, false},
    {"\t   RouteResponse................ = ", Statistics::RouteResponseResp, kNone, false},
    {"\t   TreatCallResp................ = ", Statistics::TreatCallResp, kNone, false},
    {"\t   EndCallResp.................. = ", Statistics::EndCallResp, kNone, false},
    {"\t   CallError.................... = ", Statistics::CallErrorResp, kNone, false},
    {"\t   Yor Error.................... = ", Statistics::YorErrorResp, kNone, false},
    {"\t   Keep Alive................... = ", Statistics::KeepAliveRespRecFromZR,
     Statistics::KeepAliveReqRecFromZR, false},
};

void appendf(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Formats into a fixed buffer and appends the result. vsnprintf cuts a longer line at 999
// characters, so text of open length is better added to the string directly, as buildReport does
// with the start time and the reset note.
void appendf(std::string& out, const char* fmt, ...) {
    char line[1000];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    out += line;
}

// int64_t is plain long on some platforms, while %lld demands long long; the cast keeps the
// variadic calls correct on both.
long long ll(int64_t v) {
    return static_cast<long long>(v);
}

// Whole seconds, rounded down: 1999 ms gives 1. Both start and now come from here, so their
// difference is free of wall clock changes.
int64_t monoSeconds() {
    return Clock::monotonicMs() / 1000;
}

std::string timeText() {
    char buf[64];
    Clock::formatStamp(buf, sizeof buf);
    return buf;
}

// Lifts a maximum to the value if it is higher and never lowers it.
void raise(int64_t& max, int64_t value) {
    if (value > max)
        max = value;
}

} // namespace

Statistics::Statistics() {
    initialize(false);
}

// Zeroes the counts in both modes; the maxima go only when bReset is false, as in the constructor.
// start, now, startTimeMessage and llSentMs are left alone, so reset() can still describe the
// period that ended, and a send that is pending still gets its delay measured.
void Statistics::initialize(bool bReset) {
    for (int64_t& c : aCounts)
        c = 0;
    noSocketRead.store(0, std::memory_order_relaxed);
    noMessagesPerCall = 0;
    noTotalMsgsReceived = 0;
    totSRDeltaMs = 0;
    bStarted = false;
    if (bReset) {
        isResetOccurred = true;
    } else {
        isResetOccurred = false;
        noMaxMessagesPerCall = noMaxActiveCalls = noMaxCallsPerSecond = 0;
        noMaxMessagesPerSecond = noMaxOutstandingRequestIDs = 0;
    }
}

void Statistics::setNewCallReq() {
    // The first NewCall after construction or a reset starts the clock that the rates in the
    // report are based on. Later calls only count.
    if (++aCounts[NewCallReq] == 1) {
        start = monoSeconds();
        startTimeMessage = "Start time " + timeText() + " \n";
    }
}

int64_t Statistics::setSentMessages() {
    return setSentMessages(Clock::monotonicMs());
}

int64_t Statistics::setSentMessages(int64_t nowMs) {
    // Each send overwrites the pending time, so a delay runs from the latest send. With sends at
    // 1000 and 1400 and a receive at 1500, 100 ms are added.
    llSentMs = nowMs;
    ++aCounts[SentMessages];
    // The check follows the increment, so the frame that reaches the limit is wiped with the
    // others and the method then returns 0.
    if (aCounts[SentMessages] + aCounts[ReceivedMessages] >= kResetValue)
        reset();
    return aCounts[SentMessages];
}

int64_t Statistics::setReceivedMessages() {
    if (llSentMs >= 0) {
        totSRDeltaMs += Clock::monotonicMs() - llSentMs;
        // Marks the send as answered. Further frames received before the next send add no delay.
        llSentMs = -1;
    }
    ++aCounts[ReceivedMessages];
    if (aCounts[SentMessages] + aCounts[ReceivedMessages] >= kResetValue)
        reset();
    return aCounts[ReceivedMessages];
}

void Statistics::setMessageCount(const char* type) {
    if (type == nullptr)
        return;
    const std::string_view name(type);
    for (const TypeRow& row : kTypeTable) {
        // The loop ends at the first hit, so a message raises one counter at most. A type that
        // matches no row is not counted here at all.
        if (name.starts_with(row.prefix)) {
            ++aCounts[row.counter];
            if (row.bTotal)
                ++noTotalMsgsReceived;
            return;
        }
    }
}

const char* Statistics::getTimeDiff(int64_t later, int64_t earlier) {
    logr.logfLocked(ksNO_PORT, 0, "Statistics::getTimeDiff()", debug, "now = %lld, start = %lld", ll(later),
                    ll(earlier));
    // Each unit is the whole quotient less what the larger units already cover. For 93784 seconds:
    // 1 day; 26 - 24 = 2 hours; 1563 - 120 - 1440 = 3 minutes; 93784 - 86400 - 7200 - 180 = 4
    // seconds.
    const int64_t d = later - earlier;
    const int64_t days = d / 86400;
    const int64_t hours = d / 3600 - days * 24;
    const int64_t minutes = d / 60 - hours * 60 - days * 1440;
    const int64_t seconds = d - days * 86400 - hours * 3600 - minutes * 60;
    char buf[200];
    std::snprintf(buf, sizeof buf, "days = %lld, hours = %lld, minutes = %lld, seconds = %lld", ll(days),
                  ll(hours), ll(minutes), ll(seconds));
    // The returned pointer refers to this member and the next call overwrites it, so callers copy
    // the text if they keep it.
    elapsedTimeBuffer = buf;
    return elapsedTimeBuffer.c_str();
}

// Builds the text and, on the way, updates now, elapsedTime, noMessagesPerCall and the maxima, so
// calling it is not a pure read. An empty string means that no report is due, and in that case the
// maxima are untouched.
std::string Statistics::buildReport() {
    if (!Utilities::isTrue(cfg.getLogPrintStatistics()) || aCounts[NewCallReq] == 0)
        return {};
    now = monoSeconds();
    // Besides skipping a report within the first second, this keeps elapsedTime from being 0 in
    // the divisions below.
    if (now == start)
        return {};
    elapsedTime = now - start;

    std::string out = "Statistics:\n";
    const auto counterLine = [&](const CountLine& line) {
        // kNone must be tested before b is used, since -1 is no valid index into aCounts.
        const int64_t v = aCounts[line.a] + (line.b == kNone ? 0 : aCounts[line.b]);
        if (line.bAlways || v != 0)
            appendf(out, "%s%lld\n", line.label, ll(v));
    };
    const int64_t sent = aCounts[SentMessages];
    const int64_t received = aCounts[ReceivedMessages];
    const int64_t total = sent + received;
    appendf(out, "\tXML Messages Sent............... = %lld\n", ll(sent));
    for (const CountLine& line : kSentLines)
        counterLine(line);
    appendf(out, "\tXML Messages Received........... = %lld\n", ll(received));
    appendf(out, "\t   Socket Reads................. = %lld\n", ll(getSocketRead()));
    for (const CountLine& line : kReceivedLines)
        counterLine(line);
    appendf(out, "\tTotal XML Messages.............. = %lld\n", ll(total));

    // An average since the first NewCall, in whole numbers: 59 calls in 60 seconds give 0. The
    // maximum is therefore the highest average seen at a report, not the busiest second.
    const int64_t callsPerSecond = aCounts[NewCallReq] / elapsedTime;
    raise(noMaxCallsPerSecond, callsPerSecond);
    appendf(out, "\tNewCalls Per Second............. = %lld\t\tMax = %lld\n", ll(callsPerSecond),
            ll(noMaxCallsPerSecond));
    const int64_t msgsPerSecond = total / elapsedTime;
    raise(noMaxMessagesPerSecond, msgsPerSecond);
    appendf(out, "\tMessages Per Second............. = %lld\t\tMax = %lld\n", ll(msgsPerSecond),
            ll(noMaxMessagesPerSecond));
    // The divisor is at least 1, because a report without any NewCall has already returned above.
    noMessagesPerCall = total / (aCounts[MakeCallReq] + aCounts[NewCallReq]);
    raise(noMaxMessagesPerCall, noMessagesPerCall);
    appendf(out, "\tMessages Per Call............... = %lld\t\tMax = %lld\n", ll(noMessagesPerCall),
            ll(noMaxMessagesPerCall));
    const int64_t outstanding = rqIDList.getNumOutstandingRqids();
    raise(noMaxOutstandingRequestIDs, outstanding);
    appendf(out, "\tOutstanding Request ID's........ = %lld\t\tMax = %lld\n", ll(outstanding),
            ll(noMaxOutstandingRequestIDs));
    // The connection list's own entries are subtracted from the port table's counts.
    const int64_t connections = tablesConnections().size();
    int64_t activeCalls = portList.getNumberActiveCalls() - connections;
    // The two sizes come from separate tables, so the difference is held at 0 or more before it
    // reaches the maximum.
    if (activeCalls < 0)
        activeCalls = 0;
    raise(noMaxActiveCalls, activeCalls);
    appendf(out, "\tNumber Of Active Calls.......... = %lld\t\tMax = %lld\n", ll(activeCalls),
            ll(noMaxActiveCalls));
    const int64_t replies = aCounts[GetReplies];
    // From 100000 attempts on, one tab replaces two before "Timeouts" to make up for the wider
    // number.
    appendf(out,
            replies <= 99999
                ? "\tGetReply Attempts............... = %lld\t\tTimeouts = %lld\tExpired = %lld\n"
                : "\tGetReply Attempts............... = %lld\tTimeouts = %lld\tExpired = %lld\n",
            ll(replies), ll(aCounts[GetReplyTimeout]), ll(aCounts[GetReplyExpired]));
    appendf(out, "\tGetCallStatus Attempts.......... = %lld\n", ll(aCounts[GetCallStatusReq]));
    int64_t activePorts = portList.getSize() - connections;
    if (activePorts < 0)
        activePorts = 0;
    appendf(out, "\tNumber Of Active Ports.......... = %lld\n", ll(activePorts));
    // Leaves the line out when the divisor would be 0. With 101 frames received, 1 login request
    // and 5000 ms collected, it prints 50.
    if (received != aCounts[LoginReq])
        appendf(out, "\tMilli Sec Between Send/Receive.. = %lld\n",
                ll(totSRDeltaMs / (received - aCounts[LoginReq])));
    appendf(out, "\tElapsed Time in sec............. = %lld\n", ll(elapsedTime));
    const std::string diff = getTimeDiff(now, start);
    out += "\tElapsed Time.................... = ";
    out += diff;
    out += " from ";
    out += startTimeMessage;
    out += "\n";
    // Once a reset has happened, its note closes every later report until initialize(false) clears
    // the flag.
    if (isResetOccurred)
        out += lastResetMessage;
    return out;
}

void Statistics::display() {
    // The report is built before csLogger is taken, so the lock covers just the one log call that
    // writes the whole text.
    const std::string report = buildReport();
    if (report.empty())
        return;
    {
        std::lock_guard<std::mutex> lock(csLogger);
        logr.log(report.c_str(), ksNO_PORT, 0, nullptr, flow);
    }
    logr.logfLocked(ksNO_PORT, 0, nullptr, debug, "Reset value = %lld\n", ll(kResetValue));
}

void Statistics::reset() {
    // Clearing first does no harm to the note, since initialize() keeps now and start, from which
    // the elapsed time below is taken.
    initialize(true);
    const std::string stamp = timeText();
    const std::string diff = getTimeDiff(now, start);
    lastResetMessage =
        "\n\tNote: all numbers except maximums were reset at " + stamp + " with values " + diff + "\n";
}
