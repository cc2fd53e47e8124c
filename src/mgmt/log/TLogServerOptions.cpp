// The server's steps that belong to the option layer (log options, output
// selection, level re-assignment) and to the start-up spool. Until those
// parts are built they change nothing: a log has no outputs but those opened
// with OpenOutput, and its level and mask stay as they are set.
#include "kestova/gsafe.h"
#include "mgmt/log/TLogServer.h"

int TLogServer::InitOptions(CfgApplication*) {
    return LOG_OK;
}

int TLogServer::Configure(TKVList*) {
    return LOG_OK;
}

int TLogServer::Configure(CfgApplication* app, TKVList* cluster, CfgHost* host) {
    if (!app || !app->name)
        return LOG_ERR_INIT;
    InitMessageCluster(app, cluster, host);
    return Configure(TKVListGetListValueU(app->options, "log", nullptr));
}

int TLogServer::Reconfigure(CfgDeltaApplication*) {
    return Configure(options);
}

int TLogServer::ConfigureExtOptions(TKVList*) {
    return LOG_OK;
}

void TLogServer::ApplyLevelReassignments() {}

void TLogServer::OpenStartupSpool() {}

void TLogServer::UnSpoolMessages() {}

void TLogServer::SpoolMessage(TLogMessage&) {}

void TLogServer::DropStartupSpool() {}
