// The keep-alive framing.
#include "conn/ConnADDPProtocol.h"

#include "conn/ConnLib.h"
#include "conn/ConnSettings.h"
#include "conn/ConnectionPort.h"
#include "kestova/gformat.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>

namespace {
// The alternatives of "addp-trace", each after a back-quote, each group
// closed by its level.
constexpr char kTraceLevels[] = "`false`no`off`1=0; `true`yes`on`local`2=1; `remote`3=2; `both`full`4=3;";

// A timer callback never waits for a connection: another thread may hold it
// for long, and the callbacks of the instance run one at a time. When the
// connection is busy the step is tried again soon by a retry timer that
// carries the identity of the timer that fired: it is the layer's current
// timer, and a timer whose identity is no longer the layer's is ignored.
int AddpTimerProc(CONN_EVENT* ev) {
    // With no current library of this type the step is dropped, not retried.
    auto* lib = dynamic_cast<ConnLib*>(ConnLibBase::Current());
    if (!lib)
        return 0;
    // The cookie is the connection's handle packed into a pointer by StartTimer, not an address,
    // so the callback holds no reference to the layer.
    int handle = static_cast<int>(reinterpret_cast<intptr_t>(ev->cookie));
    uint32_t identity = static_cast<uint32_t>(ev->arg);
    // Command 2002 ends in Control, which compares the identity with the layer's own; an answer of
    // 2 is the busy case that leads to a retry.
    if (lib->TryIoCtl(handle, 2002, &identity, sizeof identity) == 2) {
        CONN_CREATE info{};
        info.name = const_cast<char*>("$addp");
        info.cookie = ev->cookie;
        info.arg = identity;
        // This handle is dropped on return, so StopTimer cannot delete a retry; the identity it
        // carries is what makes it harmless once the layer has moved on.
        CONN_HTIMER* retry = nullptr;
        lib->CreateTimer(&info, AddpTimerProc, 10, &retry);
    }
    return 0;
}

// Identities of the layers' timers, unique in the process, never 0.
uint32_t NextTimerIdentity() {
    static std::atomic<uint32_t> last{0};
    uint32_t id;
    // When the counter wraps from 0xFFFFFFFF the sum is 0 and the loop takes the next number, 1.
    // StopTimer and OnTimer store 0 to mean that no timer is current.
    do
        id = last.fetch_add(1) + 1;
    while (id == 0);
    return id;
}

// The most a peer may hold this side off, as the sender is bound to.
constexpr int64_t kMaxHoldOffSeconds = 3600;

} // namespace

// Finds the text in the table and reads the digit after the next '=': "on" stops at "=1" and gives
// 1, "both" gives 3. The match is case-sensitive and must begin at a back-quote, though the start
// of an alternative is enough. Null, empty or unmatched text gives -1.
int addp_trace_level(const char* value) {
    if (!value || !*value)
        return -1;
    // The search starts one character in, past the first back-quote, so that hit[-1] is within the
    // table even for a hit on "false".
    const char* hit = std::strstr(kTraceLevels + 1, value);
    if (!hit || hit[-1] != '`')
        return -1;
    const char* eq = std::strchr(hit, '=');
    return eq ? eq[1] - '0' : -1;
}

