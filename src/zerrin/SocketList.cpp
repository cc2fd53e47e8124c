// The connection list: load-sharing configuration, connection choice, counts,
// diversion, and the queue and dispatch of received messages.
#include "zerrin/SocketList.h"

#include "protocol/ProtocolLog.h"
#include "tables/PortList.h"
#include "tables/Statistics.h"
#include "zerrin/MessageDispatcher.h"
#include "zerrin/ResponseMsgsToProcess.h"
#include "zerrin/ZerrinEnv.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>

using zerrin::log;

namespace {

// Holds the connections to the servers, picks one for a request and hands queued received messages
// to their handlers. setConfig() parses the load-sharing text, opens new servers through create()
// and, at level 70, drops those the text no longer names. The choosers and counters walk the same
// vector in list order and return pointers that do not own. Received messages enter through
// addResponseMsgsToList(), and processRespMsgs() matches each one to its connection by descriptor
// and dispatches it. The queue and its spare records are guarded here by csInputBuf; the functions
// take no lock of their own for the connections.
std::vector<std::string> splitNonEmpty(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    // After a trailing comma start equals the size; find() then gives npos, so the loop ends with
    // no extra piece.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        size_t end = comma == std::string::npos ? text.size() : comma;
        // Empty pieces are dropped: "a,,b," gives a and b. Positions in the result therefore count
        // only the pieces that hold text.
        if (end > start)
            out.push_back(text.substr(start, end - start));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return out;
}

// A server port is 1 to 65535 written in digits only.
bool isValidPortText(const std::string& p) {
    if (p.empty())
        return false;
    long v = 0;
    for (char c : p) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
        // Testing after each digit keeps v small, so a long run of digits cannot overflow it:
        // 65536 is refused at its fifth digit.
        if (v > 65535)
            return false;
    }
    // Zero, also written as 00, gets through the digit test and is refused here.
    return v >= 1;
}

} // namespace

SocketList::SocketList() = default;
SocketList::~SocketList() {
    // Either descriptor may still be negative, when no wait asked for it or eventfd() failed.
    if (wakeFd >= 0)
        ::close(wakeFd);
    if (watchFd >= 0)
        ::close(watchFd);
}

// ------------------------------------------------------------------ create

TCPIPSocket* SocketList::create(const char* ivrName, SOCKET_PORT port, const char* host,
                                const char* clientSidePort) {
    // The connection must be owned by a shared_ptr from the start, because processRespMsgs() calls
    // shared_from_this() on it.
    auto conn = std::make_shared<TCPIPSocket>();
    conn->setSocketName(ivrName, port, host);
    log(flow, ksNO_PORT, 0, nullptr,
        "Ready to call sCreate on socket for: IVR name = \"%s\", port = %d, host = \"%s\"",
        ivrName ? ivrName : "", static_cast<int>(port), host ? host : "");
    // A connection that fails here never enters the list, and the caller gets null.
    if (!conn->sCreate()) {
        log(flow, ksNO_PORT, 0, nullptr,
            "Could not add socket to list of sockets, IVR name = \"%s\", port = %d, host = \"%s\"",
            ivrName ? ivrName : "", static_cast<int>(port), host ? host : "");
        return nullptr;
    }
    log(flow, ksNO_PORT, 0, nullptr,
        "Returned ok from call to sCreate on socket for: IVR name = \"%s\", port = %d, host = \"%s\"",
        ivrName ? ivrName : "", static_cast<int>(port), host ? host : "");
    if (clientSidePort && *clientSidePort)
        conn->setClientSidePort(clientSidePort);
    // Every connection, a load-sharing one added later included, takes the
    // TLS settings in force.
    conn->setTLS(zerrin::tlsText().c_str());
    conn->setCert(zerrin::certText().c_str());
    conn->setCertKey(zerrin::certKeyText().c_str());
    conn->setTrustedCA(zerrin::trustedCAText().c_str());
    // From here on the choosers can return the connection, so it joins the list only after its
    // settings are in place.
    sockets.push_back(conn);
    log(flow, ksNO_PORT, 0, nullptr, "Returning: added socket: %s to mTSktList", conn->getSocketName());
    // The list keeps the ownership; the returned pointer is good only while the connection stays
    // listed or somebody holds a shared copy.
    return conn.get();
}

// -------------------------------------------------------- load-sharing list

