// Process-wide settings of the logging library: verbose diagnostics and the
// default segment header text, each guarded.
#ifndef KESTOVA_MGMT_LOG_LOGPROCESS_H
#define KESTOVA_MGMT_LOG_LOGPROCESS_H

#include <string>

class TLogServer;

void logSetVerboseFlag(int flag);
int logVerbose();
// A null text clears the default.
void logSetDefaultSegmentHeader(const char* text);
// The server's own header text, else the default; empty when neither.
std::string logCopySegmentHeader(TLogServer* server);

#endif