// Turns a value in seconds into milliseconds: "1.5" gives 1500, "10" or the integer 10 gives
// 10000. A missing key, trailing text, a negative value or more than an hour gives -1, which
// Configure takes as "not set"; 0 is valid and means off.
int addp_get_timeout_msec(XKVList* params, const char* key) {
    int rc = 0;
    XKVPair* p = params ? XKVListGetPair(params, key, &rc) : nullptr;
    if (!p) {
        if (conn_trace_on(CONN_TRACE_API))
            conn_printf("addp key %s is not specified\n", key);
        return -1;
    }
    long long ms;
    if (const char* s = XKVListStringValue(p)) {
        char* end = nullptr;
        if (std::strchr(s, '.')) {
            double v = std::strtod(s, &end);
            if (end == s || *end) {
                CONN_ERROR("addp: incorrect timeout %s:%s\n", key, s);
                return -1;
            }
            // The bounds are tested before the cast, because converting a double too large for the
            // integer type is undefined. Either substitute value is then refused by the range
            // check below.
            ms = v < 0 ? -1 : v > 1e12 ? 1000000000000LL : static_cast<long long>(v * 1000.0);
        } else {
            long long v = std::strtoll(s, &end, 10);
            if (end == s || *end) {
                CONN_ERROR("addp: incorrect timeout %s:%s\n", key, s);
                return -1;
            }
            // Large numbers are replaced before the multiplication, which could otherwise
            // overflow; strtoll itself saturates on longer text.
            ms = v < 0 ? -1 : v > 1000000000LL ? 1000000000000LL : v * 1000;
        }
        if (ms < 0 || ms > 3600000) {
            CONN_ERROR("addp: incorrect timeout %s:%s,%d\n", key, s,
                       ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms));
            return -1;
        }
        return static_cast<int>(ms);
    }
    long long v = XKVListIntValue(p);
    ms = v * 1000;
    if (v < 0 || ms > 3600000) {
        CONN_ERROR("addp: incorrect timeout %s:%d,%d\n", key, static_cast<int>(v), static_cast<int>(ms));
        return -1;
    }
    return static_cast<int>(ms);
}

ConnADDPProtocol::~ConnADDPProtocol() {
    StopTimer();
}

// The clone gets the protocol id and timeout but not the running timer, which stays with this
// layer. When memory runs out the caller's port is left as it was.
int ConnADDPProtocol::Clone(ConnPort*& port) {
    auto* p = new (std::nothrow) ConnADDPProtocol(nullptr);
    if (!p)
        return 1001;
    p->protoid = protoid;
    p->timeout = timeout;
    port = p;
    return 0;
}

int ConnADDPProtocol::Socket() {
    return next ? next->GetPortHandle() : -1;
}

// Replaces the layer's timer, if there is one, with a one-shot timer under a fresh identity. A
// firing of the old one still under way then fails the comparison in Control. Without a parent
// nothing is armed.
void ConnADDPProtocol::StartTimer(int ms) {
    StopTimer();
    ConnLibBase* lib = parent ? &parent->lib : nullptr;
    if (!lib)
        return;
    CONN_CREATE info{};
    info.name = const_cast<char*>("$addp");
    info.cookie = reinterpret_cast<void*>(static_cast<intptr_t>(parent->conn_handle));
    // Recorded before the timer is created, so that a callback finds its identity already in
    // place.
    timerIdentity = NextTimerIdentity();
    info.arg = timerIdentity;
    lib->CreateTimer(&info, AddpTimerProc, ms, &timer);
}

void ConnADDPProtocol::StopTimer() {
    if (timer && parent)
        parent->lib.DeleteTimer(&timer);
    timer = nullptr;
    // Clearing the identity disowns a callback that has already fired and can no longer be
    // deleted.
    timerIdentity = 0;
}

// Prints one packet as a trace line. An 'I' sent with value 0x802710 on socket 5 reads
// "-AI[t/o:10000,trace]->-5", the top bit being shown as a word and masked out of the number.
void ConnADDPProtocol::Dump(char command, uint32_t value, char direction) {
    const char* name;
    char letter[2] = {command, 0};
    if (command == 'X')
        name = value ? "Xoff" : "Xon";
    else
        name = letter;
    bool timed = command == 'I' || command == 'R' || command == 'r';
    const char* suffix = "";
    if (timed && (value & 0x800000))
        suffix = ",trace";
    else if (command == 'X' && value)
        suffix = " sec";
    comlib_printf(0, "-A%s[%s%d%s]-%c-%d @%s\n", name, timed ? "t/o:" : "",
                  static_cast<int>(value & 0x7fffff), suffix, direction, Socket(), stamp.getTimeStamp('S'));
}

// Sends "p2", the command letter and the low 24 bits of the value, high byte first: 10000 (0x2710)
// goes out as 00 27 10. Bits above the 24th are lost.
int ConnADDPProtocol::SendMsg(char command, uint32_t value) {
    unsigned char packet[6] = {'p',
                               '2',
                               static_cast<unsigned char>(command),
                               static_cast<unsigned char>(value >> 16),
                               static_cast<unsigned char>(value >> 8),
                               static_cast<unsigned char>(value)};
    if (flags & kLocalTrace)
        Dump(command, value, '>');
    CBUFFER b{packet, 6};
    return ConnPort::Send(&b, 1, nullptr, nullptr);
}

