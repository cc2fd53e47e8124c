// Log lines of the message classes.
#include "protocol/ProtocolLog.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "settings/Configuration.h"
#include "settings/Locks.h"
#include "settings/Logger.h"
#include "settings/Utilities.h"

namespace {

// Password="..." / Password='...' (an escaped quote inside is an entity, so the
// first bare quote ends the value) and <Password>...</Password>.
void maskPasswords(std::string& out) {
    static const char kMask[] = "********";
    for (size_t at = out.find("Password"); at != std::string::npos; at = out.find("Password", at + 1)) {
        size_t p = at + 8;
        while (p < out.size() && (out[p] == ' ' || out[p] == '\t'))
            ++p;
        if (p < out.size() && out[p] == '=') {
            ++p;
            while (p < out.size() && (out[p] == ' ' || out[p] == '\t'))
                ++p;
            if (p < out.size() && (out[p] == '"' || out[p] == '\'')) {
                size_t end = out.find(out[p], p + 1);
                if (end == std::string::npos)
                    end = out.size();
                out.replace(p + 1, end - (p + 1), kMask);
            }
        } else if (p < out.size() && out[p] == '>' && at > 0 && out[at - 1] == '<') {
            size_t end = out.find('<', p + 1);
            if (end == std::string::npos)
                end = out.size();
            out.replace(p + 1, end - (p + 1), kMask);
        }
    }
}

// The text that stands for hidden user data, made again only when the
// setting it quotes reads otherwise (a copy for each thread that logs).
const std::string& hiddenUserData() {
    thread_local std::string setting;
    thread_local std::string hidden;
    thread_local bool made = false;
    const char* now = cfg.getLogPrintUData();
    if (!now)
        now = "";
    if (!made || setting != now) {
        hidden = Utilities::uDataNotLogged();
        setting.assign(now);
        made = true;
    }
    return hidden;
}

// The content of every <UDataEx ...>...</UDataEx>; a frame cut inside one
// loses the rest of its text.
void maskUserData(std::string& out) {
    size_t at = out.find("<UDataEx");
    if (at == std::string::npos)
        return;
    const std::string& hidden = hiddenUserData();
    for (; at != std::string::npos; at = out.find("<UDataEx", at + 1)) {
        size_t open = out.find('>', at);
        if (open == std::string::npos) {
            out.replace(at, std::string::npos, "<UDataEx " + hidden);
            return;
        }
        if (out[open - 1] == '/')
            continue;
        size_t close = out.find("</UDataEx", open);
        out.replace(open + 1, close == std::string::npos ? std::string::npos : close - open - 1, hidden);
    }
}

} // namespace

std::string quoteFrame(const char* xml, size_t length) {
    std::string out(xml ? xml : "", xml ? length : 0);
    maskPasswords(out);
    if (!Utilities::isUDataLogged())
        maskUserData(out);
    if (out.size() > kFrameQuoteMax)
        out.resize(kFrameQuoteMax);
    return out;
}

void protoLog(LogSeverity severity, ksPORT port, const char* caller, const char* fmt, ...) {
    // The settings behind the write test change only under csThread, which
    // every caller holds, so the test needs no csLogger; nor does formatting
    // the caller's own data, so csLogger is held only for the line itself.
    if (!logr.isAnyLogging(severity))
        return;
    // Most lines are short; a received message in the receive log can be 64 KB.
    char small[512];
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(small, sizeof small, fmt, args);
    va_end(args);
    if (n < 0)
        return;
    if (static_cast<size_t>(n) < sizeof small) {
        std::lock_guard<std::mutex> guard(csLogger);
        logr.log(small, port, 0, caller, severity, KS_TEXT_MSG_NO);
        return;
    }
    std::string big(static_cast<size_t>(n), '\0');
    va_start(args, fmt);
    vsnprintf(big.data(), big.size() + 1, fmt, args);
    va_end(args);
    std::lock_guard<std::mutex> guard(csLogger);
    logr.log(big.c_str(), port, 0, caller, severity, KS_TEXT_MSG_NO);
}

bool protoLogEnabled(LogSeverity severity) {
    return logr.isAnyLogging(severity);
}

bool protoLogToVantrel() {
    return logr.isLogToVantrel();
}

void protoLogEvent(LogSeverity severity, int id, const char* a1, const char* a2, const char* a3) {
    std::lock_guard<std::mutex> guard(csLogger);
    logr.log(severity, id, a1, a2, a3);
}

void protoLogMissingAttribute(const char* attribute, const char* msgType, ksPORT port, bool numbered) {
    if (numbered && protoLogToVantrel()) {
        protoLogEvent(trace, 20000, attribute, msgType);
        return;
    }
    protoLog(trace, port, nullptr, "%s attribute data missing in %s response message from Zerrin", attribute,
             msgType);
}
