// Severity of a line of the library's own log, lowest first.
#pragma once

enum LogSeverity : int {
    detail = 0,
    debug = 1,
    xml = 2,
    flow = 3,
    applicationt = 4,
    applicationf = 5,
    zerrint = 6,
    zerrinf = 7,
    trace = 8,
    interaction = 9,
    standard = 10,
    error = 11,
    severe = 12,
    none = 13
};

// Message number that every caller of the text form of Logger::log passes.
constexpr int KS_TEXT_MSG_NO = 9900;