void ConnADDPProtocol::InitConnection() {
    if (flags & kLocalTrace)
        comlib_printf(0, "(addp-init) client side ADDP timeout=%d\n", timeout);
    // The peer is told the timeout it should use, with bit 0x800000 asking it to trace; its
    // HandleControlPacket takes both over.
    SendMsg('I', static_cast<uint32_t>(rem_info) | ((flags & kRemoteTrace) ? 0x800000u : 0));
    ResetTimer(true);
}

// Has two uses. With reconfigure set, t switches polling on or off and the timer is started anew;
// otherwise the call notes activity. A running timer is not restarted for each packet: the time is
// stored and OnTimer works out the remainder.
void ConnADDPProtocol::ResetTimerEx(bool reconfigure, int t) {
    if (reconfigure) {
        if (t > 0)
            flags |= kPolling;
        else
            flags &= ~kPolling;
    }
    // Whatever brought the call here, a poll still waiting for its answer is considered settled.
    flags &= ~kPollOut;
    if (flags & kPolling) {
        if (timer && !reconfigure) {
            // 0 means no activity: the clock's first millisecond counts as 1.
            last_msg_time = g_clock64();
            if (last_msg_time == 0)
                last_msg_time = 1;
            return;
        }
        // Zero tells OnTimer that nothing has arrived since this timer was armed.
        last_msg_time = 0;
        StartTimer(t);
    } else if (!(flags & kSuspended)) {
        StopTimer();
    }
}

// Decides what an elapsed interval means: end of a hold-off, activity in the meantime, an
// unanswered poll, or plain silence. With a timeout of 10000 and no traffic at all, the poll goes
// out after 10 seconds and the connection is given up after 20.
int ConnADDPProtocol::OnTimer() {
    // The one-shot timer is spent once it fired.
    timer = nullptr;
    timerIdentity = 0;
    if (flags & kSuspended) {
        if (flags & kLocalTrace)
            comlib_printf(0, "(addp-timer) ADDP resumed for %d\n", Socket());
        flags &= ~(kSuspended | kPollOut);
        if (timeout <= 0)
            return 0;
        flags |= kPolling;
    } else if (last_msg_time != 0) {
        // The interval counts from the last activity: with a timeout of 10000 and a packet 4000 ms
        // after arming, the timer fires at 10000, 4000 are left and it is armed again for those.
        int64_t left = timeout - (g_clock64() - last_msg_time);
        // Must be cleared; a stale time would lead into this branch again after the poll, and the
        // unanswered poll would never be noticed.
        last_msg_time = 0;
        if (left > 0) {
            StartTimer(static_cast<int>(left));
            return 0;
        }
    } else if (flags & kPollOut) {
        comlib_printf(7041, "ADDP: closing %d - timed out (%d msec), remote socket [%d]\n", Socket(), timeout,
                      rem_info);
        // No timer is armed and no member touched after this call.
        RaiseException(1023, 0, nullptr);
        return 0;
    }
    // The number is echoed in the peer's 'p', but HandleControlPacket does not compare it; any
    // input settles the poll.
    SendMsg('P', static_cast<uint32_t>(++poll_id));
    flags |= kPollOut;
    if (timeout > 0)
        StartTimer(timeout);
    return 0;
}

int ConnADDPProtocol::HandleInput(const void* data, unsigned size, const CONN_ADDRESS* from,
                                  PORT_SCAN_ARGS* args) {
    // Ordinary data proves the peer alive as well as a poll answer does, so a busy connection is
    // not polled.
    ResetTimer(false);
    return ConnSimpleProtocol::HandleInput(data, size, from, args);
}

int ConnADDPProtocol::GetControlRequestSize(const unsigned char* h, int size) {
    // The two-byte mark identifies a keep-alive packet of fixed length; other input, or a single
    // byte, is left to the base framing.
    if (size >= 2 && h[0] == 'p' && h[1] == '2')
        return 6;
    return ConnSimpleProtocol::GetControlRequestSize(h, size);
}