std::vector<LoadSharingEntry> SocketList::parseLoadSharing(const std::string& text,
                                                           const std::string* clientPorts) {
    std::vector<LoadSharingEntry> entries;
    std::vector<std::string> ports;
    if (clientPorts)
        ports = splitNonEmpty(*clientPorts);
    size_t position = 0;
    for (const std::string& piece : splitNonEmpty(text)) {
        LoadSharingEntry e;
        e.text = piece;
        // The last ':' that is not the first character splits host and port,
        // so a host may itself hold colons.
        size_t colon = piece.rfind(':');
        // For example "a:b:5000" gives host a:b and port 5000, while ":5000" stays whole as the
        // host, has no port and is invalid.
        if (colon != std::string::npos && colon > 0) {
            e.hasPort = true;
            e.host = piece.substr(0, colon);
            e.port = piece.substr(colon + 1);
        } else {
            e.host = piece;
        }
        e.valid = e.hasPort && isValidPortText(e.port);
        if (position < ports.size())
            e.clientPort = ports[position];
        // The position advances for invalid entries too, so a bad server in the middle does not
        // shift the client ports of those after it.
        ++position;
        entries.push_back(std::move(e));
    }
    return entries;
}

// Decides what an unusable list means. With connections open the program carries on and true comes
// back. With none open, a later configuration is merely refused with false, while the first one
// ends the process.
bool SocketList::handleError() {
    if (!sockets.empty())
        return true;
    if (!isFirstTimeConfiguringSocketList) {
        log(severe, ksNO_PORT, 0, nullptr,
            "There were no Zerrins configured to connect to, rejecting this list");
        return false;
    }
    if (zerrin::logToVantrel())
        zerrin::logNumbered(trace, 20140);
    else
        log(severe, ksNO_PORT, 0, nullptr, "There were no Zerrins configured to connect to, exiting......");
    // This call must not return, since this path has no value to give back.
    zerrin::fatalStop("No Zerrins configured to connect to, exiting....\n");
}

