// The tables' side of the settings folder's seam: the logger's view of a port,
// the per-port last error kept on the port record, and the statistics reset.
#ifndef KESTOVA_TABLES_TABLESSETTINGSSEAM_H
#define KESTOVA_TABLES_TABLESSETTINGSSEAM_H

#include "settings/SettingsSeams.h"

class TablesSettingsSeam : public TablesSeam {
public:
    bool getPortLogInfo(ksPORT port, ksRQ& latestRq, const char*& callId, const char*& connId) override;
    bool setPortLastError(ksPORT port, ksRET code) override;
    bool getPortLastError(ksPORT port, ksRET& code) override;
    bool getActiveRequestPort(ksRQ rq, ksPORT& port) override;
    void resetStatistics() override;
};

// Installs the one instance into the settings folder (the API engine calls it at
// start-up, before the library is used).
void installTablesSettingsSeam();

#endif