int ConnADDPProtocol::HandleControlPacket(const unsigned char* packet, int size) {
    if (size < 6)
        return 1002;
    char cmd = static_cast<char>(packet[2]);
    uint32_t value =
        (static_cast<uint32_t>(packet[3]) << 16) | (static_cast<uint32_t>(packet[4]) << 8) | packet[5];
    // These two commands carry the peer's trace request in the top bit. It is applied before the
    // dump, so the packet itself is already shown, or hidden, under the new setting.
    if (cmd == 'I' || cmd == 'R') {
        if (value & 0x800000)
            flags |= kLocalTrace;
        else
            flags &= ~kLocalTrace;
    }
    if (flags & kLocalTrace)
        Dump(cmd, value, '<');
    // Stripped after the dump, which still needs the bit for its ",trace" suffix.
    if (cmd == 'I' || cmd == 'R')
        value &= 0x7fffff;
    switch (cmd) {
    case 'I':
        SendMsg('i', static_cast<uint32_t>(Socket()));
        // The peer dictates this side's timeout; 0 switches polling off in the reconfiguration
        // that follows.
        timeout = static_cast<int>(value);
        ResetTimer(true);
        return 0;
    case 'R': {
        // Read before it is overwritten, since the 'r' reply reports the timeout in force until
        // now.
        int old = timeout;
        SendMsg('r', static_cast<uint32_t>(old));
        timeout = static_cast<int>(value);
        ResetTimer(true);
        return 0;
    }
    case 'X':
        if (value > 0) {
            // A peer's hold-off is bounded as the sender's is, and computed
            // wide: the 24-bit value in milliseconds does not fit an int.
            int64_t seconds = value > kMaxHoldOffSeconds ? kMaxHoldOffSeconds : static_cast<int64_t>(value);
            StopTimer();
            // With polling off and the suspended flag set, later packets leave the hold-off timer
            // running; when it fires, OnTimer resumes and polls.
            flags &= ~kPolling;
            flags |= kSuspended;
            StartTimer(static_cast<int>(seconds * 1000));
        } else {
            // Cleared first, because ResetTimerEx does not stop a timer while the layer is
            // suspended.
            flags &= ~kSuspended;
            ResetTimer(true);
        }
        return 0;
    case 'P':
        SendMsg('p', value);
        break;
    case 'V':
        rem_version = static_cast<int>(value);
        SendMsg('v', 512);
        break;
    case 'i':
        // From here rem_info is the peer's socket for the time-out message, no longer the timeout
        // sent to the peer; Configure assigns it afresh before its 'R'.
        rem_info = static_cast<int>(value);
        break;
    default:
        break;
    }
    // Reached by the commands that did not set the timer themselves; they count as activity,
    // unknown letters included.
    ResetTimer(false);
    return 0;
}

// Asks the peer to hold off and stretches this side's own interval to the same length. The cap
// keeps the product at 3600000 or less, well within an int.
int ConnADDPProtocol::XOff(int seconds) {
    if (seconds <= 0)
        return 1014;
    if (seconds > kMaxHoldOffSeconds)
        seconds = kMaxHoldOffSeconds;
    SendMsg('X', static_cast<uint32_t>(seconds));
    ResetTimerEx(true, seconds * 1000);
    return 0;
}

int ConnADDPProtocol::XOn() {
    SendMsg('X', 0);
    ResetTimerEx(true, timeout);
    return 0;
}

int ConnADDPProtocol::Control(int cmd, void* arg, int size) {
    switch (cmd) {
    case 2002:
        // From the timer: only the layer's current timer runs the step.
        if (arg && size >= static_cast<int>(sizeof(uint32_t)) &&
            *static_cast<const uint32_t*>(arg) != timerIdentity)
            return 0;
        // A call without an argument, or with one too short, skips the comparison and runs the
        // step too.
        return OnTimer();
    case 2003:
        if (!arg || size < 4) {
            if (conn_trace_on(CONN_TRACE_INNER))
                conn_printf("_CHECK_IOCTL(int,arg,size)= %d\n", 1014);
            return 1014;
        }
        return XOff(*static_cast<int*>(arg));
    case 2004:
        return XOn();
    default:
        return ConnSimpleProtocol::Control(cmd, arg, size);
    }
}