bool SocketList::setConfig() {
    const char* caller = "SocketList::setConfig()";
    try {
        const int level = zerrin::connectionLevel();
        const bool ha = zerrin::hotStandby();
        const std::string text = zerrin::loadSharingZerrins();
        // An empty list is accepted quietly at level 65. At other levels handleError() looks at
        // whether connections are open and may end the process.
        if (text.empty()) {
            if (level != 65)
                handleError();
            return false;
        }
        log(flow, ksNO_PORT, 0, nullptr, "Found this list of load sharing Zerrins to configure, %s.",
            text.c_str());

        std::string clientText;
        // The client-side ports are asked for only at level 70; at other levels clientText stays
        // empty and the entries get no client port.
        const bool useClientPorts = level == 70 && zerrin::clientSidePorts(clientText) && !clientText.empty();
        std::vector<LoadSharingEntry> entries =
            parseLoadSharing(text, useClientPorts ? &clientText : nullptr);
        for (const auto& e : entries)
            log(flow, ksNO_PORT, 0, nullptr, "Found this load sharing Zerrin to configure, %s.",
                e.text.c_str());

        if (ha) {
            // This first count takes malformed entries as well; the valid ones are counted again
            // further down. At level 70 the text is the whole set of servers, so open connections
            // are not added.
            const size_t counted = level == 70 ? entries.size() : entries.size() + sockets.size();
            if (counted != 2) {
                log(flow, ksNO_PORT, 0, nullptr,
                    "This load sharing list has %d load sharing Zerrin pairs and is in HA mode = %s which "
                    "only allows "
                    "2 pairs",
                    static_cast<int>(counted), zerrin::hotStandbyText().c_str());
                return false;
            }
        }

        if (useClientPorts) {
            const size_t nPorts = splitNonEmpty(clientText).size();
            for (const std::string& p : splitNonEmpty(clientText))
                log(debug, ksNO_PORT, 0, caller, "Found this load sharing client side port to configure, %s.",
                    p.c_str());
            // Ports pair with servers by position, so the counts must agree: with three servers
            // and two ports the third server would have none. Malformed server entries count here
            // too.
            if (nPorts != entries.size()) {
                log(severe, ksNO_PORT, 0, nullptr,
                    "This load sharing list has %d load sharing Zerrin pairs and %d Client Side Port pairs, "
                    "it is "
                    "invalid",
                    static_cast<int>(entries.size()), static_cast<int>(nPorts));
                // Only the first configuration may end the process; a bad list
                // given while running is refused and the previous one stays.
                if (isFirstTimeConfiguringSocketList) {
                    char line[200];
                    std::snprintf(
                        line, sizeof line,
                        "This load sharing list has %d load sharing Zerrin pairs and %d Client Side Port "
                        "pairs, it is invalid, exiting ...",
                        static_cast<int>(entries.size()), static_cast<int>(nPorts));
                    zerrin::fatalStop(line);
                }
                return false;
            }
        }

        // This pass only counts and logs. No connection is opened or closed until the checks are
        // over, so a refused list leaves the open ones as they were.
        int nValid = 0;
        for (const auto& e : entries) {
            log(debug, ksNO_PORT, 0, caller, "Validating this load sharing Zerrin, %s.", e.text.c_str());
            log(debug, ksNO_PORT, 0, caller, "host = %s.", e.host.c_str());
            log(debug, ksNO_PORT, 0, caller, "port = %s.", e.hasPort ? e.port.c_str() : "NULL");
            // Validity was judged by parseLoadSharing() from the text alone; no host is contacted
            // at this point.
            if (!e.valid) {
                log(severe, ksNO_PORT, 0, nullptr,
                    "The Zerrin host or port for this load sharing option was invalid or unreacheable, "
                    "pHost=%s, "
                    "pPort=%s. Will not include this Zerrin in the list of load sharing Zerrins",
                    e.host.empty() ? "NULL" : e.host.c_str(), e.hasPort ? e.port.c_str() : "NULL");
            } else {
                ++nValid;
                log(flow, ksNO_PORT, 0, nullptr,
                    "The Zerrin host or port for this load sharing option was valid and reacheable, "
                    "pHost=%s, "
                    "pPort=%s.",
                    e.host.c_str(), e.port.c_str());
            }
        }
        // As in the count above, outside configuration-server mode the
        // connection already open is one of the pair.
        const int haCount = nValid + (level == 70 ? 0 : static_cast<int>(sockets.size()));
        if (ha && haCount != 2) {
            log(severe, ksNO_PORT, 0, nullptr,
                "In HA mode, there must be 2 and only 2 zerrins configured.  Since there are %d, rejecting "
                "this list",
                haCount);
            return false;
        }
        // One valid entry is enough outside hot standby; the bad ones are just passed over below.
        if (nValid == 0) {
            log(severe, ksNO_PORT, 0, nullptr,
                "None of the load sharing Zerrins in this list is valid, rejecting this list");
            handleError();
            return false;
        }

        const std::string ivr = zerrin::ivrName();
        for (const auto& e : entries) {
            if (!e.valid)
                continue;
            log(debug, ksNO_PORT, 0, caller,
                "Check the existing list of configured load sharing Zerrins for this Zerrin host=%s and "
                "port=%s.",
                e.host.c_str(), e.port.c_str());
            // An open connection is left undisturbed. As create() appends while this loop runs, a
            // server named twice is opened once, provided its first attempt succeeded.
            if (isSocketInList(e.port.c_str(), e.host.c_str())) {
                log(debug, ksNO_PORT, 0, caller,
                    "Socket not added to list of available sockets, already in list, port = %s, host = %s",
                    e.port.c_str(), e.host.c_str());
                continue;
            }
            log(debug, ksNO_PORT, 0, caller,
                "Adding this socket to list of available sockets, port = %s, host = %s", e.port.c_str(),
                e.host.c_str());
            // atoi() is enough because the port has passed isValidPortText(). A server that cannot
            // be opened is left out, and the loop goes on to the next entry.
            create(ivr.c_str(), static_cast<SOCKET_PORT>(std::atoi(e.port.c_str())), e.host.c_str(),
                   e.clientPort.empty() ? nullptr : e.clientPort.c_str());
        }

        // At level 70 the text names the full set, so what it omits must go. This comes after the
        // additions, so new connections are open before old ones close. The first configuration
        // removes nothing.
        if (level == 70 && !isFirstTimeConfiguringSocketList)
            removeSocketsFromList(entries);
        // Reached only by an accepted list. After a refused one the next attempt still counts as
        // the first, and may still end the process.
        isFirstTimeConfiguringSocketList = false;
        return true;
    } catch (...) {
        // Connections added before the exception stay in the list; nothing is rolled back.
        log(severe, ksNO_PORT, 0, nullptr, "Exception occurred while setting configuration for sockets");
        return false;
    }
}

// Closes and drops the connections that no valid entry names by both host and port. A server whose
// entry has become malformed is therefore removed as well.
bool SocketList::removeSocketsFromList(const std::vector<LoadSharingEntry>& entries) {
    const char* caller = "SocketList::removeSocketsFromList()";
    for (const auto& c : sockets)
        log(debug, ksNO_PORT, 0, caller, "Pre-Checking existing socket, port = %d, host = %s",
            static_cast<int>(c->getPort()), c->getHost());
    // The loop header has no increment because erase() already returns the next element; only a
    // kept connection steps forward by itself.
    for (auto it = sockets.begin(); it != sockets.end();) {
        TCPIPSocket* c = it->get();
        log(debug, ksNO_PORT, 0, caller, "Checking existing socket, port = %d, host = %s",
            static_cast<int>(c->getPort()), c->getHost());
        bool keep = false;
        for (const auto& e : entries) {
            // Ports compare as numbers, so "05000" matches 5000, but hosts compare as text:
            // another spelling of the same host counts as a different server.
            if (e.valid && e.host == c->getHost() &&
                static_cast<ksPORT>(std::atoi(e.port.c_str())) == c->getPort()) {
                keep = true;
                log(debug, ksNO_PORT, 0, caller,
                    "This socket was found in the new configuration list and should remain in the list of "
                    "available "
                    "sockets, port = %s, host = %s",
                    e.port.c_str(), e.host.c_str());
            }
        }
        if (keep) {
            ++it;
            continue;
        }
        log(debug, ksNO_PORT, 0, caller,
            "This socket is not in the new configuration list and will be deleted from the list of available "
            "sockets, port = %d, host = %s",
            static_cast<int>(c->getPort()), c->getHost());
        // Closed before it leaves the list, so no descriptor is left behind; a
        // thread still holding it keeps the object until it lets go.
        c->sClose();
        it = sockets.erase(it);
    }
    for (const auto& c : sockets)
        log(debug, ksNO_PORT, 0, caller, "Post-Checking existing socket, port = %d, host = %s",
            static_cast<int>(c->getPort()), c->getHost());
    return true;
}