int ConnADDPProtocol::Connect(const CONN_ADDRESS& remote, const CONN_ADDRESS* local, int fl) {
    int rc = ConnSimpleProtocol::Connect(remote, local, fl);
    // With bit 1 of fl set nothing is sent here; HandleEvent sends the 'I' when the connected
    // event arrives.
    if (rc == 0 && !(fl & 1) && protoid == 4)
        InitConnection();
    return rc;
}

int ConnADDPProtocol::Connect2(const CONN_ADDRINFO& info, int fl) {
    int rc = ConnSimpleProtocol::Connect2(info, fl);
    if (rc == 0 && !(fl & 1) && protoid == 4)
        InitConnection();
    return rc;
}

int ConnADDPProtocol::HandleEvent(int event, void* arg, unsigned size, const CONN_ADDRESS* address) {
    // The handshake goes out before the base layer passes the event on.
    if ((event == CONN_EVENT_CONNECTED || event == 103) && protoid == 4)
        InitConnection();
    return ConnSimpleProtocol::HandleEvent(event, arg, size, address);
}

void ConnADDPProtocol::PrintConfig(const char* title) {
    static const char* const traces[] = {"off", "local", "remote", "both"};
    char local[32], remote[32];
    if (timeout)
        snprintf(local, sizeof local, "%d msec", timeout);
    else
        snprintf(local, sizeof local, "OFF");
    if (rem_info)
        snprintf(remote, sizeof remote, "%d msec", rem_info);
    else
        snprintf(remote, sizeof remote, "OFF");
    comlib_printf(0, "(%s) local %s, remote %s, trace %s\n", title, local, remote, traces[flags & 3]);
}

// Takes over the "protocol" and "addp-" options. Missing parameters, a missing name or an unknown
// one change nothing and still return 0.
int ConnADDPProtocol::Configure(XKVList* params) {
    bool verbose = flags & kLocalTrace;
    if (!params) {
        if (verbose)
            comlib_printf(0, "addp_xconfig: NULL proto params\n");
        return 0;
    }
    const char* name = XKVListGetStringValue(params, "protocol", nullptr);
    if (!name) {
        if (verbose)
            comlib_printf(0, "addp_xconfig: protocol name is not specified\n");
        return 0;
    }
    if (strcasecmp(name, "default") == 0 || strcasecmp(name, "simple") == 0) {
        StopTimer();
        protoid = 0;
        return 0;
    }
    if (strcasecmp(name, "addp") != 0) {
        if (verbose)
            comlib_printf(0, "addp_xconfig: unknown protocol name %s\n", name);
        return 0;
    }
    protoid = 4;
    int t = addp_get_timeout_msec(params, "addp-timeout");
    // A missing or refused timeout keeps the current one.
    if (t >= 0)
        timeout = t;
    int r = addp_get_timeout_msec(params, "addp-remote-timeout");
    // Without a remote timeout the peer gets the local one: "addp-timeout" 10 alone gives 10000 ms
    // on both sides.
    rem_info = r >= 0 ? r : timeout;
    const char* trace = XKVListGetStringValue(params, "addp-trace", nullptr);
    comlib_printf(0, "addp-trace %s\n", trace ? trace : "(null)");
    // Saved before the flags change, so that a reconfiguration that turns tracing off is still
    // printed.
    bool wasTracing = flags & kLocalTrace;
    if (trace) {
        int level = addp_trace_level(trace);
        // An unrecognised word gives -1 and so turns tracing off, while an absent option leaves
        // both bits as they are.
        flags = (flags & ~3) | (level > 0 ? level : 0);
    }
    if (parent && parent->GetState() == PORT_STATE_CONNECTED) {
        if (wasTracing || (flags & kLocalTrace))
            PrintConfig("addp_reconfig");
        // A live connection learns the new values at once through 'R'; otherwise they wait for the
        // 'I' sent on connecting.
        SendMsg('R', static_cast<uint32_t>(rem_info) | ((flags & kRemoteTrace) ? 0x800000u : 0));
        ResetTimer(true);
    } else {
        PrintConfig("addp_xconfig");
    }
    return 0;
}