// Returns the first connection with this port and exactly this host text, or end(). Adding to or
// erasing from the list invalidates the iterator, so use it at once.
std::vector<std::shared_ptr<TCPIPSocket>>::iterator SocketList::find(int port, const std::string& host) {
    const char* caller = "SocketList::isSocketInList()";
    for (auto it = sockets.begin(); it != sockets.end(); ++it) {
        TCPIPSocket* c = it->get();
        if (static_cast<int>(c->getPort()) != port)
            log(debug, ksNO_PORT, 0, caller, "existing port = %d does not match new port = %d",
                static_cast<int>(c->getPort()), port);
        else if (host != c->getHost())
            log(debug, ksNO_PORT, 0, caller, "existing host = %s does not match new host = %s", c->getHost(),
                host.c_str());
        else
            return it;
    }
    return sockets.end();
}

bool SocketList::isSocketInList(const char* port, const char* host) {
    // A null or non-numeric port is searched for as 0 and a null host as the empty text.
    auto it = find(port ? std::atoi(port) : 0, host ? host : "");
    if (it == sockets.end()) {
        log(debug, ksNO_PORT, 0, "SocketList::isSocketInList()",
            "New socket is not in the existing list of sockets");
        return false;
    }
    log(debug, ksNO_PORT, 0, "SocketList::isSocketInList()",
        "socket is in the existing list of sockets, port = %s", port ? port : "");
    return true;
}

// Closes the connection and drops the list's share of it; an unknown server is only logged. Plain
// pointers handed out earlier do not keep the object alive past the erase.
void SocketList::removeSocket(const char* port, const char* host) {
    auto it = find(port ? std::atoi(port) : 0, host ? host : "");
    if (it == sockets.end()) {
        log(debug, ksNO_PORT, 0, "SocketList::removeSocket()",
            "socket is not in the existing list of sockets");
        return;
    }
    log(debug, ksNO_PORT, 0, "SocketList::removeSocket()",
        "socket is in the existing list of sockets and is being closed and removed");
    (*it)->sClose();
    sockets.erase(it);
}

// ---------------------------------------------------------------- choosers

TCPIPSocket* SocketList::getSocketForNewCall(ksPORT port) {
    const char* caller = "SocketList::getSocketForNewCall()";
    // Hot standby does no sharing: the first logged-in connection takes the call, whether its
    // calls are diverted or not.
    if (zerrin::hotStandby())
        return getAnyLoggedInSocket();
    // The port number spreads the calls. With three eligible connections, port 7 gives num 1, so
    // the first eligible one is passed over and the second returned. A port keeps its connection
    // only while the eligible set stays the same.
    const int n = getNumAvailableNonDivertedSkts();
    if (n == 0)
        return nullptr;
    ksPORT num = port % static_cast<ksPORT>(n);
    int position = 0;
    for (const auto& sp : sockets) {
        TCPIPSocket* c = sp.get();
        log(debug, port, 0, caller,
            "Socket %s in postion %d in the socket list is being condsidered - num = %d ", c->getSocketName(),
            position, static_cast<int>(num));
        // These two tests must stay the same as those in getNumAvailableNonDivertedSkts(); if they
        // were stricter here, the walk could run out before num reaches 0.
        if (c->getState() != LOGGEDIN) {
            log(debug, port, 0, caller,
                "Socket %s in postion %d in the socket list is not logged in, it will not be counted",
                c->getSocketName(), position);
        } else if (c->isCallsDiverted()) {
            log(debug, port, 0, caller,
                "Socket %s in postion %d in the socket list has it's calls diverted, it will not be counted",
                c->getSocketName(), position);
        } else if (num == 0) {
            log(debug, port, 0, caller,
                "Returning socket %s which is not quiesced, is not diverted, and is logged in",
                c->getSocketName());
            return c;
        } else {
            --num;
        }
        // The position serves the trace only and counts ineligible connections too, unlike num.
        ++position;
    }
    return nullptr;
}

TCPIPSocket* SocketList::getSocketForAgent(ksPORT port) {
    const char* caller = "SocketList::getSocketForAgent()";
    if (zerrin::hotStandby())
        return getAnyLoggedInSocket();
    // The same walk as for a new call, except that diverted connections count. With A diverted and
    // B not, port 2 gives A here (2 % 2 is 0), but B for a new call (2 % 1 is 0, A skipped).
    const int n = getNumAvailableSkts();
    if (n == 0)
        return nullptr;
    ksPORT num = port % static_cast<ksPORT>(n);
    int position = 0;
    for (const auto& sp : sockets) {
        TCPIPSocket* c = sp.get();
        c->display();
        if (c->getState() != LOGGEDIN) {
            log(debug, port, 0, caller,
                "Socket %s in postion %d in the socket list is not logged in, it will not be counted",
                c->getSocketName(), position);
        } else if (num == 0) {
            log(debug, port, 0, caller,
                "Returning socket %s which is not quiesced, is not diverted, and is logged in",
                c->getSocketName());
            return c;
        } else {
            --num;
        }
        ++position;
    }
    return nullptr;
}

TCPIPSocket* SocketList::getSocketForExistingCall(ksPORT port) {
    const char* caller = "SocketList::getSocketForExistingCall()";
    if (zerrin::hotStandby())
        return getAnyLoggedInSocket();
    // An existing call belongs to the server recorded on its port, so no sharing is done and no
    // other server is offered in its place.
    Port* record = portList.getPort(port);
    if (!record)
        return nullptr;
    // These values name the server by port and host; a record without a host is compared as the
    // empty text.
    const ksPORT zrPort = record->getZRPort();
    const char* zrHost = record->getZRHost();
    const char* host = zrHost ? zrHost : "";
    for (const auto& sp : sockets) {
        TCPIPSocket* c = sp.get();
        if (c->getPort() == zrPort && std::strcmp(host, c->getHost()) == 0) {
            if (c->getState() == LOGGEDIN) {
                // Asking first spares the log call and its arguments on each request when debug
                // tracing is off.
                if (zerrin::logs(debug))
                    log(debug, port, 0, caller, "Returning socket %s for existing call", c->getSocketName());
                return c;
            }
            log(debug, port, 0, caller, "Cannot return socket %s for existing call, it's quiesced.",
                c->getSocketName());
            // The call's own server is listed but not logged in, so the search ends here with
            // null.
            return nullptr;
        }
    }
    return nullptr;
}

TCPIPSocket* SocketList::getSocketForThisPortHost(ksPORT serverPort, const char* host, bool bEvenIfQuiesced) {
    try {
        // In hot standby the port and host asked for are not looked at; whichever connection is
        // logged in answers for the pair.
        if (zerrin::hotStandby())
            return getAnyLoggedInSocket();
        const std::string h = host ? host : "";
        for (const auto& sp : sockets) {
            TCPIPSocket* c = sp.get();
            // The first match decides. If it is not logged in, the caller gets null unless
            // bEvenIfQuiesced is set, and later connections are not tried.
            if (c->getPort() == serverPort && h == c->getHost())
                return (c->getState() == LOGGEDIN || bEvenIfQuiesced) ? c : nullptr;
        }
        return nullptr;
    } catch (...) {
        log(severe, ksNO_PORT, ksNO_PORT, nullptr,
            "Exception occurred while getting a socket for this port and host");
        return nullptr;
    }
}

// Gives null when no listed connection has this descriptor; processRespMsgs() then logs the
// message and drops it.
TCPIPSocket* SocketList::getSocketForFd(int fd) {
    for (const auto& sp : sockets)
        if (sp->getFd() == fd)
            return sp.get();
    return nullptr;
}

TCPIPSocket* SocketList::getSocket(int index) {
    // Out-of-range indexes give null, so a caller counting through the list copes with it
    // shrinking between two steps.
    if (index < 0 || index >= size())
        return nullptr;
    return sockets[static_cast<size_t>(index)].get();
}

// Gives the caller a share in the connection, so it outlives its removal from the list. Use this
// rather than getSocket() when the list may change while the connection is in use.
std::shared_ptr<TCPIPSocket> SocketList::getSocketShared(int index) {
    if (index < 0 || index >= size())
        return nullptr;
    return sockets[static_cast<size_t>(index)];
}

// List order decides when several are logged in; neither the primary mark nor diversion is looked
// at.
TCPIPSocket* SocketList::getAnyLoggedInSocket() {
    for (const auto& sp : sockets)
        if (sp->getState() == LOGGEDIN) {
            log(debug, ksNO_PORT, 0, "SocketList::getAnyLoggedInSocket()",
                "Returning socket %s for existing call.", sp->getSocketName());
            return sp.get();
        }
    return nullptr;
}

// Goes by the primary mark alone: the connection returned may not be logged in, so a caller that
// wants to send must look at its state.
TCPIPSocket* SocketList::getPrimaryHASocket() {
    for (const auto& sp : sockets)
        if (sp->isPrimary()) {
            log(debug, ksNO_PORT, 0, "SocketList::getPrimaryHASocket()",
                "Returning socket %s which is Primary", sp->getSocketName());
            return sp.get();
        }
    return nullptr;
}

// Returns the first connection not marked primary, logged in or not. While none carries the mark,
// that is simply the first in the list.
TCPIPSocket* SocketList::getBackupHASocket() {
    for (const auto& sp : sockets)
        if (!sp->isPrimary()) {
            log(debug, ksNO_PORT, 0, "SocketList::getBackupHASocket()", "Returning socket %s which is Backup",
                sp->getSocketName());
            return sp.get();
        }
    return nullptr;
}

// Finds the other half of a standby pair: a logged-in connection whose name differs from that of
// conn. Null means conn was null or its partner is not logged in.
TCPIPSocket* SocketList::getSocketForHA(const TCPIPSocket* conn) {
    if (!conn)
        return nullptr;
    // Whole names compare, so hosts srv1 and srv10 are told apart.
    const std::string name = conn->getSocketName();
    for (const auto& sp : sockets)
        if (sp->getState() == LOGGEDIN && name != sp->getSocketName()) {
            log(debug, ksNO_PORT, 0, "SocketList::getSocketForHA()", "Returning socket %s for existing call.",
                sp->getSocketName());
            return sp.get();
        }
    return nullptr;
}

// ------------------------------------------------------------------ counts

int SocketList::getNumAvailableSkts() {
    int n = 0;
    // Asked at every request: the trace is looked at once.
    const bool tracing = !sockets.empty() && zerrin::logs(detail);
    if (tracing)
        log(detail, ksNO_PORT, 0, "SocketList::getNumAvailableSkts()", "socket list size = %d", size());
    for (const auto& sp : sockets)
        if (sp->getState() == LOGGEDIN)
            ++n;
    if (tracing)
        log(detail, ksNO_PORT, 0, "SocketList::getNumAvailableSkts()", "returning # available sockets = %d",
            n);
    // Both counters write this field, so it holds the result of whichever ran last, with or
    // without the diverted connections.
    iNumAvailableSkts = n;
    return n;
}

int SocketList::getNumAvailableNonDivertedSkts() {
    int n = 0;
    for (const auto& sp : sockets)
        if (sp->getState() == LOGGEDIN && !sp->isCallsDiverted())
            ++n;
    iNumAvailableSkts = n;
    return n;
}

bool SocketList::isAnyNonDivertedSocketAvailable() {
    // The queue is drained before counting because a handler can change the answer; a login
    // response, for one, may remove its connection. Handlers thus run inside this query.
    processRespMsgs();
    return getNumAvailableNonDivertedSkts() != 0;
}

// Outside hot standby this diverts the server that has the port's call: getSocketForNewCall() then
// passes it over, while getSocketForExistingCall() goes on serving its calls. Without a logged-in
// connection for the port nothing happens.
void SocketList::setZerrinInShutDown(ksPORT port) {
    if (TCPIPSocket* c = getSocketForExistingCall(port))
        c->setDivertAllCalls(true);
}

void SocketList::setSecurity() {
    // The texts are read once before the loop, so the connections all get the same set.
    const std::string tls = zerrin::tlsText(), cert = zerrin::certText(), key = zerrin::certKeyText(),
                      ca = zerrin::trustedCAText();
    for (const auto& sp : sockets) {
        sp->setTLS(tls.c_str());
        sp->setCert(cert.c_str());
        sp->setCertKey(key.c_str());
        sp->setTrustedCA(ca.c_str());
        // The change is flagged last, when all four new settings are in place on the connection.
        sp->setTLSChangeRequired();
    }
}

void SocketList::display() {
    if (sockets.empty()) {
        log(severe, ksNO_PORT, 0, nullptr, "There are no sockets available for use");
        return;
    }
    std::string text = "List of sockets available for use:";
    for (const auto& sp : sockets) {
        char line[1100];
        // Two names cut at 400 characters plus the fixed text and the port stay below 1100, so a
        // long name cannot push the port or host off the line.
        std::snprintf(line, sizeof line, "\n\tsocket name = %.400s, port = %d, host = %.400s",
                      sp->getSocketName(), static_cast<int>(sp->getPort()), sp->getHost());
        text += line;
    }
    // The text goes through "%s" so that a percent sign in a name is not read as a format.
    log(flow, ksNO_PORT, 0, nullptr, "%s", text.c_str());
}

// ------------------------------------------------------------------ output

void SocketList::flushOutput() {
    // A flush that waits for a slow peer releases csThread: each connection
    // is held for its own step and the size is read again every time.
    for (size_t i = 0; i < sockets.size(); ++i)
        if (sockets[i]->hasOutput()) {
            // The shared copy keeps the connection alive if it is removed during the wait, and an
            // index, unlike an iterator, survives the vector changing underneath.
            std::shared_ptr<TCPIPSocket> keep = sockets[i];
            keep->flushOutput();
        }
}

bool SocketList::isFramePending(ksRQ rq) const {
    for (const auto& s : sockets)
        if (s->isPending(rq))
            return true;
    return false;
}

namespace {

// The wakes of the socket waits: an eventfd each, made on first use, written
// to end a wait and read back by the waiter.
int openWake() {
    // Non-blocking, so draining a wake that was never signalled returns at once instead of
    // stalling the waiter.
    return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

bool signalWake(int fd) {
    const uint64_t one = 1;
    // An eventfd takes exactly eight bytes and adds them to its counter. False also covers a
    // descriptor that was never opened, where there is no waiter to wake.
    return fd >= 0 && ::write(fd, &one, sizeof one) == sizeof one;
}

void drainWake(int fd) {
    uint64_t count = 0;
    // One read takes the whole count and resets it to zero, so several wakes need a single drain.
    // A failed read just means nothing was waiting.
    [[maybe_unused]] ssize_t n = ::read(fd, &count, sizeof count);
}

} // namespace

int SocketList::outputWakeFd() {
    // A failed open leaves the value negative, so the next request tries again.
    if (wakeFd < 0)
        wakeFd = openWake();
    return wakeFd;
}

void SocketList::readerAwake(bool woken) {
    // With the flag down noteOutputPending() writes no wake, as a reader that is already up needs
    // none.
    bReaderLongWait = false;
    if (woken)
        drainWake(wakeFd);
}

void SocketList::noteOutputPending() {
    if (!bReaderLongWait)
        return;
    // Lowering the flag lets only the first output of a long wait write to the eventfd; later
    // output costs no system call until the flag is raised again.
    bReaderLongWait = false;
    wakeReader();
}

void SocketList::wakeReader() {
    signalWake(wakeFd);
}

int SocketList::watcherWakeFd() {
    if (watchFd < 0)
        watchFd = openWake();
    return watchFd;
}

void SocketList::wakeWatcher() {
    // The flag takes the result of the write, so a wake that failed is tried again next time.
    // After a success further calls write nothing until watcherAwake() has drained it.
    if (!bWatcherWoken)
        bWatcherWoken = signalWake(watchFd);
}

void SocketList::watcherAwake() {
    // With no wake written there is nothing to read, which saves a system call on each ordinary
    // return from the wait.
    if (!bWatcherWoken)
        return;
    drainWake(watchFd);
    bWatcherWoken = false;
}

bool SocketList::hasOutput() const {
    for (const auto& sp : sockets)
        if (sp->hasOutput())
            return true;
    return false;
}

// ------------------------------------------------------- queue and dispatch

void SocketList::addResponseMsgToList(int fd, const char* pXmlMsg, int iLenMsg) {
    ResponseBatch one;
    // The record copies the bytes, so the caller may reuse its buffer as soon as this returns.
    one.push_back(std::make_unique<ResponseMsgsToProcess>(fd, pXmlMsg, iLenMsg));
    addResponseMsgsToList(one);
}

void SocketList::addResponseMsgsToList(ResponseBatch& batch, ResponseBatch* spares) {
    if (batch.empty())
        return;
    {
        std::lock_guard<std::mutex> guard(csInputBuf);
        for (auto& record : batch)
            respMsgs.push_back(std::move(record));
        // At most as many spares go back as records came in. The batch still has its full size
        // here, because moving its records out leaves null pointers behind.
        for (size_t n = batch.size(); spares && n > 0 && !spareMsgs.empty(); --n) {
            // The capacity is subtracted while the record is still in place; after the move there
            // is no record to ask.
            spareBytes -= spareMsgs.back()->capacity();
            spares->push_back(std::move(spareMsgs.back()));
            spareMsgs.pop_back();
        }
    }
    // The batch holds only null pointers by now, and clearing it makes it ready to be filled
    // again.
    batch.clear();
    // Notified after csInputBuf is released, so a woken waiter does not run straight into a held
    // lock.
    cvInput.notify_all();
}

// Keeps a used record for a later batch; the caller must hold csInputBuf. Records above
// kSpareRecordBytes, or that would take the total above kSpareBytes, stay with the caller, who
// frees them. A null record is accepted and ignored.
void SocketList::keepSpare(std::unique_ptr<ResponseMsgsToProcess>& record) {
    if (!record || record->capacity() > kSpareRecordBytes || spareBytes + record->capacity() > kSpareBytes)
        return;
    spareBytes += record->capacity();
    spareMsgs.push_back(std::move(record));
}

// Waits up to ms for the queue to hold something. threadLock must be held on entry and is held
// again on return, but other threads may have changed the connection list in between, so look
// connections up afresh afterwards.
bool SocketList::waitForMessage(ThreadLock& threadLock, int ms) {
    std::unique_lock<std::mutex> in(csInputBuf);
    if (!respMsgs.empty())
        return true;
    // csThread is released while csInputBuf is held, and taken again only
    // after csInputBuf is released: the lock order stays csThread, csInputBuf.
    threadLock.unlock();
    // The condition guards against spurious wake-ups, and a negative ms counts as 0, which merely
    // tests the queue.
    cvInput.wait_for(in, std::chrono::milliseconds(ms > 0 ? ms : 0), [this] { return !respMsgs.empty(); });
    // Read while csInputBuf is still held. Another thread may empty the queue before csThread is
    // regained, so true is no promise that a message is left.
    const bool any = !respMsgs.empty();
    in.unlock();
    threadLock.lock();
    return any;
}

int SocketList::processRespMsgs() {
    int count = 0;
    // One call does a bounded share of the queue: a server that sends without
    // pause (a flood of keep-alives) keeps the main-loop thread queueing as
    // fast as this drains, and the caller's own deadline (a connection open,
    // a reply wait, a watch) is looked at between its calls. What is left
    // waits for the next drain.
    // The clock is read at the first message and then every kDrainClockEvery
    // messages: read at each (for the slice and for the connection's
    // activity), it took about 4 % of a driver thread's processor time, and a
    // drain that finds nothing reads it not at all.
    int64_t now = 0;
    int64_t until = 0;
    std::unique_ptr<ResponseMsgsToProcess> record;
    for (;;) {
        // Only the queue's own step is made under csInputBuf, so the
        // main-loop thread queueing meanwhile seldom finds it held; the
        // record dispatched last goes back as a spare in the same hold (one
        // not kept is freed after it).
        std::unique_ptr<ResponseMsgsToProcess> spent = std::move(record);
        // Between two readings now stays as it was, so a drain can run past its slice by the
        // messages handled since the last reading.
        if (count > 0 && count % kDrainClockEvery == 0)
            now = zerrin::nowMs();
        {
            std::lock_guard<std::mutex> guard(csInputBuf);
            keepSpare(spent);
            // The count test lets the first message through: until is still 0 then, and 0 >= 0
            // would end every drain before it began.
            if (respMsgs.empty() || (count > 0 && now >= until))
                break;
            record = std::move(respMsgs.front());
            respMsgs.pop_front();
        }
        if (count == 0) {
            now = zerrin::nowMs();
            until = now + kDrainSliceMs;
        }
        ++count;
        stats.setReceivedMessages();
        std::shared_ptr<TCPIPSocket> conn;
        // The shared copy keeps the connection alive through its handler, even when that handler
        // removes it from the list.
        if (TCPIPSocket* c = getSocketForFd(record->getFd()))
            conn = c->shared_from_this();
        if (conn) {
            conn->setActivity(now);
            // The handlers take the message from the connection, so these setters must run before
            // sktProcess(). The record itself lasts through the handler, as it is given up only at
            // the top of the next pass.
            conn->setXmlMsgLen(record->getLen());
            conn->setXmlMsg(record->getXmlMsg(), record->getLen());
            conn->setYorHeader(reinterpret_cast<const unsigned char*>(record->getXmlMsg()), record->getLen());
        } else
            log(severe, ksNO_PORT, ksNO_PORT, nullptr,
                "Could not find a socket for a response msg that needs to be processed <%s>",
                quoteFrame(record->getXmlMsg(),
                           static_cast<size_t>(record->getLen() > 0 ? record->getLen() : 0))
                    .c_str());
        // The main-loop thread may keep queueing while a handler runs.
        if (conn)
            sktProcess(conn.get());
    }
    // Messages without a matching connection are counted too, so this is the number taken from the
    // queue, not the number dispatched.
    return count;
}

void SocketList::sktProcess(TCPIPSocket* conn) {
    if (!conn)
        return;
    // Six bytes is a frame header with no body, so there is no message type to dispatch on. The
    // length is the one set by setXmlMsgLen() just before.
    if (conn->getLenXmlMsg() == 6) {
        conn->processHeaderOnlyMessages();
        return;
    }
    // The result, which tells of a removed connection, is not needed: processRespMsgs() holds its
    // own share and does not use the connection after this call.
    MessageDispatcher::dispatch(conn, false);
}
